"""Import-time set-up of the kernel-SVM module: names, binding order, defaults, annotations, back end."""
import os
import subprocess
import sys

import numpy as np
import pytest

from pytarvel.qnn.svm import halvorn

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


FUNCTIONS = ["_batch_data", "_check_random_state", "_resample", "_shuffle", "_data_encode_block_for_qsvm",
             "_vqc_block_for_qsvm", "_measure_op_for_qsvm", "_assign_label", "_return_probabilities", "_qcir_func"]


def test_names_in_binding_order():
    public = [name for name in vars(halvorn) if not name.startswith("_")]
    assert public == ["os", "pickle", "np", "vbx", "QTensor", "tensor", "BinaryCrossEntropy", "matplotlib", "plt",
                      "QuantumKernel_Tarvel", "gen_vqc_qsvm_data", "SPSA", "vqc_qsvm"]
    names = list(vars(halvorn))
    order = ["gen_vqc_qsvm_data"] + FUNCTIONS + ["SPSA", "vqc_qsvm", "__test__"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert halvorn.vbx.__name__ == "pylattira" and halvorn.plt.__name__ == "matplotlib.pyplot"
    assert halvorn.tensor.__name__ == "pytarvel.tensor.tensor"
    assert not hasattr(halvorn, "pi") and not hasattr(halvorn, "pylattira")
    assert halvorn.__test__ == {} and halvorn.__doc__ is None


def test_kernel_and_dataset_signatures():
    kernel = halvorn.QuantumKernel_Tarvel
    assert kernel.__doc__ is None and kernel.__bases__ == (object,)
    assert [m for m in vars(kernel) if not m.startswith("__") or m == "__init__"] == \
        ["__init__", "evaluate", "build_circuit", "run_circuit"]
    assert kernel.__init__.__defaults__ == (900, None, None, None)
    assert kernel.__init__.__annotations__ == {"batch_size": "int", "return": None}
    assert kernel.evaluate.__defaults__ == (None,)
    assert kernel.evaluate.__annotations__ == {"x_vec": np.ndarray, "y_vec": np.ndarray, "return": np.ndarray}
    for method in (kernel.build_circuit, kernel.run_circuit):
        assert method.__defaults__ is None and method.__annotations__ == {}
    assert kernel.evaluate.__qualname__ == "QuantumKernel_Tarvel.evaluate"
    assert halvorn.gen_vqc_qsvm_data.__defaults__ == (20, 10, 0.3)
    assert halvorn.gen_vqc_qsvm_data.__doc__.strip().startswith(
        "Genertae data for vqc qvm algorithm,the data has '0','1' two labels")


def test_function_defaults_and_annotations():
    defaults = {"_batch_data": (None, -1), "_check_random_state": None, "_resample": None, "_shuffle": None,
                "_data_encode_block_for_qsvm": None, "_vqc_block_for_qsvm": (3,), "_measure_op_for_qsvm": (1024,),
                "_assign_label": None, "_return_probabilities": None, "_qcir_func": (False,)}
    for name in FUNCTIONS:
        function = getattr(halvorn, name)
        assert function.__defaults__ == defaults[name], name
        assert function.__annotations__ == {} and function.__qualname__ == name
    assert halvorn._resample.__kwdefaults__ == {"replace": True, "n_samples": None, "random_state": None}
    assert list(halvorn._shuffle.__kwdefaults__) == ["random_state", "n_samples"]
    assert halvorn._batch_data.__doc__ == " batch data "
    assert halvorn._resample.__doc__ == "Resample arrays or sparse matrices in a consistent way.\n\n    "
    with pytest.raises(TypeError):
        halvorn._check_random_state(seed=0)


def test_optimiser_and_classifier_classes():
    spsa, model = halvorn.SPSA, halvorn.vqc_qsvm
    assert spsa._C0 == 0.6283185307179586 and spsa._COPTIONS == ["save_steps", "last_avg"]
    assert spsa.__doc__.startswith("\n    Simultaneous Perturbation Stochastic Approximation (SPSA) optimizer.")
    assert spsa.__init__.__defaults__ == (1000, 1, 1, 0.6283185307179586, 0.1, 0.602, 0.101, 0.0, False)
    assert type(spsa.__init__.__defaults__[7]) is float and spsa.__init__.__kwdefaults__ is None
    assert spsa.__init__.__annotations__ == {
        "maxiter": "int", "save_steps": "int", "last_avg": "int", "c0": "float", "c1": "float", "c2": "float",
        "c3": "float", "c4": "float", "skip_calibration": bool, "return": None}
    assert spsa.optimize.__defaults__ == (5, 1) and spsa.optimize.__doc__ == "optimize for sapa optimizer"
    assert model.__doc__ is None and model.__bases__ == (object,)
    assert [m for m in vars(model) if not m.startswith("__") or m == "__init__"] == [
        "__init__", "save_thetas", "train", "_loss", "_ce_cost_fun", "predict", "plot"]
    assert model.__init__.__defaults__ == (40, 40, 3) and model.save_thetas.__defaults__ == ("RLT",)
    assert model.train.__defaults__ == (False,) and model.predict.__defaults__ == (None,)
    assert model._loss.__doc__ == "\n        输入所有数据, 输入plus 或minus theta计算单边delta.\n        "
    assert model.__init__.__doc__.strip().startswith("Class for VQC SVM algo.")


@pytest.mark.parametrize("call, message", [
    (lambda k: k.run_circuit(2, [0, 1]), "missing 1 required positional argument: 'weights_y'"),
    (lambda k: k.run_circuit(2, [0, 1], [0, 1], n_qbits=2), "multiple values for argument 'n_qbits'"),
    (lambda k: k.build_circuit([], 2, [0, 1], [0, 1], qlist=[]), "multiple values for argument 'qlist'"),
    (lambda k: k.evaluate(), "missing 1 required positional argument: 'x_vec'"),
    (lambda k: k.evaluate([0, 1], z_vec=1), "unexpected keyword argument 'z_vec'"),
])
def test_binding_errors_are_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(halvorn.QuantumKernel_Tarvel(n_qbits=2))


def _import_in_child(env_updates, code):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    env.update(env_updates)
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("env, backend", [({}, "agg"), ({"MPLBACKEND": "svg"}, "svg"),
                                          ({"MPLBACKEND": "pdf", "DISPLAY": ":0"}, "pdf")])
def test_import_keeps_a_working_back_end(env, backend, tmp_path):
    target = tmp_path / "figure.png"
    done = _import_in_child(env, (
        "import matplotlib\n"
        "import pytarvel.qnn.svm.halvorn as h\n"
        "h.plt.plot([0, 1]); h.plt.savefig(%r)\n"
        "print(matplotlib.get_backend())" % str(target)))
    assert done.stdout.split()[-1].lower() == backend and done.stderr == ""
    assert target.stat().st_size > 0


def test_failing_back_end_choice_does_not_stop_the_import():
    done = _import_in_child({"DISPLAY": ":0"}, (
        "import pytarvel.utils._plotting as plotting\n"
        "def refuse(name='TkAgg'):\n    raise RuntimeError('no ' + name)\n"
        "plotting.use_interactive_backend = refuse\n"
        "import pytarvel.qnn.svm.halvorn as h\n"
        "print(h.vqc_qsvm.__name__)"))
    assert done.stdout == "vqc_qsvm\n" and done.stderr == ""

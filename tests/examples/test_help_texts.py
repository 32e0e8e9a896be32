"""help() says what a user needs to freeze, evaluate, retry, load, and rebuild the autoencoder's circuit."""
import inspect
import pydoc

import pytest

from pytarvel._core import tarvel
from pytarvel.nn import CrossEntropyLoss, Linear, Module, Parameter
from pytarvel.optim import Adadelta, Adam
from pytarvel.qnn.ansatz import HardwareEfficientAnsatz
from pytarvel.qnn.qae.qae import QAElayer
from pytarvel.qnn.qaoa.qaoa import QAOA
from pytarvel.tensor import QTensor
from pytarvel.tensor import _functions, tensor
from pytarvel.utils.initializer import he_uniform


def _help(obj):
    return " ".join(pydoc.render_doc(obj, renderer=pydoc.plaintext).split())


# each entry: the object, words its help must hold, words it must not
CASES = [
    (Parameter.__init__, ["shape", "initializer(shape)", "normal", "numpy array", "freezes"], ["Make a tensor from"]),
    (Module.parameters, ["every ``Parameter``", "Frozen parameters", "if p.requires_grad"], ["trainable ``Parameter``s"]),
    (Module.zero_grad, ["requires_grad == False", "p.grad = None"], []),
    (Module.eval, ["QTensor.NO_GRAD"], []),
    (Module.load_state_dict, ["('copyTensor: source shape [4, 3] does not fit destination shape [4, 4]',)",
                              "__notes__", "state_dict()", ".shape"], []),
    (QTensor.__init__, ["QTensor.NO_GRAD = True", "whole process", "finally"], []),
    (QTensor.backward, ["rolled back", "zero_grad()"], []),
    (QAElayer, ["(1, 2 T), (2, 2 T - 1), ..., (T, T + 1)", "(1, 4) and (2, 3)",
                "RZ(w[e + 2]), then RY(w[e + 1]), then RZ(w[e])", "controlled by encoder qubit i",
                "i in the outer loop, j in the inner", "entry 3 k", "entry 3 t + 3 r", "entry 3 t^2 + 3 k",
                "dagger()"], []),
    (QAOA.__init__, ["three lines", "min value =", "number of opt:", "gap_list =", "redirect_stdout"], []),
    (Linear, ["1/sqrt(output_channels)", "torch's +-1/sqrt(input_channels)", 'he_uniform, mode="fan_out"'], []),
    (he_uniform, ["second entry", "1/sqrt(output_channels)", 'mode="fan_out"'], []),
    (CrossEntropyLoss, ["batch mean", "mean over the N rows"], []),
    (QTensor, ["``data``", "the one route to change a tensor's", "give copies: writing into them changes nothing",
               "``grad``", "None while the tensor requires none"], []),
    (QTensor.getdata, ["a copy", "changes nothing"], []),
    (QTensor.pdata.fget, ["a copy", "changes nothing"], []),
    (Adam, ["save ``t``, ``ms`` and ``vs``", "resuming a run"], []),
    (Adadelta, ["(default: 0.01)", "not torch's (``lr=1.0``, ``rho=0.9``, ``eps=1e-6``)",
                "Adadelta(params, lr=1.0, beta=0.9, epsilon=1e-6)"], []),
    (HardwareEfficientAnsatz, ['With "all" and "linear" the',
                               "lower-numbered qubit i is the CNOT's control and j its target",
                               "(b, a), so with CNOT b is the control"], []),
    (tarvel.set_num_threads, ["The count is per thread", "OMP_NUM_THREADS", "[1, 4096]", "at most the CPUs",
                              "A child made by fork() runs on one thread"], []),
    (tarvel.get_num_threads, ["this thread", "1 in a forked child", "affinity"], []),
    (tarvel.manual_seed, ["whole process", "fill_rand_*", "randu and randn", "Linear", "LSTM",
                          "neither numpy's generator", "pylattira.set_seed", "modulo 2**64", "fork()"], []),
]


@pytest.mark.parametrize("obj, words, absent", CASES, ids=[c[0].__qualname__ for c in CASES])
def test_help_says_it(obj, words, absent):
    text = _help(obj)
    missing = [w for w in words if " ".join(w.split()) not in text]
    assert not missing, "help(%s) lacks %s" % (obj.__qualname__, missing)
    assert not [w for w in absent if w in text]


def test_every_public_tensor_function_has_help():
    own = {tensor.__name__, _functions.__name__}
    names = [name for name, obj in vars(tensor).items()
             if not name.startswith("_") and inspect.isfunction(obj) and obj.__module__ in own]
    assert {"matmul", "where", "set_select", "concatenate", "backprop"} <= set(names)
    assert [name for name in names if not (getattr(tensor, name).__doc__ or "").strip()] == []

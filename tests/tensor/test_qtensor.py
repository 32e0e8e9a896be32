"""QTensor construction, devices, value access, module namespace and every fixed error message."""
import numpy as np
import pytest

from pytarvel import _core
from pytarvel.tensor import tensor as T
from pytarvel.tensor.tensor import QTensor, CoreTensor


def arr(t):
    return np.array(t.data)


# ---------------------------------------------------------------------------
# construction
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("data, shape", [
    (np.ones((2, 3)), [2, 3]),
    ([[1, 2], [3, 4], [5, 6]], [3, 2]),
    (np.arange(4, dtype=np.int64), [4]),
    ([True, False], [2]),
    (np.zeros((5, 0)), [5, 0]),
])
def test_construction_defaults(data, shape):
    t = QTensor(data)
    assert t.shape == shape
    assert t.requires_grad is False and t.nodes == [] and t.grad is None
    assert t.device == 0 and t.is_bool is False
    np.testing.assert_array_equal(arr(t), np.asarray(data, dtype=float))


def test_requires_grad_gives_zero_cpu_buffer_even_under_no_grad(no_grad):
    t = QTensor(np.ones((2, 3)), requires_grad=True)
    assert type(t.grad) is QTensor
    assert t.grad.shape == [2, 3] and not arr(t.grad).any()
    assert t.grad.requires_grad is False and t.grad.nodes == [] and t.grad.device == 0


def test_core_tensor_is_wrapped_without_copy_and_nodes_list_kept():
    core = CoreTensor(np.arange(3.0))
    a, b = QTensor(core), QTensor(core)
    assert a.data is core and b.data is core
    keep = [QTensor.GraphNode(a, lambda g: g)]
    assert QTensor(core, nodes=keep).nodes is keep
    empty = []
    assert QTensor(core, nodes=empty).nodes is not empty


def test_to_tensor_conversions():
    t = QTensor([1.0, 2.0])
    assert QTensor._to_tensor(t) is t
    for number in (3, 2.5, True):
        c = QTensor._to_tensor(number)
        assert c.shape == [1] and c.device == 0 and c.requires_grad is False
        assert arr(c)[0] == float(number)
    core = CoreTensor(np.ones(2))
    assert QTensor._to_tensor(core).data is core
    assert QTensor._to_tensor(np.ones((2, 2))).shape == [2, 2]
    np.testing.assert_array_equal(QTensor._to_numpy(t), [1.0, 2.0])


def test_zero_grad_refills_the_same_buffer_and_accepts_none_flag():
    t = QTensor(np.ones(3), requires_grad=True)
    buffer, core = t.grad, t.grad.data
    core.add_(5.0)
    t.zero_grad()
    assert t.grad is buffer and t.grad.data is core and not arr(t.grad).any()
    u = QTensor(np.ones(2), requires_grad=None)
    u.zero_grad()
    assert u.grad.shape == [2]


def test_hash_is_identity():
    a, b = QTensor([1.0]), QTensor([1.0])
    assert hash(a) == id(a)
    d = {a: 1, b: 2}
    assert d[a] == 1 and d[b] == 2 and len({a, b, a}) == 2


# ---------------------------------------------------------------------------
# devices: the core is CPU only
# ---------------------------------------------------------------------------

GPU_MESSAGE = ("Failed to move Create Tensor on GPU 1000. \\\n" + " " * 28
               + "Support GPU device is 1000,1001,1002,1003,1004,...")
DEVICE_MESSAGE = ("Failed to move Create Tensor on device 5.\\\n" + " " * 24
                  + "Support CPU device is 0, GPU device is 1000,1001,1002,1003,1004,...")


@pytest.mark.parametrize("make", [
    lambda: QTensor(CoreTensor(np.ones(2)), device=1000),
    lambda: QTensor(np.ones(2), device=1000),
    lambda: QTensor([1.0, 2.0], requires_grad=True, device=1000),
])
def test_gpu_request_reaches_the_gpu_failure(make):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == GPU_MESSAGE


def test_other_device_numbers():
    with pytest.raises(ValueError) as info:
        QTensor(CoreTensor(np.ones(2)), device=5)
    assert str(info.value) == DEVICE_MESSAGE
    with pytest.raises(RuntimeError):  # not a core tensor: the core constructor refuses it
        QTensor([1.0], device=5)
    t = QTensor(CoreTensor(np.ones(2)), device=0)
    assert t.device == 0


# ---------------------------------------------------------------------------
# value access, fills, copies
# ---------------------------------------------------------------------------

def test_properties_and_item():
    t = QTensor(np.arange(24.0).reshape(2, 3, 4))
    assert t.shape == [2, 3, 4] and t.ndim == 3 and t.size == 24
    assert QTensor(np.zeros((5, 0))).size == 0
    np.testing.assert_array_equal(t.pdata, t.getdata())
    np.testing.assert_array_equal(t.to_numpy(), np.arange(24.0).reshape(2, 3, 4))
    assert QTensor([3.5]).item() == 3.5
    for name in ("shape", "ndim", "pdata", "size"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)


def test_reductions_and_invert():
    t = QTensor([[0.0, 2.0], [-1.0, 0.0]], requires_grad=True)
    np.testing.assert_array_equal(t.invert(), [[False, True], [True, False]])
    assert t.all() is False and t.any() is True
    am = t.argmax()
    assert isinstance(am, QTensor) and am.requires_grad is False and arr(am)[0] == 1
    assert arr(t.argmin())[0] == 2
    np.testing.assert_array_equal(arr(t.argmax([1])), [1, 1])
    assert np.isclose(np.array(t.l2_norm())[0], np.sqrt(5.0))
    with pytest.raises(TypeError):
        t.argmax(dim=[0])


def test_fills_copy_and_copy_from():
    t = QTensor(np.zeros((2, 2)), requires_grad=True)
    core = t.data
    t.fill_(2.0)
    assert t.data is core and (arr(t) == 2.0).all()
    t.fill_rand_uniform_with_bound_(-1.0, 1.0)
    assert ((arr(t) >= -1) & (arr(t) < 1)).all()
    t.fill_rand_binary_()
    assert set(np.unique(arr(t))) <= {0.0, 1.0}
    t.fill_rand_normal_()
    t.fill_rand_uniform_()
    t.fill_rand_signed_uniform_()
    assert t.data is core and t.requires_grad is True and t.nodes == []

    c = t.copy()
    assert c.requires_grad is False and c.grad is None and c.device == t.device
    np.testing.assert_array_equal(arr(c), arr(t))
    c.fill_(7.0)
    assert not (arr(t) == 7.0).all()

    src = QTensor(np.full((2, 2), 4.0))
    t._copy_c_data_from(src)
    assert t.data is core and (arr(t) == 4.0).all() and t.requires_grad is True


def test_repr_switches_to_numpy_text_above_1000_elements():
    small = QTensor(np.ones(1000))
    assert repr(small) == small.data.tensor_print(7)
    big = QTensor(np.ones(1001))
    text = repr(big)
    assert text.startswith("[1. 1.") and "," not in text
    assert np.get_printoptions()["suppress"] is True


# ---------------------------------------------------------------------------
# module set-up
# ---------------------------------------------------------------------------

def test_module_namespace():
    assert QTensor.NO_GRAD is False
    assert isinstance(QTensor.GraphNode, type) and not hasattr(T, "GraphNode")
    assert T.py_max(3, 5) == 5 and isinstance(T.py_slice(1, 4), slice)
    assert T.CoreTensor is _core.Tensor and T._tarvel is _core.tarvel and T._core is _core
    node = QTensor.GraphNode(tensor=1, df=2)
    assert (node.tensor, node.df, node.name) == (1, 2, "")
    namespace = {}
    exec("from pytarvel.tensor.tensor import *", namespace)
    for name in ("np", "CoreTensor", "Optional", "Union", "List", "reduce", "py_slice", "py_max",
                 "QTensor", "add", "sub", "mul", "divide", "power", "transpose", "broadcast",
                 "get_prev", "toposort", "backprop", "maybe_wrap_dim", "get_bdshape_for_slice",
                 "select", "set_select", "zeros", "max", "min", "abs", "round"):
        assert name in namespace, name


def test_toposort_default_stays_bound_to_original_get_prev(monkeypatch):
    original = T.get_prev
    monkeypatch.setattr(T, "get_prev", lambda q: [])
    assert T.toposort.__defaults__[0] is original


def test_no_grad_only_switches_on_the_class(no_grad):
    QTensor.NO_GRAD = False

    class Sub(QTensor):
        NO_GRAD = True

    a = Sub(np.ones(2), requires_grad=True)
    a.NO_GRAD = True
    out = a * QTensor(np.ones(2))
    assert out.requires_grad is True


# ---------------------------------------------------------------------------
# every fixed message of the tensor class
# ---------------------------------------------------------------------------

def _cpu_index_claiming_gpu():
    idx = QTensor([0.0])
    idx.device = 1000
    return idx


def _set(t, key, value):
    t[key] = value


ERRORS = [
    (lambda: QTensor(CoreTensor(np.ones(2)), device=5), ValueError, DEVICE_MESSAGE),
    (lambda: QTensor(np.ones(2), device=1000), ValueError, GPU_MESSAGE),
    (lambda: QTensor([1.0]).zero_grad(), ValueError, "requires_grad == False "),
    (lambda: QTensor([1.0]).backward(), RuntimeError, "This tensor did not require grad!"),
    (lambda: QTensor([[1.0]]).item(), RuntimeError,
     "Cannot call item() on QTensor has more than one element!"),
    (lambda: QTensor(np.ones((2, 3, 4))).transpose((2, 0, 1)), AssertionError, "second para should be list"),
    (lambda: QTensor(np.ones((2, 3, 4))).transpose([0, 2]), AssertionError,
     "second para dim not equal to tensor shape"),
    (lambda: QTensor(np.ones((2, 3, 4))).transpose_([0, -3, 1]), AssertionError,
     "repeat dim in second para is not valid "),
    (lambda: QTensor(np.ones((2, 3, 4))).transpose([0, 1, 3]), AssertionError, ""),
    (lambda: QTensor(np.ones((3, 4))).reshape([-1, 4]), AssertionError, "dim should > 0"),
    (lambda: QTensor(np.ones((3, 4))).reshape([5, 3]), AssertionError, "new size 15 not equal to old size 12"),
    (lambda: QTensor(np.ones((3, 4))).reshape_((3, 4)), AssertionError, "second para should be list"),
    (lambda: T.maybe_wrap_dim(0, 0, wrap_scalar=False), AssertionError, ""),
    (lambda: QTensor([1.0]) == None, RuntimeError, "__eq__ not implmented for type <class 'NoneType'>"),  # noqa: E711
    (lambda: QTensor([1.0]) != "a", RuntimeError, "__ne__ not implmented for type <class 'str'>"),
    (lambda: QTensor([1.0]) < [1], RuntimeError, "__lt__ not implmented for type <class 'list'>"),
    (lambda: QTensor([1.0]) > np.int64(1), RuntimeError, "__gt__ not implmented for type <class 'numpy.int64'>"),
    (lambda: QTensor([1.0]) <= None, RuntimeError, "__le__ not implmented for type <class 'NoneType'>"),
    (lambda: QTensor([1.0]) >= None, RuntimeError, "__ge__ not implmented for type <class 'NoneType'>"),
    (lambda: QTensor(np.ones((2, 3))) ** 2, ValueError, "t1 and t2 shape should be equal"),
    (lambda: T.transpose(QTensor(np.ones((2, 3))), (1, 0)), TypeError,
     "transpose(): argument 'dim' must be list, not tuple"),
    (lambda: QTensor(np.ones(4))[_cpu_index_claiming_gpu()], IndexError,
     "Use QTensor on CPU device as advance index"),
    (lambda: _set(QTensor(np.ones(4)), _cpu_index_claiming_gpu(), 1.0), IndexError,
     "Use QTensor on CPU device as advance index"),
    (lambda: T._just_if_advance_index([_cpu_index_claiming_gpu()], [4]), IndexError,
     "Use QTensor on CPU device as advance index"),
    (lambda: T._just_if_advance_index([QTensor([0.0]), Ellipsis], [4, 2]), IndexError,
     "Cannot use ellipsis (`...`) for QTensor indexing," + " " * 25 + "use (`:`) instead."),
    (lambda: _set(QTensor(np.ones(4)), 0, "text"), ValueError, "set value should be QTensor "),
    (lambda: QTensor(np.ones((2, 2)))[0, 0, 0], ValueError,
     "numbers of keys should not more than input shape length"),
    (lambda: QTensor(np.ones((2, 2)))[0, 1.5], ValueError, "only support slice and integar index"),
    (lambda: _set(QTensor(np.ones((2, 2))), (0, None), 1.0), ValueError, "only support slice and integar index"),
    (lambda: QTensor(np.ones((2, 2)))[QTensor([0.0]), Ellipsis], ValueError,
     "only support slice and integar index"),
    (lambda: QTensor(np.ones((2, 2, 2)))[QTensor([0.0]), 0, 0, 0], IndexError,
     "too many indices (4) for array with 3 dimensions"),
    (lambda: T.get_bdshape_for_slice((np.array([0]),), (2, 3)), RuntimeError,
     "too few indices after normalization: expected `ndim` (2) but got 1. This is a bug, please report it!"),
    (lambda: QTensor(np.ones((2, 2)))[QTensor([0.0]), 1.5], RuntimeError, "illegal index type <class 'float'>"),
    (lambda: T._get_broadcast_shape((2,), (3,)), ValueError, "shape1=(2,) is not broadcastable to shape2=(3,)"),
    (lambda: QTensor(np.ones((3, 4)))[QTensor([0.0, 1.0]), [0, 1, 2]], ValueError,
     "shape1=(2,) is not broadcastable to shape2=(3,)"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_error_messages(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message

"""Exception types per error kind, and the call forms (bound, class-level, static) of the members."""
import numpy as np
import pytest

from pytarvel._core import Tensor, tarvel

from _stats import assert_normal_fit

T23 = Tensor(np.arange(6.0).reshape(2, 3))


@pytest.mark.parametrize(
    "call, error",
    [
        # wrong argument kinds
        (lambda: T23.add("x"), TypeError),
        (lambda: T23.mult(None), TypeError),
        (lambda: T23.equal([1, 2]), TypeError),
        (lambda: T23.add(1j), TypeError),
        (lambda: T23.add(2**60), ValueError),
        (lambda: T23.pow("2"), TypeError),
        (lambda: T23.triu(1.0), TypeError),
        (lambda: Tensor.sum(T23, 0), TypeError),
        (lambda: Tensor.sum(T23, [0.0]), TypeError),
        (lambda: T23.transpose(None), TypeError),
        (lambda: T23.reshape([2.0, 3]), TypeError),
        (lambda: T23.reshape("23"), TypeError),
        (lambda: Tensor.mult2D(T23, np.ones((3, 2))), TypeError),
        (lambda: Tensor.split(T23, None), TypeError),
        (lambda: Tensor.zeros([2], device="cpu"), TypeError),
        (lambda: Tensor.add(np.ones(2), 1), TypeError),
        (lambda: tarvel.copyTensor(T23, np.zeros((2, 3))), TypeError),
        (lambda: tarvel.copyTensor(memoryview(b"12345678"), T23), TypeError),
        (lambda: tarvel.all(np.ones(2)), TypeError),
        (lambda: tarvel.manual_seed(1.5), TypeError),
        (lambda: tarvel.set_num_threads("2"), TypeError),
        # axes and indices out of range
        (lambda: Tensor.sum(T23, [2]), IndexError),
        (lambda: Tensor.sum(T23, [-3]), IndexError),
        (lambda: T23.transpose([0, 2]), IndexError),
        (lambda: T23.squeeze(5), IndexError),
        (lambda: T23.unsqueeze(4), IndexError),
        (lambda: Tensor.flip(T23, [2]), IndexError),
        (lambda: Tensor.sort(T23, -3), IndexError),
        (lambda: Tensor.chunk(T23, 2, 2), IndexError),
        (lambda: Tensor.argmax(T23, [3]), IndexError),
        # shapes and values
        (lambda: T23.add(Tensor([1.0, 2.0])), ValueError),
        (lambda: T23.add_(Tensor([1.0, 2.0, 3.0])), ValueError),
        (lambda: T23.reshape([4]), ValueError),
        (lambda: T23.reshape([-1, 6]), ValueError),
        (lambda: Tensor.zeros([2] * 33), ValueError),
        (lambda: Tensor.zeros([2**40, 2**40]), ValueError),
        (lambda: T23.transpose([0, 0]), ValueError),
        (lambda: T23.transpose([0]), ValueError),
        (lambda: Tensor.sum(T23, [0, 0]), ValueError),
        (lambda: Tensor.sum(T23, []), ValueError),
        (lambda: Tensor.broadcast(T23, Tensor([1.0, 2.0])), ValueError),
        (lambda: Tensor.split(T23, [1, 1], 1), ValueError),
        (lambda: Tensor.split(T23, [4, -1], 1), ValueError),
        (lambda: Tensor.chunk(T23, 0), ValueError),
        (lambda: T23.clamp(1, 0), ValueError),
        (lambda: T23.flatten(1, 0), ValueError),
        (lambda: Tensor.arange(0, 1, 0), ValueError),
        (lambda: Tensor.linspace(0, 1, -1), ValueError),
        (lambda: Tensor.eye(-2), ValueError),
        (lambda: Tensor.diag(Tensor(np.ones((2, 2, 2)))), ValueError),
        (lambda: Tensor.mult2D(T23, T23), ValueError),
        (lambda: Tensor.bmm(T23, T23), ValueError),
        (lambda: Tensor.fill_rand_uniform_withbound_(T23, 1, 0), ValueError),
        (lambda: Tensor.fill_rand_normal_(T23, 0, -1), ValueError),
        (lambda: tarvel.copyTensor(Tensor(np.ones((3, 2))), T23), ValueError),
        (lambda: tarvel.set_num_threads(0), ValueError),
        # devices
        (lambda: Tensor.zeros([2], 1000), RuntimeError),
        (lambda: Tensor.ones([2], device=1), RuntimeError),
        (lambda: T23.toGPU(), RuntimeError),
    ],
)
def test_errors_have_the_documented_types(call, error):
    before = np.array(T23)
    with pytest.raises(error):
        call()
    np.testing.assert_array_equal(np.array(T23), before)


@pytest.mark.parametrize(
    "name, args",
    [
        ("add", (1.0,)), ("sub", (1,)), ("mult", (0.5,)), ("div", (2,)), ("equal", (1,)), ("not_equal", (1.0,)),
        ("less", (1,)), ("greater", (1,)), ("less_equal", (1,)), ("greater_equal", (1,)), ("logical_and", (1,)),
        ("logical_or", (0,)), ("logical_xor", (1,)), ("maximum", (1,)), ("minimum", (1,)), ("element_pow", (2,)),
        ("neg", ()), ("sqr", ()), ("exp", ()), ("log", ()), ("sqrt", ()), ("abs", ()), ("sin", ()), ("cos", ()),
        ("tan", ()), ("sinh", ()), ("cosh", ()), ("tanh", ()), ("acos", ()), ("asin", ()), ("atan", ()),
        ("reciprocal", ()), ("sign", ()), ("floor", ()), ("ceil", ()), ("round", ()), ("logical_not", ()),
        ("isfinite", ()), ("isinf", ()), ("isnan", ()), ("isneginf", ()), ("isposinf", ()), ("nonzero", ()),
        ("pow", (2,)), ("clamp", (0, 1)), ("triu", (0,)), ("tril", (1,)), ("zeros_like", ()), ("ones_like", ()),
        ("full_like", (3,)), ("diag", ()), ("reshape", ([3, 2],)), ("transpose", ([1, 0],)), ("flatten", ()),
        ("unsqueeze", ()), ("unsqueeze", (-1,)), ("swapaxis", (0, 1)), ("flip", ([0],)), ("sum", ()), ("sum", ([0],)),
        ("mean", ([1], True)), ("var", ()), ("std", (False,)), ("median", ()), ("min", ()), ("max", ([0],)),
        ("argmax", ()), ("argmin", ([1],)), ("l2_norm", ()), ("sort", (0,)), ("argsort", (1, True)),
        ("trace", ()), ("clone", ()), ("getdata", ()), ("getShape", ()),
    ],
)
def test_bound_and_class_level_forms_agree(name, args):
    t = Tensor([[0.25, 0.5, 0.75], [0.1, 0.2, 0.3]])
    bound = getattr(t, name)(*args)
    unbound = getattr(Tensor, name)(t, *args)
    if isinstance(bound, Tensor):
        np.testing.assert_array_equal(np.array(bound), np.array(unbound))
        assert bound.shape == unbound.shape
    elif isinstance(bound, np.ndarray):
        np.testing.assert_array_equal(bound, unbound)
    else:
        assert bound == unbound
    with pytest.raises(TypeError):
        getattr(Tensor, name)(np.array(t), *args)


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: Tensor.zeros([2, 3]), [2, 3]),
        (lambda: Tensor.zeros((2, 3), 0), [2, 3]),
        (lambda: Tensor.ones(np.array([4])), [4]),
        (lambda: Tensor.empty(3), [3]),
        (lambda: Tensor.full([2], 1.5), [2]),
        (lambda: Tensor.full(shape=[0, 2], value=1, device=0), [0, 2]),
        (lambda: Tensor.arange(1, 61), [60]),
        (lambda: Tensor.arange(2, 30, 4), [7]),
        (lambda: Tensor.linspace(0, 1, 5), [5]),
        (lambda: Tensor.logspace(0, 2, 3, 10), [3]),
        (lambda: Tensor.eye(3), [3, 3]),
        (lambda: Tensor.eye(3, 1, 0), [3, 3]),
        (lambda: Tensor.randu([2, 2]), [2, 2]),
        (lambda: Tensor.randn((1, 3, 1, 1)), [1, 3, 1, 1]),
        (lambda: Tensor.zeros([]), [1]),
    ],
)
def test_static_creators(call, shape):
    t = call()
    assert isinstance(t, Tensor) and t.shape == shape and t.device == 0


def test_creation_values():
    np.testing.assert_array_equal(np.array(Tensor.arange(2, 30, 4)), np.arange(2, 30, 4))
    np.testing.assert_array_equal(np.array(Tensor.arange(0.5, -1, -0.5)), [0.5, 0.0, -0.5])
    lin = np.array(Tensor.linspace(-1, 3, 9))
    np.testing.assert_allclose(lin, np.linspace(-1, 3, 9))
    assert lin[-1] == 3.0
    np.testing.assert_allclose(np.array(Tensor.logspace(0, 3, 4, 2)), [1, 2, 4, 8])
    np.testing.assert_array_equal(np.array(Tensor.eye(4, -1)), np.eye(4, k=-1))
    np.testing.assert_array_equal(np.array(Tensor.diag(Tensor([1.0, 2.0]), 1)), np.diag([1.0, 2.0], 1))
    m = np.arange(12.0).reshape(3, 4)
    np.testing.assert_array_equal(np.array(Tensor.diag(Tensor(m), -1)), np.where(np.eye(3, 4, k=-1) == 1, m, 0))
    assert np.array(Tensor.empty([5])).tolist() == [0.0] * 5
    assert np.array(Tensor.full_like(T23, -2)).tolist() == [[-2.0] * 3] * 2


def test_random_generator_is_seeded_and_owned_by_the_core():
    tarvel.manual_seed(123)
    a = np.array(Tensor.randn([1000]))
    state = np.random.get_state()
    tarvel.manual_seed(123)
    np.random.seed(0)
    b = np.array(Tensor.randn([1000]))
    np.random.set_state(state)
    np.testing.assert_array_equal(a, b)
    assert_normal_fit(a, 0, 1)
    tarvel.manual_seed(-1)  # reduced mod 2**64
    tarvel.manual_seed(2**70)
    t = Tensor.zeros([4000])
    Tensor.fill_rand_uniform_withbound_(t, -3, -2)
    v = np.array(t)
    assert ((v >= -3) & (v < -2)).all()
    t.fill_rand_uniform_withbound_(0, 0)
    assert not np.array(t).any()
    Tensor.fill_rand_binary_(t, 0.25)
    assert 0.7 < np.array(t).mean() < 0.8
    Tensor.fill_rand_signed_uniform_(t, 2)
    assert np.abs(np.array(t)).max() < 2 and np.array(t).min() < 0
    Tensor.fill_rand_uniform_(t)
    assert 0 <= np.array(t).min() and np.array(t).max() < 1
    Tensor.fill_rand_normal_(t, 5, 0.5, False)
    assert abs(np.array(t).mean() - 5) < 0.05


def test_copy_tensor_all_any_and_threads():
    dst = Tensor(np.zeros(3))
    assert tarvel.copyTensor(Tensor([[1.0], [2.0], [3.0]]), dst) is None
    assert np.array(dst).tolist() == [1.0, 2.0, 3.0] and dst.shape == [3]
    tarvel.copyTensor(dst, dst)
    assert tarvel.all(Tensor([1.0, np.nan])) is True
    assert tarvel.all(Tensor([])) is True and tarvel.any(Tensor([])) is False
    assert tarvel.any(Tensor([0.0, -1.0])) is True and tarvel.all(Tensor([0.0, 1.0])) is False
    n = tarvel.get_num_threads()
    tarvel.set_num_threads(1)
    assert tarvel.get_num_threads() == 1
    tarvel.set_num_threads(n)

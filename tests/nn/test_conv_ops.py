"""The native convolution and pooling operators against naive numpy references and finite differences."""
import numpy as np
import pytest

from pytarvel import _core

from _conv_reference import conv2d, convt2d, numeric_grad, pool2d

T = _core.Tensor
tv = _core.tarvel


def arr(t):
    return t.getdata()


def check_grads(op, w, b, x, out_shape, rng):
    """Every selector of op._backward against central differences of sum(forward * R)."""
    r = rng.standard_normal(out_shape)

    def loss():
        return float((arr(op._forward(T(w), None if b is None else T(b), T(x))) * r).sum())

    bt = None if b is None else T(b)
    for k, target in ((0, x), (1, w), (2, b)):
        if target is None:
            continue
        got = arr(op._backward(T(w), bt, T(x), T(r), k))
        assert got.shape == target.shape
        np.testing.assert_allclose(got, numeric_grad(loss, target), rtol=1e-6, atol=1e-6)


CONV2D_CASES = [
    # x shape, cout, kernel, stride, padding, dilation, group, bias
    ((2, 3, 6, 7), 4, (3, 3), (1, 1), "valid", (1, 1), 1, True),
    ((2, 3, 7, 6), 2, (3, 2), (2, 2), "valid", (1, 1), 1, True),
    ((1, 4, 7, 6), 4, (3, 3), (2, 1), "same", (1, 1), 2, True),
    ((2, 2, 5, 5), 3, (3, 3), (1, 1), (1, 2), (1, 1), 1, True),
    ((1, 2, 9, 8), 2, (3, 3), (1, 1), "valid", (2, 2), 1, False),
    ((1, 4, 8, 8), 4, (3, 3), (2, 2), "same", (2, 2), 2, False),
    ((2, 3, 4, 5), 2, (1, 1), (1, 1), "valid", (1, 1), 1, True),  # 1x1, no patch copy
    ((1, 2, 5, 5), 2, (1, 1), (2, 2), 1, (1, 1), 1, True),
    ((1, 2, 4, 4), 2, (2, 2), (1, 1), "same", (1, 1), 1, True),  # even kernel: padding after
]


@pytest.mark.parametrize("xs,cout,k,s,p,d,grp,bias", CONV2D_CASES)
def test_conv2d_matches_reference_and_gradients(xs, cout, k, s, p, d, grp, bias):
    rng = np.random.default_rng(1)
    x = rng.standard_normal(xs)
    w = rng.standard_normal((cout, xs[1] // grp) + k)
    b = rng.standard_normal(cout) if bias else None
    op = tv._Conv2D(cout, k, s, p, bias, grp, d)
    y = arr(op._forward(T(w), None if b is None else T(b), T(x)))
    ref = conv2d(x, w, b, s, p, d, grp)
    assert y.shape == ref.shape
    np.testing.assert_allclose(y, ref, rtol=1e-12, atol=1e-12)
    check_grads(op, w, b, x, y.shape, rng)


CONV1D_CASES = [
    # x shape, cout, kernel, stride, padding, dilation, group
    ((2, 3, 9), 2, 3, 1, "valid", 1, 1),
    ((2, 4, 9), 4, 3, 2, "same", 1, 2),
    ((1, 2, 7), 3, 2, 1, [2], 2, 1),
    ((1, 2, 8), 2, 1, 1, "valid", 1, 1),
]


@pytest.mark.parametrize("xs,cout,k,s,p,d,grp", CONV1D_CASES)
@pytest.mark.parametrize("w_rank", [3, 4])
def test_conv1d_is_conv2d_on_a_unit_width(xs, cout, k, s, p, d, grp, w_rank):
    rng = np.random.default_rng(2)
    x = rng.standard_normal(xs)
    w4 = rng.standard_normal((cout, xs[1] // grp, k, 1))
    w = w4 if w_rank == 4 else w4[..., 0].copy()
    b = rng.standard_normal(cout)
    op = tv._Conv1D(cout, [k], [s], p, True, grp, [d])
    y = arr(op._forward(T(w), T(b), T(x)))
    pad2 = p if isinstance(p, str) else (p[0], 0)
    ref = conv2d(x[..., None], w4, b, (s, 1), pad2, (d, 1), grp)[..., 0]
    np.testing.assert_allclose(y, ref, rtol=1e-12, atol=1e-12)
    check_grads(op, w, b, x, y.shape, rng)


CONVT_CASES = [
    ((1, 3, 5, 5), 2, [3, 3], (1, 1), "valid", (1, 1), 1, True, (1, 2, 7, 7)),
    ((2, 4, 3, 4), 6, (3, 3), (2, 2), "same", (1, 1), 2, True, (2, 6, 6, 8)),
    ((1, 2, 3, 3), 2, (4, 4), (2, 2), "same", (1, 1), 1, False, (1, 2, 6, 6)),
    ((1, 2, 3, 3), 2, (2, 2), (3, 3), "same", (1, 1), 1, True, (1, 2, 9, 9)),  # kernel shorter than stride
    ((1, 2, 4, 4), 3, (3, 3), (2, 1), (1, 1), (1, 1), 1, True, (1, 3, 7, 4)),
    ((1, 2, 3, 4), 2, (3, 2), (1, 2), "valid", (2, 2), 1, True, (1, 2, 7, 9)),
    ((2, 3, 3, 3), 4, (1, 1), (1, 1), "valid", (1, 1), 1, True, (2, 4, 3, 3)),
]


@pytest.mark.parametrize("xs,cout,k,s,p,d,grp,bias,out", CONVT_CASES)
def test_convt2d_matches_reference_and_gradients(xs, cout, k, s, p, d, grp, bias, out):
    rng = np.random.default_rng(3)
    x = rng.standard_normal(xs)
    w = rng.standard_normal((xs[1], cout // grp) + tuple(k))
    b = rng.standard_normal(cout) if bias else None
    op = tv._ConvT2D(cout, k, s, p, bias, grp, d)
    y = arr(op._forward(T(w), None if b is None else T(b), T(x)))
    assert y.shape == out
    np.testing.assert_allclose(y, convt2d(x, w, b, s, p, d, grp), rtol=1e-12, atol=1e-12)
    check_grads(op, w, b, x, y.shape, rng)


EMPTY_CASES = [
    # operator, weights shape, input shape, output shape: an axis of length 0 or an empty batch
    (lambda: tv._Conv2D(3, (3, 3), (1, 1), "same", True, 1, (1, 1)), (3, 2, 3, 3), (1, 2, 5, 0), (1, 3, 5, 0)),
    (lambda: tv._Conv2D(3, (3, 3), (1, 1), "same", True, 1, (1, 1)), (3, 2, 3, 3), (2, 2, 0, 4), (2, 3, 0, 4)),
    (lambda: tv._Conv2D(3, (3, 3), (1, 1), "same", True, 1, (1, 1)), (3, 2, 3, 3), (2, 2, 0, 0), (2, 3, 0, 0)),
    (lambda: tv._Conv2D(3, (3, 3), (1, 1), "valid", True, 1, (1, 1)), (3, 2, 3, 3), (0, 2, 5, 5), (0, 3, 3, 3)),
    (lambda: tv._Conv1D(4, [3], [2], "same", True, 2, [1]), (4, 1, 3), (2, 2, 0), (2, 4, 0)),
    (lambda: tv._ConvT2D(3, (3, 3), (2, 2), "same", True, 1, (1, 1)), (2, 3, 3, 3), (0, 2, 4, 4), (0, 3, 8, 8)),
]


@pytest.mark.parametrize("make,ws,xs,out", EMPTY_CASES)
def test_convolutions_of_empty_inputs_are_empty_with_zero_gradients(make, ws, xs, out):
    op = make()
    w, b, x = T(np.ones(ws)), T(np.ones(out[1])), T(np.ones(xs))
    y = arr(op._forward(w, b, x))
    assert y.shape == out
    g = T(np.ones(out))
    for k, shape in ((0, xs), (1, ws), (2, (out[1],))):
        got = arr(op._backward(w, b, x, g, k))
        assert got.shape == shape
        assert not got.any()


def test_convt2d_same_is_the_adjoint_of_conv2d_same():
    rng = np.random.default_rng(4)
    w = rng.standard_normal((3, 2, 4, 4))  # conv: [Cout 3, Cin 2]; transposed: [Cin 3, Cout 2]
    x = rng.standard_normal((1, 2, 8, 8))
    u = rng.standard_normal((1, 3, 4, 4))
    conv = tv._Conv2D(3, (4, 4), (2, 2), "same", False, 1, (1, 1))
    convt = tv._ConvT2D(2, (4, 4), (2, 2), "same", False, 1, (1, 1))
    lhs = (arr(conv._forward(T(w), None, T(x))) * u).sum()
    rhs = (x * arr(convt._forward(T(w), None, T(u)))).sum()
    assert lhs == pytest.approx(rhs, rel=1e-12)


POOL_CASES = [
    # x shape, kernel, stride, padding
    ((2, 3, 6, 7), [2, 2], [2, 2], "valid"),
    ((1, 2, 5, 5), [2, 2], [2, 2], "same"),
    ((1, 2, 7, 6), [3, 2], [2, 1], "same"),
    ((1, 1, 5, 5), [3, 3], [1, 1], "none"),
]


@pytest.mark.parametrize("kind", ["max", "avg"])
@pytest.mark.parametrize("xs,k,s,p", POOL_CASES)
def test_pool2d_matches_reference_and_gradient(kind, xs, k, s, p):
    rng = np.random.default_rng(5)
    x = rng.standard_normal(xs)
    op = (tv._MaxPool2D if kind == "max" else tv._AvgPool2D)(k, s, p, "")
    y = arr(op._forward(T(x)))
    np.testing.assert_allclose(y, pool2d(x, k, s, "valid" if p == "none" else p, kind), rtol=1e-12)
    r = rng.standard_normal(y.shape)
    if kind == "max":
        rec = op._get_maxpooling_indice()
        assert rec.input_shape == list(xs)
        got = arr(op._backward(T(r), rec))
    else:
        got = arr(op._backward(T(r), list(xs)))
    np.testing.assert_allclose(got, numeric_grad(lambda: float((arr(op._forward(T(x))) * r).sum()), x), atol=1e-6)


@pytest.mark.parametrize("kind", ["max", "avg"])
@pytest.mark.parametrize("length,k,s,p,out", [(5, 2, 2, "same", 3), (5, 2, 2, "valid", 2), (7, 3, 2, "valid", 3)])
def test_pool1d_documented_lengths(kind, length, k, s, p, out):
    x = np.arange(2 * 3 * length, dtype=float).reshape(2, 3, length)
    op = (tv._MaxPool1D if kind == "max" else tv._AvgPool1D)([k], [s], p, "")
    y = arr(op._forward(T(x)))
    ref = pool2d(x[..., None], [k, 1], [s, 1], p, kind)[..., 0]
    assert y.shape == (2, 3, out)
    np.testing.assert_allclose(y, ref)


def test_maxpool_ties_first_and_nan_wins():
    x = np.array([[[[1.0, 1.0], [0.0, 1.0]]], [[[2.0, np.nan], [5.0, 1.0]]]])
    op = tv._MaxPool2D([2, 2], [2, 2], "valid", "")
    y = arr(op._forward(T(x)))
    assert y[0, 0, 0, 0] == 1.0 and np.isnan(y[1, 0, 0, 0])
    np.testing.assert_array_equal(arr(op._get_maxpooling_indice().indices).ravel(), [0, 5])


def test_maxpool_records_stay_with_their_forward():
    op = tv._MaxPool2D([2, 2], [2, 2], "valid", "")
    a = np.array([[[[9.0, 0.0], [0.0, 0.0]]]])
    b = np.zeros((1, 1, 4, 4))
    b[0, 0, 1, 1] = 9.0
    op._forward(T(a))
    rec_a = op._get_maxpooling_indice()
    op._forward(T(b))
    g = arr(op._backward(T(np.ones((1, 1, 1, 1))), rec_a))
    np.testing.assert_array_equal(g, [[[[1.0, 0.0], [0.0, 0.0]]]])


def test_maxpool_forward_with_record_hands_back_its_own_record():
    op = tv._MaxPool2D([2, 2], [2, 2], "valid", "")
    b = np.zeros((1, 1, 4, 4))
    b[0, 0, 1, 1] = 9.0
    y, rec_a = op._forward_with_record(T(np.array([[[[0.0, 9.0], [0.0, 0.0]]]])))
    y_b, rec_b = op._forward_with_record(T(b))
    np.testing.assert_array_equal(arr(y), [[[[9.0]]]])
    np.testing.assert_array_equal(arr(y_b), arr(op._forward(T(b))))
    assert rec_a.input_shape == [1, 1, 2, 2] and rec_b.input_shape == [1, 1, 4, 4]
    np.testing.assert_array_equal(arr(op._backward(T(np.ones((1, 1, 1, 1))), rec_a)), [[[[0.0, 1.0], [0.0, 0.0]]]])
    assert op._get_maxpooling_indice().input_shape == [1, 1, 4, 4]  # the accessor gives the latest
    with pytest.raises(TypeError):
        op._forward_with_record(np.ones((1, 1, 2, 2)))


def test_avgpool_backward_without_shape_uses_latest_forward():
    op = tv._AvgPool2D([2, 2], [2, 2], "valid", "")
    with pytest.raises(RuntimeError):
        op._backward(T(np.ones((1, 1, 1, 1))))
    op._forward(T(np.ones((1, 1, 4, 4))))
    np.testing.assert_allclose(arr(op._backward(T(np.ones((1, 1, 2, 2))))), np.full((1, 1, 4, 4), 0.25))
    with pytest.raises(ValueError):
        op._backward(T(np.ones((1, 1, 1, 1))))  # not the output shape of the latest forward


OPERATOR_ERRORS = [
    # constructor, forward arguments (w, b, x), exception
    (lambda: tv._Conv2D(2, (3, 3), (1, 1), "valid", True, 1, (1, 1)), ((2, 3, 3, 3), (2,), (1, 3, 2, 5)), ValueError),
    (lambda: tv._Conv2D(2, (3, 3), (1, 1), "valid", True, 1, (1, 1)), ((2, 3, 3, 3), (2,), (1, 4, 5, 5)), ValueError),
    (lambda: tv._Conv2D(2, (3, 3), (1, 1), "valid", True, 1, (1, 1)), ((2, 3, 3, 3), (3,), (1, 3, 5, 5)), ValueError),
    (lambda: tv._Conv2D(2, (3, 3), (1, 1), "valid", True, 1, (1, 1)), ((2, 3, 3, 2), None, (1, 3, 5, 5)), ValueError),
    (lambda: tv._Conv2D(2, (3, 3), (1, 1), "valid", True, 1, (1, 1)), ((2, 3, 3, 3), None, (3, 5, 5)), ValueError),
    (lambda: tv._Conv2D(2, (3, 3), (1, 1), (-1, 0), True, 1, (1, 1)), None, ValueError),
    (lambda: tv._Conv2D(2, (3, 3), (0, 1), "valid", True, 1, (1, 1)), None, ValueError),
    (lambda: tv._Conv2D(3, (3, 3), (1, 1), "valid", True, 2, (1, 1)), None, ValueError),
    (lambda: tv._Conv2D(2, (3, 3), (1, 1), "full", True, 1, (1, 1)), None, ValueError),
    (lambda: tv._Conv2D(2, (3, 3, 3), (1, 1), "valid", True, 1, (1, 1)), None, ValueError),
    (lambda: tv._Conv2D(2, 3.0, (1, 1), "valid", True, 1, (1, 1)), None, TypeError),
    (lambda: tv._ConvT2D(2, (3, 3), (1, 1), (2, 2), True, 1, (1, 1)), ((3, 2, 3, 3), None, (1, 3, 1, 1)), ValueError),
    (lambda: tv._ConvT2D(2, (3, 3), (1, 1), "valid", True, 1, (1, 1)), ((3, 2, 3, 3), None, (1, 2, 4, 4)), ValueError),
    (lambda: tv._Conv1D(2, [3], [1], "valid", True, 1, [1]), ((2, 1, 3, 2), None, (1, 1, 5)), ValueError),
    (lambda: tv._MaxPool2D([2], [2], "valid", ""), None, ValueError),
    (lambda: tv._MaxPool2D([2, 2], [2, 2], 1, ""), None, TypeError),
    (lambda: tv._AvgPool1D([2], [2], "full", ""), None, ValueError),
]


@pytest.mark.parametrize("make,args,exc", OPERATOR_ERRORS)
def test_operators_refuse_bad_settings_and_shapes(make, args, exc):
    with pytest.raises(exc):
        op = make()
        w, b, x = args
        op._forward(T(np.ones(w)), None if b is None else T(np.ones(b)), T(np.ones(x)))


def test_conv_backward_validates_selector_and_gradient():
    op = tv._Conv2D(2, (3, 3), (1, 1), "valid", True, 1, (1, 1))
    w, b, x = T(np.ones((2, 1, 3, 3))), T(np.ones(2)), T(np.ones((1, 1, 5, 5)))
    g = T(np.ones((1, 2, 3, 3)))
    with pytest.raises(ValueError):
        op._backward(w, b, x, g, 3)
    with pytest.raises(ValueError):
        op._backward(w, None, x, g, 2)
    with pytest.raises(ValueError):
        op._backward(w, b, x, T(np.ones((1, 2, 3, 4))), 0)
    with pytest.raises(TypeError):
        op._backward(w, b, np.ones((1, 1, 5, 5)), g, 0)


def test_pool_backward_refuses_foreign_records_and_shapes():
    p1 = tv._MaxPool1D([2], [2], "valid", "")
    p2 = tv._MaxPool2D([2, 2], [2, 2], "valid", "")
    with pytest.raises(RuntimeError):
        p2._get_maxpooling_indice()
    p1._forward(T(np.ones((1, 1, 4))))
    rec1 = p1._get_maxpooling_indice()
    with pytest.raises(ValueError):
        p2._backward(T(np.ones((1, 1, 2))), rec1)
    with pytest.raises(ValueError):
        p1._backward(T(np.ones((1, 1, 3))), rec1)
    with pytest.raises(TypeError):
        p1._backward(T(np.ones((1, 1, 2))), None)

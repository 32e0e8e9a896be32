"""Patch extraction and its inverse against plain loops, the argument checks that guard the strided view,
and the size helpers."""
import warnings

import numpy as np
import pytest

from pytarvel.qnn.qcnn.foldwick import col2im_array, deconv2d, im2col_array
from pytarvel.utils.utils import get_conv_outsize, pair, unwrap_padding


def naive_patches(img, k, s, p):
    kh, kw = pair(k)
    sh, sw = pair(s)
    ph, pw = pair(p)
    n, c, h, w = img.shape
    canvas = np.zeros((n, c, h + 2 * ph, w + 2 * pw), img.dtype)
    canvas[:, :, ph:ph + h, pw:pw + w] = img
    oh, ow = (h + 2 * ph - kh) // sh + 1, (w + 2 * pw - kw) // sw + 1
    out = np.zeros((n, c, kh, kw, oh, ow), img.dtype)
    for i in np.ndindex(out.shape):
        out[i] = canvas[i[0], i[1], i[2] + i[4] * sh, i[3] + i[5] * sw]
    return out


GEOMETRIES = [
    # image shape, kernel, stride, pad
    ((1, 1, 5, 5), 3, 1, 0),
    ((2, 1, 12, 12), (2, 2), (2, 2), 0),
    ((1, 2, 4, 4), 2, 1, 1),
    ((2, 3, 5, 7), (2, 3), (2, 1), (1, 2)),
    ((1, 1, 6, 5), (3, 1), 3, (0, 1)),
    ((1, 1, 3, 3), 4, 1, 1),
]


@pytest.mark.parametrize("shape,k,s,p", GEOMETRIES)
def test_patches_match_plain_loops(shape, k, s, p):
    img = np.random.default_rng(0).integers(-9, 9, size=shape).astype(np.float32)
    col = im2col_array(img, k, s, p)
    expected = naive_patches(img, k, s, p)
    assert col.dtype == img.dtype and col.shape == expected.shape
    np.testing.assert_array_equal(col, expected)
    # one padded canvas holds every window: no K*K-fold copy
    lo, hi = np.byte_bounds(col)
    kh, kw = pair(k)
    sh, sw = pair(s)
    ph, pw = pair(p)
    canvas_bytes = shape[0] * shape[1] * (shape[2] + 2 * ph + sh - 1) * (shape[3] + 2 * pw + sw - 1) * img.itemsize
    assert hi - lo <= canvas_bytes
    with pytest.raises(ValueError, match="read-only"):
        col[0, 0, 0, 0, 0, 0] = 1
    mat = im2col_array(img, k, s, p, to_matrix=True)
    n, c, kh, kw, oh, ow = expected.shape
    assert mat.shape == (n * oh * ow, c * kh * kw)
    for row, (i, y, x) in enumerate(np.ndindex(n, oh, ow)):
        np.testing.assert_array_equal(mat[row], expected[i, :, :, :, y, x].ravel())


@pytest.mark.parametrize("shape,k,s,p", GEOMETRIES[:4])
def test_col2im_averages_and_round_trips(shape, k, s, p):
    img = np.random.default_rng(1).normal(size=shape)
    back = col2im_array(im2col_array(img, k, s, p), shape, k, s, p)
    assert back.dtype == np.float64
    np.testing.assert_allclose(back, img, atol=1e-14)
    mat = im2col_array(img, k, s, p, to_matrix=True)
    np.testing.assert_allclose(col2im_array(mat, shape, k, s, p, to_matrix=True), img, atol=1e-14)


def test_col2im_means_overlapping_values_and_zero_for_uncovered_pixels():
    # two 1x2 windows of a 1x3 image share the middle pixel
    col = np.zeros((1, 1, 1, 2, 1, 2))
    col[0, 0, 0, :, 0, 0] = [1.0, 2.0]   # window at column 0 covers columns 0, 1
    col[0, 0, 0, :, 0, 1] = [4.0, 6.0]   # window at column 1 covers columns 1, 2
    out = col2im_array(col, (1, 1, 1, 3), (1, 2))
    np.testing.assert_allclose(out, [[[[1.0, 3.0, 6.0]]]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sparse = col2im_array(np.ones((1, 1, 1, 1, 2, 2)), (1, 1, 4, 4), 1, stride=3)
    np.testing.assert_array_equal(sparse[0, 0], [[1, 0, 0, 1], [0, 0, 0, 0], [0, 0, 0, 0], [1, 0, 0, 1]])


@pytest.mark.parametrize("invert", [False, True])
@pytest.mark.parametrize("pad", [(0, 0), 1])
def test_deconv2d_both_kernel_layouts(invert, pad):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(2, 3, 5, 6))
    kernel = rng.normal(size=(4, 3, 2, 3) if invert else (3, 4, 2, 3))
    out = deconv2d(x, kernel, pad=pad, invert=invert)
    full = np.zeros((2, 4, 4, 4))
    for n, k, i, j in np.ndindex(full.shape):
        w = kernel[k] if invert else kernel[:, k]
        full[n, k, i, j] = np.sum(x[n, :, i:i + 2, j:j + 3] * w)
    p = pair(pad)
    np.testing.assert_allclose(out, full[:, :, p[0]:4 - p[0], p[1]:4 - p[1]], atol=1e-12)


BAD_SIZES = [
    (dict(kernel_size=0), ValueError),
    (dict(kernel_size=(2, -1)), ValueError),
    (dict(kernel_size=2, stride=0), ValueError),
    (dict(kernel_size=2, stride=(1, -2)), ValueError),
    (dict(kernel_size=2, pad=-1), ValueError),
    (dict(kernel_size=2.0), TypeError),
    (dict(kernel_size=2, stride=1.5), TypeError),
    (dict(kernel_size=(2, 2, 2)), ValueError),
    (dict(kernel_size=6), ValueError),
    (dict(kernel_size=(2, 8), pad=1), ValueError),
]


@pytest.mark.parametrize("kwargs,exc", BAD_SIZES)
def test_sizes_are_checked_before_the_view_is_made(kwargs, exc):
    img = np.zeros((1, 1, 5, 5))
    with pytest.raises(exc):
        im2col_array(img, **kwargs)
    with pytest.raises(exc):
        col2im_array(np.zeros(25), img.shape, to_matrix=True, **kwargs)


def test_images_must_have_four_axes():
    with pytest.raises(ValueError):
        im2col_array(np.zeros((5, 5)), 2)
    with pytest.raises(ValueError):
        col2im_array(np.zeros((1, 1, 2, 2, 1, 1)), (5, 5), 2)


def test_size_helpers():
    assert pair(3) == (3, 3) and pair((2, 1)) == (2, 1)
    assert pair(np.zeros((4, 5, 6)).shape[-2:]) == (5, 6)
    assert [get_conv_outsize(12, 2, 2, 0), get_conv_outsize(5, 3, 1, 1), get_conv_outsize(7, 2, 3, 0)] == [6, 5, 2]
    a = np.arange(2 * 3 * 6 * 7).reshape(2, 3, 6, 7)
    assert unwrap_padding(a, (0, 0)) is a
    np.testing.assert_array_equal(unwrap_padding(a, (1, 2)), a[:, :, 1:5, 2:5])
    np.testing.assert_array_equal(unwrap_padding(a, (0, 1)), a[:, :, :, 1:6])

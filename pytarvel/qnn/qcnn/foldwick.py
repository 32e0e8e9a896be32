import numpy as np
from pytarvel.utils.utils import pair, get_conv_outsize, unwrap_padding


def _size_pair(value, name, least):
    """``pair(value)`` with both entries checked to be integers of at least ``least``."""
    pv = pair(value)
    out = []
    for v in pv:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
            raise TypeError("%s must be an integer or a pair of integers, got %s" % (name, type(v).__name__))
        if v < least:
            raise ValueError("%s must be at least %d, got %d" % (name, least, v))
        out.append(int(v))
    return out


def _geometry(img_shape, kernel_size, stride, pad):
    """The sizes of one patch extraction, checked before any strided view is made: the view reads raw memory,
    so every window must lie inside the padded canvas."""
    N, C, H, W = img_shape
    KH, KW = _size_pair(kernel_size, "kernel_size", 1)
    SH, SW = _size_pair(stride, "stride", 1)
    PH, PW = _size_pair(pad, "pad", 0)
    if KH > H + 2 * PH or KW > W + 2 * PW:
        raise ValueError("kernel (%d, %d) is larger than the padded image (%d, %d)"
                         % (KH, KW, H + 2 * PH, W + 2 * PW))
    OH = get_conv_outsize(H, KH, SH, PH)
    OW = get_conv_outsize(W, KW, SW, PW)
    return N, C, H, W, KH, KW, SH, SW, PH, PW, OH, OW


def deconv2d(x, kernel, pad=(0, 0), invert=False):
    """Correlate every ``kernel``-sized patch of ``x`` with ``kernel`` (stride 1) and crop ``pad``.

    :param x: numpy array (N, C, H, W)
    :param kernel: numpy array (C, C_out, KH, KW), or (C_out, C, KH, KW) with ``invert=True``
    :param pad: rows and columns cropped from each border, an int or a pair (default (0, 0))
    :param invert: whether the kernel's first two axes are (C_out, C)
    :return: numpy array (N, C_out, H - KH + 1 - 2 PH, W - KW + 1 - 2 PW)
    """
    pad = pair(pad)
    xcol = im2col_array(x, tuple(kernel.shape[-2:]))
    i = 1 if invert else 0
    out = np.tensordot(xcol, kernel, axes=((1, 2, 3), (i, 2, 3)))
    out = out.transpose(0, 3, 1, 2)
    return unwrap_padding(out, pad)


def col2im_array(col, img_shape, kernel_size, stride=1, pad=0, to_matrix=False):
    """Implements the col to image tools

    ## Parameters
    col: the convolution of image
    img_shape: the shape of image and the shape is N * C * H * W
    kernel_size: the filter and the shape is KH * KW
    stride: the length of one step and the shape is SH * SW
    pad: pad with 0 and the shape is PH * PW
    to_matrix: convert or not into matrix

    Every pixel becomes the mean of the patch values that cover it; a pixel that no patch covers is 0.
    """
    N, C, H, W, KH, KW, SH, SW, PH, PW, OH, OW = _geometry(img_shape, kernel_size, stride, pad)
    col = np.asarray(col)
    if to_matrix:
        col = col.reshape(N, OH, OW, C, KH, KW).transpose(0, 3, 4, 5, 1, 2)
    elif col.shape != (N, C, KH, KW, OH, OW):
        raise ValueError("col has shape %s, the sizes give %s" % (col.shape, (N, C, KH, KW, OH, OW)))
    canvas = (N, C, H + 2 * PH + SH - 1, W + 2 * PW + SW - 1)
    img = np.zeros(canvas, dtype=np.float64)
    weight = np.zeros(canvas, dtype=np.float64)
    col_ones = np.ones_like(col)
    for kh in range(KH):
        rows = slice(kh, kh + SH * OH, SH)
        for kw in range(KW):
            cols = slice(kw, kw + SW * OW, SW)
            img[:, :, rows, cols] += col[:, :, kh, kw, :, :]
            weight[:, :, rows, cols] += col_ones[:, :, kh, kw, :, :]
    img = img[:, :, PH:PH + H, PW:PW + W]
    weight = weight[:, :, PH:PH + H, PW:PW + W]
    return np.divide(img, weight, out=np.zeros_like(img), where=weight > 0)


def im2col_array(img, kernel_size, stride=1, pad=0, to_matrix=False):
    """Implements the image to col tools

    ## Parameters
    img: the input img and the shape is N * C * H * W
    kernel_size: the filter and the shape is KH * KW
    stride: the length of one step and the shape is SH * SW
    pad: pad with 0 and the shape is PH * PW
    to_matrix: convert or not into matrix

    Without to_matrix the result is a read-only view (N, C, KH, KW, OH, OW) on one zero-padded copy of img.
    """
    N, C, H, W, KH, KW, SH, SW, PH, PW, OH, OW = _geometry(img.shape, kernel_size, stride, pad)
    padded = np.pad(img, [(0, 0), (0, 0), (PH, PH + SH - 1), (PW, PW + SW - 1)],
                    mode="constant", constant_values=(0,))
    strides = list(padded.strides)
    strides += [strides[2] * SH, strides[3] * SW]
    col = np.lib.stride_tricks.as_strided(padded, (N, C, KH, KW, OH, OW), strides, writeable=False)
    if to_matrix:
        return col.transpose((0, 4, 5, 1, 2, 3)).reshape((N * OH * OW, -1))
    return col

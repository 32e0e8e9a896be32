"""Naive numpy references for the convolution, pooling and normalisation operators (with the
shared finite-difference helper). Written loop by loop, independently of the native kernels."""
import math

import numpy as np

from _layers_reference import numeric_grad  # noqa: F401  (the conv and norm tests take it from here)


def _pair(v, n=2):
    if v is None:
        return (1,) * n
    if isinstance(v, (list, tuple)):
        return tuple(v)
    return (v,) * n


def conv_axis(length, k, s, d, padding, axis):
    """(output length, zeros before) of a convolution along one axis."""
    e = d * (k - 1) + 1
    if padding == "valid":
        return (length - e) // s + 1, 0
    if padding == "same":
        out = -(-length // s)
        total = max((out - 1) * s + e - length, 0)
        return out, total // 2
    p = _pair(padding)[axis]
    return (length + 2 * p - e) // s + 1, p


def conv2d(x, w, b, stride=1, padding="valid", dilation=1, group=1):
    B, cin, H, W = x.shape
    cout, cig, kh, kw = w.shape
    sh, sw = _pair(stride)
    dh, dw = _pair(dilation)
    oh, ph = conv_axis(H, kh, sh, dh, padding, 0)
    ow, pw = conv_axis(W, kw, sw, dw, padding, 1)
    cog = cout // group
    y = np.zeros((B, cout, oh, ow))
    for n in range(B):
        for co in range(cout):
            g = co // cog
            for i in range(oh):
                for j in range(ow):
                    acc = 0.0
                    for ci in range(cig):
                        for a in range(kh):
                            for c in range(kw):
                                r = i * sh - ph + a * dh
                                q = j * sw - pw + c * dw
                                if 0 <= r < H and 0 <= q < W:
                                    acc += x[n, g * cig + ci, r, q] * w[co, ci, a, c]
                    y[n, co, i, j] = acc + (b[co] if b is not None else 0.0)
    return y


def convt2d(x, w, b, stride=1, padding="valid", dilation=1, group=1):
    B, cin, H, W = x.shape
    _, cog, kh, kw = w.shape
    cout = cog * group
    cig = cin // group
    sh, sw = _pair(stride)
    dh, dw = _pair(dilation)
    fh = (H - 1) * sh + dh * (kh - 1) + 1
    fw = (W - 1) * sw + dw * (kw - 1) + 1
    full = np.zeros((B, cout, fh, fw))
    for n in range(B):
        for ci in range(cin):
            g = ci // cig
            for i in range(H):
                for j in range(W):
                    for co in range(cog):
                        for a in range(kh):
                            for c in range(kw):
                                full[n, g * cog + co, i * sh + a * dh, j * sw + c * dw] += x[n, ci, i, j] * w[ci, co, a, c]

    def crop(arr, axis, length, s, e):
        f = arr.shape[axis]
        if padding == "valid":
            return arr
        if padding == "same":
            out = length * s
            if e >= s:
                start = (e - s) // 2
                return np.take(arr, range(start, start + out), axis=axis)
            pad = [(0, 0)] * arr.ndim
            pad[axis] = (0, out - f)
            return np.pad(arr, pad)
        p = _pair(padding)[axis - 2]
        return np.take(arr, range(p, f - p), axis=axis)

    full = crop(full, 2, H, sh, dh * (kh - 1) + 1)
    full = crop(full, 3, W, sw, dw * (kw - 1) + 1)
    if b is not None:
        full = full + b.reshape(1, -1, 1, 1)
    return full


def pool2d(x, kernel, stride, padding, kind):
    """Max or average pooling of [B, C, H, W]; padded positions never count."""
    B, C, H, W = x.shape
    kh, kw = kernel
    sh, sw = stride
    oh, ph = conv_axis(H, kh, sh, 1, padding, 0)
    ow, pw = conv_axis(W, kw, sw, 1, padding, 1)
    y = np.zeros((B, C, oh, ow))
    for i in range(oh):
        for j in range(ow):
            r0, q0 = i * sh - ph, j * sw - pw
            win = x[:, :, max(r0, 0):min(r0 + kh, H), max(q0, 0):min(q0 + kw, W)]
            y[:, :, i, j] = win.max(axis=(2, 3)) if kind == "max" else win.mean(axis=(2, 3))
    return y


def valid_len(length, k, s):
    return math.ceil((length - (k - 1)) / s)

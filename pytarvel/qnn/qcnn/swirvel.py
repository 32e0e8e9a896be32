"""
SWIRVEL
"""
from os import error
import numpy as np
from pylattira import *  # noqa: F401,F403  (RY and CZ are used bare)
import pylattira.pyLattira as vbx
from pytarvel.tensor import tensor
from pytarvel.tensor.tensor import QTensor
from pytarvel.nn.module import Module, Parameter
from pytarvel.nn._argcheck import _check_text_or_none
from pytarvel.utils.initializer import normal
from pytarvel.qnn.qcnn.foldwick import im2col_array
from pytarvel import _core

CoreTensor = _core.Tensor

_MACHINE_MSG = "machine only tested on cpu simulation"
_INPUT_GRAD_MSG = "Swirvel should used on input data without gradients"


class Swirvel(Module):
    """Quantum Convolution module. Replace Conv2D kernal with quantum circuits.

    Input layout: (batch_size, input_channels, height, width). Every K x K patch (K = int(sqrt(quantum_number)))
    of every input channel is encoded on the first K * K qubits, the qubits are entangled by a ring of CNOT gates
    (CNOT(q[i], q[i + 1]) for i = 0, 1, ..., then the last qubit onto q[0]) and turned by one U3 rotation each,
    whose three angles are the kernel weights of that (output channel, input channel) pair; the expectation of
    Z0 Z1 Z2 Z3 is the patch's contribution, summed over the input channels.

    :param input_channels: number of input channels
    :param output_channels: number of output channels
    :param quantum_number: number of qubits of the patch circuit; the kernel side is its integer square root
    :param stride: stride, an integer or a pair (default (1, 1))
    :param padding: zero padding, an integer or a pair (default (0, 0))
    :param kernel_initializer: initialiser of the weights (default ``normal``)
    :param machine: "cpu" or "CPU" (default "cpu")

    Example::

        import numpy as np
        from pytarvel.tensor import QTensor
        from pytarvel.qnn.qcnn.swirvel import Swirvel
        x = QTensor(np.ones([1, 3, 12, 12]))
        layer = Swirvel(input_channels=3, output_channels=2, quantum_number=4, stride=(2, 2))
        y = layer(x)   # shape (1, 2, 6, 6)
    """

    def __init__(self, input_channels, output_channels, quantum_number, stride=(1, 1), padding=(0, 0),
                 kernel_initializer=normal, machine: str = "cpu"):
        _check_text_or_none(machine, "machine")
        super().__init__()
        self.stride = stride
        self._padding = padding
        self.weights = Parameter(shape=(output_channels, input_channels, quantum_number, 3),
                                 initializer=kernel_initializer)
        if machine != "cpu" and machine != "CPU":
            raise ValueError(_MACHINE_MSG)
        self.machine = vbx.CpuEngine()
        self.machine.boot_engine()
        self.qlist = self.machine.take_qubits(quantum_number)

    def __del__(self):
        # A refused construction never made an engine: there is nothing to release then.
        machine = self.__dict__.get("machine")
        if machine is not None:
            machine.release_engine()

    def forward(self, x: tensor.QTensor):
        """Convolve ``x`` with the patch circuit.

        The kernel weights get a shift-rule gradient; the input gets none.

        :param x: ``QTensor`` (batch_size, input_channels, height, width); it must not require a gradient
        :return: ``QTensor`` (batch_size, output_channels, output height, output width), the sizes of a
            convolution with a K x K kernel, ``stride`` and ``padding``
        :raises OSError: when ``x`` requires a gradient
        """
        stride, padding = _frozen(self.stride), _frozen(self._padding)
        machine, qlist = self.machine, self.qlist
        if x.requires_grad:
            # refused before any circuit runs; an input the convolution cannot cut into patches reports that first
            _patch_rows(np.array(x.data), np.array(self.weights.data), stride, padding)
            raise error(_INPUT_GRAD_MSG)
        data = _q_conv(x.data, self.weights.data, stride, padding, machine, qlist)
        requires_grad = (x.requires_grad or self.weights.requires_grad) and not QTensor.NO_GRAD
        nodes = []
        if self.weights.requires_grad:
            # The node differentiates this forward pass: its own input, weights, stride and padding.
            x_seen = CoreTensor(np.array(x.data))
            w_seen = CoreTensor(np.array(self.weights.data))

            def weights_df(g):
                return _q_conv_grad(g, x_seen, w_seen, stride, padding, machine, qlist)

            nodes.append(QTensor.GraphNode(tensor=self.weights, df=weights_df))
        return QTensor(data=data, requires_grad=requires_grad, nodes=nodes)


def _frozen(v):
    """A list argument as a tuple, so a later change of the caller's list cannot reach a recorded node."""
    return tuple(v) if isinstance(v, list) else v


def encode_cir(qlist, pixels):
    cir = vbx.LtCircuit()
    for i, p in enumerate(pixels):
        cir.insert(vbx.RY(qlist[i], np.arctan(p)))
        cir.insert(vbx.RZ(qlist[i], np.arctan(p * p)))
    return cir


def entangle_cir(qlist, /):
    n = len(qlist)
    cir = vbx.LtCircuit()
    for i in range(n):
        target = i + 1
        if target == n:
            target = 0
        cir.insert(vbx.CNOT(qlist[i], qlist[target]))
    return cir


def param_cir(qlist, params):
    cir = vbx.LtCircuit()
    for i in range(len(qlist)):
        cir.insert(vbx.U3(qlist[i], params[i][0], params[i][1], params[i][2]))
    return cir


def latent_layer(noise, n_qubits, qubits):
    cir = vbx.LtCircuit()
    for i in range(n_qubits):
        cir.insert(RY(qubits[i], noise[i]))  # noqa: F405
    return cir


def RY_layer(weights, n_qubits, qubits):
    cir = vbx.LtCircuit()
    for i in range(n_qubits):
        cir.insert(RY(qubits[i], weights[i]))  # noqa: F405
    return cir


def CZ_layer(n_qubits, qubits, flag=False):
    cir = vbx.LtCircuit()
    for i in range(n_qubits - 1):
        cir.insert(CZ(qubits[i], qubits[i + 1]))  # noqa: F405
    if flag:
        cir.insert(CZ(qubits[-1], qubits[0]))  # noqa: F405
    return cir


def _observable():
    return vbx.PauliExpr(" ".join("Z" + str(i) for i in range(4)), 1).toTermList(True)


def qcnn_circuit(pixels, params, machine, qlist):
    """qcnn_circuit"""
    cir = vbx.LtCircuit()
    cir.insert(encode_cir(qlist, pixels))
    cir.insert(entangle_cir(qlist))
    cir.insert(param_cir(qlist, params))
    prog = vbx.LtProgram()
    prog.insert(cir)
    return machine.observe_mean(prog, _observable(), qlist)


def _patch_rows(x_np, w_np, stride, padding):
    """The patches of every image and channel as rows of K * K values, kernel row major: (N, C, OH * OW, K * K),
    with OH and OW."""
    k = int(w_np.shape[2] ** 0.5)
    col = im2col_array(x_np, (k, k), stride, padding, to_matrix=False)
    N, C, KH, KW, OH, OW = col.shape
    return col.transpose((0, 1, 4, 5, 2, 3)).reshape((N, C, OH * OW, KH * KW)), OH, OW


def _q_conv(x, w, stride, padding, machine, qlist):
    """
    _q_conv
    """
    x_np = np.array(x)
    w_np = np.array(w)
    cout = w_np.shape[0]
    col, OH, OW = _patch_rows(x_np, w_np, stride, padding)
    N, C = col.shape[:2]
    if _batch_ready(col, w_np, machine, qlist):
        return CoreTensor(_batched_conv(col, w_np, machine, qlist).reshape((N, cout, OH, OW)))
    conv_result = np.zeros((N, cout, OH, OW))
    for n in range(N):
        for co in range(cout):
            image_channel = np.zeros((OH, OW))
            for c in range(C):
                image = col[n, c]
                weights = w_np[co, c]
                conv_pixels = np.zeros(OH * OW)
                for p, pixels in enumerate(image):
                    conv_pixels[p] = qcnn_circuit(pixels, weights, machine, qlist)
                image_channel += conv_pixels.reshape((OH, OW))
            conv_result[n, co] = image_channel
    return CoreTensor(conv_result)


def _q_conv_grad(g, x, w, stride, padding, machine, qlist, delta=np.pi / 2):
    """
    _q_conv_grad
    """
    g_np = np.array(g)
    x_np = np.array(x)
    w_np = np.array(w)
    cout = w_np.shape[0]
    col, OH, OW = _patch_rows(x_np, w_np, stride, padding)
    N, C = col.shape[:2]
    if _batch_ready(col, w_np, machine, qlist) and g_np.shape == (N, cout, OH, OW):
        return CoreTensor(_batched_grad(g_np.reshape((N, cout, OH * OW)), col, w_np, machine, qlist, delta))
    conv_grad = np.zeros_like(w_np)
    for n in range(N):
        for co in range(cout):
            g_slice = g_np[n, co].reshape(-1)
            for c in range(C):
                image = col[n, c]
                weights = w_np[co, c]
                grad = np.zeros_like(weights)
                for p, pixels in enumerate(image):
                    grad += g_slice[p] * _shift_estimates(pixels, weights, machine, qlist, delta)
                conv_grad[co, c] += grad
    return CoreTensor(conv_grad)


def _shift_estimates(pixels, weights, machine, qlist, delta):
    """(f(w + delta e_qk) - f(w - delta e_qk)) / 2 for every single angle of the kernel slice."""
    patch_grad = np.zeros_like(weights)
    for q in range(len(weights)):
        for k in range(weights.shape[1]):
            shifted = weights.copy()
            shifted[q, k] += delta
            f_plus = qcnn_circuit(pixels, shifted, machine, qlist)
            shifted[q, k] = weights[q, k] - delta
            f_minus = qcnn_circuit(pixels, shifted, machine, qlist)
            patch_grad[q, k] = (f_plus - f_minus) / 2
    return patch_grad


# ---------------------------------------------------------------------------------------------
# Batched evaluation: the patch circuit built once with variable angles and evaluated by the simulator for all
# patch rows in a few calls. It computes what the loops above compute, and is taken only while the patch circuit
# and the patch extraction are this module's own functions (a rebound name is what the layer must call) and the
# arguments are ones the loops would evaluate without error.

_BATCH_ROWS = 1 << 14  # circuit rows per simulator call: bounds the value and derivative arrays
_OWN_NAMES = ("qcnn_circuit", "encode_cir", "entangle_cir", "param_cir", "im2col_array")


def _batch_ready(col, w_np, machine, qlist):
    g = globals()
    if any(g[name] is not _OWN[name] for name in _OWN_NAMES):
        return False
    if type(machine) is not vbx.CpuEngine or w_np.ndim != 4 or len(qlist) < 4:
        return False
    if w_np.shape[2] != len(qlist) or w_np.shape[3] != 3 or col.shape[1] > w_np.shape[1] or col.size == 0:
        return False
    return w_np.shape[0] > 0 and not np.isnan(col).any() and np.isfinite(w_np).all()


class _PatchTemplate:
    """The patch circuit of ``qcnn_circuit`` with a variable for every angle: per encoded qubit its RY and RZ
    angle, then the three U3 angles of every qubit."""

    def __init__(self, machine, qlist, n_pixels):
        self.machine, self.qlist = machine, qlist
        self.vars = [vbx.var(0.0) for _ in range(2 * n_pixels + 3 * len(qlist))]
        cir = vbx.LtCircuit()
        for i in range(n_pixels):
            cir.insert(vbx.RY(qlist[i], self.vars[2 * i]))
            cir.insert(vbx.RZ(qlist[i], self.vars[2 * i + 1]))
        cir.insert(entangle_cir(qlist))
        w = self.vars[2 * n_pixels:]
        for i in range(len(qlist)):
            cir.insert(vbx.U3(qlist[i], w[3 * i], w[3 * i + 1], w[3 * i + 2]))
        self.prog = vbx.LtProgram()
        self.prog.insert(cir)
        self.hamiltonians = [_observable()]
        self.weight_offset = 2 * n_pixels
        self.weight_vars = w

    def evaluate(self, values, grad=False):
        return self.machine.observe_mean_batch(self.prog, self.hamiltonians, self.qlist, self.vars, values, grad)


def _image_chunks(n_images, rows_per_image, factor=1):
    step = max(1, _BATCH_ROWS // (rows_per_image * factor))
    return [slice(lo, min(lo + step, n_images)) for lo in range(0, n_images, step)]


def _chunk_values(enc, kernel, images):
    """Rows (image, channel, patch, output channel) of some images: the patch's encoding angles, then the kernel
    angles of the channel pair. The output channel varies fastest, so consecutive rows share their encoding and
    cycle through a few kernels, which the simulator reuses."""
    e = enc[images]                                   # (n, C, P, 2 K^2)
    n, C, P, ne = e.shape
    cout, nk = kernel.shape[0], kernel.shape[2]
    k = kernel.transpose((1, 0, 2))[None, :, None]    # (1, C, 1, Cout, 3 q)
    values = np.empty((n, C, P, cout, ne + nk))
    values[..., :ne] = e[:, :, :, None, :]
    values[..., ne:] = k
    return values.reshape((-1, ne + nk))


def _encodings(col, w_np):
    """Encoding angles (N, C, P, 2 K^2) and kernel angles (Cout, C, 3 q) of the input channels in use."""
    N, C, P, _ = col.shape
    enc = np.stack([np.arctan(col), np.arctan(col * col)], axis=-1).reshape((N, C, P, -1))
    return enc, w_np[:, :C].reshape((w_np.shape[0], C, -1))


def _batched_conv(col, w_np, machine, qlist):
    N, C, P, K2 = col.shape
    cout = w_np.shape[0]
    template = _PatchTemplate(machine, qlist, K2)
    enc, kernel = _encodings(col, w_np)
    out = np.zeros((N, cout, P))
    for images in _image_chunks(N, C * P * cout):
        f = template.evaluate(_chunk_values(enc, kernel, images)).reshape((-1, C, P, cout))
        out[images] = f.sum(axis=1).transpose((0, 2, 1))
    return out


def _batched_grad(g, col, w_np, machine, qlist, delta):
    """sum over images and patches of g times the per-angle derivative of every kernel angle. With the shift
    pi / 2 the shift rule is exact for these rotations, so the simulator's exact derivative serves; another shift
    evaluates (f(w + delta) - f(w - delta)) / 2 per angle."""
    N, C, P, K2 = col.shape
    cout = w_np.shape[0]
    template = _PatchTemplate(machine, qlist, K2)
    enc, kernel = _encodings(col, w_np)
    nw = kernel.shape[2]
    exact = delta == np.pi / 2
    grad = np.zeros((cout, C, nw))
    for images in _image_chunks(N, C * P * cout, 1 if exact else 2 * nw):
        values = _chunk_values(enc, kernel, images)
        if exact:
            d = template.evaluate(values, grad=template.weight_vars)[1][:, 0]
        else:
            d = _shift_rule(template, values, template.weight_offset, nw, delta)
        d = d.reshape((-1, C, P, cout, nw))
        grad += np.einsum("nop,ncpok->ock", g[images], d)
    conv_grad = np.zeros_like(w_np)
    conv_grad[:, :C] = grad.reshape((cout, C) + w_np.shape[2:])
    return conv_grad


def _shift_rule(template, values, off, nw, delta):
    m = values.shape[0]
    shifted = np.repeat(values[None], 2 * nw, axis=0).reshape((nw, 2, m, -1))
    for j in range(nw):
        shifted[j, 0, :, off + j] += delta
        shifted[j, 1, :, off + j] = values[:, off + j] - delta
    f = template.evaluate(shifted.reshape((-1, values.shape[1])))[:, 0].reshape((nw, 2, m))
    return ((f[:, 0] - f[:, 1]) / 2).T


_OWN = {name: globals()[name] for name in _OWN_NAMES}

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
    and turned by one U3 rotation each, whose three angles are the kernel weights of that (output channel, input
    channel) pair; the expectation of Z0 Z1 Z2 Z3 is the patch's contribution, summed over the input channels.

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
        stride, padding = _frozen(self.stride), _frozen(self._padding)
        machine, qlist = self.machine, self.qlist
        data = _q_conv(x.data, self.weights.data, stride, padding, machine, qlist)
        requires_grad = (x.requires_grad or self.weights.requires_grad) and not QTensor.NO_GRAD
        nodes = []
        if x.requires_grad:
            raise error(_INPUT_GRAD_MSG)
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
    return col.transpose((0, 1, 4, 5, 2, 3)).reshape((N, C, OH * OW, -1)), OH, OW


def _q_conv(x, w, stride, padding, machine, qlist):
    """
    _q_conv
    """
    x_np = np.array(x)
    w_np = np.array(w)
    cout = w_np.shape[0]
    col, OH, OW = _patch_rows(x_np, w_np, stride, padding)
    N, C = col.shape[:2]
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

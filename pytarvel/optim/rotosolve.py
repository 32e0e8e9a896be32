"""Rotosolve: gradient-free minimisation of sinusoidal costs, one angle at a time."""
import numpy as np

from pytarvel.tensor.tensor import QTensor, atan


class Rotosolve:
    """Rotosolve: an algorithm that can be used to minimize a linear combination of
    quantum measurement expectation values.

    See "Structure optimization for parameterized quantum circuits" (arXiv:1905.09692)
    and "A Jacobi Diagonalization and Anderson Acceleration Algorithm For Variational
    Quantum Algorithm Parameter Optimization" (arXiv:2109.12652).

    :param max_iter: max number of iterations of the rotosolve update
    :return: a Rotosolve optimizer

    Example::

        import numpy as np
        import pylattira as vbx
        from pytarvel.tensor import QTensor
        from pytarvel.optim.rotosolve import Rotosolve
        from pytarvel.qnn.measure import expval

        machine = vbx.CpuEngine()
        machine.boot_engine()
        qubits = machine.take_qubits(2)

        def gen(param, generators, qbits, circuit):
            if generators == "X":
                circuit.insert(vbx.RX(qbits, param))
            elif generators == "Y":
                circuit.insert(vbx.RY(qbits, param))
            else:
                circuit.insert(vbx.RZ(qbits, param))

        def circuits(params, generators, circuit):
            gen(params[0], generators[0], qubits[0], circuit)
            gen(params[1], generators[1], qubits[1], circuit)
            circuit.insert(vbx.CNOT(qubits[0], qubits[1]))
            prog = vbx.LtProgram()
            prog.insert(circuit)
            return prog

        def ansatz1(params: QTensor, generators):
            circuit = vbx.LtCircuit()
            params = params.getdata()
            prog = circuits(params, generators, circuit)
            return expval(machine, prog, {"Z0": 1}, qubits), expval(machine, prog, {"Y1": 1}, qubits)

        def ansatz2(params: QTensor, generators):
            circuit = vbx.LtCircuit()
            params = params.getdata()
            prog = circuits(params, generators, circuit)
            return expval(machine, prog, {"X0": 1}, qubits)

        def loss(params):
            Z, Y = ansatz1(params, ["X", "Y"])
            X = ansatz2(params, ["X", "Y"])
            return 0.5 * Y + 0.8 * Z - 0.2 * X

        t = QTensor([0.3, 0.25])
        opt = Rotosolve(max_iter=5)
        costs_rotosolve = opt.minimize(t, loss)

        import matplotlib.pyplot as plt
        plt.plot(costs_rotosolve, "o-")
        plt.title("rotosolve")
        plt.xlabel("cycles")
        plt.ylabel("cost")
        plt.show()
    """

    def __init__(self, max_iter=50):
        self.max_iter = max_iter
        self.total_cost = []
        self.cost_last_iter = None

    @staticmethod
    def _as_number(value):
        # A cost may come back as a Python or numpy number or as a one-element tensor.
        values = (value if isinstance(value, QTensor) else QTensor(value)).to_numpy().reshape(-1)
        if values.size != 1:
            raise ValueError("cost function should return one number, got {} values".format(values.size))
        return float(values[0])

    def _rotosolve(self, param_index, params, cost):
        """
        _rotosolve
        """
        i = param_index
        saved = float(params[i].to_numpy().reshape(-1)[0])
        try:
            params[i] = 0.0
            m0 = cost(params)
            params[i] = np.pi / 2.0
            mp = cost(params)
            params[i] = (-np.pi) / 2.0
            mm = cost(params)
            n = self._as_number((2.0 * m0 - mp) - mm)
            d = self._as_number(mp - mm)
        except BaseException:
            # A failed probe must not leave a probe angle behind.
            params[i] = saved
            raise
        # The two-argument arc tangent picks the minimum for either sign of d and
        # is defined when the cost does not depend on this angle (n = d = 0).
        theta = (-np.pi) / 2.0 - float(np.arctan2(n, d))
        if theta <= -np.pi:
            theta += 2 * np.pi
        params[i] = theta

    def _rotoselect_cycle(self, params, costfunction):
        for index in range(params.shape[0]):
            self._rotosolve(index, params, costfunction)
        return params

    def minimize(self, params, costfunction):
        """
        minimize
        """
        if not isinstance(params, QTensor):
            raise ValueError("params should be QTensor")
        if params.ndim > 1:
            raise ValueError("params should be 1 dim")
        self.cost_last_iter = costfunction(params)
        for _ in range(self.max_iter):
            self.total_cost.append(costfunction(params))
            params = self._rotoselect_cycle(params, costfunction)
        return self.total_cost

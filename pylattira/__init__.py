"""Quantum-circuit SDK: state-vector and density-matrix simulators, circuits, programs and reads.

    import pylattira as lt
    m = lt.CpuEngine(); m.boot_engine()            # a machine, booted before it hands out handles
    q = m.take_qubits(2); c = m.take_cbits(2)      # Qubit and CBit handles
    prog = lt.LtProgram() << lt.H(q[0]) << lt.CNOT(q[0], q[1]) << lt.measure_all(q, c)
    m.probs_as_list(prog, q)                       # exact: [0.5, 0.0, 0.0, 0.5]
    m.sample_counts(prog, c, 1000)                 # shots: {"00": ..., "11": ...}
    m.observe_mean(lt.LtProgram() << lt.H(q[0]), lt.PauliExpr("X0"), q)   # exact <X0> = 1.0

Machines: CpuEngine (state vector), NoiseEngine (density matrix with a noise model), Nimbrex (the cloud
interface, run locally). Operations: the gate functions H, X, Y, Z, S, T, RX, RY, RZ, U1, U2, U3, CNOT, CZ,
SWAP, RXX (angles may be ``var`` objects), Measure and Reset; every gate has ``control`` and ``dagger``.
Containers: LtCircuit (gates), LtProgram (gates, measurements, resets). set_seed makes shots repeat.

Bit order: for a list [q0 ... q(k-1)] the basis index is sum b_j 2^j; result keys are that index in
binary, most significant first, so q0 is the rightmost character. help() on any name gives the details.
"""
from . import pyLattira
from .pyLattira import (  # noqa: F401  (re-exported: the same objects as the native module)
    Engine, CpuEngine, NoiseEngine, Nimbrex, EngineKind, NoiseKind, Qubit, CBit,
    QGate, Measure, Reset, LtCircuit, TrainableCircuit, LtProgram,
    H, X, Y, Z, S, T, RX, RY, RZ, U1, U2, U3, CNOT, CZ, SWAP, RXX,
    TrainableGate_H, TrainableGate_X, TrainableGate_Y, TrainableGate_Z,
    TrainableGate_RX, TrainableGate_RY, TrainableGate_RZ, TrainableGate_CNOT, TrainableGate_CZ,
    new_blank_circuit, hadamard_layer, measure_all, amplitude_prep,
    PauliExpr, var, HhlSolver,
    open_engine, close_engine, sample_counts, set_seed,
)
from . import Visualization
from .Visualization.circuit_draw import render_program

__version__ = "1.0.0"

__all__ = [
    "CpuEngine", "NoiseEngine", "Nimbrex", "LtCircuit", "LtProgram", "TrainableCircuit", "new_blank_circuit",
    "H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "U1", "U2", "U3", "CNOT", "CZ", "SWAP", "RXX",
    "Measure", "Reset", "PauliExpr", "var",
    "TrainableGate_H", "TrainableGate_X", "TrainableGate_Y", "TrainableGate_Z",
    "TrainableGate_RX", "TrainableGate_RY", "TrainableGate_RZ", "TrainableGate_CNOT", "TrainableGate_CZ",
]

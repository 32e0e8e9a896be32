"""Quantum-circuit SDK: state-vector and density-matrix simulators, circuits, programs and reads."""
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

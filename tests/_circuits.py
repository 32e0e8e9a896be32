"""Circuits for the child processes of the machine tests: layered circuits, and how many layers make a call last
some seconds on the machine at hand.

A child imports it with the checkout's ``tests`` folder on ``sys.path``."""
import time

import pylattira as lt


def layered(q, layers):
    """`layers` layers over the qubits `q`: an RY on each, then a CNOT chain."""
    c = lt.LtCircuit()
    for layer in range(layers):
        for i in range(len(q)):
            c << lt.RY(q[i], 0.1 * (i + 1) + layer)
        for i in range(len(q) - 1):
            c << lt.CNOT(q[i], q[i + 1])
    return c


def layers_lasting(seconds, run, probe, probes=3):
    """Layers of a call that takes about `seconds` here and now (machines and builds differ tenfold), at least
    `probe`: `run(layers)` makes one call of that many layers, timed with `probe` layers. The fastest of `probes`
    timings counts: one that a moment's load (a busy core, a first call's set-up) slowed would make the call
    far shorter than asked."""
    fastest = float("inf")
    for _ in range(probes):
        start = time.monotonic()
        run(probe)
        fastest = min(fastest, time.monotonic() - start)
    return max(probe, round(probe * seconds / fastest))

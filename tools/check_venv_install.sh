#!/usr/bin/env bash
# Installs the checkout into a throw-away virtual environment the way the README says (offline, Debian's
# setuptools, the project's CMake), then imports both packages from outside the checkout and runs a small
# forward and backward pass through a quantum layer. The tracked files are copied first, so the check sees
# what a fresh clone sees and leaves the checkout untouched.
set -euo pipefail
PYTHON=${PYTHON:-/usr/bin/python3}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src" "$work/run"
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$work/src"
else
  tar -C "$repo" --exclude='./build*' --exclude='./.venv' --exclude='*.so' --exclude='__pycache__' -cf - . | tar -xf - -C "$work/src"
fi

start=$(date +%s)
"$PYTHON" -m venv --system-site-packages "$work/venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
(cd "$work/src" && "$work/venv/bin/pip" install --quiet --no-cache-dir --no-build-isolation --no-index .)
echo "venv install: $(( $(date +%s) - start )) s"

cd "$work/run"
"$work/venv/bin/python" - "$work/venv" <<'PY'
import importlib
import pkgutil
import sys

import numpy as np
import pylattira
import pytarvel

# both packages, every module, from the environment rather than the copied sources
for pkg in (pytarvel, pylattira):
    assert pkg.__file__.startswith(sys.argv[1]), pkg.__file__
    for info in pkgutil.walk_packages(pkg.__path__, pkg.__name__ + "."):
        importlib.import_module(info.name)

from pytarvel.qnn.lumisk import Lumisk
from pytarvel.qnn.measure import ProbsMeasure
from pytarvel.tensor import QTensor


def circuit(x, w, qubits, cbits, machine):
    prog = pylattira.LtProgram()
    for i, q in enumerate(qubits):
        prog << pylattira.RY(q, float(x[i])) << pylattira.RY(q, float(w[i]))
    prog << pylattira.CNOT(qubits[0], qubits[1])
    return ProbsMeasure([0, 1], prog, machine, qubits)


layer = Lumisk(circuit, 2, "cpu", 2)
x = QTensor(np.array([[0.1, 0.2], [0.3, -0.4]]), requires_grad=True)
y = layer(x)
y.backward()
probs = y.to_numpy()
assert probs.shape == (2, 4) and np.allclose(probs.sum(axis=1), 1.0), probs
assert np.isfinite(x.grad.to_numpy()).all() and np.isfinite(layer.m_para.grad.to_numpy()).all()
print("installed pytarvel %s and pylattira %s import and run" % (pytarvel.__version__, pylattira.__version__))
PY

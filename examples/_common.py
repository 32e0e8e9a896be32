"""What every example shares: the command line (quick mode, output folder), seeding and figure saving.

Quick mode runs a smaller size so that the test suite can run every example in a few seconds; it is chosen
with ``--quick`` or with the environment variable PYTARVEL_EXAMPLE_QUICK=1.

Run an example with Debian's interpreter: ``/usr/bin/python3 examples/qaoa_maxcut.py --quick``. An example
copied out of this folder needs this file beside it, and pytarvel importable (installed or on PYTHONPATH).
"""
import argparse
import os
import sys

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO_ROOT not in sys.path:
    sys.path.insert(0, REPO_ROOT)

QUICK_ENV = "PYTARVEL_EXAMPLE_QUICK"


def parse_args(description, argv=None):
    """``--quick`` and ``--out`` (default demo-output); returns the parsed arguments with ``quick`` resolved."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true",
                        help=f"smaller sizes, a few seconds (also {QUICK_ENV}=1)")
    parser.add_argument("--out", default="demo-output", help="folder for pictures and files")
    args = parser.parse_args(argv)
    args.quick = args.quick or os.environ.get(QUICK_ENV, "") not in ("", "0")
    os.makedirs(args.out, exist_ok=True)
    return args


def seed_everything(seed):
    """Seed numpy's global generator, the simulator's and the core's: a run then repeats exactly."""
    import numpy as np
    import pylattira
    from pytarvel import _core

    np.random.seed(seed)
    pylattira.set_seed(seed)
    _core.tarvel.manual_seed(seed)


def pyplot():
    """pyplot on the file-only back end: examples write pictures, they open no window."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save_figure(fig, out_dir, name):
    path = os.path.join(out_dir, name)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    pyplot().close(fig)
    print(f"picture written to {path}")
    return path

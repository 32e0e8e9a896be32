"""Cost of saving a parameter file into a crowded folder against an empty one, in the same process.

The first save into a folder looks for temporary files that killed saves left there; later saves in the
same process must not pay for listing the folder again.

Run directly (prints a table) or through run_all.py, which calls run().
"""
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import print_rows, row  # noqa: E402

from pytarvel.tensor.tensor import QTensor  # noqa: E402
from pytarvel.utils.storage import save_parameters  # noqa: E402

FILES = 100_000
SAVES = 50


def _fill(folder, count):
    for i in range(count):
        os.close(os.open(os.path.join(folder, "f%06d" % i), os.O_WRONLY | os.O_CREAT, 0o644))


def run():
    state = {"w": QTensor(np.ones(16))}
    with tempfile.TemporaryDirectory(prefix="bench_storage_") as root:
        empty, crowded = os.path.join(root, "empty"), os.path.join(root, "crowded")
        os.mkdir(empty)
        os.mkdir(crowded)
        _fill(crowded, FILES)
        os.sync()                               # a folder long in place, not 100,000 inodes still being written out
        targets = [os.path.join(empty, "m.pkl"), os.path.join(crowded, "m.pkl")]
        for target in targets:
            save_parameters(state, target)      # the first save into each folder is left out
        times = [[], []]
        for n in range(SAVES):                  # alternating, so both see the same disk and load
            for i in ((0, 1), (1, 0))[n % 2]:
                target = targets[i]
                t0 = time.perf_counter()
                save_parameters(state, target)
                times[i].append(time.perf_counter() - t0)
        shutil.rmtree(crowded)
    empty_s, crowded_s = (statistics.median(t) for t in times)
    return [row("save_parameters, folder of %d files vs empty (median of %d)" % (FILES, SAVES),
                crowded_s, empty_s, 2.0)]


if __name__ == "__main__":
    print_rows(run())

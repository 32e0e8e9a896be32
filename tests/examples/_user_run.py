"""Running a Python file as a user would: a fresh interpreter in a folder of its own, with a home of its own."""
import os
import pathlib
import subprocess
import sys

import matplotlib

REPO = pathlib.Path(__file__).resolve().parents[2]


def user_env(home, **extra):
    """The environment of a user run: pictures to files only, one core, ``home`` as the home folder (which shows
    where torch would cache); matplotlib keeps its usual font cache."""
    env = {**os.environ, "MPLBACKEND": "Agg", "OMP_NUM_THREADS": "1", "HOME": str(home),
           "MPLCONFIGDIR": matplotlib.get_configdir()}
    for name in ("TORCH_HOME", "XDG_CACHE_HOME"):
        env.pop(name, None)
    env.update(extra)
    return env


def run_python(script, cwd, env, timeout=300, args=()):
    return subprocess.run([sys.executable, str(script), *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)

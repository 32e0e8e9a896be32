"""Runs every benchmark of this folder and prints one table.

Each benchmark module exposes `run()`, returning rows of
dict(name, ours_s, baseline_s, ratio, target, passed); the baseline is measured in the same run.
Every module runs in an interpreter of its own, so thread settings and environment that one benchmark
chooses (both torch and our core use the same OpenMP runtime) never leak into the next.
"""
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from _timing import HEADER, fmt_time as _fmt_time, print_table  # noqa: E402


_CHILD = """
import importlib.util, json, sys
loader_spec = importlib.util.spec_from_file_location("bench", sys.argv[1])
module = importlib.util.module_from_spec(loader_spec)
loader_spec.loader.exec_module(module)
rows = module.run()
sys.stdout.write("\\n" + json.dumps([{k: (bool(v) if k == "passed" else v) for k, v in r.items()} for r in rows]))
"""


def _run_isolated(path):
    done = subprocess.run([sys.executable, "-c", _CHILD, str(path)], cwd=HERE.parent,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or f"exit code {done.returncode}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    rows, failures = [], []
    for path in sorted(HERE.glob("bench_*.py")):
        try:
            rows.extend(_run_isolated(path))
        except Exception as error:  # a broken benchmark is reported, the others still run
            failures.append((path.name, str(error)))
    table = [HEADER]
    for r in rows:
        ratio = r.get("ratio")
        table.append((
            r["name"], _fmt_time(r.get("ours_s")), _fmt_time(r.get("baseline_s")),
            "-" if ratio is None else f"{ratio:.2f}x", str(r.get("target", "")),
            "pass" if r.get("passed") else "MISS",
        ))
    print_table(table, rule=True)
    missed = [r["name"] for r in rows if not r.get("passed")]
    print(f"\n{len(rows) - len(missed)} of {len(rows)} targets met" + (f"; missed: {', '.join(missed)}" if missed else ""))
    for name, tb in failures:
        print(f"\n{name} failed to run:\n{tb}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

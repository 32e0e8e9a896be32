"""Timing and table helpers shared by the benchmark scripts (not a benchmark itself: run_all.py
only runs the bench_*.py files)."""
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time
import timeit

HEADER = ("benchmark", "ours", "baseline", "ratio", "target", "result")


def best(fn, repeat=7, min_time=0.2):
    """Best time per call of fn: the number of calls per measurement doubles until one
    measurement takes a fifth of min_time, then the fastest of `repeat` measurements counts."""
    fn()  # warm-up
    number = 1
    while True:
        t = timeit.timeit(fn, number=number)
        if t >= min_time / 5 or number >= 1 << 16:
            break
        number *= 2
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def row(name, ours, baseline, target):
    """A result row whose target is the largest allowed ratio ours / baseline."""
    ratio = ours / baseline
    return dict(name=name, ours_s=ours, baseline_s=baseline, ratio=ratio,
                target="<= %gx" % target, passed=ratio <= target)


def fmt_time(seconds):
    """Seconds with three significant digits in the largest unit that keeps them >= 1."""
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def print_table(table, rule=False):
    """Print rows of strings (the first one the header) in left-aligned columns; `rule` underlines
    the header."""
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for i, cells in enumerate(table):
        print("  ".join(cell.ljust(w) for cell, w in zip(cells, widths)))
        if rule and i == 0:
            print("  ".join("-" * w for w in widths))


def print_rows(rows):
    """Print benchmark rows as run_all.py does; rows without times show their ratio as a plain number."""
    table = [HEADER]
    for r in rows:
        ratio = r.get("ratio")
        shown = "-" if ratio is None else f"{ratio:.3f}" if r.get("ours_s") is None else f"{ratio:.2f}x"
        table.append((r["name"], fmt_time(r.get("ours_s")), fmt_time(r.get("baseline_s")), shown,
                      str(r.get("target", "")), "pass" if r.get("passed") else "MISS"))
    print_table(table, rule=True)


def interleaved_times(fns, rounds, min_time=0.05, prepare=None):
    """Time per call of each function in each of `rounds` rounds that measure all of them one after another
    (one list of times per function); each measurement repeats its function until it lasts about `min_time`.
    `prepare`, when given, holds one untimed callable per function that runs before each of its
    measurements (a thread setting, say)."""
    prepare = prepare or [lambda: None] * len(fns)
    numbers = []
    for fn, ready in zip(fns, prepare):
        ready()
        t0 = time.perf_counter()
        fn()
        numbers.append(max(1, int(min_time / max(time.perf_counter() - t0, 1e-6))))
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            prepare[i]()
            t0 = time.perf_counter()
            for _ in range(numbers[i]):
                fn()
            times[i].append((time.perf_counter() - t0) / numbers[i])
    return times


def interleaved_best(fns, rounds, min_time=0.05, prepare=None):
    """Best time per call of each function over `rounds` interleaved rounds (see interleaved_times)."""
    return [min(t) for t in interleaved_times(fns, rounds, min_time, prepare)]

class BusyProcesses:
    """`count` processes that keep one core each busy while the block runs, on the CPUs `cpus` when given
    (other jobs of a shared machine on CPUs of their own). Each also stops by itself after `seconds`, so none
    outlives a benchmark that is killed."""

    def __init__(self, count=8, seconds=600, cpus=None):
        self.count, self.seconds = count, seconds
        self.cpus = sorted(cpus) if cpus else None
        self.procs = []

    def __enter__(self):
        pin = f"import os\nos.sched_setaffinity(0, {self.cpus})\n" if self.cpus else ""
        spin = pin + f"import time\nend = time.monotonic() + {self.seconds}\nwhile time.monotonic() < end: pass"
        self.procs = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(self.count)]
        time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def quiet_cpus(count, seconds=0.5):
    """The `count` CPUs of this process's affinity that were busy the least over the next `seconds` (from
    /proc/stat), in ascending order: on a shared machine a pinned measurement then meets the least of the
    others' work."""
    def idle_and_total():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    name, *fields = line.split()
                    values = [int(v) for v in fields]
                    out[int(name[3:])] = (values[3] + values[4], sum(values))
        return out
    allowed = sorted(os.sched_getaffinity(0))
    before = idle_and_total()
    time.sleep(seconds)
    after = idle_and_total()

    def busy(cpu):
        idle, total = (after[cpu][i] - before[cpu][i] for i in (0, 1))
        return 1.0 - idle / max(total, 1)
    return sorted(sorted(allowed, key=busy)[:count])


def pin_child(lib, cpus):
    """A child of pinned_child_runs: this process on `cpus`, `lib` ("torch", else ours) with as many threads."""
    os.sched_setaffinity(0, cpus)
    if lib == "torch":
        import torch
        torch.set_num_threads(len(cpus))
    else:
        from pytarvel._core import tarvel
        tarvel.set_num_threads(len(cpus))


def pinned_child_runs(script, flag, libs, rounds, cpus):
    """Per library, one {row name: seconds} per round from `script` run as `script flag LIB CPUS` in a fresh
    process each time (it prints the dict as JSON on its last line), the libraries alternating within each
    round, every run pinned to the `cpus` CPUs least busy just before: a moment of load on a shared machine
    weighs on one round of one library only."""
    runs = {lib: [] for lib in libs}
    for _ in range(rounds):
        for lib in libs:
            where = ",".join(str(c) for c in quiet_cpus(cpus))
            done = subprocess.run([sys.executable, str(script), flag, lib, where], capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(done.stderr.strip() or "exit code %d" % done.returncode)
            runs[lib].append(json.loads(done.stdout.strip().splitlines()[-1]))
    return runs


def median_ratio_rows(runs, ours, base, label, target):
    """Rows of pinned_child_runs' results: medians of each library's times, and the median of the rounds' own
    ratios ours / base, whose target is the largest allowed ratio."""
    rows = []
    for name in runs[ours][0]:
        ratio = statistics.median(o[name] / b[name] for o, b in zip(runs[ours], runs[base]))
        rows.append(dict(name=name + label, ours_s=statistics.median(r[name] for r in runs[ours]),
                         baseline_s=statistics.median(r[name] for r in runs[base]), ratio=ratio,
                         target="<= %gx" % target, passed=ratio <= target))
    return rows


@contextlib.contextmanager
def pinned(cpus):
    """This process, and the processes it starts meanwhile, on the CPUs `cpus` while the block runs."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def load():
    """The machine's one-minute load average, as a label for measurements."""
    return "load %.1f" % os.getloadavg()[0]

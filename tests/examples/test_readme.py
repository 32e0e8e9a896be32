"""Every Python block of the README runs as written, in a fresh folder, with the checkout on PYTHONPATH."""
import os
import re
import textwrap

import pytest

from _user_run import REPO, run_python, user_env

README = REPO / "README.md"
# the comment line a block is marked with when it cannot run here
SKIP_MARK = "readme-test: skip"
# a block that opens with "# name.py" is a module other blocks import: it is written beside every block
MODULE_HEADER = re.compile(r"# (\w+\.py)\n")


def _python_blocks():
    """(first line, code, marked to skip) of every ```python block, indented ones included."""
    lines = README.read_text(encoding="utf-8").splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            start, body = i, []
            i += 1
            while lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            marked = start > 0 and SKIP_MARK in lines[start - 1]
            blocks.append((start + 1, textwrap.dedent("\n".join(body)) + "\n", marked))
        i += 1
    return blocks


BLOCKS = _python_blocks()
MODULES = {m.group(1): code for _, code, _ in BLOCKS if (m := MODULE_HEADER.match(code))}


def test_only_the_remote_scheduler_block_is_skipped():
    skipped = [code for _, code, marked in BLOCKS if marked]
    assert len(skipped) == 1 and "tcp://scheduler-host" in skipped[0]
    assert "mycircuits.py" in MODULES


@pytest.mark.parametrize("line, code, marked", BLOCKS, ids=["line %d" % b[0] for b in BLOCKS])
def test_readme_block_runs(line, code, marked, tmp_path):
    if marked:
        pytest.skip("marked in the README: needs a remote dask scheduler")
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    for name, text in MODULES.items():
        (work / name).write_text(text)
    (work / "readme_block.py").write_text(code)
    path = os.pathsep.join(p for p in (str(REPO), os.environ.get("PYTHONPATH", "")) if p)
    result = run_python(work / "readme_block.py", work, user_env(home, PYTHONPATH=path))
    assert result.returncode == 0, "README line %d:\n%s%s" % (line, result.stdout[-2000:], result.stderr[-4000:])

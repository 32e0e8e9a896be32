"""Every ``Example::`` block of the package's help runs as written, and makes the classes it defines; every
``>>>`` example gives the output its help shows.

A block runs in a fresh interpreter and folder with one name bound beforehand: the object whose help shows it
(as a reader who typed ``help(name)`` has it), nothing else.
"""
import ast
import doctest
import os
import textwrap

import pytest

from _user_run import REPO, run_python, user_env

PACKAGES = ("pytarvel", "pylattira")
# outside frameworks an adapter's example is written for; they are not Debian packages, so not installed here
OUTSIDE = ("qiskit", "cirq")

# the start of both drivers: the module, and the documented name in the namespace as the help assumes it
_PRELUDE = r'''
import doctest, importlib, inspect, sys
module_name, name = sys.argv[1], sys.argv[2]
namespace = {"__name__": "__main__"}
if name:
    namespace[name] = getattr(importlib.import_module(module_name), name)
'''

_DRIVER = _PRELUDE + r'''
with open("example_block.py") as f:
    exec(compile(f.read(), "example_block.py", "exec"), namespace)


def needs_no_arguments(cls):
    try:
        signature = inspect.signature(cls)
    except (TypeError, ValueError):
        return False
    return all(p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
               for p in signature.parameters.values())


made = [cls.__name__ for cls in list(namespace.values())
        if inspect.isclass(cls) and cls.__module__ == "__main__" and needs_no_arguments(cls) and cls()]
print("made:", made)
'''

# the same start, then the help's >>> lines checked against the output they show
_DOCTEST_DRIVER = _PRELUDE + r'''
with open("example_block.txt") as f:
    test = doctest.DocTestParser().get_doctest(f.read(), namespace, name or module_name, "example_block.txt", 0)
runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
runner.run(test)
sys.exit(1 if runner.failures else 0)
'''


def _literal_block(doc, start):
    """The indented block that follows the line ``start`` of ``doc`` (a list of lines), dedented."""
    base = len(doc[start]) - len(doc[start].lstrip())
    body = []
    for line in doc[start + 1:]:
        if line.strip() and len(line) - len(line.lstrip()) <= base:
            break
        body.append(line)
    return textwrap.dedent("\n".join(body)).strip("\n") + "\n"


def _docstrings():
    """(module, documented top-level name or "", where, docstring lines) of the package's help, from the sources."""
    found = []
    for package in PACKAGES:
        for path in sorted((REPO / package).rglob("*.py")):
            module = ".".join(path.relative_to(REPO).with_suffix("").parts).removesuffix(".__init__")
            tree = ast.parse(path.read_text(encoding="utf-8"))
            owners = [(tree, "")]
            for node in tree.body:
                if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                    owners.append((node, node.name))
                    if isinstance(node, ast.ClassDef):
                        owners += [(inner, node.name) for inner in node.body
                                   if isinstance(inner, (ast.ClassDef, ast.FunctionDef))]
            for node, name in owners:
                doc = ast.get_docstring(node)
                if doc:
                    where = "%s.%s" % (module, getattr(node, "name", "")) if name else module
                    found.append((module, name, where, doc.splitlines()))
    return found


DOCSTRINGS = _docstrings()


def _examples():
    """(module, documented top-level name or "", where, code) of every Example:: block."""
    return [(module, name, where, _literal_block(doc, i))
            for module, name, where, doc in DOCSTRINGS
            for i, line in enumerate(doc) if line.strip() == "Example::"]


def _doctests():
    """(module, documented top-level name or "", where, docstring) of every help that holds >>> lines."""
    parser = doctest.DocTestParser()
    return [(module, name, where, "\n".join(doc)) for module, name, where, doc in DOCSTRINGS
            if parser.get_examples("\n".join(doc))]


EXAMPLES = _examples()
DOCTESTS = _doctests()


def test_the_examples_are_found():
    names = {where for _, _, where, _ in EXAMPLES}
    assert {"pytarvel.nn.module.Module", "pytarvel.nn.linear.Linear", "pytarvel.qnn.qae.qae",
            "pytarvel.qnn.measure.QuantumMeasure"} <= names
    assert all(code.strip() for *_, code in EXAMPLES)
    tested = {where for _, _, where, _ in DOCTESTS}
    assert {"pytarvel.tensor._functions.matmul", "pytarvel.tensor._functions.set_select",
            "pytarvel.tensor._functions.where", "pytarvel.tensor.tensor.maybe_wrap_dim"} <= tested


def _run_block(module, name, where, text, block_name, driver, tmp_path):
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    (work / block_name).write_text(text)
    (work / "driver.py").write_text(driver)
    path = os.pathsep.join(p for p in (str(REPO), os.environ.get("PYTHONPATH", "")) if p)
    result = run_python(work / "driver.py", work, user_env(home, PYTHONPATH=path), args=(module, name))
    assert result.returncode == 0, "help of %s:\n%s\n%s%s" % (where, text, result.stdout[-4000:],
                                                              result.stderr[-4000:])


@pytest.mark.parametrize("module, name, where, code", EXAMPLES, ids=[e[2] for e in EXAMPLES])
def test_help_example_runs(module, name, where, code, tmp_path):
    needs = [outside for outside in OUTSIDE if "import %s" % outside in code]
    if needs:
        pytest.importorskip(needs[0])
    _run_block(module, name, where, code, "example_block.py", _DRIVER, tmp_path)


@pytest.mark.parametrize("module, name, where, doc", DOCTESTS, ids=[e[2] for e in DOCTESTS])
def test_help_doctest_shows_its_output(module, name, where, doc, tmp_path):
    _run_block(module, name, where, doc, "example_block.txt", _DOCTEST_DRIVER, tmp_path)

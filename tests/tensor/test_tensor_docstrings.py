"""help() on QTensor and the joining functions shows text written for them, never a source comment."""
import inspect
import pydoc

import numpy as np
import pytest

from pytarvel.tensor import QTensor, tensor


def _shown_functions(cls):
    """name -> function of every method and property the class defines that help() lists (public and dunder)."""
    shown = {}
    for name, value in vars(cls).items():
        if not pydoc.visiblename(name, obj=cls):
            continue
        value = value.fget if isinstance(value, property) else getattr(value, "__func__", value)
        if inspect.isfunction(value):
            shown[name] = value
    return shown


SHOWN = _shown_functions(QTensor)


def test_every_name_help_lists_for_qtensor_has_a_docstring_of_its_own():
    # without one, pydoc shows the comment above the definition, or object's text ("Return self==value.")
    assert {"__add__", "__radd__", "__pow__", "__eq__", "__ge__", "__getitem__", "__setitem__", "shape"} <= set(SHOWN)
    bare = [name for name, function in SHOWN.items() if not (function.__doc__ or "").strip()]
    assert not bare, "QTensor names without a docstring: %s" % bare
    shown_other = [name for name, function in SHOWN.items()
                   if pydoc.getdoc(getattr(QTensor, name)) != inspect.cleandoc(function.__doc__)]
    assert not shown_other, "help() shows another text for %s" % shown_other


@pytest.mark.parametrize("function, words", [
    (tensor.concatenate, ["existing axis", "default 1", "not numpy's 0", "concatenate([first, last], axis=0)"]),
    (tensor.stack, ["new axis", "no default", "stack([a, b], 0)"]),
], ids=["concatenate", "stack"])
def test_joining_functions_say_what_they_join_and_along_which_axis(function, words):
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    missing = [w for w in words if w not in text]
    assert not missing, "help(%s) lacks %s" % (function.__name__, missing)


def test_the_documented_join_of_batches_takes_an_empty_last_batch():
    first, last = QTensor(np.arange(12.0).reshape(4, 3)), QTensor(np.zeros((0, 3)))
    with pytest.raises(ValueError, match="axis 1"):
        tensor.concatenate([first, last])
    joined = tensor.concatenate([first, last], axis=0)
    assert joined.shape == [4, 3] and np.array_equal(joined.to_numpy(), first.to_numpy())

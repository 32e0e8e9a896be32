"""An instance made by __new__ alone would hold unset memory: every bound class refuses that form."""
import inspect

import pytest

import pylattira.pyLattira as native_sdk
from pytarvel import _core


def _bound_classes():
    for scope in (_core, _core.tarvel, native_sdk):
        for name, obj in vars(scope).items():
            if inspect.isclass(obj) and obj is not _core.Tensor and obj.__module__.startswith(scope.__name__):
                yield pytest.param(obj, id=f"{scope.__name__}.{name}")


@pytest.mark.parametrize("cls", list(_bound_classes()))
def test_new_without_init_is_refused(cls):
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_core_tensor_new_gives_a_valid_empty_tensor():
    t = _core.Tensor.__new__(_core.Tensor)
    assert t.shape == [0] and t.getdata().size == 0

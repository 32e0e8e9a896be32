"""Base class of every layer and model: registries, state dictionaries, modes."""
from abc import ABC, abstractmethod
from collections import OrderedDict, namedtuple
import collections
from typing import Union, Optional, List
import itertools

from pytarvel.tensor.tensor import QTensor
from pytarvel.nn.parameter import Parameter
from pytarvel.tensor import tensor


def _check_name(name, none_fails=True):
    # Names are plain strings; None passes the type test and fails at the first name test.
    if name is None:
        if none_fails:
            raise TypeError("'NoneType' object is not iterable")
    elif not isinstance(name, str):
        raise TypeError("Argument 'name' has incorrect type (expected str, got {})".format(type(name).__name__))


def _check_registration(module, name, kind, store):
    """The checks of ``register_buffer`` and ``register_parameter``: ``kind`` names the entry in the
    messages, ``store`` is the dictionary attribute that holds such entries."""
    _check_name(name)
    if store not in module.__dict__:
        raise AttributeError("cannot assign {} before Module.__init__() call".format(kind))
    if "." in name:
        raise KeyError('{} name can\'t contain "."'.format(kind))
    if name == "":
        raise KeyError('{} name can\'t be empty string ""'.format(kind))
    if hasattr(module, name) and name not in module.__dict__[store]:
        raise KeyError("attribute '{}' already exists".format(name))


class Module(ABC):
    """Base class of all layers and models.

    A subclass calls ``super().__init__()`` first, assigns its layers and ``Parameter``s
    to attributes (which registers them) and defines ``forward``.

    Example::

        from pytarvel.nn import Module, Linear, Parameter
        from pytarvel.utils.initializer import ones

        class Net(Module):
            def __init__(self):
                super().__init__()
                self.fc = Linear(4, 2)
                self.scale = Parameter([2], initializer=ones)

            def forward(self, x):
                return self.fc(x) * self.scale
    """

    def __init__(self):
        super().__init__()
        self.train_mode = False
        self.name = None
        self._parameters = OrderedDict()
        self._buffers = OrderedDict()
        self._modules = OrderedDict()

    def register_buffer(self, name, tensor_buffer):
        """Register (or replace) the buffer ``name``: a ``QTensor`` or None."""
        _check_registration(self, name, "buffer", "_buffers")
        if tensor_buffer is not None and not isinstance(tensor_buffer, QTensor):
            raise TypeError("cannot assign  object to buffer '{}' (Tensor or None required)".format(name))
        self._buffers[name] = tensor_buffer

    def register_parameter(self, name, param):
        """Register (or replace) the parameter ``name``: a ``Parameter`` or None."""
        _check_registration(self, name, "parameter", "_parameters")
        if param is None:
            self._parameters[name] = None
        elif not isinstance(param, Parameter):
            raise TypeError("cannot assign object to parameter '{}' (Parameter or None required)".format(name))
        else:
            self._parameters[name] = param

    def __getattr__(self, name):
        _check_name(name, none_fails=False)
        d = self.__dict__
        for registry in ("_parameters", "_buffers", "_modules"):
            if registry in d:
                entries = d[registry]
                if name in entries:
                    return entries[name]
        raise AttributeError("'{}' object has no attribute '{}'".format(type(self).__name__, name))

    def __setattr__(self, name, value):
        _check_name(name, none_fails=False)
        d = self.__dict__

        def remove_from(*dicts_or_sets):
            for container in dicts_or_sets:
                if name in container:
                    if isinstance(container, dict):
                        del container[name]
                    else:
                        container.discard(name)

        params = d.get("_parameters")
        if isinstance(value, collections.OrderedDict):
            if name in ("_parameters", "_buffers", "_modules"):
                object.__setattr__(self, name, value)
                return
            for k, v in value.items():
                if isinstance(v, QTensor) and v.requires_grad:
                    if params is None:
                        raise AttributeError("cannot assign parameters before Module.__init__() call")
                    remove_from(d, self._buffers, self._modules)
                    self.register_parameter(name + "_var@quantum_" + k, v)
            object.__setattr__(self, name, value)
        elif isinstance(value, Parameter):
            if params is None:
                raise AttributeError("cannot assign parameters before Module.__init__() call")
            remove_from(d, self._buffers, self._modules)
            self.register_parameter(name, value)
        elif params is not None and name in params:
            if value is not None:
                raise TypeError("cannot assign parameter '{}' (nn.parameter.Parameter or None expected)".format(name))
            self.register_parameter(name, value)
        else:
            modules = d.get("_modules")
            if isinstance(value, Module):
                if modules is None:
                    raise AttributeError("cannot assign module before Module.__init__() call")
                remove_from(d, self._parameters, self._buffers)
                modules[name] = value
            elif modules is not None and name in modules:
                if value is not None:
                    raise TypeError("cannot assign as child module '{}' (Module or None expected)".format(name))
                modules[name] = value
            else:
                buffers = d.get("_buffers")
                if buffers is not None and name in buffers:
                    if value is not None and not isinstance(value, QTensor):
                        raise TypeError("cannot assign  as buffer '{}' (QTensor or None expected)".format(name))
                    buffers[name] = value
                else:
                    object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if name in self._parameters:
            del self._parameters[name]
        elif name in self._buffers:
            del self._buffers[name]
        elif name in self._modules:
            del self._modules[name]
        else:
            object.__delattr__(self, name)

    def _save_to_state_dict(self, destination, prefix):
        """Add this module's own parameters and buffers (not its children's) to ``destination``."""
        for name, param in self._parameters.items():
            if param is not None:
                destination[prefix + name] = param
        for name, buf in self._buffers.items():
            if buf is not None:
                destination[prefix + name] = buf

    def state_dict(self, destination=None, prefix=""):
        """Return the parameters and buffers of the whole tree under dotted names.

        Own entries come first (parameters, then buffers), then each child's, in
        registration order. The values are the registered tensors themselves.

        :param destination: mapping to add to (default: a new ``OrderedDict``)
        :param prefix: text put in front of every key
        :return: ``destination``
        """
        if destination is None:
            destination = OrderedDict()
            destination._metadata = OrderedDict()
        self._save_to_state_dict(destination, prefix)
        for name, module in self._modules.items():
            if module is not None:
                module.state_dict(destination, prefix + name + ".")
        return destination

    def _local_state(self):
        local_state = {}
        for name, value in itertools.chain(self._parameters.items(), self._buffers.items()):
            if value is not None:
                local_state[name] = value
        return local_state

    def _match_state(self, state_dict, prefix, lost_keys, unfound_keys, pending):
        # Collects (key, registered tensor) pairs without copying anything.
        local_state = self._local_state()
        for name, param in local_state.items():
            key = prefix + name
            if key in state_dict:
                pending.append((key, param))
            else:
                lost_keys.append(key)
        for key in state_dict.keys():
            if key.startswith(prefix):
                input_name = key[len(prefix):].split(".", 1)[0]
                if input_name not in self._modules and input_name not in local_state:
                    unfound_keys.append(key)

    @staticmethod
    def _copy_entry(state_dict, key, param, target):
        """Copy ``state_dict[key]`` into ``target``; a failure keeps its text (the arguments of the copy's
        error, as callers match it) and carries a note naming the entry, which the text does not."""
        try:
            target._copy_c_data_from(state_dict[key])
        except Exception as e:
            error = RuntimeError(str(e.args))
            error.add_note('while loading the entry "{}" (shape {} in the model): compare the shapes of '
                           'model.state_dict() with those of the loaded values'.format(key, param.shape))
            raise error from e

    @classmethod
    def _check_copies(cls, state_dict, pending):
        # Try every copy on a scratch tensor first, so a bad value stops the load
        # before any registered tensor has changed.
        for key, param in pending:
            cls._copy_entry(state_dict, key, param, QTensor(tensor.CoreTensor.zeros(param.data.shape)))

    @classmethod
    def _copy_pending(cls, state_dict, pending):
        for key, param in pending:
            cls._copy_entry(state_dict, key, param, param)

    def _copy_data_from_state(self, state_dict, prefix, lost_keys, unfound_keys):
        """Copy the entries of ``state_dict`` under ``prefix`` into this module's own tensors.

        Missing keys go to ``lost_keys``, surplus keys to ``unfound_keys``. Every value is
        checked before the first one is copied.
        """
        pending = []
        self._match_state(state_dict, prefix, lost_keys, unfound_keys, pending)
        self._check_copies(state_dict, pending)
        self._copy_pending(state_dict, pending)

    def load_state_dict(self, state_dict):
        """Copy the values of ``state_dict`` into the registered tensors, in place.

        All keys and shapes are checked first: on a missing or surplus key, or a value
        that cannot be copied, RuntimeError is raised and the model is left unchanged.

        Missing and surplus keys are listed in the message. A value of another shape (or one
        that is no tensor) gives the copy's own text as a tuple, naming no entry, such as
        ``('copyTensor: source shape [4, 3] does not fit destination shape [4, 4]',)``; a note
        under it in the traceback (``error.__notes__``) names the entry. To find it yourself,
        compare the shapes::

            mine = model.state_dict()
            print([k for k in mine if k in state_dict and mine[k].shape != list(state_dict[k].shape)])

        :param state_dict: mapping from dotted names to tensors, e.g. from ``load_parameters``
        """
        lost_keys = []
        unfound_keys = []
        errors = []
        pending = []
        legacy = []
        state_dict = state_dict.copy()

        # Modules in the order of a depth-first walk, walked with a list: a nested function that called itself
        # would hold the copies of the state in a reference cycle, kept until the garbage collector ran.
        walk = [(self, "")]
        while walk:
            module, prefix = walk.pop()
            if type(module)._copy_data_from_state is Module._copy_data_from_state:
                module._match_state(state_dict, prefix, lost_keys, unfound_keys, pending)
            else:
                # A subclass with its own loading keeps its own way of copying.
                legacy.append((module, prefix))
            children = [(child, prefix + name + ".") for name, child in module._modules.items() if child is not None]
            walk.extend(reversed(children))
        if legacy:
            # Only the override knows which keys it consumes: fall back to the plain order.
            lost_keys.clear()
            unfound_keys.clear()
            pending.clear()
            legacy.clear()

            def load_direct(module, prefix=""):
                module._copy_data_from_state(state_dict, prefix, lost_keys, unfound_keys)
                for name, child in module._modules.items():
                    if child is not None:
                        load_direct(child, prefix + name + ".")

            load_direct(self)
        else:
            if not unfound_keys and not lost_keys:
                self._check_copies(state_dict, pending)
                self._copy_pending(state_dict, pending)

        if len(unfound_keys) > 0:
            errors.insert(0, "unfound key(s) in state_dict: {}. ".format(
                ", ".join('"{}"'.format(k) for k in unfound_keys)))
        if len(lost_keys) > 0:
            errors.insert(0, "lost key(s) in state_dict: {}. ".format(
                ", ".join('"{}"'.format(k) for k in lost_keys)))
        if len(errors) > 0:
            raise RuntimeError("Error(s) in loading state_dict for {}:\n\t{}".format(
                self.__class__.__name__, "\n\t".join(errors)))
        return None

    def parameters(self):
        """Return every ``Parameter`` of the tree, in state-dictionary order (buffers left out).

        Frozen parameters (``requires_grad`` set to False) are listed too. To train only part of a
        model, build the optimiser over the others:
        ``Adam([p for p in model.parameters() if p.requires_grad])``. A parameter registered in
        several places (a tied weight) is listed once.
        """
        seen = set()
        result = []
        for value in self.state_dict().values():
            if isinstance(value, Parameter) and id(value) not in seen:
                seen.add(id(value))
                result.append(value)
        return result

    def modules(self):
        """Return the direct children, in registration order."""
        return [m for m in self._modules.values() if isinstance(m, Module)]

    def __call__(self, x, *args, **kwargs):
        return self.forward(tensor.to_tensor(x), *args, **kwargs)

    @abstractmethod
    def forward(self, x, *args, **kwargs):
        """Compute the module's output; every layer defines it."""
        return None

    def train(self):
        """Switch this module and every descendant to training mode."""
        self.train_mode = True
        for module in self._modules.values():
            module.train()

    def eval(self):
        """Switch this module and every descendant to evaluation mode.

        Only the layers that read the mode change (dropout, batch normalisation); the graph is still
        recorded. For inference without one, set ``QTensor.NO_GRAD`` as well.
        """
        self.train_mode = False
        for module in self._modules.values():
            module.eval()

    def zero_grad(self):
        """Refill with zeros the gradient of every parameter and buffer that has one.

        A tensor that holds a gradient but no longer requires one (a frozen parameter) makes it
        raise ``ValueError("requires_grad == False ")``, with the entries before it cleared: drop
        the gradient when freezing (``p.grad = None``), or use the optimiser's ``zero_grad``.
        """
        for value in self.state_dict().values():
            grad = getattr(value, "grad", None)
            if grad is not None and getattr(grad, "data", None) is not None:
                value.zero_grad()

"""How writes into a tensor enter the graph.

A write that records (gradients on, and the tensor or the value needs a gradient) changes the tensor's graph
as if it had made a new tensor: the tensor's nodes move to a `_Version`, the tensor as it was, and the tensor
gets one node to that version, which passes on the gradient outside the written region, and one to the value,
which takes the region's. Uses made before the write hold edges with an earlier write count (`seen`); the
backward pass points them at the version of their time (`written_parent`). So a version is reached through
the chain of writes, and a write costs the backward pass one step, however many writes follow it.

A write made while `QTensor.NO_GRAD` is set changes the values only: it records nothing, and a later backward
refuses only what any change in place refuses, an earlier use whose gradient reads the values it changed (the
core's change counts). A write that no gradient can reach keeps nothing.

A new shape in place (`reshape_`, `transpose_`) is a node of the graph too, for the uses made after it; the
uses made before it are refused, since their gradient functions read the tensor's shape when they run.
"""
from weakref import ref as _weak

from .tensor import QTensor, _GraphNode, _changed_in_place

# What a tensor keeps of its writes; a copy of the tensor starts without them.
WRITE_RECORD = ("_versions", "_writes", "_refused_below", "_refusal", "_walked")


class _Version(QTensor):
    """A tensor of the graph as it was before a write into it: the parent that the uses made before the
    write reach. It holds the nodes the tensor had then and shares its core tensor; it has no gradient of its
    own: what it receives flows on to its nodes."""

    def __init__(self, data, nodes):
        self.data = data
        self.nodes = nodes
        self.requires_grad = True
        self.device = 0
        self.is_bool = False

    @property
    def grad(self):
        return None

    @grad.setter
    def grad(self, value):
        pass  # a buffer made for a version (toposort's) would hold nothing anybody reads


def _refused_leaf(op):
    return RuntimeError(
        "%s: a leaf that requires a gradient is not changed in place while gradients are recorded (its gradient "
        "is that of the values it was made with). Change a parameter with QTensor.NO_GRAD = True around the "
        "change (and False after it), or change a result made from it, such as t * 1.0" % op)


def write(t, op, apply, zero_region, value, value_grad, name, saved=None):
    """Writes into `t` (`apply` changes its values) and records the write in its graph: `zero_region(g)` is a
    copy of the gradient `g` with the written region zeroed, `value_grad(g)` the value's gradient. Refused, with
    nothing changed, for a leaf that requires a gradient while gradients are recorded. `name()` names the value's
    edge, and `saved` is its record of what its gradient reads (see `_saved_versions`)."""
    recording = not QTensor.NO_GRAD
    value_edge = recording and value.requires_grad
    if not t.requires_grad:
        apply()
        if value_edge:
            # earlier uses made no edge to `t`, and graph nodes of a result made under NO_GRAD lead nowhere
            t.nodes = [_GraphNode(value, value_grad, name(), saved)]
            t.requires_grad = True
        return
    if not recording:
        apply()
        return
    if not t.nodes:
        raise _refused_leaf(op)
    apply()
    version = _new_version(t, t.data, t.nodes)
    nodes = [_GraphNode(version, zero_region, op + " grad outside the written region")]
    if value_edge:
        if value is t:
            nodes.append(_GraphNode(version, value_grad, name(), saved))  # t's values before the write
        else:
            nodes.append(_GraphNode(value, value_grad, name(), saved))
            _point_uses_at_versions(t, value)
    t.nodes = nodes


def new_shape(t, op, change, back):
    """Changes the shape of `t` in place (`change(core)` changes a core tensor): uses made before are refused
    from now on; a tensor of the graph gets one node to itself as it was, whose gradient function is `back`
    (the gradient in the old shape). A gradient buffer already there takes the new shape as the values do.
    Refused, with nothing changed, for a leaf that requires a gradient while gradients are recorded."""
    if not t.requires_grad:
        change(t.data)
        return
    if not t.nodes and not QTensor.NO_GRAD:
        raise _refused_leaf(op)
    grad = t.__dict__.get("grad")
    change(t.data)
    if grad is not None:
        change(grad.data)  # zeros that zero_grad put aside are written first
    if t.nodes:
        t.nodes = [_GraphNode(_new_version(t, t.data, t.nodes), back, op + " grad")]
    else:
        _new_version(t, None, None)  # a leaf: its gradient takes the new shape, no use reaches the old one
    t._refused_below = t._writes
    t._refusal = op + " of a tensor that requires a gradient"


def _new_version(t, data, nodes):
    """The tensor as it is now (`data`, `nodes`), kept for the uses made so far, whose edges count the writes
    before this one; None for a leaf whose uses so far are refused."""
    versions = t.__dict__.get("_versions")
    if versions is None:
        versions = t._versions = []
    version = None if data is None else _Version(data, nodes)
    versions.append(version)
    t._writes = len(versions)
    return version


def _point_uses_at_versions(t, value):
    """After a write into `t` of `value`: the edges of the value's graph that still lead to `t` itself (uses of
    `t` made before the write) are pointed at the versions they reach, as the backward pass would point them.
    Else `t`'s new nodes would lead back to `t`, a reference cycle that keeps the graph until the garbage
    collector runs. Edges met on the way to other tensors written since are pointed at their versions as well,
    since a cycle can run through those tensors' new nodes too.

    Uses refused (a new shape came after them) keep their edge, which the backward pass refuses. A tensor
    walked at an earlier write into `t` and not written since is not walked again: its graph leads to `t` no
    more, and a value that carries a long history (a state written into a buffer at each step) costs the walk
    its new part only. `t` knows those tensors by weak references (`_walked`): held, a tensor written later
    would lead from `t` to its new graph, which may lead back to `t`."""
    walked = t.__dict__.get("_walked")
    if walked is None:
        walked = t._walked = {}
    own_versions = written = None
    stack = [value]
    while stack:
        for graph_node in stack.pop().nodes:
            parent = graph_node.tensor
            if parent._writes:
                if graph_node.seen != parent._writes:
                    if graph_node.seen < parent._refused_below:
                        continue
                    was_t = parent is t
                    parent = written_parent(graph_node)
                    if was_t:
                        continue  # t's earlier graph was walked at the earlier writes
                else:
                    # a written tensor as it is now: walked once per write, its graph can change
                    if written is None:
                        written = set()
                    elif id(parent) in written:
                        continue
                    written.add(id(parent))
                    stack.append(parent)
                    continue
            elif parent.__class__ is _Version:
                if own_versions is None:
                    own_versions = {id(v) for v in t._versions}
                if id(parent) in own_versions:
                    continue
            if parent.nodes:
                seen = walked.get(id(parent))
                if seen is None or seen() is not parent:
                    walked[id(parent)] = _weak(parent)
                    stack.append(parent)


def refuse_use(t, seen):
    """Refuses a use of `t` made after `seen` writes into it, when a new shape came after the use."""
    if seen < t._refused_below:
        raise _changed_in_place(t._refusal, t._writes - seen, "after this use")


def written_parent(graph_node):
    """The parent that the edge `graph_node` reaches when its tensor has been written since the edge was made:
    the tensor as it was then (the edge is pointed at it for good). Refused as `refuse_use` says."""
    t = graph_node.tensor
    seen = graph_node.seen
    refuse_use(t, seen)
    if seen == t._writes:
        return t
    version = graph_node.tensor = t._versions[seen]
    graph_node.seen = 0  # a version is never written
    return version

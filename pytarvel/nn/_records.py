"""What the graph nodes of a layer made of weights, a bias and an input record of them."""
from pytarvel.tensor import tensor


def selector_records(op, weights, bias, x):
    """The `saved` records of the nodes to the input, the weights and the bias (the selectors 0, 1, 2 of the
    core operator's backward) of one call on these core tensors (`bias` None when there is none): the input's
    gradient reads the weights, the weights' reads the input, the bias's neither. The others pass for their
    shapes alone, so values changed in place there refuse nothing."""
    cores = [c for c in (weights, bias, x) if c is not None]
    records = []
    for read in ([weights], [x], []):
        records.append(tensor._saved_reads(op, read, [c for c in cores if all(c is not r for r in read)]))
    return records

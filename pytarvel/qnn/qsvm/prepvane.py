"""Data preparation for amplitude encoding: loading delimited text files, shifting features to
non-negative values and bringing rows to unit length."""
import numpy as np


def load_data(filename, with_lable=False, dtype=float, delimiter=",", comments="#", skiprows=1):
    """Import data (with labels)

    :param filename: path of the data file (or an open file)
    :param with_lable: whether the last column holds the labels, default False
    :param dtype: type with which the fields are parsed; the result is float64 whatever it is
    :param delimiter: field separator, default ","
    :param comments: comment marker, default "#"
    :param skiprows: number of leading lines skipped, default 1 (the header line)
    :return: data features, and data labels when `with_lable` is true
    """
    # a plain text parser only; ndmin=2 keeps a file of one data line a one-row table
    data = np.loadtxt(filename, dtype=dtype, delimiter=delimiter, comments=comments, skiprows=skiprows,
                      ndmin=2)
    data = data.astype(float)
    if with_lable:
        return data[:, :-1], data[:, -1]
    return data


def input_normalize(vector_x, /):
    # float64 first: an all-zero row then stays zero instead of being divided by an integer zero
    x = np.array(vector_x, dtype=np.float64)
    temp = np.sum(np.square(x), axis=1)
    idx = np.argwhere(temp == 0)
    temp[idx] = 1e-6
    factor = np.sqrt(temp)[:, None]
    x_n = x / factor
    return x_n, float(factor[0])


def _extend_to_norm(x, squared_norm, numeric):
    """Append to every row the value that brings its squared norm to `squared_norm`, then normalise."""
    x_tmp = []
    for i in range(np.shape(x)[0]):
        rest = squared_norm - np.sum(x[i] ** 2)
        if numeric and rest < 0:
            raise ValueError("norm_method %r is smaller than the squared norm %r of row %d"
                             % (squared_norm, float(np.sum(x[i] ** 2)), i))
        x_tmp.append(np.append(x[i], np.sqrt(rest)))
    return input_normalize(np.array(x_tmp))[0]


def prepvane(x, positive=1, norm_method="maxnorm"):
    """Perform preprocessing on the feature data vectors of the training set and test set that can be
    encoded by quantum states

    :param x: the data, one sample per row
    :param positive: whether to map the original data to the first quadrant (when equal to 1, every
        column v becomes v + max - 2 min, so that no value is negative)
    :param norm_method: "maxnorm" extends every row by one value so that all rows reach the largest
        squared row norm, then normalises; "general" normalises every row alone; a number extends
        every row up to that squared norm, then normalises
    :return: the normalised x
    """
    x = np.array(x)
    if positive == 1:
        min_val = np.min(x, axis=0)
        max_val = np.max(x, axis=0)
        for i in range(np.shape(x)[1]):
            x[:, i] = x[:, i] + max_val[i] - min_val[i] - min_val[i]
    if norm_method == "maxnorm":
        norm = np.sum(x ** 2, axis=1)
        maxnorm = np.max(norm)
        x = _extend_to_norm(x, maxnorm, numeric=False)
    elif norm_method == "general":
        x = input_normalize(x)[0]
    elif isinstance(norm_method, (float, int)):
        x = _extend_to_norm(x, norm_method, numeric=True)
    else:
        raise NameError("Method is not recognized")
    return x

"""Argument checks shared by the layers: exact-type text arguments and real-number conversion."""


def _check_text_or_none(value, arg_name):
    """Refuse anything but an exact ``str`` or None (subclasses of ``str`` too)."""
    if value is not None and type(value) is not str:
        raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                        % (arg_name, "str", type(value).__name__))


def _to_double(value):
    """Convert a real-number argument to ``float``; text is refused as a type error, not parsed."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %.200s" % type(value).__name__)
    return float(value)

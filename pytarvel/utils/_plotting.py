"""Shared plotting policy for the modules that draw with pyplot.

Modules that want an interactive window ask for it here instead of calling ``matplotlib.use`` themselves:
an interactive back end is selected only where a display exists and the user has not chosen a back end.
Headless, the back end is left alone (matplotlib then falls back to Agg), because forcing an interactive
one there switches off that fallback and every later figure in the process fails.
"""
import os
import warnings

_DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY")


def display_available():
    return any(os.environ.get(name) for name in _DISPLAY_VARIABLES)


def use_interactive_backend(name="TkAgg"):
    """Select back end ``name`` when a display exists and MPLBACKEND is unset; return whether it was selected.

    Errors of matplotlib itself reach the caller, which decides whether plotting is optional.
    """
    if os.environ.get("MPLBACKEND") or not display_available():
        return False
    import matplotlib
    matplotlib.use(name)
    return True


def save_figure(figure, path, **savefig_kwargs):
    """Write ``figure`` (a Figure or the pyplot module) to ``path``; on failure warn naming the path.

    Returns True when the file was written. Results computed before plotting are never lost to a
    plotting error: callers save first and show afterwards.
    """
    try:
        figure.savefig(path, **savefig_kwargs)
        return True
    except Exception as error:
        warnings.warn(f"could not save the figure to {os.fspath(path)!r}: {error}", RuntimeWarning, stacklevel=2)
        return False

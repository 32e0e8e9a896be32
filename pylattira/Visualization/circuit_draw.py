"""Draws circuits and programs to PNG on an Agg canvas (matplotlib is imported only when drawing).

The figure is built with matplotlib's object-oriented API and never touches pyplot's state, so drawing
works headless while an application has switched pyplot to an interactive backend.
"""
import os

from .. import pyLattira as _native

__all__ = ["render_program"]

_FOLD = 40          # columns per band
_BOX = 0.7          # gate box size in wire units


def _check_program(prog):
    if not isinstance(prog, (_native.LtProgram, _native.LtCircuit)):
        raise TypeError("render_program takes an LtProgram or an LtCircuit")


def _label(op):
    name = op.name
    if op.is_dagger:
        name += "\u2020"
    if op.params:
        name += "\n" + ", ".join(f"{round(p, 3):g}" for p in op.params)
    return name


def _layout(ops, row_of, bit_row):
    """Greedy column placement: an operation goes right after the last column used on its rows."""
    next_free = [0] * (bit_row + 1)
    placed = []
    for op in ops:
        if isinstance(op, _native.Measure):
            rows = list(range(row_of[op.qubit.addr], bit_row + 1))
        elif isinstance(op, _native.Reset):
            rows = [row_of[op.qubit.addr]]
        else:
            touched = [row_of[q.addr] for q in list(op.targets) + list(op.controls)]
            rows = list(range(min(touched), max(touched) + 1))
        col = max(next_free[r] for r in rows)
        for r in rows:
            next_free[r] = col + 1
        placed.append((col, op))
    return placed, max(next_free) if next_free else 0


def _draw_op(ax, x, op, row_of, bit_y, y_of):
    from matplotlib.patches import Arc, Circle, FancyArrowPatch, Rectangle

    h = _BOX / 2

    def box(y0, y1, text):
        ax.add_patch(Rectangle((x - h, y1 - h), _BOX, (y0 - y1) + _BOX, facecolor="#dde8f7", edgecolor="#1f3b63", lw=1.2,
                               zorder=3))
        ax.text(x, (y0 + y1) / 2, text, ha="center", va="center", fontsize=7, zorder=4)

    if isinstance(op, _native.Measure):
        y = y_of(row_of[op.qubit.addr])
        ax.add_patch(Rectangle((x - h, y - h), _BOX, _BOX, facecolor="#f3f3f3", edgecolor="black", lw=1.2, zorder=3))
        ax.add_patch(Arc((x, y - 0.12), 0.45, 0.4, theta1=0, theta2=180, lw=1, zorder=4))
        ax.plot([x, x + 0.18], [y - 0.12, y + 0.2], color="black", lw=1, zorder=4)
        ax.add_patch(FancyArrowPatch((x, y - h), (x, bit_y + 0.05), arrowstyle="-|>", mutation_scale=8, lw=1,
                                     color="#555555", zorder=2))
        ax.text(x + 0.08, bit_y + 0.12, f"c[{op.cbit.addr}]", fontsize=6, ha="left", va="bottom")
        return
    if isinstance(op, _native.Reset):
        box(y_of(row_of[op.qubit.addr]), y_of(row_of[op.qubit.addr]), "|0\u27e9")
        return

    targets = [y_of(row_of[q.addr]) for q in op.targets]
    controls = [y_of(row_of[q.addr]) for q in op.controls]
    ys = targets + controls
    if len(ys) > 1:
        ax.plot([x, x], [min(ys), max(ys)], color="black", lw=1.2, zorder=2)
    for y in controls:
        ax.add_patch(Circle((x, y), 0.09, color="black", zorder=4))
    if op.name == "CNOT":
        y = targets[0]
        ax.add_patch(Circle((x, y), 0.2, facecolor="white", edgecolor="black", lw=1.2, zorder=4))
        ax.plot([x - 0.2, x + 0.2], [y, y], color="black", lw=1.2, zorder=5)
        ax.plot([x, x], [y - 0.2, y + 0.2], color="black", lw=1.2, zorder=5)
    elif op.name == "SWAP" and not op.is_dagger:
        for y in targets:
            ax.plot([x - 0.14, x + 0.14], [y - 0.14, y + 0.14], color="black", lw=1.5, zorder=4)
            ax.plot([x - 0.14, x + 0.14], [y + 0.14, y - 0.14], color="black", lw=1.5, zorder=4)
    elif len(targets) == 1:
        box(targets[0], targets[0], _label(op))
    else:
        box(max(targets), min(targets), _label(op))


def _render_png(prog, filename, dpi):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    ops = prog.ops()
    qubits = prog.qubits()
    has_bits = any(isinstance(op, _native.Measure) for op in ops)
    row_of = {q.addr: i for i, q in enumerate(qubits)}
    bit_row = len(qubits)
    placed, ncols = _layout(ops, row_of, bit_row)
    ncols = max(ncols, 1)
    nbands = (ncols + _FOLD - 1) // _FOLD
    band_cols = min(ncols, _FOLD)
    rows_per_band = len(qubits) + (1 if has_bits else 0) + 1  # one blank row between bands
    total_rows = max(1, nbands * rows_per_band - 1)

    fig = Figure(figsize=(1.2 + 0.75 * band_cols, 0.3 + 0.6 * total_rows))
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_xlim(-1.2, band_cols)
    ax.set_ylim(-total_rows + 0.3, 0.7)
    ax.axis("off")

    for band in range(nbands):
        top = -band * rows_per_band

        def y_of(row, top=top):
            return top - row

        for r, q in enumerate(qubits):
            ax.plot([-0.5, band_cols - 0.3], [y_of(r)] * 2, color="black", lw=1, zorder=1)
            ax.text(-0.6, y_of(r), f"q[{q.addr}]", ha="right", va="center", fontsize=8)
        bit_y = y_of(bit_row)
        if has_bits:
            for dy in (0.03, -0.03):
                ax.plot([-0.5, band_cols - 0.3], [bit_y + dy] * 2, color="#555555", lw=0.8, zorder=1)
            ax.text(-0.6, bit_y, "c", ha="right", va="center", fontsize=8)
        for col, op in placed:
            if col // _FOLD == band:
                _draw_op(ax, col % _FOLD, op, row_of, bit_y, y_of)

    try:
        fig.savefig(os.fspath(filename), dpi=dpi, format="png", facecolor="white")
    finally:
        fig.clear()
        del fig


def render_program(prog, mode="pic", filename=None, *, dpi=150):
    """Draws `prog` to a PNG file (mode "pic") or returns its text form (mode "text")."""
    _check_program(prog)
    if mode == "text":
        text = str(prog)
        if filename is not None:
            with open(os.fspath(filename), "w", encoding="utf-8") as fh:
                fh.write(text + "\n")
        return text
    if mode != "pic":
        raise ValueError(f"render_program: unknown mode {mode!r} (use 'pic' or 'text')")
    if filename is None:
        raise ValueError("render_program: mode 'pic' needs a filename")
    _render_png(prog, filename, dpi)
    return None

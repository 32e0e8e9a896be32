"""QAOA for MaxCut on a random graph: the cut read from the optimised circuit, checked by brute force.

Node k of the graph is qubit k, and bit k of a basis number (k = 0 least significant) says on which side of the
cut node k lies. The energy of a basis string under the MaxCut Hamiltonian is minus the weight of its cut.
"""
import contextlib
import io
import itertools
import sys
import time

import _common
import networkx as nx
import numpy as np
import pylattira as lt

from pytarvel.qnn.qaoa.qaoa import QAOA, Hamiltonian_MaxCut


def cut_weight(sides, edges, weights):
    return sum(w for (a, b), w in zip(edges, weights) if sides[a] != sides[b])


def brute_force_maxcut(n, edges, weights):
    return max(cut_weight(sides, edges, weights) for sides in itertools.product((0, 1), repeat=n))


def qaoa_cut(n, edges, weights, depth, starts):
    solver = QAOA(n, Hamiltonian_MaxCut(edge_list=edges, j_list=weights))
    info, angles, energies = solver.run(layer=depth, N_random=starts)
    machine = lt.CpuEngine()
    machine.boot_engine()
    qubits = machine.take_qubits(n)
    prog = lt.LtProgram()
    prog.insert(solver.prep_state(angles[-1], qubits))
    probs = np.asarray(machine.probs_as_list(prog, qubits))
    best = int(np.argmax(probs))
    sides = [(best >> k) & 1 for k in range(n)]
    return sides, probs, info, np.asarray(energies)


def plot(graph, sides, probs, energies, info, out_dir):
    plt = _common.pyplot()
    fig, (ax_graph, ax_probs) = plt.subplots(1, 2, figsize=(11, 4.5), gridspec_kw={"width_ratios": [1, 1.6]})
    pos = nx.spring_layout(graph, seed=1)
    colours = ["tab:orange" if s else "tab:blue" for s in sides]
    cut = [(a, b) for a, b in graph.edges if sides[a] != sides[b]]
    kept = [(a, b) for a, b in graph.edges if sides[a] == sides[b]]
    nx.draw_networkx_nodes(graph, pos, node_color=colours, ax=ax_graph)
    nx.draw_networkx_labels(graph, pos, ax=ax_graph)
    nx.draw_networkx_edges(graph, pos, edgelist=kept, ax=ax_graph)
    nx.draw_networkx_edges(graph, pos, edgelist=cut, style="dashed", edge_color="tab:red", ax=ax_graph)
    ax_graph.set_title(f"QAOA cut: {len(cut)} edges (dashed)")
    ax_graph.axis("off")
    optimal = energies == energies.min()
    index = np.arange(len(probs))
    ax_probs.bar(index[~optimal], probs[~optimal], color="tab:gray", label="other strings")
    ax_probs.bar(index[optimal], probs[optimal], color="tab:red", label="maximum cuts")
    ax_probs.set(title=f"probabilities of the depth-{info.shape[1]} QAOA state "
                       f"(P(optimal) = {info[2, -1]:.2f})",
                 xlabel="basis number (bit k = node k)", ylabel="probability")
    ax_probs.legend()
    return _common.save_figure(fig, out_dir, "qaoa_maxcut.png")


def main(argv=None):
    args = _common.parse_args(__doc__.splitlines()[0], argv)
    n, depth, starts = (5, 1, 3) if args.quick else (8, 3, 10)
    _common.seed_everything(3)
    started = time.time()
    graph = nx.gnp_random_graph(n, 0.5, seed=3)
    while not nx.is_connected(graph):
        graph = nx.gnp_random_graph(n, 0.5)
    edges = list(graph.edges)
    weights = [1.0] * len(edges)
    with contextlib.redirect_stdout(io.StringIO()):  # the solver reports every iteration
        sides, probs, info, energies = qaoa_cut(n, edges, weights, depth, starts)
    found = cut_weight(sides, edges, weights)
    best = brute_force_maxcut(n, edges, weights)
    print(f"graph: {n} nodes, edges {edges}")
    print(f"QAOA depth {depth}: most probable string {''.join(map(str, reversed(sides)))} "
          f"(node {n - 1} ... node 0), cut weight {found}")
    print(f"brute force maximum cut: {best}; expected cut of the QAOA state {-info[0, -1]:.3f}; "
          f"P(optimal) {info[2, -1]:.3f}")
    plot(graph, sides, probs, energies, info, args.out)
    print(f"done in {time.time() - started:.1f}s")
    assert -energies.min() == best, "the energy table disagrees with brute force"
    assert found == best, f"QAOA's most probable cut {found} is not the maximum {best}"
    return 0


if __name__ == "__main__":
    sys.exit(main())

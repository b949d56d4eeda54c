#!/usr/bin/python3
"""Sanity check of the graph builder's communities against networkx's Louvain.

Runs weftmap_bench --dump-louvain on its hub-heavy benchmark graph, then prints
the modularity of our communities (igraph's multilevel method, with the split
pass) beside that of networkx's louvain_communities (seed 42, threshold 1e-4)
on the same edges. The partitions need not match; the figures should be close.

Usage: bench/weftmap_louvain_check.py [path/to/weftmap_bench]
Needs Debian's python3-networkx (it runs /usr/bin/python3).
"""
import os
import subprocess
import sys
import tempfile

import networkx as nx
from networkx.algorithms import community


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench", "weftmap_bench")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([binary, "--dump-louvain=" + folder], check=True)
        graph = nx.Graph()
        with open(os.path.join(folder, "edges.txt"), encoding="utf-8") as f:
            for line in f:
                u, v = line.split()
                graph.add_edge(u, v)
        with open(os.path.join(folder, "communities.txt"), encoding="utf-8") as f:
            ours = [set(line.split()) for line in f if line.strip()]
    theirs = community.louvain_communities(graph, seed=42, threshold=0.0001)
    print(f"graph: {graph.number_of_nodes()} nodes, {graph.number_of_edges()} edges (networkx {nx.__version__})")
    print(f"ours (igraph multilevel + split pass): {len(ours):5d} communities, "
          f"modularity {community.modularity(graph, ours):.4f}")
    print(f"networkx louvain_communities:          {len(theirs):5d} communities, "
          f"modularity {community.modularity(graph, theirs):.4f}")


if __name__ == "__main__":
    main()

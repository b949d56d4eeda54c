#!/usr/bin/env python3
"""Reference betweenness values for the weftmap analysis tests.

Builds the 30-node graph of analyze_test.cpp (ring of 30, chord i -> 3i+7 mod
30 for every i divisible by 4, and 2 -> 17) with python3-networkx and prints the
normalised node and edge betweenness to paste into the test. Run once; the
values are stored in the test.
"""
import networkx as nx

n = 30
g = nx.Graph()
g.add_nodes_from(range(n))
edges = []
for i in range(n):
    edges.append((i, (i + 1) % n))
    if i % 4 == 0:
        edges.append((i, (3 * i + 7) % n))
edges.append((2, 17))
for u, v in edges:
    if not g.has_edge(u, v):
        g.add_edge(u, v)
node = nx.betweenness_centrality(g, normalized=True)
print("node:", ", ".join(repr(node[i]) for i in range(n)))
edge = nx.edge_betweenness_centrality(g, normalized=True)
print("edge:")
for u, v in edges:
    key = (u, v) if (u, v) in edge else (v, u)
    print(f"  {{{u}, {v}, {edge[key]!r}}},")

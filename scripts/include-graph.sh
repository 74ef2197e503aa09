#!/usr/bin/env bash
# Prints how often each src/ area includes another one ("from -> to count"),
# counting every #include "<area>/..." line in src/<area>/, and then the
# cycles of that graph: every strongly connected component of more than one
# area (areas that all reach each other through includes), or "cycles: none".
# Run from anywhere inside the tree; pass another tree's root as the first
# argument to compare (e.g. a `git archive` of an older commit).
set -euo pipefail
root=${1:-$(git rev-parse --show-toplevel)}
cd "$root/src"
edges=$(
  for dir in */; do
    from=${dir%/}
    grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_0-9]+/' "$from" 2>/dev/null \
      | sed -E 's/.*"([a-z_0-9]+)\/.*/\1/' \
      | while read -r to; do if [ "$to" != "$from" ] && [ -d "$to" ]; then echo "$from -> $to"; fi; done || true
  done | sort | uniq -c | awk '{printf "%-13s -> %-13s %4d\n", $2, $4, $1}'
)
[ -n "$edges" ] && printf '%s\n' "$edges"
printf '%s\n' "$edges" | python3 -c '
import sys
graph = {}
for line in sys.stdin:
    parts = line.split()
    if len(parts) == 4:
        graph.setdefault(parts[0], set()).add(parts[2])
        graph.setdefault(parts[2], set())
# Tarjan: the strongly connected components, each a set of areas that all
# reach each other; one of more than one area is a cycle of includes.
index, low, stack, on_stack, cycles = {}, {}, [], set(), []
def visit(v):
    index[v] = low[v] = len(index)
    stack.append(v)
    on_stack.add(v)
    for w in sorted(graph[v]):
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on_stack:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        component = []
        while True:
            w = stack.pop()
            on_stack.discard(w)
            component.append(w)
            if w == v:
                break
        if len(component) > 1:
            cycles.append(sorted(component))
sys.setrecursionlimit(10000)
for v in sorted(graph):
    if v not in index:
        visit(v)
print(f"areas: {len(graph)}, edges: {sum(len(t) for t in graph.values())}")
if not cycles:
    print("cycles: none")
for c in sorted(cycles, key=lambda c: (-len(c), c)):
    print("cycle of %d areas: %s" % (len(c), " ".join(c)))
'

#!/usr/bin/env bash
# Prints how often each src/ area includes another one ("from -> to count"),
# counting every #include "<area>/..." line in src/<area>/. Run from anywhere
# inside the tree; pass another tree's root as the first argument to compare.
set -euo pipefail
root=${1:-$(git rev-parse --show-toplevel)}
cd "$root/src"
for dir in */; do
  from=${dir%/}
  grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_0-9]+/' "$from" 2>/dev/null \
    | sed -E 's/.*"([a-z_0-9]+)\/.*/\1/' \
    | while read -r to; do if [ "$to" != "$from" ] && [ -d "$to" ]; then echo "$from -> $to"; fi; done || true
done | sort | uniq -c | awk '{printf "%-10s -> %-10s %4d\n", $2, $4, $1}'

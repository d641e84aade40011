#!/usr/bin/env bash
# Runs the benchmarks on the host build: wall-clock speed of an idle virtual
# node at a few loop-pass costs, and its instruction count per virtual second
# under callgrind (repeatable whatever the machine's load).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null
cmake --build --preset host --target bench_idle_node >/dev/null
BIN=build/host/bin/bench_idle_node
for ns in 1000 2000 5000; do
    "$BIN" 60 "$ns"
done
if command -v valgrind >/dev/null; then
    out=$(mktemp)
    valgrind --tool=callgrind --callgrind-out-file="$out" "$BIN" 2 5000 >/dev/null 2>&1
    total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    rm -f "$out"
    echo "callgrind: ${total} instructions for boot + 2 virtual s (loop pass 5000 ns)"
fi

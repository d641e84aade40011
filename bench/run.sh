#!/usr/bin/env bash
# Runs the benchmarks on the host build:
# - how soon a stop written over CAN acts on a running move (virtual time);
# - the top step rate under the heaviest bus load (virtual time);
# - the virtual node's speed, idle at a few loop-pass costs and while the
#   motor turns, and its instruction count under callgrind (repeatable
#   whatever the machine's load);
# - machines of several nodes on one bus, in virtual seconds per wall second;
# - the step interrupt's state machine per compare event, in ns (Google
#   Benchmark) and in instructions (callgrind);
# - every interrupt handler path of the firmware in Cortex-M3 instructions,
#   under qemu (bench/cm3/count.sh), and the step compare path over a
#   1600-step move (bench/cm3_step/count.sh);
# - an update over CAN of one node of a machine of four, virtual and wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host -DVELKOR_REQUIRE_TESTS=ON >/dev/null
cmake --build --preset host --target bench_node_speed bench_msstc_irq bench_machine_speed \
    bench_stop_latency bench_top_speed velkor-sim velkor-twin-image >/dev/null
NODE=build/host/bin/bench_node_speed
IRQ=build/host/bin/bench_msstc_irq
for ns in 1000 2000 5000; do
    "$NODE" idle 60 "$ns"
done
"$NODE" moving 20
"$NODE" stepping 20
# How soon a stop written over CAN acts, in virtual time.
build/host/bin/bench_stop_latency 100
# The top step rate under the heaviest bus load, in virtual time.
build/host/bin/bench_top_speed
# Machines of 1, 4 and 16 idle nodes and 4 moving ones on one bus.
build/host/bin/bench_machine_speed build/host/lib/libvelkor_node_unit.so 5
# An update of node 3 of four nodes through velkor update, paced to the wall clock.
/usr/bin/python3 bench/update_time.py build/host/bin/velkor-sim
"$IRQ" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
if command -v valgrind >/dev/null; then
    out=$(mktemp)
    for what in idle moving stepping; do
        valgrind --tool=callgrind --callgrind-out-file="$out" "$NODE" "$what" 2 >/dev/null 2>&1
        total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
        echo "callgrind: ${total} instructions for boot, the start-up move and 2 virtual s $what"
    done
    # Machines: 16 idle nodes, and 4 nodes stepping long moves, over 4 virtual s.
    for c in 16 4m; do
        valgrind --tool=callgrind --callgrind-out-file="$out" build/host/bin/bench_machine_speed \
            build/host/lib/libvelkor_node_unit.so 4 --case "$c" >/dev/null 2>&1
        total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
        echo "callgrind: ${total} instructions for a machine of ${c/m/ moving} nodes, 4 virtual s"
    done
    valgrind --tool=callgrind --callgrind-out-file="$out" "$IRQ" \
        --benchmark_filter=FullRevolution --benchmark_min_time=0.01 >/dev/null 2>&1
    # Calls of the handler and their inclusive instruction count.
    python3 - "$out" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
ids = {m.group(1) for m in (re.match(r"c?fn=\((\d+)\) (.*)", l) for l in lines)
       if m and "MSSTC_IRQHandler" in m.group(2)}
calls = cost = 0
for i, l in enumerate(lines):
    m = re.match(r"cfn=\((\d+)\)", l)
    if m and m.group(1) in ids and lines[i + 1].startswith("calls="):
        calls += int(lines[i + 1].split("=")[1].split()[0])
        cost += int(lines[i + 2].split()[1])
if calls:
    print(f"callgrind: MSSTC_IRQHandler {cost / calls:.1f} host instructions per compare event "
          f"over whole 1600-step moves ({calls} events)")
PY
    rm -f "$out"
fi
bench/cm3/count.sh
bench/cm3_step/count.sh

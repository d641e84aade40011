#!/usr/bin/env bash
# Long run of the virtual node: 50 virtual days by default, past the wrap of
# the 32-bit millisecond counter at 49.7 days. A move every hour (and one
# across the wrap), CAN and Modbus reads every few minutes; then checks that
# the tasks keep their periods, the LED its pattern, every move completes and
# both links answer, before and after the wrap.
#
#   scripts/soak.sh [--days N] [--out DIR] [--no-build]
#
# The main-loop pass costs 0.5 ms of virtual time (--loop-ns 500000) instead
# of 5 us: the tasks run on the millisecond tick, and with at least one pass
# between two ticks they keep their exact periods, at about a second of wall
# time per virtual hour. (A pass of 1 ms is not enough: the blocking work of
# a pass then lets a tick go by without a pass, a raised task flag holds its
# counter, and the 1 s and 100 ms tasks stretch by 1 ms now and then.) The VCD is
# never stored: it streams through a FIFO into a checker that keeps only the
# LED's edges. The bus log (about 4 MB a virtual day) and the JSON stay in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

days=50
out=build/soak
build=1
while [ $# -gt 0 ]; do
    case "$1" in
        --days) days="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --no-build) build=0; shift ;;
        *) echo "usage: scripts/soak.sh [--days N] [--out DIR] [--no-build]" >&2; exit 2 ;;
    esac
done
address=3

if [ "$build" = 1 ]; then
    cmake --preset host >/dev/null
    cmake --build --preset host --target velkor-sim >/dev/null
fi
mkdir -p "$out"
rm -f "$out"/{script.txt,bus.log,state.json,led.json,led.vcd,stderr.txt}
# A copy of its own, so that a rebuild during the run does not touch it.
cp build/host/bin/velkor-sim "$out/velkor-sim"

python3 scripts/soak_check.py script "$days" "$address" >"$out/script.txt"
duration=$(python3 -c "print(int(float('$days') * 86400))")

mkfifo "$out/led.vcd"
python3 scripts/soak_check.py led "$out/led.vcd" "$out/led.json" &
led_pid=$!

echo "soak: $days virtual days ($duration s), node address $address, output in $out"
start=$(date +%s.%N)
status=0
"$out/velkor-sim" --address "$address" --duration "$duration" --loop-ns 500000 --quiet \
    --script "$out/script.txt" --bus-log "$out/bus.log" --vcd "$out/led.vcd" --json \
    >"$out/state.json" 2>"$out/stderr.txt" || status=$?
if [ "$status" != 0 ] && kill -0 "$led_pid" 2>/dev/null; then
    # The node may have stopped before it opened the FIFO: open it once, so
    # that the checker does not wait for a writer forever.
    timeout 10 tee "$out/led.vcd" </dev/null >/dev/null || true
fi
led_status=0
wait "$led_pid" || led_status=$?
end=$(date +%s.%N)
rm -f "$out/led.vcd"
wall=$(python3 -c "print('%.1f' % ($end - $start))")
echo "soak: wall time $wall s for $days virtual days"
if [ "$status" != 0 ] || [ "$led_status" != 0 ]; then
    echo "soak: the node (status $status) or the LED checker (status $led_status) failed:" >&2
    cat "$out/stderr.txt" >&2
    exit 1
fi
python3 scripts/soak_check.py check "$days" "$address" "$out/bus.log" "$out/state.json" \
    "$out/led.json"

#!/usr/bin/env bash
# Instructions of the step compare path on a Cortex-M3: builds the firmware
# with the chip backend (platform/stm32f1) for mps2-an385, its register blocks
# in RAM, runs the
# default 1600-step move under qemu with one instruction per translation block
# and an execution trace, and prints
#   (a) MSSTC_IRQHandler per step, the record operations it calls included,
#       with the figures of a toggle-only, a full-speed and an acceleration
#       event;
#   (b) the TIM1 compare vector per step, from its first instruction to its
#       return, timer reprogramming included;
#   (c) MSSTC_Move once;
# then a table per kind of event.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=$ROOT/build/bench-cm3-step
mkdir -p "$OUT"

# shellcheck source=../cm3/build.sh
. "$(dirname "$0")/../cm3/build.sh"
install_bench_tools
build_bench "$OUT" "$HERE"/*.cpp "$CM3_DIR/blocks.cpp" "$CM3_DIR/runtime.cpp"
arm-none-eabi-objdump -d --no-show-raw-insn "$OUT/bench.elf" >"$OUT/bench.dis"

# One instruction per translation block (-singlestep up to qemu 8.0, then
# -one-insn-per-tb); nochain: every block returns to the main loop, which
# logs it. The trace streams through a pipe into the cutter. Semihosting
# output (the CASE lines) goes to a file of its own.
rm -f "$OUT/cases.txt" "$OUT/trace.fifo"
mkfifo "$OUT/trace.fifo"
one_insn=-singlestep
qemu-system-arm --help | grep -c -- -one-insn-per-tb >/dev/null && one_insn=-one-insn-per-tb
python3 "$HERE/count_trace.py" cut "$OUT/bench.sym" "$OUT/bench.dis" <"$OUT/trace.fifo" >"$OUT/calls.txt" &
cutter=$!
# A flag the bench fails to fake would leave the backend polling for good:
# the time limit ends such a run, which then counts as unfinished.
timeout 300 qemu-system-arm -M mps2-an385 -cpu cortex-m3 -nographic -monitor none -serial none \
    -chardev file,id=cases,path="$OUT/cases.txt" \
    -semihosting-config enable=on,target=native,chardev=cases \
    -kernel "$OUT/bench.elf" "$one_insn" -d exec,nochain -D "$OUT/trace.fifo" || true
wait "$cutter"
rm -f "$OUT/trace.fifo"
if ! grep -qx DONE "$OUT/cases.txt"; then
    grep -E '^(FAIL|HALT)' "$OUT/cases.txt" >&2 || echo "bench did not finish" >&2
    exit 1
fi

python3 "$HERE/count_trace.py" report "$OUT/bench.sym" "$OUT/calls.txt" "$OUT/cases.txt"
grep '^INTERVALS ' "$OUT/cases.txt"

#!/usr/bin/env bash
# Instructions of each interrupt handler path of the firmware on a Cortex-M3:
# builds the firmware with the bench's register-level platform stand-in for
# mps2-an385, runs it under qemu with one instruction per translation block
# and an execution trace, and counts the instructions of every measured
# handler call from its first instruction to its return, inclusive.
# Prints one line per vector and case: the largest count, and for cases
# measured more than once the number of calls and the smallest count.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=$ROOT/build/bench-cm3
mkdir -p "$OUT"

need=()
command -v qemu-system-arm >/dev/null || need+=(qemu-system-arm)
command -v arm-none-eabi-g++ >/dev/null || need+=(gcc-arm-none-eabi)
LIBS=/usr/lib/arm-none-eabi/newlib/thumb/v7-m/nofp
[ -e $LIBS/libc.a ] || need+=(libnewlib-arm-none-eabi)
[ -e $LIBS/libstdc++.a ] || need+=(libstdc++-arm-none-eabi-newlib)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

CXX=arm-none-eabi-g++
FLAGS=(-mcpu=cortex-m3 -mthumb -Os -fno-exceptions -fno-rtti -ffunction-sections
       -fdata-sections -ffp-contract=off -std=c++20 -Wall -Wextra -Werror
       -I"$ROOT/Core/Inc" -I"$ROOT/ZYP_LIB" -I"$ROOT/platform/include" -I"$HERE")

# Every firmware file but the chip's reset entry (the bench has its own main).
sources=()
for f in "$ROOT"/Core/Src/*.cpp "$ROOT"/ZYP_LIB/*.cpp; do
    [ "$(basename "$f")" = entry.cpp ] || sources+=("$f")
done
sources+=("$HERE/stand_in.cpp" "$HERE/link_stubs.cpp" "$HERE/bench_main.cpp")

objs=()
for f in "${sources[@]}"; do
    o=$OUT/$(basename "${f%.cpp}").o
    "$CXX" "${FLAGS[@]}" -c "$f" -o "$o"
    objs+=("$o")
done
arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -c "$HERE/startup.S" -o "$OUT/startup.o"
"$CXX" -mcpu=cortex-m3 -mthumb -nostartfiles --specs=nano.specs --specs=nosys.specs \
    -T "$HERE/mps2_an385.ld" -Wl,--gc-sections -Wl,-Map="$OUT/bench.map" \
    "$OUT/startup.o" "${objs[@]}" -o "$OUT/bench.elf"
arm-none-eabi-nm -S "$OUT/bench.elf" >"$OUT/bench.sym"

# One instruction per translation block (-singlestep up to qemu 8.0, then
# -one-insn-per-tb); nochain: every block
# returns to the main loop, which logs it. The trace (several million lines)
# streams through a pipe into the cutter. Semihosting output (the CASE lines)
# goes to a file of its own.
rm -f "$OUT/cases.txt" "$OUT/trace.fifo"
mkfifo "$OUT/trace.fifo"
one_insn=-singlestep
qemu-system-arm --help | grep -c -- -one-insn-per-tb >/dev/null && one_insn=-one-insn-per-tb
python3 "$HERE/count_trace.py" cut "$OUT/bench.sym" <"$OUT/trace.fifo" >"$OUT/calls.txt" &
cutter=$!
qemu-system-arm -M mps2-an385 -cpu cortex-m3 -nographic -monitor none -serial none \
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

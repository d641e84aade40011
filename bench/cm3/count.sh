#!/usr/bin/env bash
# Instructions of each interrupt handler path of the firmware on a Cortex-M3:
# builds the firmware with the chip backend (platform/stm32f1) for
# mps2-an385, its register blocks in RAM, runs it under qemu with one instruction per translation block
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
       -I"$ROOT/Core/Inc" -I"$ROOT/ZYP_LIB" -I"$ROOT/platform/include"
       -I"$ROOT/platform/stm32f1")

# Every firmware file but the chip's reset entry (the bench has its own main),
# every file of the chip backend, and the bench's own. The backend's objects
# are named apart: several of its files share a name with a firmware file.
rm -f "$OUT"/*.o
objs=()
compile() {
    "$CXX" "${FLAGS[@]}" -c "$1" -o "$2"
    objs+=("$2")
}
for f in "$ROOT"/Core/Src/*.cpp "$ROOT"/ZYP_LIB/*.cpp; do
    [ "$(basename "$f")" = entry.cpp ] || compile "$f" "$OUT/$(basename "${f%.cpp}").o"
done
for f in "$ROOT"/platform/stm32f1/*.cpp; do
    compile "$f" "$OUT/stm32f1_$(basename "${f%.cpp}").o"
done
for f in "$HERE"/*.cpp; do
    compile "$f" "$OUT/bench_$(basename "${f%.cpp}").o"
done
arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -c "$HERE/startup.S" -o "$OUT/startup.o"
# The chip's PLATFORM_Halt spins for a debugger; every call goes to the
# bench's __wrap_PLATFORM_Halt instead, which reports it and ends the run.
"$CXX" -mcpu=cortex-m3 -mthumb -nostartfiles --specs=nano.specs --specs=nosys.specs \
    -T "$HERE/mps2_an385.ld" -Wl,--gc-sections -Wl,--wrap=PLATFORM_Halt \
    -Wl,-Map="$OUT/bench.map" "$OUT/startup.o" "${objs[@]}" -o "$OUT/bench.elf"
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

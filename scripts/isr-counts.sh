#!/usr/bin/env bash
# The twin's handler durations come from the instruction counts of the
# firmware's interrupt handlers on the Cortex-M3 (bench/cm3/count.sh). This
# script runs that count and writes the table the twin compiles in,
# platform/sim/engines/isr_counts.inc: per vector its longest path, except
# the 1 ms tick's passes that take a stop (once per stop; the twin gives
# every tick the ordinary tick's duration).
#   scripts/isr-counts.sh            rewrite the table
#   scripts/isr-counts.sh --check    fail, showing the difference, when the
#                                    table differs from the counts
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TABLE=$ROOT/platform/sim/engines/isr_counts.inc
check=0
[ "${1:-}" = "--check" ] && check=1

counts=$(mktemp)
fresh=$(mktemp)
trap 'rm -f "$counts" "$fresh"' EXIT
"$ROOT/bench/cm3/count.sh" >"$counts"

python3 - "$counts" >"$fresh" <<'PY'
import sys

# count.sh vector -> the exception numbers whose handler it measures.
VECTORS = {
    "SysTick": ["15"],
    "TIM1_CC": ["ExcOf(TIM1_CC_IRQn)"],
    "TIM4": ["ExcOf(TIM4_IRQn)", "ExcOf(TIM2_IRQn)"],  # TIM2: the same dispatch, never on
    "CAN_RX0": ["ExcOf(USB_LP_CAN1_RX0_IRQn)"],
    "CAN_RX1": ["ExcOf(CAN1_RX1_IRQn)"],
    "USART2": ["ExcOf(USART2_IRQn)"],
    "DMA1_CH6": ["ExcOf(DMA1_Channel6_IRQn)"],
    "EXTI9_5": ["ExcOf(EXTI9_5_IRQn)"],
    "EXTI15_10": ["ExcOf(EXTI15_10_IRQn)"],
}
longest = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) < 3 or parts[0] not in VECTORS or not parts[2].isdigit():
        continue
    vector, case, n = parts[0], parts[1], int(parts[2])
    if vector == "TIM4" and case.endswith("-stop"):
        continue
    if vector not in longest or n > longest[vector][0]:
        longest[vector] = (n, case)
missing = sorted(set(VECTORS) - set(longest))
if missing:
    sys.exit("isr-counts: no count for " + ", ".join(missing))
print("// Written by scripts/isr-counts.sh from bench/cm3/count.sh; CI checks that")
print("// it matches the counts. Per vector: the instructions of its longest path")
print("// on the Cortex-M3, and that path.")
for vector, excs in VECTORS.items():
    n, case = longest[vector]
    for exc in excs:
        print(f"{{{exc}, {n}}},  // {vector} {case}")
PY

if [ "$check" -eq 1 ]; then
    if ! diff -u "$TABLE" "$fresh"; then
        echo "isr-counts: the twin's handler table differs from the counted handlers;" >&2
        echo "            run scripts/isr-counts.sh and commit the table" >&2
        exit 1
    fi
    echo "isr-counts: the twin's handler table matches the counts"
else
    cp "$fresh" "$TABLE"
    echo "isr-counts: wrote $TABLE"
fi

#!/usr/bin/env bash
# The chip backend reads a register for its effect with ReadAndDrop, never as
# a discarded expression `(void)block.REG;`: on the twin a register is a class
# and such an expression would not read it, so a flag cleared by the read on
# the chip would stay set there.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if grep -nE '\(void\) *[A-Za-z_][A-Za-z0-9_]*(->|\.)[A-Z][A-Z0-9_]*(\[[^]]*\])? *;' \
    "$ROOT"/platform/stm32f1/*.cpp; then
    echo "discarded register reads above: use ReadAndDrop" >&2
    exit 1
fi
echo "no discarded register reads in the backend"

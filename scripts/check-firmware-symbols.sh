#!/usr/bin/env bash
# The Cortex-M3 firmware library must not reach for the heap, exceptions or
# run-time type information: none of their symbols may be referenced.
set -euo pipefail
lib=${1:?usage: check-firmware-symbols.sh libvelkor_fw_cm3.a}
bad=$(arm-none-eabi-nm -u -C "$lib" |
    grep -E '\b(malloc|calloc|realloc|free|operator new|operator delete|__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|typeinfo|__dynamic_cast)\b' || true)
if [ -n "$bad" ]; then
    echo "firmware references forbidden symbols:"
    echo "$bad"
    exit 1
fi
echo "firmware: no heap, exception or RTTI symbols"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs everything: the Cortex-M3
# image (symbol and size checks, boot under QEMU of the node image and of the
# bootloader and application pair, the twin's handler table
# against the handlers' instruction counts), the host tests, and the
# host tests under AddressSanitizer and UndefinedBehaviorSanitizer, and every
# fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== Cortex-M3 image"
cmake --preset cm3 >/dev/null
cmake --build --preset cm3
scripts/check-firmware-symbols.sh build/cm3
tests/cm3_boot_test.sh build/cm3/velkor.elf
tests/cm3_pair_boot_test.sh build/cm3
tests/cm3/run.sh
# The twin's handler durations are the handlers' instruction counts on the
# Cortex-M3: the table it compiles in must match a fresh count.
scripts/isr-counts.sh --check

for preset in host host-asan; do
    echo "== $preset"
    cmake --preset "$preset" -DVELKOR_REQUIRE_TESTS=ON >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

echo "== fuzz"
fuzz/run.sh 10

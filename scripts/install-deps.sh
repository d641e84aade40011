#!/usr/bin/env bash
# Installs what building and testing Velkor needs on Debian 12 (bookworm).
# Quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
    g++ cmake ninja-build python3                       # host build and test scripts
    libgtest-dev libbenchmark-dev valgrind         # tests and benchmarks
    gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib  # Cortex-M3
    qemu-system-arm gdb-multiarch                      # the Cortex-M3 image booted under QEMU
    clang libclang-rt-14-dev                           # fuzz targets (libFuzzer)
    libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio  # Modbus masters (pymodbus needs serial-asyncio for serial ports)
    python3-can python3-serial python3-matplotlib      # CAN tool, the velkor command line, its plots
    pkg-config
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    SUDO=(sudo)
fi
echo "installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs what building and testing Velkor needs on Debian 12 (bookworm).
#   scripts/install-deps.sh          everything scripts/test-all.sh needs
#   scripts/install-deps.sh --twin   only the virtual node and the velkor command line
# Quiet and quick when everything is already there.
set -euo pipefail

# The virtual node: its build, and the velkor command line over CAN (SLCAN
# through pyserial) and Modbus.
TWIN_PACKAGES=(
    g++ cmake ninja-build python3
    python3-can python3-serial python3-pymodbus python3-serial-asyncio  # pymodbus needs serial-asyncio for serial ports
)
PACKAGES=(
    "${TWIN_PACKAGES[@]}"
    libgtest-dev libbenchmark-dev valgrind         # tests and benchmarks
    gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib  # Cortex-M3
    qemu-system-arm gdb-multiarch                      # the Cortex-M3 image booted under QEMU
    clang libclang-rt-14-dev                           # fuzz targets (libFuzzer)
    libmodbus-dev mbpoll                               # Modbus masters for the tests
    python3-matplotlib                                 # plots of a run (velkor plot)
    pkg-config
)
case "${1:-}" in
    --twin) PACKAGES=("${TWIN_PACKAGES[@]}") ;;
    "") ;;
    *) echo "install-deps: unknown option $1 (--twin or nothing)" >&2; exit 2 ;;
esac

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

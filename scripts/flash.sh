#!/usr/bin/env bash
# Writes the firmware image to a board.
#   scripts/flash.sh [IMAGE]                 ST-LINK with st-flash (Debian stlink-tools)
#   scripts/flash.sh --openocd [IMAGE]       ST-LINK with OpenOCD (Debian openocd)
#   scripts/flash.sh --uart DEVICE [IMAGE]   the chip's serial bootloader with stm32flash
#                                            (BOOT0 high, USART1 on PA9/PA10)
# IMAGE defaults to build/cm3/velkor.bin (cmake --build --preset cm3).
set -euo pipefail

usage() { sed -n '2,7s/^# \{0,1\}//p' "$0"; }
die() { echo "flash: $*" >&2; exit 1; }

tool=st-flash
device=
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    --openocd) tool=openocd; shift ;;
    --uart)
        tool=stm32flash
        device=${2:-}
        [ -n "$device" ] || die "--uart needs the serial device, e.g. /dev/ttyUSB0"
        shift 2
        ;;
    -*) die "unknown option $1 (see --help)" ;;
esac
[ $# -le 1 ] || die "too many arguments (see --help)"
image=${1:-$(dirname "$0")/../build/cm3/velkor.bin}

[ -f "$image" ] || die "no image at $image (build it with: cmake --preset cm3 && cmake --build --preset cm3)"
command -v "$tool" >/dev/null || case $tool in
    st-flash) die "st-flash not found (Debian: apt-get install stlink-tools)" ;;
    openocd) die "openocd not found (Debian: apt-get install openocd)" ;;
    stm32flash) die "stm32flash not found (Debian: apt-get install stm32flash)" ;;
esac

case $tool in
    st-flash)
        exec st-flash --reset write "$image" 0x8000000
        ;;
    openocd)
        # A raw binary carries no address: OpenOCD takes it as the last word.
        offset=
        case $image in *.bin) offset=" 0x08000000" ;; esac
        exec openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
            -c "program {$image} verify reset exit$offset"
        ;;
    stm32flash)
        exec stm32flash -w "$image" -v -g 0x08000000 "$device"
        ;;
esac

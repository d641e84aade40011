#!/usr/bin/env bash
# Writes the firmware image to a board.
#   scripts/flash.sh [IMAGE]                 ST-LINK with st-flash (Debian stlink-tools)
#   scripts/flash.sh --openocd [IMAGE]       ST-LINK with OpenOCD (Debian openocd)
#   scripts/flash.sh --uart DEVICE [IMAGE]   the chip's serial bootloader with stm32flash
#                                            (BOOT0 high, USART1 on PA9/PA10)
# IMAGE is a .bin (written at 0x08000000), a .hex (Intel hex, its own addresses)
# or, for OpenOCD only, a .elf; default build/cm3/velkor.bin (cmake --build --preset cm3).
set -euo pipefail

usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }
die() { echo "flash: $*" >&2; exit 1; }

FLASH_BASE=0x08000000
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
# The file type decides how each tool is told where the image goes: a raw
# binary carries no address, Intel hex and ELF carry their own.
case $image in
    *.bin) kind=bin ;;
    *.hex) kind=hex ;;
    *.elf) kind=elf ;;
    *) die "$image: unknown image type (a .bin, .hex or .elf file)" ;;
esac
if [ "$kind" = elf ] && [ "$tool" != openocd ]; then
    die "$tool cannot write an ELF file: give the .bin or .hex beside it"
fi
command -v "$tool" >/dev/null || case $tool in
    st-flash) die "st-flash not found (Debian: apt-get install stlink-tools)" ;;
    openocd) die "openocd not found (Debian: apt-get install openocd)" ;;
    stm32flash) die "stm32flash not found (Debian: apt-get install stm32flash)" ;;
esac

case $tool in
    st-flash)
        case $kind in
            bin) exec st-flash --reset write "$image" "$FLASH_BASE" ;;
            hex) exec st-flash --reset --format ihex write "$image" ;;
        esac
        ;;
    openocd)
        offset=
        [ "$kind" = bin ] && offset=" $FLASH_BASE"
        exec openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
            -c "program {$image} verify reset exit$offset"
        ;;
    stm32flash)
        # stm32flash reads Intel hex by its content; a binary goes at -S.
        case $kind in
            bin) exec stm32flash -w "$image" -v -S "$FLASH_BASE" -g "$FLASH_BASE" "$device" ;;
            hex) exec stm32flash -w "$image" -v -g "$FLASH_BASE" "$device" ;;
        esac
        ;;
esac

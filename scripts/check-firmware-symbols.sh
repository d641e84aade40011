#!/usr/bin/env bash
# Checks the Cortex-M3 build (default build/cm3):
#  - the firmware library and the library-only modules reference no heap,
#    exception or run-time type symbols, and no library-only symbol is in
#    the image;
#  - the linked image has no undefined symbols and links none of those in;
#  - velkor.bin starts with the vector table: a stack pointer inside RAM, then
#    Reset_Handler with the Thumb bit, and the firmware's own handlers (not
#    the weak defaults) in their slots;
#  - the image fits the smaller STM32F103C6: 32 KiB of flash, 10 KiB of RAM;
#  - the bootloader and application pair, when built: each image in its area
#    (the bootloader within 8 KiB, the application below the trailer), with
#    its vector pair, nothing undefined or forbidden, the trailer right.
set -euo pipefail
dir=${1:-build/cm3}
[ -d "$dir" ] || dir=$(dirname "$dir")  # also accepts a file in the build folder
lib=$dir/libvelkor_fw_cm3.a
elf=$dir/velkor.elf
bin=$dir/velkor.bin
for f in "$lib" "$elf" "$bin"; do
    [ -f "$f" ] || { echo "check-firmware-symbols: $f missing (cmake --build --preset cm3)"; exit 1; }
done

FLASH_LIMIT=$((32 * 1024))
RAM_LIMIT=$((10 * 1024))
RAM_START=0x20000000
RAM_END=$((0x20000000 + 20 * 1024))

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

forbidden='(^|[^[:alnum:]_])(malloc|calloc|realloc|free|_malloc_r|_calloc_r|_realloc_r|_free_r|operator new|operator delete|__cxa_throw|__cxa_rethrow|__cxa_allocate_exception|__cxa_begin_catch|__cxa_end_catch|__gxx_personality_v0|typeinfo|__dynamic_cast)([^[:alnum:]_]|$)'

bad=$(arm-none-eabi-nm -u -C "$lib" | grep -E "$forbidden" || true)
[ -z "$bad" ] || fail "firmware library references: $(echo "$bad" | sed 's/^ *U //' | sort -u | paste -sd, -)"

# The library's modules that the node does not link: the same rules, and
# none of their symbols in the image.
extra=$dir/libvelkor_lib_cm3.a
if [ -f "$extra" ]; then
    bad=$(arm-none-eabi-nm -u -C "$extra" | grep -E "$forbidden" || true)
    [ -z "$bad" ] || fail "library-only modules reference: $(echo "$bad" | sed 's/^ *U //' | sort -u | paste -sd, -)"
    defined=$(arm-none-eabi-nm --defined-only -g "$extra" | awk 'NF == 3 { print $3 }' | sort -u)
    linked=$(arm-none-eabi-nm --defined-only -g "$elf" | awk 'NF == 3 { print $3 }' | sort -u)
    both=$(comm -12 <(echo "$defined") <(echo "$linked") | paste -sd, -)
    [ -z "$both" ] || fail "library-only modules linked into the image: $both"
fi

undefined=$(arm-none-eabi-nm -u "$elf" | awk '{ print $NF }' | tr '\n' ' ')
[ -z "$undefined" ] || fail "image has undefined symbols: $undefined"
bad=$(arm-none-eabi-nm -C "$elf" | grep -E "$forbidden" || true)
[ -z "$bad" ] || fail "image links in: $(echo "$bad" | cut -c12- | sort -u | paste -sd, -)"

# Symbol address and type from the image ("" when absent).
nm_out=$(arm-none-eabi-nm "$elf")
sym_addr() { awk -v n="$1" '$3 == n { print "0x" $1; exit }' <<<"$nm_out"; }
sym_type() { awk -v n="$1" '$3 == n { print $2; exit }' <<<"$nm_out"; }
# Word n of the flash image, little-endian.
word() { printf '0x%s' "$(od -An -v -tx4 --endian=little -j $(($1 * 4)) -N4 "$bin" | tr -d ' ')"; }

sp=$(word 0)
estack=$(sym_addr _estack)
if (( sp <= RAM_START || sp > RAM_END || sp % 8 != 0 )); then
    fail "initial stack pointer $sp is not an 8-byte aligned address inside RAM"
fi
if [ -z "$estack" ] || (( sp != estack )); then
    fail "initial stack pointer $sp is not _estack (${estack:-missing})"
fi

# Name, vector slot (16 + interrupt number; -1 for none).
checks=(
    "Reset_Handler 1"
    "main -1"
    "HardFault_Handler 3"
    "SysTick_Handler 15"
    "DMA1_Channel6_IRQHandler 32"
    "USB_LP_CAN1_RX0_IRQHandler 36"
    "CAN1_RX1_IRQHandler 37"
    "EXTI9_5_IRQHandler 39"
    "TIM1_CC_IRQHandler 43"
    "TIM2_IRQHandler 44"
    "TIM4_IRQHandler 46"
    "USART2_IRQHandler 54"
    "EXTI15_10_IRQHandler 56"
)
for c in "${checks[@]}"; do
    read -r name slot <<<"$c"
    addr=$(sym_addr "$name")
    type=$(sym_type "$name")
    if [ -z "$addr" ]; then
        fail "$name missing from the image"
        continue
    fi
    # W would be the start-up file's weak alias of Default_Handler.
    [ "$type" = T ] || fail "$name has symbol type $type, want T (the firmware's own definition)"
    if (( slot >= 0 )); then
        v=$(word "$slot")
        (( v == (addr | 1) )) || fail "vector slot $slot holds $v, want $name at $(printf 0x%08x $((addr | 1)))"
    fi
done

# Flash: everything stored, i.e. the sections in flash plus the .data image.
# RAM: .data, .bss, the reserved heap and the main stack.
read -r flash ram < <(arm-none-eabi-size -A "$elf" | awk '
    $1 ~ /^\./ && NF == 3 && $2 > 0 {
        if ($3 >= 134217728 && $3 < 134217728 + 65536) flash += $2
        if ($3 >= 536870912 && $3 < 536870912 + 20480) ram += $2
        if ($1 == ".data") flash += $2
    }
    END { print flash + 0, ram + 0 }')
binsize=$(stat -c %s "$bin")
(( binsize == flash )) || fail "velkor.bin is $binsize bytes, the flash sections $flash"
(( flash <= FLASH_LIMIT )) || fail "flash use $flash bytes exceeds $FLASH_LIMIT"
(( ram <= RAM_LIMIT )) || fail "RAM use $ram bytes exceeds $RAM_LIMIT"

# The bootloader and application pair: each image within its area, starting
# with its vector pair (stack pointer at the top of RAM, reset handler inside
# the image), linked with nothing undefined or forbidden; the application's
# file carries the trailer the bootloader checks.
pair=""
boot=$dir/velkor-boot.elf
app=$dir/velkor-app.elf
if [ -f "$boot" ] && [ -f "$app" ]; then
    BOOT_LIMIT=$((8 * 1024))
    APP_BASE=0x08006000
    APP_LIMIT=$((0x0800FFF0 - APP_BASE))
    for e in "$boot" "$app"; do
        u=$(arm-none-eabi-nm -u "$e" | awk '{ print $NF }' | tr '\n' ' ')
        [ -z "$u" ] || fail "$(basename "$e") has undefined symbols: $u"
        bad=$(arm-none-eabi-nm -C "$e" | grep -E "$forbidden" || true)
        [ -z "$bad" ] || fail "$(basename "$e") links in: $(echo "$bad" | cut -c12- | sort -u | paste -sd, -)"
    done
    # HAL_Init starts the millisecond tick in both images: a SysTick vector
    # left to the weak default would park the core at the first tick.
    for e in "$boot" "$app"; do
        t=$(arm-none-eabi-nm "$e" | awk '$3 == "SysTick_Handler" { print $2 }')
        [ "$t" = T ] || fail "$(basename "$e") has no SysTick handler of its own (symbol type ${t:-none})"
    done
    # Image file, start address, limit, name; sets `size`.
    image_check() {
        local f=$1 base=$2 limit=$3 name=$4 sp pc
        size=$(stat -c %s "$f")
        (( size <= limit )) || fail "$name is $size bytes, more than its $limit"
        sp=$(printf '0x%s' "$(od -An -v -tx4 --endian=little -N4 "$f" | tr -d ' ')")
        pc=$(printf '0x%s' "$(od -An -v -tx4 --endian=little -j4 -N4 "$f" | tr -d ' ')")
        (( sp == 0x20005000 )) || fail "$name starts with stack pointer $sp, not the top of RAM"
        (( (pc & 1) == 1 && pc > base && pc < base + size )) ||
            fail "$name's reset handler $pc lies outside it or is not Thumb code"
    }
    image_check "$dir/velkor-boot.bin" 0x08000000 "$BOOT_LIMIT" velkor-boot.bin
    bootsize=$size
    head -c -16 "$dir/velkor-app.bin" >"$dir/velkor-app.check.bin"
    image_check "$dir/velkor-app.check.bin" "$APP_BASE" "$APP_LIMIT" velkor-app.bin
    appsize=$size
    python3 "$(dirname "$0")/app-trailer.py" --pair "$dir/velkor-boot.bin" "$dir/velkor-app.bin" \
        "$dir/velkor-pair.check.hex" || fail "velkor-app.bin's trailer does not match its image"
    rm -f "$dir/velkor-app.check.bin" "$dir/velkor-pair.check.hex"
    pair="bootloader $bootsize of $BOOT_LIMIT bytes, application $appsize of $APP_LIMIT"
fi

if [ "$failures" -ne 0 ]; then
    echo "check-firmware-symbols: $failures check(s) failed"
    exit 1
fi
printf 'firmware: no heap, exception or RTTI symbols; no undefined symbols; SP %s, reset %s; %d handlers in place; flash %d of %d, RAM %d of %d bytes\n' \
    "$sp" "$(word 1)" "$((${#checks[@]} - 2))" "$flash" "$FLASH_LIMIT" "$ram" "$RAM_LIMIT"
[ -z "$pair" ] || echo "pair: $pair; each starts with its vector pair, the trailer matches"

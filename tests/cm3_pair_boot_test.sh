#!/usr/bin/env bash
# Boots the bootloader and application pair under QEMU's stm32vldiscovery
# board (see cm3_boot_test.sh for what the board models) and follows the
# bootloader with gdb up to its decision, twice:
#   erased:  velkor-boot.elf with the application area erased (all ones).
#            The bootloader finds no valid image and stays in update mode:
#            it starts the crystal, whose bounded wait times out (the board
#            never reports it ready) after 100 ms counted by SysTick, and it
#            halts in Error_Handler. It never enters the application.
#   valid:   velkor-boot.elf, velkor-app.elf and the application's trailer
#            from velkor-app.bin. The bootloader checks the image and hands
#            over: the application's Reset_Handler runs in thread mode with
#            MSP from the application's vector table and VTOR at that table,
#            before the crystal is touched. The check stops there, before
#            the first push: that stack lies beyond the 8 KiB QEMU models.
# In both runs the bootloader must not land in Default_Handler (a fault or
# an interrupt without a handler).
#
# The extra flash contents go in as ELF files through QEMU's generic loader,
# so that they are in place, like the bootloader, before the core reads its
# reset vector. QEMU counts virtual time by instructions (-icount), so SysTick
# fires at the same points of the start-up on every run.
# Usage: tests/cm3_pair_boot_test.sh [build directory, default build/cm3]
set -uo pipefail
DIR=$(realpath -m "${1:-$(dirname "$0")/../build/cm3}")
BOOT=$DIR/velkor-boot.elf
APP=$DIR/velkor-app.elf
APP_BIN=$DIR/velkor-app.bin

die() { echo "cm3 pair boot: $*" >&2; exit 1; }
for tool in qemu-system-arm gdb-multiarch arm-none-eabi-nm arm-none-eabi-objcopy \
    arm-none-eabi-ld python3; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
for f in "$BOOT" "$APP" "$APP_BIN"; do
    [ -f "$f" ] || die "no $f (cmake --build --preset cm3)"
done

TMP=$(mktemp -d)
QEMU_PID=
stop_qemu() {
    [ -n "$QEMU_PID" ] && kill "$QEMU_PID" 2>/dev/null && wait "$QEMU_PID" 2>/dev/null
    QEMU_PID=
}
cleanup() {
    stop_qemu
    rm -rf "$TMP"
}
trap cleanup EXIT

# Flash layout of the pair.
APP_BASE=0x08006000
TRAILER=0x0800FFF0
FLASH_END=0x08010000
MAGIC=0x4B4C4556
HSERDY=0x20000
QEMU_RAM_TOP=0x20002000

# Symbol addresses; a name also matches its clones ("name.constprop.0"),
# which link-time optimisation may leave in its place.
addr() {  # nm output, symbol
    local a
    a=$(awk -v n="$2" '$NF == n || index($NF, n ".") == 1 { print $1; exit }' "$1")
    [ -n "$a" ] || die "symbol $2 missing from $(basename "$1" .nm)"
    echo "0x$a"
}
arm-none-eabi-nm "$BOOT" >"$TMP/velkor-boot.elf.nm"
arm-none-eabi-nm "$APP" >"$TMP/velkor-app.elf.nm"
for pair in RESET=Reset_Handler ESTACK=_estack DEFAULT=Default_Handler ERROR=Error_Handler \
    WAIT=_Z13Stm32WaitFlagRVKmmmm STACK_LIMIT=__stack_limit; do
    value=$(addr "$TMP/velkor-boot.elf.nm" "${pair#*=}") || exit 1
    printf -v "BOOT_${pair%%=*}" %s "$value"
done
for pair in RESET=Reset_Handler VECTORS=vector_table ESTACK=_estack HEAP=__heap_start; do
    value=$(addr "$TMP/velkor-app.elf.nm" "${pair#*=}") || exit 1
    printf -v "APP_${pair%%=*}" %s "$value"
done
BOOT_TICK=$(arm-none-eabi-nm -C "$BOOT" |
    awk '$NF == "uwTick" || $NF ~ /::g_tick$/ { print "0x" $1; exit }')
[ -n "$BOOT_TICK" ] || die "no tick counter (uwTick or g_tick) in $BOOT"
(( BOOT_STACK_LIMIT + 1024 <= QEMU_RAM_TOP )) ||
    die "the bootloader uses RAM beyond the 8 KiB QEMU models"
(( APP_HEAP + 8 <= QEMU_RAM_TOP )) ||
    die "the application's heap, used for a probe, lies beyond the 8 KiB QEMU models"
(( APP_VECTORS == APP_BASE )) ||
    die "velkor-app.elf's vector table is at $APP_VECTORS, not $APP_BASE"

# velkor-app.bin is the image of velkor-app.elf followed by its trailer; the
# trailer is what the bootloader checks the loaded image against.
arm-none-eabi-objcopy -O binary "$APP" "$TMP/app.image" || die "objcopy failed on $APP"
image_len=$(stat -c %s "$TMP/app.image")
if (( $(stat -c %s "$APP_BIN") != image_len + 16 )) ||
    ! cmp -s -n "$image_len" "$TMP/app.image" "$APP_BIN"; then
    die "velkor-app.bin is not velkor-app.elf's image plus a trailer (rebuild)"
fi
tail -c 16 "$APP_BIN" >"$TMP/trailer.bin"
python3 - "$TMP/trailer.bin" "$image_len" "$MAGIC" <<'EOF' || die "velkor-app.bin's trailer is not magic, length: $(od -An -tx4 -N8 "$TMP/trailer.bin")"
import struct, sys
magic, length = struct.unpack("<II", open(sys.argv[1], "rb").read(8))
sys.exit(magic != int(sys.argv[3], 16) or length != int(sys.argv[2]))
EOF

# Raw bytes as an executable ELF with one loadable segment at a flash address.
flash_elf() {  # raw file, address, output
    arm-none-eabi-objcopy -I binary -O elf32-littlearm -B arm \
        --rename-section .data=.flash,alloc,load,readonly,data,contents "$1" "$3.o" ||
        die "could not convert $1 to an object file"
    arm-none-eabi-ld -N --section-start=.flash="$2" -e "$2" -o "$3" "$3.o" ||
        die "could not link $1 as an ELF at $2"
}
flash_elf "$TMP/trailer.bin" "$TRAILER" "$TMP/trailer.elf"
head -c $((FLASH_END - APP_BASE)) /dev/zero | tr '\000' '\377' >"$TMP/erased.bin"
flash_elf "$TMP/erased.bin" "$APP_BASE" "$TMP/erased.elf"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# run NAME [extra ELF files]: boots velkor-boot.elf with the extra files in
# flash, to the first of the breakpoints below; gdb's output in NAME.log.
run() {
    local name=$1 port loaders=() f
    shift
    for f in "$@"; do loaders+=(-device "loader,file=$f"); done
    port=$(free_port)
    qemu-system-arm -M stm32vldiscovery -nographic -icount shift=3 -S \
        -gdb "tcp:127.0.0.1:$port" -kernel "$BOOT" "${loaders[@]}" \
        </dev/null >"$TMP/$name.qemu" 2>&1 &
    QEMU_PID=$!
    for _ in $(seq 50); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" \
            2>/dev/null && break
        sleep 0.1
    done
    # The reset state, then the bootloader runs with SP moved into the RAM
    # QEMU models until it enters the application, reaches a default
    # handler or Error_Handler, or waits for the crystal. For the erased
    # area the crystal wait is followed to its end and on to the halt.
    cat >"$TMP/$name.gdb" <<EOF
set pagination off
set confirm off
target remote 127.0.0.1:$port
printf "RESET_PC 0x%08x\n", \$pc
printf "RESET_SP 0x%08x\n", \$sp
printf "APP_WORD0 0x%08x\n", {unsigned int}$APP_BASE
printf "TRAILER_WORD0 0x%08x\n", {unsigned int}$TRAILER
set \$sp = $QEMU_RAM_TOP
break *$APP_RESET
break *$BOOT_DEFAULT
break *$BOOT_ERROR
break *$BOOT_WAIT if \$r1 == $HSERDY && \$r2 == $HSERDY
continue
printf "STOP 0x%08x\n", \$pc
printf "STOP_SP 0x%08x\n", \$sp
printf "STOP_IPSR %u\n", \$xpsr & 0x1ff
printf "STOP_VTOR 0x%08x\n", {unsigned int}0xE000ED08
if \$pc == $APP_RESET
  # "mrs r0, msp" run from the application's heap, PC and r0 put back.
  set \$keep_pc = \$pc
  set \$keep_r0 = \$r0
  set {unsigned short}$APP_HEAP = 0xf3ef
  set {unsigned short}($APP_HEAP + 2) = 0x8008
  set {unsigned short}($APP_HEAP + 4) = 0xe7fe
  set \$pc = $APP_HEAP
  set \$n = 0
  while \$pc != $APP_HEAP + 4 && \$n < 5
    stepi
    set \$n = \$n + 1
  end
  if \$pc == $APP_HEAP + 4
    printf "STOP_MSP 0x%08x\n", \$r0
  end
  set \$pc = \$keep_pc
  set \$r0 = \$keep_r0
end
if \$pc == $BOOT_WAIT
  printf "WAIT_TICK %u\n", {unsigned int}$BOOT_TICK
  set \$back = \$lr & ~1
  tbreak *\$back
  continue
  printf "WAIT_RETURNED %u\n", \$pc == \$back
  printf "WAIT_RESULT %u\n", \$r0
  printf "WAIT_END_TICK %u\n", {unsigned int}$BOOT_TICK
  continue
  printf "THEN 0x%08x\n", \$pc
end
kill
EOF
    timeout 60 gdb-multiarch -q -batch -nx -x "$TMP/$name.gdb" "$BOOT" >"$TMP/$name.log" 2>&1
    [ $? -eq 124 ] && echo "TIMED_OUT" >>"$TMP/$name.log"
    stop_qemu
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
val() { awk -v k="$2" '$1 == k { print $2; exit }' "$TMP/$1.log"; }
hex() { printf 0x%08x $(($1)); }
where() {  # a stop address, named
    case $(($1)) in
        $((APP_RESET))) echo "the application's Reset_Handler" ;;
        $((BOOT_DEFAULT))) echo "Default_Handler" ;;
        $((BOOT_ERROR))) echo "Error_Handler" ;;
        $((BOOT_WAIT))) echo "the crystal wait" ;;
        *) echo "${1:-nowhere}" ;;
    esac
}
expect() {  # run, key, wanted value, what it shows
    local got
    got=$(val "$1" "$2")
    [ "$got" = "$3" ] || fail "$1: $4: $2 is '${got:-missing}', want '$3'"
}
expect_stop() {  # run, wanted stop address
    local got
    got=$(val "$1" STOP)
    [ -n "$got" ] && (( got == $2 )) && return 0
    fail "$1: first stop is $(where "$got") (IPSR $(val "$1" STOP_IPSR)), want $(where "$2")"
    return 1
}
common() {  # run: the reset state
    grep -q TIMED_OUT "$TMP/$1.log" && fail "$1: gdb session timed out after 60 s"
    expect "$1" RESET_PC "$(hex "BOOT_RESET & ~1")" "core starts at the bootloader's Reset_Handler"
    expect "$1" RESET_SP "$(hex "$BOOT_ESTACK")" "SP loaded from the bootloader's vector table"
}

run erased "$TMP/erased.elf"
common erased
expect erased APP_WORD0 0xffffffff "application area erased"
expect erased TRAILER_WORD0 0xffffffff "trailer erased"
if expect_stop erased "$BOOT_WAIT"; then
    if [ "$(val erased WAIT_RETURNED)" = 1 ]; then
        expect erased WAIT_RESULT 3 "the wait for the crystal times out (HAL_TIMEOUT)"
        entry=$(val erased WAIT_TICK)
        ret=$(val erased WAIT_END_TICK)
        if [[ "$entry" =~ ^[0-9]+$ && "$ret" =~ ^[0-9]+$ ]]; then
            (( ret - entry >= 100 )) ||
                fail "erased: SysTick counted $((ret - entry)) ms during the 100 ms crystal wait"
        else
            fail "erased: tick not read around the crystal wait (entry '$entry', return '$ret')"
        fi
        then_pc=$(val erased THEN)
        if [ -z "$then_pc" ] || (( then_pc != BOOT_ERROR )); then
            fail "erased: after the crystal wait the bootloader reached $(where "$then_pc"), want Error_Handler"
        fi
    else
        fail "erased: the crystal wait never returned (stopped in $(where "$(val erased THEN)"))"
    fi
fi

run valid "$APP" "$TMP/trailer.elf"
common valid
expect valid APP_WORD0 "$(hex "$APP_ESTACK")" "application's vector table in flash"
expect valid TRAILER_WORD0 "$(hex "$MAGIC")" "trailer in flash"
if expect_stop valid "$APP_RESET"; then
    expect valid STOP_IPSR 0 "application entered in thread mode"
    expect valid STOP_MSP "$(hex "$APP_ESTACK")" "MSP from the application's vector table"
    expect valid STOP_SP "$(hex "$APP_ESTACK")" "SP is MSP at the application's entry"
    expect valid STOP_VTOR "$(hex "$APP_VECTORS")" "VTOR at the application's vector table"
fi

if [ "$failures" -ne 0 ]; then
    for name in erased valid; do
        echo "--- $name: gdb"; cat "$TMP/$name.log"
        echo "--- $name: qemu"; cat "$TMP/$name.qemu"
    done
    echo "cm3 pair boot: $failures check(s) failed"
    exit 1
fi
echo "cm3 pair boot: erased area -> update mode (crystal wait timed out after $((ret - entry)) ms, Error_Handler); valid image -> application entry at $(hex "APP_RESET & ~1") with MSP $(hex "$APP_ESTACK"), VTOR $(hex "$APP_VECTORS")"

#!/usr/bin/env bash
# Boots the Cortex-M3 image under QEMU's stm32vldiscovery board (a Cortex-M3
# of the same family: flash at 0x08000000, SRAM at 0x20000000, a SysTick, and
# no model of the clock controller, so the crystal never reports ready) and
# follows it with gdb from the first instruction to the final halt:
#   - the core starts at Reset_Handler with SP from the image's vector table,
#     and the reset entry points VTOR at that table;
#   - the reset entry copies .data from flash and clears .bss (RAM is filled
#     with a pattern first, so nothing passes by luck);
#   - the SysTick interrupt counts milliseconds while the clock set-up waits
#     for the crystal, which times out after 100 ms;
#   - the firmware stops in PLATFORM_Halt, reached from Error_Handler, with
#     interrupts masked.
# Usage: tests/cm3_boot_test.sh [path/to/velkor.elf]
set -uo pipefail
ELF=$(realpath -m "${1:-$(dirname "$0")/../build/cm3/velkor.elf}")

die() { echo "cm3 boot: $*" >&2; exit 1; }
for tool in qemu-system-arm gdb-multiarch arm-none-eabi-nm python3; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
[ -f "$ELF" ] || die "no image at $ELF (cmake --build --preset cm3)"
arm-none-eabi-objdump -h "$ELF" | grep -q '\.debug_info' ||
    die "$ELF has no debug information; the variable checks need it"

TMP=$(mktemp -d)
QEMU_PID=
cleanup() {
    [ -n "$QEMU_PID" ] && kill "$QEMU_PID" 2>/dev/null && wait "$QEMU_PID" 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT

# Addresses and sizes from the image's symbol table.
arm-none-eabi-nm -S "$ELF" >"$TMP/nm"
addr() {
    local a
    a=$(awk -v n="$1" '$NF == n { print $1; exit }' "$TMP/nm")
    [ -n "$a" ] || die "symbol $1 missing from $ELF"
    echo "0x$a"
}
size_of() { awk -v n="$1" '$NF == n && NF == 4 { print "0x" $2; exit }' "$TMP/nm"; }

for pair in RESET=Reset_Handler VECTORS=vector_table ESTACK=_estack SDATA=_sdata \
    EDATA=_edata SIDATA=_sidata SBSS=_sbss EBSS=_ebss STACK_LIMIT=__stack_limit \
    HEAP=__heap_start HALT=PLATFORM_Halt WAIT=_Z13Stm32WaitFlagRVKmmmm; do
    value=$(addr "${pair#*=}") || exit 1
    printf -v "${pair%%=*}" %s "$value"
done
HALT_SIZE=$(size_of PLATFORM_Halt)
# The millisecond counter behind HAL_GetTick, whatever the backend calls it.
TICK=$(arm-none-eabi-nm -C "$ELF" |
    awk '$NF == "uwTick" || $NF ~ /::g_tick$/ { print "0x" $1; exit }')
[ -n "$TICK" ] || die "no tick counter (uwTick or g_tick) in $ELF"

# QEMU's board has 8 KiB of SRAM where the STM32F103C8 has 20: after checking
# SP against the vector table, the test moves it to the top of those 8 KiB.
QEMU_RAM_TOP=0x20002000
if (( STACK_LIMIT + 1024 > QEMU_RAM_TOP )); then
    die "the image uses RAM up to $(printf 0x%08x $((STACK_LIMIT + 1024))), beyond the 8 KiB QEMU models"
fi

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
qemu-system-arm -M stm32vldiscovery -nographic -S -gdb "tcp:127.0.0.1:$PORT" \
    -kernel "$ELF" </dev/null >"$TMP/qemu.log" 2>&1 &
QEMU_PID=$!
for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 0.2).close()" \
        2>/dev/null && break
    sleep 0.1
done

# PRIMASK is not among the registers QEMU's gdb stub reports: the probe runs
# "mrs r0, primask" from the unused heap area and puts PC and r0 back. The
# first step after a breakpoint may not move, so it steps until the
# instruction has run.
cat >"$TMP/boot.gdb" <<EOF
set pagination off
set confirm off
set print pretty off
target remote 127.0.0.1:$PORT

define primask_probe
  set \$keep_pc = \$pc
  set \$keep_r0 = \$r0
  set {unsigned short}$HEAP = 0xf3ef
  set {unsigned short}($HEAP + 2) = 0x8010
  set {unsigned short}($HEAP + 4) = 0xe7fe
  set \$pc = $HEAP
  set \$n = 0
  while \$pc != $HEAP + 4 && \$n < 5
    stepi
    set \$n = \$n + 1
  end
  if \$pc == $HEAP + 4
    printf "PRIMASK_\$arg0 %u\n", \$r0 & 1
  end
  set \$pc = \$keep_pc
  set \$r0 = \$keep_r0
end

printf "RESET_PC 0x%08x\n", \$pc
printf "RESET_SP 0x%08x\n", \$sp
printf "VECTOR_SP 0x%08x\n", *(unsigned int *)0x08000000
printf "VECTOR_PC 0x%08x\n", *(unsigned int *)0x08000004
primask_probe RESET

set \$sp = $QEMU_RAM_TOP
set \$a = $SDATA
while \$a < $EBSS
  set {unsigned int}\$a = 0xa5a5a5a5
  set \$a = \$a + 4
end

break main
continue
printf "AT_MAIN 0x%08x\n", \$pc
printf "VTOR 0x%08x\n", {unsigned int}0xE000ED08
set \$bad = 0
set \$a = $SDATA
while \$a < $EDATA
  if {unsigned int}\$a != {unsigned int}(\$a - $SDATA + $SIDATA)
    set \$bad = \$bad + 1
  end
  set \$a = \$a + 4
end
printf "DATA_MISMATCH %u\n", \$bad
set \$bad = 0
set \$a = $SBSS
while \$a < $EBSS
  if {unsigned int}\$a != 0
    set \$bad = \$bad + 1
  end
  set \$a = \$a + 4
end
printf "BSS_NONZERO %u\n", \$bad
printf "FULL_STEPS %u\n", MSSTC_Dev_1.fullSteps
printf "HTIM1_INSTANCE 0x%08x\n", (unsigned int)htim1.Instance
delete

# The backend's bounded wait, called for the crystal's ready flag (mask and
# awaited value both HSERDY, bit 17 of RCC_CR).
break *$WAIT if \$r1 == 0x20000 && \$r2 == 0x20000
continue
printf "OSC_ENTRY_TICK %u\n", {unsigned int}$TICK
set \$back = \$lr & ~1
delete
tbreak *\$back
continue
printf "OSC_RESULT %u\n", \$r0
printf "OSC_RETURN_TICK %u\n", {unsigned int}$TICK

break *$HALT
continue
printf "HALT_WHERE %s\n", (const char *)\$r0
primask_probe HALT
delete
stepi 20
printf "HALT_LOOP_PC 0x%08x\n", \$pc
kill
EOF

timeout 30 gdb-multiarch -q -batch -nx -x "$TMP/boot.gdb" "$ELF" >"$TMP/gdb.log" 2>&1
gdb_rc=$?

val() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$TMP/gdb.log"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # key, wanted value, what it shows
    local got
    got=$(val "$1")
    [ "$got" = "$2" ] || fail "$3: $1 is '${got:-missing}', want '$2'"
}

[ "$gdb_rc" -eq 124 ] && fail "gdb session timed out after 30 s"
expect RESET_PC "$(printf 0x%08x $((RESET & ~1)))" "core starts at Reset_Handler"
expect VECTOR_PC "$(printf 0x%08x $((RESET | 1)))" "vector table holds Reset_Handler (Thumb)"
expect VECTOR_SP "$(printf 0x%08x $((ESTACK)))" "vector table holds _estack"
expect RESET_SP "$(printf 0x%08x $((ESTACK)))" "SP loaded from the vector table"
expect PRIMASK_RESET 0 "interrupts enabled out of reset"
[ -n "$(val AT_MAIN)" ] || fail "never reached main"
expect VTOR "$(printf 0x%08x $((VECTORS)))" "VTOR points at the image's vector table"
expect DATA_MISMATCH 0 ".data copied from flash"
expect BSS_NONZERO 0 ".bss cleared"
expect FULL_STEPS 200 ".data variable MSSTC_Dev_1.fullSteps"
expect HTIM1_INSTANCE 0x00000000 ".bss variable htim1.Instance"
expect OSC_RESULT 3 "the wait for the crystal times out (HAL_TIMEOUT)"
entry=$(val OSC_ENTRY_TICK)
ret=$(val OSC_RETURN_TICK)
if [[ "$entry" =~ ^[0-9]+$ && "$ret" =~ ^[0-9]+$ ]]; then
    (( ret - entry >= 100 )) || fail "SysTick counted $((ret - entry)) ms during the 100 ms crystal wait"
else
    fail "tick not read (entry '${entry}', return '${ret}')"
fi
expect HALT_WHERE Error_Handler "halted from Error_Handler"
expect PRIMASK_HALT 1 "interrupts masked in the halt loop"
pc=$(val HALT_LOOP_PC)
if [ -z "$pc" ] || (( pc < HALT || pc >= HALT + ${HALT_SIZE:-0} )); then
    fail "after 20 more instructions PC is '${pc:-missing}', outside PLATFORM_Halt"
fi

if [ "$failures" -ne 0 ]; then
    echo "--- gdb"; cat "$TMP/gdb.log"
    echo "--- qemu"; cat "$TMP/qemu.log"
    echo "cm3 boot: $failures check(s) failed"
    exit 1
fi
echo "cm3 boot: reset from own vector table, .data/.bss set up, SysTick ${entry}->${ret} ms over the crystal wait, halted in Error_Handler with PRIMASK=1"

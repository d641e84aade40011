#!/usr/bin/env bash
# Builds tests/cm3/lib_results.cpp and the module library twice, for the host
# and for the Cortex-M3 (soft float, newlib-nano), runs the second under qemu
# on mps2-an385 with semihosting output, and compares the two outputs byte for
# byte (but for the log-dependent doubles, compared within a tolerance).
# Exit 0 when they match, 1 otherwise.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=$ROOT/build/cm3-lib
mkdir -p "$OUT"

need=()
command -v qemu-system-arm >/dev/null || need+=(qemu-system-arm)
command -v arm-none-eabi-g++ >/dev/null || need+=(gcc-arm-none-eabi)
LIBS=/usr/lib/arm-none-eabi/newlib/thumb/v7-m/nofp
[ -e $LIBS/libc_nano.a ] || need+=(libnewlib-arm-none-eabi)
[ -e $LIBS/libstdc++_nano.a ] || need+=(libstdc++-arm-none-eabi-newlib)
command -v g++ >/dev/null || need+=(g++)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The portable modules of the library (the others sit on the chip's
# peripherals).
SOURCES=("$HERE/lib_results.cpp" "$HERE"/results_*.cpp)
for m in ALGO_AlgorithmBase_ZYP ALGO_CRC_ZYP ALGO_Temperature_ZYP CAN_ZYP MODBUS_S_LOW_ZYP \
         MOTOR_STEP_SPEED_T_C_ZYP MOTOR_CLOSE_PWM_SPEED_T_ZYP Motor_Close_ZYP MOTOR_STEP_C_ZYP \
         Motor_Open_ZYP HW_UART_ZYP; do
    [ -f "$ROOT/ZYP_LIB/$m.cpp" ] || continue
    SOURCES+=("$ROOT/ZYP_LIB/$m.cpp")
done
COMMON=(-std=c++20 -fno-exceptions -fno-rtti -ffp-contract=off -Wall -Wextra -Werror
        -I"$ROOT/ZYP_LIB" -I"$ROOT/Core/Inc")

# Host build, with undefined behaviour trapped: out-of-range float-to-integer
# casts and float divisions by zero included, which the library avoids by
# design (either would make the two builds' results meaningless).
g++ "${COMMON[@]}" -O2 -fsanitize=undefined,float-cast-overflow,float-divide-by-zero \
    -fno-sanitize-recover=all "${SOURCES[@]}" -o "$OUT/lib_results_host"

# Cortex-M3 build: each source to an object, then linked with the start-up
# and newlib-nano (libm, and nosys for the few system calls nothing uses).
ARM=(-mcpu=cortex-m3 -mthumb -Os -mfloat-abi=soft -ffunction-sections -fdata-sections)
objs=()
for f in "${SOURCES[@]}"; do
    o=$OUT/$(basename "${f%.cpp}").o
    arm-none-eabi-g++ "${ARM[@]}" "${COMMON[@]}" -c "$f" -o "$o"
    objs+=("$o")
done
arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -c "$HERE/startup.S" -o "$OUT/startup.o"
arm-none-eabi-g++ "${ARM[@]}" -nostartfiles --specs=nano.specs --specs=nosys.specs \
    -T "$HERE/mps2_an385.ld" -Wl,--gc-sections -Wl,-Map="$OUT/lib_results.map" \
    "$OUT/startup.o" "${objs[@]}" -lm -o "$OUT/lib_results.elf"

if ! "$OUT/lib_results_host" >"$OUT/host.txt"; then
    echo "the host program failed" >&2
    exit 1
fi

rm -f "$OUT/cm3.txt"
status=0
timeout 120 qemu-system-arm -M mps2-an385 -cpu cortex-m3 -nographic -monitor none -serial none \
    -chardev file,id=out,path="$OUT/cm3.txt" \
    -semihosting-config enable=on,target=native,chardev=out \
    -kernel "$OUT/lib_results.elf" || status=$?
touch "$OUT/cm3.txt"
if [ "$status" -ne 0 ]; then
    echo "the Cortex-M3 program ended with status $status" >&2
    tail -n 3 "$OUT/cm3.txt" >&2
    exit 1
fi
if [ "$(tail -n 1 "$OUT/host.txt")" != end ]; then
    echo "the host program did not finish" >&2
    exit 1
fi

# Every line but the "libm" ones must match byte for byte.
grep -v '^libm ' "$OUT/host.txt" >"$OUT/host.exact.txt" || true
grep -v '^libm ' "$OUT/cm3.txt" >"$OUT/cm3.exact.txt" || true
if ! cmp -s "$OUT/host.exact.txt" "$OUT/cm3.exact.txt"; then
    echo "library results differ between the host (<) and the Cortex-M3 (>):" >&2
    diff "$OUT/host.exact.txt" "$OUT/cm3.exact.txt" | head -n 40 >&2 || true
    echo "outputs: $OUT/host.txt $OUT/cm3.txt" >&2
    exit 1
fi

# The "libm" lines hold doubles computed through the C library's log, which
# is not correctly rounded in newlib: they may differ in the last bits, and
# must agree to 1e-12 of the value in kelvin.
libm=$(python3 - "$OUT/host.txt" "$OUT/cm3.txt" <<'PY'
import math, struct, sys

def values(path):
    out = []
    for line in open(path):
        if line.startswith("libm "):
            _, index, bits = line.split()
            out.append((index, struct.unpack(">d", bytes.fromhex(bits[2:]))[0]))
    return out

host, cm3 = values(sys.argv[1]), values(sys.argv[2])
if len(host) != len(cm3) or not host:
    print("libm lines: %d on the host, %d on the Cortex-M3" % (len(host), len(cm3)), file=sys.stderr)
    sys.exit(1)
differing, worst, bad = 0, 0.0, 0
for (i, a), (_, b) in zip(host, cm3):
    if math.isnan(a) and math.isnan(b) or a == b:
        continue
    differing += 1
    diff = abs(a - b) if math.isfinite(a) and math.isfinite(b) else math.inf
    worst = max(worst, diff)
    if not diff <= 1e-12 * max(abs(a), abs(b), 273.15):
        bad += 1
        print("libm value %s: host %r, Cortex-M3 %r" % (i, a, b), file=sys.stderr)
if bad:
    sys.exit(1)
print("%d log-dependent values, %d differing in the last bits (at most %.3g)" % (len(host), differing, worst))
PY
) || exit 1
echo "library results on the Cortex-M3 match the host: $(wc -l <"$OUT/host.exact.txt") lines; $libm"

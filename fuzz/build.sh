#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz/ (or the directory given).
# Objects are kept and rebuilt only when a source or a header they include
# changed.
#   fuzz/build.sh [OUT_DIR] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${1:-build/fuzz}
shift || true
mkdir -p "$OUT/obj"

CXX=${CXX_FUZZ:-clang++}
COMMON=(-std=c++20 -g -O1 -fno-omit-frame-pointer -ffp-contract=off
        -fno-sanitize-recover=all -Wall -Wextra -Werror)
# The code under test carries the coverage instrumentation; the harnesses
# (fuzz/*.cpp) only the sanitizers, so their own checks neither slow the
# runs down nor count as new coverage.
FLAGS=("${COMMON[@]}" -fsanitize=fuzzer-no-link,address,undefined)
HARNESS_FLAGS=("${COMMON[@]}" -fsanitize=address,undefined)
LINK_FLAGS=("${COMMON[@]}" -fsanitize=fuzzer,address,undefined)
FW_INC=(-ICore/Inc -IZYP_LIB -Iplatform/include -Ifuzz)
# The twin's register models and the chip backend come last: their headers
# are named after peripherals, and only the chip's register word is wanted
# from the model's folder ahead of the backend's.
SIM_INC=("${FW_INC[@]}" -Iplatform/sim -Isim -Iplatform/sim/stm32f103 -Iplatform/stm32f1)

# Sources per target.
lib() { printf 'ZYP_LIB/%s.cpp\n' "$@"; }
core_sources() { ls Core/Src/*.cpp | grep -v -e '/entry\.cpp$' -e '/image_app\.cpp$'; }
# The simulated microcontroller: engines, register models and the chip
# backend, all but the core instructions only the chip runs.
mcu_sources() {
    ls platform/sim/*.cpp platform/sim/engines/*.cpp platform/sim/stm32f103/*.cpp \
        platform/stm32f1/*.cpp | grep -v '_arm\.cpp$'
}
sim_sources() { ls sim/*.cpp | grep -v '^sim/main\.cpp$'; mcu_sources; }

sources_of() {
    case $1 in
        modbus) echo fuzz/modbus_fuzz.cpp Core/Src/usart.cpp; lib MODBUS_S_LOW_ZYP HW_UART_ZYP ALGO_CRC_ZYP ALGO_AlgorithmBase_ZYP ;;
        can) echo fuzz/can_fuzz.cpp Core/Src/can.cpp; lib CAN_ZYP ;;
        motion) echo fuzz/motion_fuzz.cpp; lib MOTOR_STEP_SPEED_T_C_ZYP ;;
        slcan) echo fuzz/slcan_fuzz.cpp sim/slcan.cpp sim/can_bus.cpp sim/pty_bridge.cpp
               mcu_sources ;;
        script) echo fuzz/script_fuzz.cpp; sim_sources; core_sources; ls ZYP_LIB/*.cpp ;;
        *) echo "unknown target $1" >&2; exit 2 ;;
    esac
}

includes_of() {
    case $1 in
        slcan|script) echo "${SIM_INC[@]}" ;;
        *) echo "${FW_INC[@]}" ;;
    esac
}

# True when the object is missing or older than any file in its dependency list.
stale() {
    local obj=$1 dep=$2
    [[ -f $obj && -f $dep ]] || return 0
    local f
    for f in $(sed -e 's/\\$//' -e 's/^[^:]*://' "$dep"); do
        [[ -e $f && ! $f -nt $obj ]] || return 0
    done
    return 1
}

TARGETS=("$@")
[[ ${#TARGETS[@]} -gt 0 ]] || TARGETS=(modbus can motion slcan script)

JOBS=$(nproc 2>/dev/null || echo 2)
for t in "${TARGETS[@]}"; do
    read -r -a inc <<<"$(includes_of "$t")"
    objs=()
    pids=()
    for src in $(sources_of "$t"); do
        # One object directory per target: the include paths differ.
        obj="$OUT/obj/$t/${src%.cpp}.o"
        dep="${obj%.o}.d"
        objs+=("$obj")
        if stale "$obj" "$dep"; then
            mkdir -p "$(dirname "$obj")"
            flags=("${FLAGS[@]}")
            [[ $src == fuzz/* ]] && flags=("${HARNESS_FLAGS[@]}")
            "$CXX" "${flags[@]}" "${inc[@]}" -MMD -MF "$dep" -c "$ROOT/$src" -o "$obj" &
            pids+=($!)
            if [[ ${#pids[@]} -ge $JOBS ]]; then
                wait "${pids[0]}"
                pids=("${pids[@]:1}")
            fi
        fi
    done
    for p in "${pids[@]}"; do wait "$p"; done
    bin="$OUT/${t}_fuzz"
    relink=0
    [[ -f $bin ]] || relink=1
    for o in "${objs[@]}"; do [[ $o -nt $bin ]] && relink=1; done
    if [[ $relink -eq 1 ]]; then
        "$CXX" "${LINK_FLAGS[@]}" "${objs[@]}" -o "$bin"
        echo "built $bin"
    fi
done

#!/usr/bin/env bash
# Builds the virtual node if needed and starts it with a CAN link (SLCAN) at
# $VELKOR_LINK_DIR/velkor-can and a Modbus link at $VELKOR_LINK_DIR/velkor-modbus
# (VELKOR_LINK_DIR defaults to /tmp), then prints the velkor commands to try.
#   --no-links      no default links (without links the node runs as fast as it
#                   can unless --realtime is given)
#   --can PATH      this CAN link instead of the default one
#   --modbus PATH   this Modbus link instead of the default one
# Every other argument goes to velkor-sim (its options follow).
set -euo pipefail
SELF=$(dirname "$0")
ROOT=$(cd "$SELF/.." && pwd)
# A CMake preset of the PC (host, or host-asan for the sanitizers).
PRESET=${VELKOR_PRESET:-host}
BUILD=$ROOT/build/$PRESET
BIN=$BUILD/bin/velkor-sim
# Touched after the node's packages were found installed and it was built.
STAMP=$BUILD/.run-node-ok
LINK_DIR=${VELKOR_LINK_DIR:-/tmp}

usage() {
    sed -n '2,9s/^# \{0,1\}//p' "$0"
    echo
}

# The options of velkor-sim that take a value: their values are never taken
# for this script's own options.
takes_value() {
    case $1 in
        --address | --duration | --vcd | --script | --loop-ns | --encoder-offset | --isr-ns | \
            --driver-min-pulse-ns | --ambient | --bus-log | --nodes | --node | --power-on-us) return 0 ;;
    esac
    return 1
}

links=yes can= modbus= address=0 help=no
args=()
while [ $# -gt 0 ]; do
    case $1 in
        --no-links) links=no ;;
        --can | --modbus)
            [ $# -ge 2 ] || { echo "run-node: $1 needs a path" >&2; exit 2; }
            if [ "$1" = --can ]; then can=$2; else modbus=$2; fi
            shift
            ;;
        -h | --help) help=yes; args+=("$1") ;;
        *)
            args+=("$1")
            if takes_value "$1" && [ $# -ge 2 ]; then
                case $1 in
                    --address) address=$2 ;;
                    # A machine's nodes have switches 1 to N: the hints talk to the first.
                    --nodes) [ "$address" != 0 ] || address=1 ;;
                esac
                args+=("$2")
                shift
            fi
            ;;
    esac
    shift
done
if [ "$links" = yes ]; then
    can=${can:-$LINK_DIR/velkor-can}
    modbus=${modbus:-$LINK_DIR/velkor-modbus}
fi
[ -z "$can" ] || args+=(--can "$can")
[ -z "$modbus" ] || args+=(--modbus "$modbus")

# Up to date when the packages were found and the program built since the
# last change of a source: then neither the package check nor a configure run
# is needed, and the build below is a no-op.
up_to_date=no
if [ -f "$STAMP" ] && [ -x "$BIN" ] &&
    [ -z "$(cd "$ROOT" && find Core ZYP_LIB platform sim cmake CMakeLists.txt CMakePresets.json \
        -newer "$STAMP" -print -quit)" ]; then
    up_to_date=yes
fi
if [ "$up_to_date" = no ]; then
    "$ROOT/scripts/install-deps.sh" --twin
fi
if [ ! -f "$BUILD/build.ninja" ]; then
    (cd "$ROOT" && cmake --preset "$PRESET" >/dev/null)
fi
if [ "$up_to_date" = yes ]; then
    if ! out=$(cd "$ROOT" && cmake --build --preset "$PRESET" --target velkor-sim 2>&1); then
        printf '%s\n' "$out" >&2
        exit 1
    fi
else
    echo "run-node: building velkor-sim" >&2
    (cd "$ROOT" && cmake --build --preset "$PRESET" --target velkor-sim) >&2
    touch "$STAMP"
fi

if [ "$help" = yes ]; then
    usage
    exec "$BIN" --help
fi

# Passes the node's standard error through and, once every link has said it
# is ready, prints the commands that reach the node. It ignores Ctrl-C and
# ends with the node, so the node's last lines still come through.
announce() {
    trap '' INT
    local want=0 ready=0 line
    [ -z "$can" ] || want=$((want + 1))
    [ -z "$modbus" ] || want=$((want + 1))
    local velkor=$SELF/velkor at=
    [ "$address" = 0 ] || at=" --address $address"
    while IFS= read -r line; do
        printf '%s\n' "$line"
        case $line in
            "can: "*" ready ("* | "modbus: "*" ready ("*)
                ready=$((ready + 1))
                [ "$ready" = "$want" ] || continue
                if [ -n "$can" ]; then
                    printf 'try:\n'
                    printf '  %s --can %s%s status\n' "$velkor" "$can" "$at"
                    printf '  %s --can %s%s move 800 --wait\n' "$velkor" "$can" "$at"
                    printf '  %s --can %s%s watch RGF_MOTOR_ANGLE\n' "$velkor" "$can" "$at"
                else
                    printf 'try:\n'
                    printf '  %s --modbus %s%s get RGF_SYS_ADDR RGF_MOTOR_ANGLE\n' "$velkor" "$modbus" \
                        "${at/--address/--slave}"
                fi
                ;;
        esac
    done
}

if [ -z "$can" ] && [ -z "$modbus" ]; then
    exec "$BIN" "${args[@]}"
fi
exec "$BIN" "${args[@]}" 2> >(announce >&2)

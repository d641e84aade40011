#!/usr/bin/env bash
# Draws docs/move.png, the picture of a move in the README: the virtual node
# runs the two-turn scenario for 2.5 virtual seconds and `velkor plot` draws
# its pin trace. The same build gives the same picture, byte for byte.
#
# Usage: scripts/make-plot.sh [--sim PATH] [OUTPUT.png]
#   --sim PATH   the velkor-sim to run (default build/host/bin/velkor-sim)
#   OUTPUT.png   where to write the picture (default docs/move.png)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sim="$root/build/host/bin/velkor-sim"
out="$root/docs/move.png"
while [ $# -gt 0 ]; do
    case "$1" in
        --sim)
            [ $# -ge 2 ] || { echo "make-plot.sh: --sim needs a path" >&2; exit 2; }
            sim="$2"
            shift 2
            ;;
        -h | --help)
            sed -n '2,8s/^# \{0,1\}//p' "$0"
            exit 0
            ;;
        -*)
            echo "make-plot.sh: unknown option $1" >&2
            exit 2
            ;;
        *)
            out="$1"
            shift
            ;;
    esac
done
if [ ! -x "$sim" ]; then
    echo "make-plot.sh: no velkor-sim at $sim (cmake --preset host && cmake --build --preset host)" >&2
    exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$sim" --quiet --duration 2.5 --script "$root/sim/scenarios/two-turns.txt" \
    --vcd "$tmp/run.vcd" --json >"$tmp/run.json"

mkdir -p "$(dirname "$out")"
if [ -x "$root/scripts/velkor" ]; then
    "$root/scripts/velkor" plot "$tmp/run.vcd" --json "$tmp/run.json" -o "$out"
else
    # Before the launcher is there: the plot module on its own.
    /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from velkor import plot
sys.exit(plot.main(sys.argv[2:]))' "$root/tools" "$tmp/run.vcd" --json "$tmp/run.json" -o "$out"
fi
echo "wrote $out"

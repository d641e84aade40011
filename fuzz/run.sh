#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 10) on a fresh
# copy of its seed corpus. Prints the executions per target; fails if any
# target crashes or a check fails, keeping the input under
# build/fuzz/artifacts/<target>/.
#   fuzz/run.sh [SECONDS] [TARGET...]     e.g. fuzz/run.sh 600 for a long run
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-10}
shift || true
TARGETS=("$@")
[[ ${#TARGETS[@]} -gt 0 ]] || TARGETS=(modbus can motion slcan script)
OUT=build/fuzz

fuzz/build.sh "$OUT" "${TARGETS[@]}"

# Longest input per target: a few frames, lines or operations are enough to
# reach every state, and short inputs keep the executions per second high.
max_len() {
    case $1 in
        modbus) echo 320 ;;
        can) echo 256 ;;
        motion) echo 512 ;;
        slcan) echo 512 ;;
        script) echo 1024 ;;
    esac
}

failed=()
for t in "${TARGETS[@]}"; do
    work="$OUT/run/$t"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$OUT/artifacts/$t"
    cp fuzz/corpus/"$t"/* "$work/corpus/"
    log="$work/log.txt"
    status=0
    "$OUT/${t}_fuzz" -max_total_time="$SECONDS_EACH" -max_len="$(max_len "$t")" \
        -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$t/" \
        "$work/corpus" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [[ $status -ne 0 ]]; then
        echo "FAIL $t after ${runs:-?} executions:"
        grep -E 'check failed|runtime error|ERROR: (AddressSanitizer|libFuzzer)|Test unit written' \
            "$log" | head -n 5 | sed 's/^/    /'
        failed+=("$t")
    else
        printf '%-7s %12s executions in %s s\n' "$t" "$runs" "$SECONDS_EACH"
    fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzzing failed: ${failed[*]} (logs in $OUT/run/<target>/log.txt)"
    exit 1
fi

#!/usr/bin/env bash
# The node's link files (--modbus PATH, --can PATH): what a node refuses and
# leaves exactly as it was, the stale link it replaces, the path a running
# node keeps, and what goes away when a node ends, however it ends.
set -euo pipefail
SIM=${1:?usage: link_safety_test.sh path/to/velkor-sim}
SIM=$(realpath "$SIM")
TMP=$(mktemp -d)
cleanup() {
    for p in $(jobs -p); do
        kill -KILL "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A pseudo-terminal number that no terminal has: the target of a stale link.
free=90000
while [ -e "/dev/pts/$free" ]; do free=$((free + 1)); done
STALE=/dev/pts/$free

# Everything in a directory, with link targets and file contents.
snapshot() {
    (cd "$1" && find . -printf '%p %y %l %s\n' | sort && find . -type f -exec md5sum {} + | sort)
}

# Waits until the node writing $1 (its standard error) has announced $2 links.
wait_ready() {
    local n
    for _ in $(seq 400); do
        n=$(grep -c ' ready (' "$1" 2>/dev/null || true)
        [ "${n:-0}" -ge "$2" ] && return 0
        sleep 0.025
    done
    return 1
}

# Asks the SLCAN adapter behind link $1 for its version: the node serves it.
answers() {
    /usr/bin/python3 - "$1" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
os.write(fd, b"V\r")
got, end = b"", time.time() + 3
while time.time() < end and not got.endswith(b"\r"):
    try:
        got += os.read(fd, 64)
    except BlockingIOError:
        time.sleep(0.01)
sys.exit(0 if got == b"V1013\r" else f"the adapter answered {got!r}")
PY
}

# Refused: exit status 2, one line, and the directory exactly as it was (no
# lock file, no temporary link left). Each case runs in an empty directory D
# with P the path asked for: name | what is made first | options | the line.
refused=(
    "file|printf 'user data\n' >\"\$P\"|--modbus \"\$P\"|exists and is not a symbolic link"
    "empty-file|: >\"\$P\"|--can \"\$P\"|exists and is not a symbolic link"
    "directory|mkdir \"\$P\"|--modbus \"\$P\"|is a directory"
    "user-link|echo keep >\"\$D/mine\"; ln -s \"\$D/mine\" \"\$P\"|--modbus \"\$P\"|is a symbolic link to '\$D/mine'"
    "null-link|ln -s /dev/null \"\$P\"|--can \"\$P\"|is a symbolic link to '/dev/null'"
    "dangling-link|ln -s \"\$D/gone\" \"\$P\"|--modbus \"\$P\"|is a symbolic link to '\$D/gone'"
    "no-parent|:|--modbus \"\$D/none/link\"|the directory of '\$D/none/link' does not exist"
    "both-links|:|--modbus \"\$P\" --can \"\$P\"|--modbus and --can name the same path"
    "both-spelt-apart|:|--modbus \"\$P\" --can \"\$D/./link\"|--modbus and --can name the same path"
    "user-lock-file|ln -s \"\$STALE\" \"\$P\"; echo notes >\"\$P.lock\"|--modbus \"\$P\"|'\$P.lock' is not a lock file"
    "lock-is-link|ln -s \"\$D/mine\" \"\$P.lock\"|--can \"\$P\"|'\$P.lock' is not a lock file"
    "empty-lock|: >\"\$P.lock\"|--can \"\$P\"|'\$P.lock' is not a lock file"
    "pid-only-lock|echo 2425 >\"\$P.lock\"|--modbus \"\$P\"|'\$P.lock' is not a lock file"
    "digits-lock|printf 2425 >\"\$P.lock\"|--can \"\$P\"|'\$P.lock' is not a lock file"
    "hard-linked-lock|echo 2425 >\"\$D/mine\"; ln \"\$D/mine\" \"\$P.lock\"|--can \"\$P\"|'\$P.lock' is not a lock file"
    "other-path-lock|echo \"velkor-sim pid 1 serves \$D/else\" >\"\$P.lock\"|--can \"\$P\"|'\$P.lock' is not a lock file"
    "dead-lock-linked|echo \"velkor-sim pid 1 serves \$(realpath \"\$D\")/link\" >\"\$D/mine\"; ln \"\$D/mine\" \"\$P.lock\"|--can \"\$P\"|'\$P.lock' is not a lock file"
    "empty-path|:|--can ''|--can needs a path, not an empty one"
    "empty-modbus|:|--modbus \"\$P\" --modbus ''|--modbus needs a path, not an empty one"
    "can-twice|:|--can \"\$P\" --can \"\$D/../\$(basename \"\$D\")/link\"|--can names the same path twice"
    "machine-both|:|--nodes 2 --can \"\$P\" --modbus \"\$D/./link\"|--modbus and --can name the same path"
    "machine-empty|:|--nodes 2 --modbus ''|--modbus needs a path, not an empty one"
)
for row in "${refused[@]}"; do
    IFS='|' read -r name setup opts want <<<"$row"
    D="$TMP/$name"
    # shellcheck disable=SC2034 # P is used by the cases, through eval
    P="$D/link"
    mkdir "$D"
    eval "$setup"
    want=$(eval "echo \"$want\"")
    before=$(snapshot "$D")
    rc=0
    eval "\"\$SIM\" --quiet --duration 0.1 $opts" >"$D.out" 2>"$D.err" || rc=$?
    [ "$rc" -eq 2 ] || fail "$name: exited $rc, want 2"
    [ "$(wc -l <"$D.err")" -eq 1 ] || fail "$name: printed $(wc -l <"$D.err") lines: $(cat "$D.err")"
    grep -qF -- "$want" "$D.err" || fail "$name: '$(cat "$D.err")' lacks '$want'"
    [ "$(snapshot "$D")" = "$before" ] || fail "$name: the directory changed: $(snapshot "$D")"
done

# A stale link (to a terminal that is gone) is replaced; the node holds the
# lock and announces both links.
D="$TMP/serve"
mkdir "$D"
ln -s "$STALE" "$D/can"
"$SIM" --quiet --address 3 --modbus "$D/mb" --can "$D/can" 2>"$D.err1" &
first=$!
wait_ready "$D.err1" 2 || fail "the node did not announce its links: $(cat "$D.err1")"
target=$(readlink "$D/can")
[ "$target" != "$STALE" ] && [ -e "$target" ] || fail "the stale link was not replaced: $target"
RD=$(realpath "$D")
[ "$(cat "$D/can.lock")" = "velkor-sim pid $first serves $RD/can" ] ||
    fail "the lock file does not name the node: $(cat "$D/can.lock")"
grep -qxF "modbus: $D/mb ready (slave 3, 115200 8N1)" "$D.err1" || fail "modbus ready line"
grep -qxF "can: $D/can ready (SLCAN, 1 Mbit/s bus)" "$D.err1" || fail "can ready line"
answers "$D/can" || fail "the node does not answer on its link"

# A second node on a path that the first serves is refused; the first keeps
# its link and serves on.
for opts in "--can $D/can" "--modbus $D/can" "--modbus $D/mb --can $D/other"; do
    rc=0
    # shellcheck disable=SC2086
    "$SIM" --quiet --duration 0.1 $opts >/dev/null 2>"$D.err2" || rc=$?
    [ "$rc" -eq 2 ] || fail "second node ($opts) exited $rc, want 2"
    [ "$(wc -l <"$D.err2")" -eq 1 ] && grep -q "is served by a running node (pid $first)" "$D.err2" ||
        fail "second node ($opts): $(cat "$D.err2")"
done
[ ! -e "$D/other" ] && [ ! -e "$D/other.lock" ] || fail "a refused node left its other link"
[ "$(readlink "$D/can")" = "$target" ] || fail "the refused node changed the first one's link"
answers "$D/can" || fail "the first node stopped serving after a refused second one"

# A node killed outright leaves its link and lock behind: both are stale, and
# the next node takes the path.
kill -KILL "$first"
wait "$first" 2>/dev/null || true
"$SIM" --quiet --can "$D/can" 2>"$D.err3" &
next=$!
wait_ready "$D.err3" 1 || fail "a node did not take over a killed one's path: $(cat "$D.err3")"
[ "$(cat "$D/can.lock" 2>/dev/null)" = "velkor-sim pid $next serves $RD/can" ] ||
    fail "the lock was not taken over"
answers "$D/can" || fail "the node that took over does not answer"
kill -TERM "$next"
wait "$next" || fail "the node that took over exited $?"
rm -f "$D/mb" "$D/mb.lock"  # the killed node's
[ -z "$(ls -A "$D")" ] || fail "left after SIGTERM: $(ls -A "$D")"

# However a node ends, its links and lock files go; a link that someone
# replaced meanwhile stays.
for how in duration INT TERM replaced; do
    D="$TMP/end-$how"
    mkdir "$D"
    duration=()
    [ "$how" = duration ] && duration=(--duration 0.5)
    "$SIM" --quiet --modbus "$D/mb" --can "$D/can" "${duration[@]}" 2>"$D.err" &
    pid=$!
    wait_ready "$D.err" 2 || fail "$how: no links announced: $(cat "$D.err")"
    case $how in
    duration) ;;
    replaced)
        echo mine >"$D/file"
        ln -s "$D/file" "$D/tmp" && mv -T "$D/tmp" "$D/mb"
        kill -TERM "$pid"
        ;;
    *) kill "-$how" "$pid" ;;
    esac
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || fail "$how: exited $rc"
    if [ "$how" = replaced ]; then
        [ "$(readlink "$D/mb")" = "$D/file" ] || fail "$how: the user's link was removed"
        rm -f "$D/mb" "$D/file"
    fi
    [ -z "$(ls -A "$D")" ] || fail "$how: left behind: $(ls -A "$D")"
done

# A node that halts in its error handler (called here from a debugger) exits
# with status 3 without returning through main: its links go all the same.
D="$TMP/halt"
mkdir "$D"
if command -v gdb >/dev/null; then
    # The leak check of a sanitizer build does not run under a debugger.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        gdb -q -batch -ex 'break MainLoopPass' -ex "run --quiet --modbus $D/mb --can $D/can" \
        -ex 'call (void)Error_Handler()' "$SIM" >"$D.gdb" 2>&1 </dev/null || true
    if grep -q '^Breakpoint 1, ' "$D.gdb"; then
        grep -q 'node halted in Error_Handler' "$D.gdb" && grep -q 'exited with code 03' "$D.gdb" ||
            fail "halt: the node did not halt: $(tail -n 5 "$D.gdb")"
        [ -z "$(ls -A "$D")" ] || fail "halt: left behind: $(ls -A "$D")"
    else
        echo "skipped: the halt case (gdb could not run the node)"
    fi
else
    echo "skipped: the halt case (no gdb)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "velkor-sim link files: all checks passed"

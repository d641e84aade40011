#!/usr/bin/env bash
# The serial link with tools from outside: raw frames written to the node's
# pseudo-terminal, and the mbpoll example of the README.
set -u
SIM=${1:?usage: modbus_line_test.sh path/to/velkor-sim}
TMP=$(mktemp -d)
LINK="$TMP/velkor-mb"
"$SIM" --address 3 --modbus "$LINK" --quiet --bus-log "$TMP/bus.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$TMP"' EXIT
for _ in $(seq 100); do [ -L "$LINK" ] && break; sleep 0.05; done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Raw requests and the exact answers, skipping the node's own poll frame.
python3 - "$LINK" <<'PY' || fail "raw frames"
import os, sys, termios, time, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
POLL = bytes.fromhex("01 03 20 1A 00 02 EE 0C")
def ask(req, want):
    size = len(bytes.fromhex(want))
    for attempt in range(5):
        termios.tcflush(fd, termios.TCIOFLUSH)
        os.write(fd, bytes.fromhex(req))
        got, deadline = b"", time.time() + 0.5
        while time.time() < deadline and len(got.replace(POLL, b"")) < size:
            try:
                os.set_blocking(fd, False)
                got += os.read(fd, 256)
            except BlockingIOError:
                time.sleep(0.01)
        got = got.replace(POLL, b"")
        if got.hex(" ").upper() == want:
            return
    raise SystemExit(f"{req}: got {got.hex(' ').upper()}, want {want}")
time.sleep(0.3)
ask("03 03 00 02 00 02 64 29", "03 03 04 40 40 00 00 CD E7")
ask("03 04 00 00 00 01 30 28", "03 84 01 00 41 D9")

# A writer faster than the line is held back as by a serial port: in a second
# the port takes what the line carries (115200 bit/s) and the kernel's buffer,
# not the megabyte offered. What it holds is dropped; then requests are
# served again, in order.
os.set_blocking(fd, False)
taken, end = 0, time.time() + 1.0
while time.time() < end and taken < 1 << 20:
    try:
        taken += os.write(fd, b"\xff" * 4096)
    except BlockingIOError:
        time.sleep(0.01)
if taken >= 256 * 1024:
    raise SystemExit(f"the port took {taken} bytes in a second")
termios.tcflush(fd, termios.TCOFLUSH)
time.sleep(0.5)
ask("03 03 00 02 00 02 64 29", "03 03 04 40 40 00 00 CD E7")
ask("03 04 00 00 00 01 30 28", "03 84 01 00 41 D9")
PY

# The README's mbpoll example: registers 2 and 3 as one float. The node's own
# poll frame can spoil an answer now and then (a shared line): up to 3 tries.
mbpoll_float() {
    local out
    for _ in 1 2 3; do
        out=$(timeout 20 mbpoll -m rtu -a 3 -b 115200 -P none -t 4:float -B -0 -r 2 -c 1 -1 \
            "$LINK" 2>&1)
        echo "$out" | grep -q '^\[2\]:[[:space:]]*3$' && return 0
    done
    echo "$out"
    return 1
}
mbpoll_float || fail "mbpoll did not read 3"

# An exception reply is six bytes: mbpoll reads five, reports failure, and
# leaves one; the next mbpoll run starts clean and is served.
timeout 20 mbpoll -m rtu -a 3 -b 115200 -P none -t 4 -0 -r 99 -c 2 -1 "$LINK" >/dev/null 2>&1
[ $? -eq 1 ] || fail "mbpoll on a range past register 99 did not fail"
mbpoll_float || fail "mbpoll after an exception"

# The poll frame leaves the node once a second.
sleep 2.2
polls=$(grep -c 'node>line 01 03 20 1A 00 02 EE 0C' "$TMP/bus.log")
[ "$polls" -ge 2 ] || fail "poll frame seen $polls times in the bus log"

if [ "$failures" -ne 0 ]; then
    echo "bus log:"
    cat "$TMP/bus.log"
    echo "$failures failed"
    exit 1
fi
echo "serial link with outside tools: all checks passed"

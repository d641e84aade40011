#!/usr/bin/env python3
"""Script and checks of the long soak run of the virtual node (scripts/soak.sh).

  soak_check.py script DAYS ADDRESS            the node's script, on standard output
  soak_check.py led VCD OUT                    follows SYSLED in a VCD (a file or a FIFO)
                                               and writes what it saw as JSON to OUT
  soak_check.py check DAYS ADDRESS BUSLOG JSON LED
                                               checks the run; exit status 1 on a fault

Times are virtual seconds. The node's millisecond counter starts with its tick
100 ms after reset; the 1 s task runs when it has counted k * 1000 ms, sets
RGF_SYS_TIME to the counter / 1000 and puts the poll frame on the line. The
counter is 32 bits wide, so RGF_SYS_TIME returns to 0 after 2^32 ms.
"""

import json
import struct
import sys

WRAP = 1 << 32
TICK_START_S = 0.1  # the tick starts after the encoder's bring-up
POLL = "01 03 20 1A 00 02 EE 0C"
MOVE_STEPS = 3200  # two revolutions at 8 microsteps
MOVE_OFFSET_S = 1830  # into each hour
MID_READ_S = 0.5  # the move is running then
END_READ_S = 30.0  # long done by then
CAN_READ_EVERY_S = 120
MODBUS_READ_EVERY_S = 300
# When the counter has just wrapped, in virtual seconds.
WRAP_S = TICK_START_S + WRAP / 1000.0
LED_SETTLE_S = 10.0
LED_STEPS_MS = (100, 100, 100, 1800)  # on, off, on, then dark until the next on
# A task runs at the first main-loop pass after its tick: up to one pass of
# 0.5 ms later, plus the blocking work (ADC conversions, SPI) that shifts the
# passes. Intervals between two events vary by less than 1 ms; the span from
# the first to the last checks that nothing drifts.
TOLERANCE_MS = 1.0


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def sys_time_at(t):
    """RGF_SYS_TIME as it reads at t, between two runs of the 1 s task."""
    k = int(t - TICK_START_S)  # runs of the 1 s task so far
    return (k * 1000 % WRAP) // 1000


def polls_before(end):
    """Runs of the 1 s task (and poll frames) in a run of `end` seconds."""
    k = int(end - TICK_START_S)
    return k - 1 if k + TICK_START_S >= end - 0.01 else k


def moves(days):
    """(time, direction) of every move: one an hour, and one across the wrap."""
    end = days * 86400.0
    times = [h * 3600.0 + MOVE_OFFSET_S for h in range(int(days * 24) + 1)]
    times.append(float(int(WRAP_S) - 1))  # runs from about 1.4 s before the wrap
    times = sorted(t for t in times if t + END_READ_S + 1 < end)
    return [(t, 1 if i % 2 == 0 else 0) for i, t in enumerate(times)]


def can_read(t, address, reg):
    return "at %.3f can %X 01%02X000000000000" % (t, 0x200 + address, reg)


def modbus_read(t, address):
    req = bytes([address, 0x03, 0x00, 0x00, 0x00, 0x02])
    return "at %.3f modbus %s" % (t, (req + crc16(req)).hex(" ").upper())


def script(days, address):
    end = days * 86400.0
    out = ["# soak: %g virtual days, node address %d" % (days, address)]
    for t, direction in moves(days):
        out += [
            "at %.3f reg 51 %d" % (t, MOVE_STEPS),
            "at %.3f reg 41 %d" % (t, direction),
            "at %.3f reg 50 1" % t,
            can_read(t + MID_READ_S, address, 49),
            can_read(t + MID_READ_S, address, 52),
            can_read(t + END_READ_S, address, 49),
            can_read(t + END_READ_S, address, 52),
        ]
    # RGF_SYS_TIME over both links, away from the poll frame at x.1 s.
    t = CAN_READ_EVERY_S + 0.6
    while t < end - 1:
        out.append(can_read(t, address, 0))
        t += CAN_READ_EVERY_S
    t = MODBUS_READ_EVERY_S + 0.65
    while t < end - 1:
        out.append(modbus_read(t, address))
        t += MODBUS_READ_EVERY_S
    # Every second around the wrap, and Modbus just after the counter wrapped.
    if WRAP_S + 10 < end:
        for s in range(int(WRAP_S) - 5, int(WRAP_S) + 6):
            out.append(can_read(s + 0.6, address, 0))
        out.append(modbus_read(WRAP_S + 0.05, address))
        out.append(modbus_read(int(WRAP_S) + 1.65, address))
    return "\n".join(out) + "\n"


def follow_led(vcd, out):
    """Checks every SYSLED edge after the start-up against the pattern."""
    ident = None
    t = 0
    edges = 0
    cycles = 0
    cycles_near_wrap = 0
    faults = []
    last = None  # time of the last edge, ns
    last_start = None  # time of the last "on" that started a pattern, ns
    step = None  # index into LED_STEPS_MS of the interval that ends at the next edge
    level = None
    first = None
    with open(vcd, "r", buffering=1 << 20) as f:
        for line in f:
            if line.startswith("$var"):
                parts = line.split()
                if parts[4] == "SYSLED":
                    ident = parts[3]
                continue
            if line.startswith("$enddefinitions"):
                break
        if ident is None:
            raise SystemExit("no SYSLED in the VCD")
        on, off = "1" + ident + "\n", "0" + ident + "\n"
        for line in f:
            c = line[0]
            if c == "#":
                t = line
                continue
            if line != on and line != off:
                continue
            now = int(t[1:])
            if now < LED_SETTLE_S * 1e9:
                continue
            new = 1 if line == on else 0
            edges += 1
            if last is None:
                if new != 1:
                    continue  # wait for an "on" that starts a pattern
                first = now
                step = 0
            else:
                gap = (now - last) / 1e6
                want = LED_STEPS_MS[step]
                if abs(gap - want) > TOLERANCE_MS or new == level:
                    if len(faults) < 20:
                        faults.append(
                            "%.6f s: SYSLED %d after %.3f ms, expected %d after %d ms"
                            % (now / 1e9, new, gap, 1 - level, want)
                        )
                    step = 0 if new == 1 else 1
                else:
                    step = (step + 1) % len(LED_STEPS_MS)
                    if step == 0:
                        cycles += 1
                        last_start = now
                        if abs(now / 1e9 - WRAP_S) < 3600:
                            cycles_near_wrap += 1
            last = now
            level = new
    with open(out, "w") as f:
        json.dump(
            {
                "edges": edges,
                "cycles": cycles,
                "cycles_within_an_hour_of_wrap": cycles_near_wrap,
                "first_s": None if first is None else first / 1e9,
                "last_edge_s": None if last is None else last / 1e9,
                "last_start_s": None if last_start is None else last_start / 1e9,
                "faults": faults,
            },
            f,
        )


class Checker:
    def __init__(self):
        self.faults = 0
        self.passed = []

    def expect(self, ok, what):
        if ok:
            self.passed.append(what)
        else:
            self.faults += 1
            print("FAIL: " + what)
        return ok


def frame_bytes(fields):
    return bytes(int(x, 16) for x in fields)


def check(days, address, bus_log, json_path, led_path):
    c = Checker()
    end = days * 86400.0
    can_req_id = "%X" % (0x200 + address)
    can_ans_id = "%X" % (0x300 + address)

    # The bus log, in one pass.
    polls = 0
    first_poll = last_poll = None
    poll_gap_faults = []
    hour_polls = {}
    can_pending = []  # (time, register) of reads waiting for their answer
    can_answers = []  # (asked at, register, answered at, value, error)
    mb_pending = []
    mb_answers = []  # (asked at, answered at, reply bytes)
    other_node_frames = []
    with open(bus_log) as f:
        for line in f:
            p = line.split()
            t = float(p[0])
            who = p[2]
            if who == "node>line":
                text = " ".join(p[3:])
                if text == POLL:
                    polls += 1
                    hour_polls[int(t // 3600)] = hour_polls.get(int(t // 3600), 0) + 1
                    if first_poll is None:
                        first_poll = t
                    if last_poll is not None:
                        gap = (t - last_poll) * 1000
                        if abs(gap - 1000) > TOLERANCE_MS and len(poll_gap_faults) < 20:
                            poll_gap_faults.append("%.6f s after %.3f ms" % (t, gap))
                    last_poll = t
                elif mb_pending:
                    mb_answers.append((mb_pending.pop(0), t, frame_bytes(p[3:])))
                else:
                    other_node_frames.append(line.strip())
            elif who == "line>node":
                mb_pending.append(t)
            elif who == "script>bus" and p[3] == can_req_id:
                data = frame_bytes(p[5:])
                if data[0] == 1:
                    can_pending.append((t, data[1]))
            elif who == "node>bus":
                data = frame_bytes(p[5:])
                if p[3] == can_ans_id and can_pending and data[1] == can_pending[0][1]:
                    asked, reg = can_pending.pop(0)
                    value = struct.unpack("<f", data[2:6])[0]
                    can_answers.append((asked, reg, t, value, data[7]))
                else:
                    other_node_frames.append(line.strip())

    # The 1 s task: a poll frame every 1000 ms, 3600 in every whole hour.
    want_polls = polls_before(end)
    c.expect(polls == want_polls, "poll frames: %d, expected %d" % (polls, want_polls))
    c.expect(not poll_gap_faults, "poll frames 1000 ms apart throughout %s" % poll_gap_faults[:5])
    full_hours = [h for h in range(1, int(end // 3600))]
    short = {h: hour_polls.get(h, 0) for h in full_hours if hour_polls.get(h, 0) != 3600}
    c.expect(not short, "3600 poll frames in each of %d whole hours %s" % (len(full_hours), short))
    c.expect(
        last_poll is not None and last_poll > end - 1.1, "poll frames go on to the end of the run"
    )
    span = (last_poll - first_poll) * 1000
    c.expect(
        abs(span - (polls - 1) * 1000) <= TOLERANCE_MS,
        "poll frames: %d periods of 1000 ms in %.3f ms" % (polls - 1, span),
    )

    # CAN: every read answered within 5 ms, with the expected value.
    c.expect(not can_pending, "every CAN read answered (%d unanswered)" % len(can_pending))
    move_list = moves(days)
    starts = {round(t + MID_READ_S, 3): t for t, _ in move_list}
    ends = {round(t + END_READ_S, 3): t for t, _ in move_list}
    slow = [a for a in can_answers if a[2] - a[0] > 0.005]
    c.expect(not slow, "CAN answers within 5 ms %s" % slow[:3])
    errors = [a for a in can_answers if a[4] != 0]
    c.expect(not errors, "CAN answers without an error code %s" % errors[:3])
    time_faults = []
    move_faults = []
    mid_seen = end_seen = 0
    for asked, reg, _, value, _ in can_answers:
        key = round(asked, 3)
        if reg == 0:
            want = sys_time_at(asked)
            if value != want:
                time_faults.append("%.3f s: %r, expected %d" % (asked, value, want))
        elif key in starts:
            mid_seen += 1
            running = value != 0 if reg == 49 else 0 < value < MOVE_STEPS
            if not running:
                move_faults.append("%.3f s: register %d %r while the move runs" % (asked, reg, value))
        elif key in ends:
            end_seen += 1
            want = 0 if reg == 49 else MOVE_STEPS
            if value != want:
                move_faults.append(
                    "%.3f s: register %d %r after the move, expected %d" % (asked, reg, value, want)
                )
    c.expect(
        mid_seen == end_seen == 2 * len(move_list),
        "%d moves read while running and after (%d, %d answers)"
        % (len(move_list), mid_seen, end_seen),
    )
    c.expect(not move_faults, "every move runs and completes %s" % move_faults[:5])
    c.expect(
        not time_faults,
        "RGF_SYS_TIME over CAN as the counter dictates (%d reads) %s"
        % (sum(1 for a in can_answers if a[1] == 0), time_faults[:5]),
    )

    # Modbus: every request answered with the register's value.
    c.expect(not mb_pending, "every Modbus read answered (%d unanswered)" % len(mb_pending))
    mb_faults = []
    for asked, at, reply in mb_answers:
        want = sys_time_at(asked)
        ok = (
            len(reply) == 9
            and reply[:3] == bytes([address, 3, 4])
            and crc16(reply[:7]) == reply[7:]
            and struct.unpack(">f", reply[3:7])[0] == want
            and at - asked < 0.01
        )
        if not ok:
            mb_faults.append("%.3f s: %s, expected %d" % (asked, reply.hex(" "), want))
    c.expect(
        not mb_faults, "Modbus replies (%d) carry RGF_SYS_TIME %s" % (len(mb_answers), mb_faults[:5])
    )
    c.expect(not other_node_frames, "no unexpected frames from the node %s" % other_node_frames[:3])

    if end > WRAP_S + 10:
        after = [a for a in can_answers if a[0] > WRAP_S]
        c.expect(
            any(a[1] == 0 and a[3] < 10 for a in after),
            "CAN answers after the wrap, RGF_SYS_TIME back near 0",
        )
        c.expect(
            any(asked > WRAP_S for asked, _, _ in mb_answers), "Modbus answers after the wrap"
        )
        c.expect(
            any(t > WRAP_S - 5 and t < WRAP_S for t, _ in move_list), "a move runs across the wrap"
        )

    # The final state.
    with open(json_path) as f:
        state = json.load(f)
    regs = state["registers"]
    want = sys_time_at(end - 1e-6)
    c.expect(regs[0] == want, "RGF_SYS_TIME at the end %r, expected %d" % (regs[0], want))
    c.expect(regs[49] == 0 and regs[52] == MOVE_STEPS, "the motor idle after its last move")
    rotor = -360.0 + (720.0 if len(move_list) % 2 else 0.0)
    c.expect(
        abs(state["plant"]["rotor_deg"] - rotor) < 0.5,
        "rotor at %.3f deg, expected %.1f" % (state["plant"]["rotor_deg"], rotor),
    )

    # The LED.
    with open(led_path) as f:
        led = json.load(f)
    c.expect(not led["faults"], "SYSLED keeps its pattern %s" % led["faults"][:5])
    c.expect(
        led["last_edge_s"] is not None and led["last_edge_s"] > end - 2.2,
        "SYSLED blinks to the end (last edge %s s)" % led["last_edge_s"],
    )
    want_cycles = int((end - led["first_s"]) / 2.1)
    c.expect(
        abs(led["cycles"] - want_cycles) <= 1,
        "SYSLED patterns %d, expected %d" % (led["cycles"], want_cycles),
    )
    span = (led["last_start_s"] - led["first_s"]) * 1000
    c.expect(
        abs(span - led["cycles"] * 2100) <= TOLERANCE_MS,
        "SYSLED: %d patterns of 2100 ms in %.3f ms" % (led["cycles"], span),
    )
    if end > WRAP_S + 3600:
        c.expect(
            abs(led["cycles_within_an_hour_of_wrap"] - 7200 / 2.1) <= 1,
            "SYSLED patterns within an hour of the wrap: %d" % led["cycles_within_an_hour_of_wrap"],
        )

    for p in c.passed:
        print("ok: " + p)
    print(
        "%s: %d checks, %d failed; %d poll frames, %d CAN and %d Modbus answers, %d moves, "
        "%d LED patterns"
        % (
            "PASS" if c.faults == 0 else "FAIL",
            len(c.passed) + c.faults,
            c.faults,
            polls,
            len(can_answers),
            len(mb_answers),
            len(move_list),
            led["cycles"],
        )
    )
    return 0 if c.faults == 0 else 1


def main(argv):
    if len(argv) == 4 and argv[1] == "script":
        sys.stdout.write(script(float(argv[2]), int(argv[3])))
        return 0
    if len(argv) == 4 and argv[1] == "led":
        follow_led(argv[2], argv[3])
        return 0
    if len(argv) == 7 and argv[1] == "check":
        return check(float(argv[2]), int(argv[3]), argv[4], argv[5], argv[6])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""What each command does, given its parsed arguments, the register map and a
way to open the link."""

import json
import math
import shlex
import signal
import sys
import time

from . import update
from .errors import EXIT_FAULT, Interrupted, LinkError, UsageError
from .regmap import FAN_MODES, MODES, RUN_STATES, format_value, in_words, parse_value

IDLE_WAIT_S = 10.0  # how long move waits for a running move to end before it starts
TAKE_WAIT_S = 2.0  # how long the node may take to act on a run command
POLL_S = 0.05


def _out(line=""):
    print(line, flush=True)


def _reachable(args, regs):
    """Refuses registers the chosen bus cannot reach (Modbus: the first 50)."""
    if args.modbus is None:
        return
    for reg in regs:
        if not reg.modbus:
            raise UsageError(f"{reg.label} (register {reg.index}) is reached over CAN only, "
                             "not Modbus")


def _needs_can(args, why):
    if args.modbus is not None:
        raise UsageError(f"{why} (--can PATH or --socketcan IFACE)")


def _shown(reg, value):
    """A value as printed next to its name: the run state with its words."""
    if reg.name == "RGF_MOTOR_RUN_STATE":
        return in_words(value, RUN_STATES)
    return format_value(value)


def _writable(reg, value):
    """Refuses writes the node does not keep: status registers (the node
    overwrites them at its next update) and constants (never read). A fault
    code register takes 0, which clears it."""
    if reg.kind == "status" and not (reg.faults and value == 0):
        raise UsageError(f"{reg.label} is a status register: the node overwrites it at its next "
                         "update; --force writes it anyway")
    if reg.kind == "constant":
        raise UsageError(f"{reg.label} is a constant: the node never reads it; --force writes "
                         "it anyway")


def _target(args):
    """The CAN identifier of --group G or --broadcast and its words, or None
    for the node at --address."""
    group, broadcast = getattr(args, "group", None), getattr(args, "broadcast", False)
    if group is None and not broadcast:
        return None
    if group is not None and broadcast:
        raise UsageError("give --group G or --broadcast, not both")
    _needs_can(args, "--group and --broadcast send CAN frames: not over Modbus")
    from .links import CAN_BROADCAST, CAN_GROUP

    if broadcast:
        return CAN_BROADCAST, f"to every node (CAN 0x{CAN_BROADCAST:03X})"
    return CAN_GROUP + group, f"to group {group} (CAN 0x{CAN_GROUP + group:03X})"


def _send_all(link, target, writes):
    """Group and broadcast writes: no node answers them, so say what was sent."""
    can_id, words = target
    for reg, value in writes:
        link.send_write(can_id, reg, value)
        _out(f"sent {words}: {reg.label} = {format_value(value)}")


def cmd_regs(args, rmap, open_link):
    rows = [("#", "name", "kind", "unit", "range", "buses", "meaning")]
    for r in rmap.registers:
        if r.name or args.all:
            rows.append((str(r.index), r.name or "-", r.kind, r.unit, r.range_text(),
                         "CAN, Modbus" if r.modbus else "CAN", r.meaning))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [row[0].rjust(widths[0])] + [c.ljust(w) for c, w in zip(row[1:-1], widths[1:])]
        _out("  ".join(cells + [row[-1]]).rstrip())
    return 0


def cmd_get(args, rmap, open_link):
    regs = [rmap.lookup(n) for n in args.registers]
    if not args.force:
        _reachable(args, regs)
    with open_link() as link:
        for reg in regs:
            value = link.read(reg)
            _out(format_value(value) if args.value else f"{reg.label} = {_shown(reg, value)}")
    return 0


# The following error a healthy move reaches, in degrees, by microsteps per
# full step: one microstep (200 full steps a turn) and the encoder's
# resolution (360/16384), as measured over speed changes in every mode.
FOLLOW_ERR_BOUND = {m: 360.0 / (200 * m) + 360.0 / 16384 for m in (8, 16, 32, 64)}


def _follow_alarm_check(writes, rmap, link, target):
    """Warns when a stall alarm is set below the following error that a
    healthy move reaches: it would stop healthy moves. The bound is the
    microstep setting's (written in the same command, else read from the
    node; for a group or all nodes, the largest)."""
    alarm = next((v for r, v in writes if r.name == "RGF_MOTOR_FOLLOW_ERR_MAX"), None)
    if alarm is None or not alarm > 0:
        return
    micro = next((v for r, v in writes if r.name == "RGF_MOTOR_MICROSTEPPING"), None)
    if micro is None and target is None:
        micro = link.read(rmap.lookup("RGF_MOTOR_MICROSTEPPING"))
    if micro not in FOLLOW_ERR_BOUND:
        micro = 8
    bound = FOLLOW_ERR_BOUND[micro]
    if alarm < bound:
        print(f"velkor: warning: RGF_MOTOR_FOLLOW_ERR_MAX = {format_value(alarm)} is below the "
              f"following error a healthy move reaches at {int(micro)} microsteps "
              f"({bound:.3f} degrees: one microstep and the encoder's resolution); the stall "
              "alarm would stop healthy moves", file=sys.stderr)


def cmd_set(args, rmap, open_link):
    if len(args.pairs) % 2:
        raise UsageError("set takes NAME VALUE pairs: a value is missing after "
                         f"'{args.pairs[-1]}'")
    writes = []
    for name, text in zip(args.pairs[::2], args.pairs[1::2]):
        reg = rmap.lookup(name)
        value = parse_value(reg, text)
        if not args.force:
            reg.check(value)
            _writable(reg, value)
        writes.append((reg, value))
    target = _target(args)
    if not args.force:
        _reachable(args, [reg for reg, _ in writes])
    with open_link() as link:
        _follow_alarm_check(writes, rmap, link, target)
        if target is not None:
            _send_all(link, target, writes)
            return 0
        for reg, value in writes:
            link.write(reg, value)
    return 0


def cmd_watch(args, rmap, open_link):
    regs = [rmap.lookup(n) for n in args.registers]
    if not args.interval > 0 or not math.isfinite(args.interval):
        raise UsageError("--interval must be a positive number of seconds")
    if args.count is not None and args.count < 1:
        raise UsageError("--count must be 1 or more")
    _reachable(args, regs)
    tty = sys.stdout.isatty()
    widths = [max(len(r.label), 18 if r.name == "RGF_MOTOR_RUN_STATE" else 10) for r in regs]
    _out("  ".join(["time/s".rjust(8)] + [r.label.rjust(w) for r, w in zip(regs, widths)]))
    line = ""
    with open_link() as link:
        start = time.monotonic()
        sample = 0
        try:
            while args.count is None or sample < args.count:
                if sample:
                    time.sleep(max(0.0, start + sample * args.interval - time.monotonic()))
                elapsed = time.monotonic() - start
                values = [_shown(r, link.read(r)) for r in regs]
                line = "  ".join([f"{elapsed:8.2f}"] +
                                 [v.rjust(w) for v, w in zip(values, widths)])
                if tty:
                    sys.stdout.write("\r" + line + "\033[K")
                    sys.stdout.flush()
                else:
                    _out(line)
                sample += 1
        finally:
            if tty and line:
                _out()
    return 0


class _Bar:
    """A bar on standard error while it is a terminal; nothing otherwise."""

    def __init__(self, total):
        self.total = total
        self.shown = sys.stderr.isatty()
        self.drawn = False

    def draw(self, done, text):
        if not self.shown:
            return
        share = min(max(done / self.total, 0.0), 1.0) if self.total else 1.0
        bar = "#" * round(30 * share)
        sys.stderr.write(f"\r[{bar:<30}] {text}\033[K")
        sys.stderr.flush()
        self.drawn = True

    def end(self):
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.drawn = False


class _Progress(_Bar):
    def update(self, steps, state):
        self.draw(steps, f"{format_value(steps):>10} / {self.total} steps"
                  f"  run state {in_words(state, RUN_STATES)}")


def _wait_idle(link, run, state):
    """Waits until no move runs and no run command is pending: a start written
    while a move runs would be lost."""
    deadline = time.monotonic() + IDLE_WAIT_S
    while True:
        pending = link.read(run)
        now = link.read(state)
        if pending == 0 and now == 0:
            return
        if time.monotonic() > deadline:
            raise LinkError(f"the motor is still busy (run state {format_value(now)}) after "
                            f"{IDLE_WAIT_S:g} s; velkor stop ends the move")
        time.sleep(POLL_S)


# How long --wait follows a move: twice its planned time (its ramps, full
# speed, in closed loop its checks and corrections; the compare path's
# latency fits in the factor) and 5 s.
WAIT_FACTOR, WAIT_MARGIN_S = 2.0, 5.0
WAIT_FALLBACK_S = 600.0  # where the node's settings plan no time


def _planned_seconds(link, rmap, total, closed=False):
    """The move's planned time from the node's settings: the steps at full
    speed plus both ramps, in closed loop also the checks and the five
    corrections the node may run (each at most the move or a turn, at the
    slow end of the ramp down); None where the settings give none."""
    value = {name: link.read(rmap.by_name(name)) for name in (
        "RGF_MOTOR_SPEED", "RGF_MOTOR_UNIT_DIVISION", "RGF_MOTOR_ACCELERATION",
        "RGF_MOTOR_DECELERATION", "RGF_MOTOR_FULL_STEPS", "RGF_MOTOR_MICROSTEPPING")}
    unit = max(1.0, math.floor(value["RGF_MOTOR_UNIT_DIVISION"]))
    speed = math.floor(value["RGF_MOTOR_SPEED"]) / unit
    per_turn = math.floor(value["RGF_MOTOR_FULL_STEPS"]) * math.floor(
        value["RGF_MOTOR_MICROSTEPPING"])
    if not (speed > 0 and per_turn > 0 and math.isfinite(speed)):
        return None
    seconds = total * 2 * math.pi / per_turn / speed
    for rate in (value["RGF_MOTOR_ACCELERATION"], value["RGF_MOTOR_DECELERATION"]):
        if rate >= 1:
            seconds += speed / (math.floor(rate) / unit)
    if closed:
        step = 2 * math.pi / per_turn
        decel = math.floor(value["RGF_MOTOR_DECELERATION"]) / unit
        slowest = math.sqrt(2 * step / decel) if decel > 0 else step / speed
        seconds += 0.6 + 5 * min(total + 1, per_turn) * slowest
    return seconds


def follow_move(link, rmap, total, progress, limit_s=None):
    """Follows a started move to its end; returns (steps, state, fault code).

    Right after the start command the run state may still read 0 for up to one
    100 ms cycle, so the end is only taken once the node has taken the command
    (it sets RGF_MOTOR_RUN back to 0) or the move has been seen running."""
    run = rmap.by_name("RGF_MOTOR_RUN")
    state_reg = rmap.by_name("RGF_MOTOR_RUN_STATE")
    steps_reg = rmap.by_name("RGF_MOTOR_CURRENT_STEPS")
    started = False
    begun = time.monotonic()
    deadline = begun + TAKE_WAIT_S
    while True:
        taken = link.read(run) == 0  # read before the state: the state is as new or newer
        state = link.read(state_reg)
        steps = link.read(steps_reg)  # read after the state, so a final 0 has its final steps
        started = started or taken or state != 0
        progress.update(steps if started else 0.0, state)
        if started and state == 0:
            break
        if not started and time.monotonic() > deadline:
            raise LinkError(f"the node did not take the run command within {TAKE_WAIT_S:g} s")
        if limit_s is not None and time.monotonic() - begun > limit_s:
            raise LinkError(f"the move has not ended within {limit_s:.1f} s (twice its planned "
                            f"time and {WAIT_MARGIN_S:g} s): at {format_value(steps)} of "
                            f"{total} steps, run state {in_words(state, RUN_STATES)}; it still "
                            "runs, velkor stop ends it")
        time.sleep(POLL_S)
    error = link.read(rmap.by_name("RGF_SYS_ERROR"))
    return steps, state, error


def fault_text(rmap, error, link):
    """A fault code in words, from the register map, with the value of the
    last fault report of that code the link has seen."""
    fault = rmap.fault(error)
    if fault is None:
        return f"fault {format_value(error)}: unknown fault"
    text = f"fault {fault.code} ({fault.name}, {fault.severity}): {fault.words}"
    report = [f for f in getattr(link, "faults", []) if f[0] == fault.code]
    if report:
        text += f" ({fault.value}: {format_value(report[-1][2])})"
    return text


def _signed(args, rmap, text, what):
    """A signed amount: '-800' is 800 in direction 0, '+800' 800 in direction
    1; without a sign --dir says the direction, and direction 1 without it.
    Returns (direction, magnitude text); direction None leaves the node's."""
    text = text.strip()
    sign = text[:1] if text[:1] in "+-" else ""
    if sign and args.dir is not None:
        raise UsageError(f"give the direction once: a signed {what} ({text}) or --dir "
                         f"{args.dir}, not both")
    if sign:
        return (0.0 if sign == "-" else 1.0), text[1:]
    if args.dir is not None:
        reg = rmap.by_name("RGF_MOTOR_DIRECTION")
        value = parse_value(reg, args.dir)
        reg.check(value)
        return value, text
    return 1.0, text


def _check_speed(reg, value, text):
    """The node takes a speed as a whole number and refuses a start at 0
    (fault 5): say so before anything is written."""
    if value < 1:
        raise UsageError(f"{reg.label}: {text} is below 1 rad/s per unit division, which the "
                         "node takes as 0 and refuses to start (fault 5, no-speed)")


def _move_settings(args, rmap):
    direction, count_text = _signed(args, rmap, args.steps, "step count")
    writes = [(rmap.by_name("RGF_MOTOR_DIRECTION"), direction)]
    for option, name in (("mode", "RGF_MOTOR_MODE"), ("speed", "RGF_MOTOR_SPEED")):
        text = getattr(args, option)
        if text is not None:
            reg = rmap.by_name(name)
            value = parse_value(reg, text)
            reg.check(value)
            if option == "speed":
                _check_speed(reg, value, text)
            if option == "mode" and value == 2 and args.wait:
                raise UsageError("move --mode 2 --wait: a speed-mode run has no end of its own; "
                                 "velkor run starts one, velkor stop ends it")
            writes.append((reg, value))
    count = rmap.by_name("RGF_MOTOR_STEP_COUNT")
    steps = parse_value(count, count_text)
    count.check(steps)
    if steps != int(steps):
        raise UsageError(f"{count.name}: {args.steps} is not a whole number of steps")
    writes.append((count, steps))
    return writes, int(steps)


def _stop_on_interrupt(link, rmap, mode_note):
    """Ctrl-C while a move is followed: a decelerating stop, then the exit
    status 130. A second Ctrl-C while the stop is sent is ignored."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        link.write(rmap.by_name("RGF_MOTOR_RUN"), 3.0)
        done = "sent a decelerating stop (RGF_MOTOR_RUN = 3)"
    except LinkError as e:
        done = f"the decelerating stop was not taken ({e}): the motor may still run"
    return Interrupted(f"interrupted: {done}{mode_note}")


def cmd_move(args, rmap, open_link):
    target = _target(args)
    if target is None:
        _needs_can(args, "move: RGF_MOTOR_STEP_COUNT and RGF_MOTOR_RUN (registers 51 and 50) "
                   "are reached over CAN only, not Modbus")
    elif args.wait:
        raise UsageError("move --wait follows one node: --group and --broadcast get no answers")
    writes, total = _move_settings(args, rmap)
    run = rmap.by_name("RGF_MOTOR_RUN")
    mode_reg = rmap.by_name("RGF_MOTOR_MODE")
    with open_link() as link:
        if target is not None:
            _send_all(link, target, writes + [(run, 1.0)])
            return 0
        _wait_idle(link, run, rmap.by_name("RGF_MOTOR_RUN_STATE"))
        mode = dict((reg.name, value) for reg, value in writes).get(mode_reg.name)
        before = link.read(mode_reg)
        if mode is None and before == 2:
            # A move is a distance: not in speed mode, where it would run on.
            mode = 0.0
            writes.append((mode_reg, mode))
            print("velkor: the node is in speed mode (RGF_MOTOR_MODE = 2); this move runs in "
                  "closed loop (0)", file=sys.stderr)
        changed = mode is not None and before != mode
        speed_reg = rmap.by_name("RGF_MOTOR_SPEED")
        speed = dict((reg.name, value) for reg, value in writes).get(speed_reg.name)
        speed_before = None
        if speed is not None and args.wait:
            speed_before = link.read(speed_reg)
        for reg, value in writes:
            link.write(reg, value)
        link.write(run, 1.0)
        if not args.wait:
            if changed:
                print(f"velkor: RGF_MOTOR_MODE stays {format_value(mode)} after the move (it was "
                      f"{format_value(before)}); --wait puts it back at the end",
                      file=sys.stderr)
            return 0
        planned = _planned_seconds(link, rmap, total, closed=(before if mode is None
                                                               else mode) == 0)
        limit = WAIT_FALLBACK_S if planned is None else WAIT_FACTOR * planned + WAIT_MARGIN_S
        progress = _Progress(total)
        try:
            steps, state, error = follow_move(link, rmap, total, progress, limit)
        except KeyboardInterrupt:
            progress.end()
            note = f"; RGF_MOTOR_MODE stays {format_value(mode)}" if changed else ""
            if speed_before is not None and speed_before != speed:
                note += f"; RGF_MOTOR_SPEED stays {format_value(speed)}"
            raise _stop_on_interrupt(link, rmap, note) from None
        finally:
            progress.end()
        if changed:
            link.write(mode_reg, before)
        if speed_before is not None and speed_before != speed:
            link.write(speed_reg, speed_before)
        _out(f"RGF_MOTOR_CURRENT_STEPS = {format_value(steps)}")
        _out(f"RGF_MOTOR_RUN_STATE = {_shown(rmap.by_name('RGF_MOTOR_RUN_STATE'), state)}")
        if error == 0:
            if steps < total:
                print(f"velkor: the move was stopped after {format_value(steps)} of {total} "
                      "steps (a stop command, from this or another program)", file=sys.stderr)
                return EXIT_FAULT
            return 0
        _out(f"RGF_SYS_ERROR = {format_value(error)}")
        print(f"velkor: the move ended with {fault_text(rmap, error, link)}", file=sys.stderr)
        return EXIT_FAULT


def cmd_run(args, rmap, open_link):
    """Speed mode: runs at RAD_S until stopped."""
    if args.wait:
        raise UsageError("run --wait: a speed-mode run has no end of its own; velkor stop "
                         "ends it")
    _needs_can(args, "run: RGF_MOTOR_RUN (register 50) is reached over CAN only, not Modbus")
    direction, speed_text = _signed(args, rmap, args.speed, "speed")
    speed_reg = rmap.by_name("RGF_MOTOR_SPEED")
    speed = parse_value(speed_reg, speed_text)
    speed_reg.check(speed)
    _check_speed(speed_reg, speed, speed_text)
    mode_reg, dir_reg = rmap.by_name("RGF_MOTOR_MODE"), rmap.by_name("RGF_MOTOR_DIRECTION")
    run, state_reg = rmap.by_name("RGF_MOTOR_RUN"), rmap.by_name("RGF_MOTOR_RUN_STATE")
    with open_link() as link:
        if link.read(state_reg) != 0 and link.read(mode_reg) == 2:
            # A speed-mode run takes a new speed while it runs, not a direction.
            if link.read(dir_reg) != direction:
                raise UsageError("the motor runs the other way: velkor stop first")
            link.write(speed_reg, speed)
            return 0
        _wait_idle(link, run, state_reg)
        for reg, value in ((mode_reg, 2.0), (dir_reg, direction), (speed_reg, speed),
                           (run, 1.0)):
            link.write(reg, value)
    return 0


def _run_command(args, rmap, open_link, code):
    _needs_can(args, f"{args.command}: RGF_MOTOR_RUN (register 50) is reached over CAN only, "
               "not Modbus")
    target = _target(args)
    with open_link() as link:
        if target is not None:
            _send_all(link, target, [(rmap.by_name("RGF_MOTOR_RUN"), code)])
            return 0
        link.write(rmap.by_name("RGF_MOTOR_RUN"), code)
    return 0


def cmd_stop(args, rmap, open_link):
    return _run_command(args, rmap, open_link, 2.0 if args.now else 3.0)


def cmd_estop(args, rmap, open_link):
    return _run_command(args, rmap, open_link, 2.0)


def cmd_zero(args, rmap, open_link):
    """The node takes a new zero only while its motor is idle: a zero during a
    move would move the target of its position check."""
    with open_link() as link:
        state = link.read(rmap.by_name("RGF_MOTOR_RUN_STATE"))
        if state != 0:
            raise LinkError(f"a move runs (run state {in_words(state, RUN_STATES)}): the node "
                            "takes a zero only while the motor is idle and would refuse it "
                            "(fault 10, busy); stop the move or wait for its end")
        link.write(rmap.by_name("RGF_MOTOR_ANGLE_SET_ZERO"), 1.0)
    return 0


# What status shows: (key, label, register, unit, words).
STATUS = [
    ("address", "address", "RGF_SYS_ADDR", "", None),
    ("run_state", "run state", "RGF_MOTOR_RUN_STATE", "", RUN_STATES),
    ("steps", "steps", "RGF_MOTOR_CURRENT_STEPS", "", None),
    ("angle", "angle", "RGF_MOTOR_ANGLE", "deg", None),
    ("position", "position", "RGF_MOTOR_POSITION", "deg", None),
    ("speed", "speed", "RGF_MOTOR_SPEED", "rad/s / unit division", None),
    ("mode", "mode", "RGF_MOTOR_MODE", "", MODES),
    ("board_temp", "board temp.", "RGF_BOARD_TEMP", "degC", None),
    ("mcu_temp", "MCU temp.", "RGF_MCU_TEMP", "degC", None),
    ("fan", "fan", "RGF_MOTOR_FAN_EN", "", FAN_MODES),
    ("fault", "fault", "RGF_SYS_ERROR", "", None),
]


def _number(value):
    """A value for JSON: whole numbers as integers, nan and inf as null."""
    if not math.isfinite(value):
        return None
    value = float(format_value(value))
    return int(value) if value.is_integer() else value


def cmd_status(args, rmap, open_link):
    """One screen of the node's state; registers the link does not reach
    (or the map does not have) show as '-' (null in JSON)."""
    names = {r.name for r in rmap.registers if r.name}
    rows = {}
    with open_link() as link:
        for key, label, name, unit, words in STATUS:
            reg = rmap.by_name(name) if name in names else None
            if reg is None or (args.modbus is not None and not reg.modbus):
                rows[key] = None
                continue
            value = link.read(reg)
            if name == "RGF_SYS_ERROR":
                fault = rmap.fault(value)
                text = ("none" if value == 0 else fault_text(rmap, value, link)
                        if fault is None else f"{fault.name} ({fault.severity}): {fault.words}")
            else:
                text = words.get(int(value)) if words and math.isfinite(value) and \
                    value == int(value) else None
            rows[key] = (value, text, unit)
    if args.json:
        out = {}
        for key, *_ in STATUS:
            value, text, _unit = rows[key] or (None, None, None)
            out[key] = None if value is None else _number(value)
            if key in ("run_state", "mode", "fan", "fault"):
                out[f"{key}_words"] = text
        _out(json.dumps(out))
        return 0
    width = max(len(label) for _, label, *_ in STATUS)
    for key, label, *_ in STATUS:
        row = rows[key]
        if row is None:
            shown = "- (not over Modbus)" if args.modbus is not None else "-"
        else:
            value, text, unit = row
            shown = format_value(value) + (f" {unit}" if unit else "")
            shown += f" ({text})" if text else ""
        _out(f"{label.ljust(width)}  {shown}")
    return 0


def cmd_scan(args, rmap, open_link):
    _needs_can(args, "scan looks for nodes on CAN only, not Modbus")
    from .links import CAN_ADDRESSES

    with open_link() as link:
        found = link.scan(rmap.by_name("RGF_SYS_ADDR"))
        updating = update.scan_update_mode(link, [a for a in CAN_ADDRESSES if a not in found])
    if not found and not updating:
        raise LinkError(f"no node answered on {link.where}")
    for address in sorted(found + updating):
        _out(f"{address} (update mode)" if address in updating else str(address))
    return 0


def _update_addresses(args):
    """The nodes to update, in the order given, each once."""
    from .links import CAN_ADDRESSES

    given = getattr(args, "addresses", None)
    if not given:
        raise UsageError("update needs the nodes: --address N for each (velkor update IMAGE "
                         "--can PATH --address N [--address M ...])")
    addresses = []
    for a in given:
        if a not in CAN_ADDRESSES:
            raise UsageError(f"update: node addresses are {CAN_ADDRESSES[0]} to "
                             f"{CAN_ADDRESSES[-1]}, not {a}")
        if a not in addresses:
            addresses.append(a)
    return addresses


def _nodes(addresses):
    return ("node " if len(addresses) == 1 else "nodes ") + ", ".join(map(str, addresses))


def _update_left(args, node, rest):
    """What an update cut short leaves, in words: the node's state, and how
    to complete it."""
    if node.stage == "started":
        text = f"node {node.address} runs its new application, not verified"
        return text + (f"; not started: {_nodes(rest)}" if rest else "")
    if node.stage == "app":
        text = f"node {node.address} runs its application as before"
        return text + (f"; not started: {_nodes(rest)}" if rest else "")
    link = ["--can", args.can] if args.can is not None else ["--socketcan", args.socketcan]
    again = ["velkor", "update", args.image, *link]
    for a in [node.address, *rest]:
        again += ["--address", str(a)]
    state = "stays in" if node.stage == "boot" else "may be in"
    return (f"node {node.address} {state} update mode; running "
            f"{shlex.join(again)} again completes it")


def cmd_update(args, rmap, open_link):
    """Updates the application of each node in turn over CAN; ends at the
    first node that fails."""
    _needs_can(args, "update: the bootloader is reached over CAN only, not Modbus")
    addresses = _update_addresses(args)
    image = update.Image(args.image)
    _out(f"{args.image}: {image}")
    with open_link() as link:
        for i, address in enumerate(addresses):
            node = update.NodeUpdate(link, rmap, address)
            bar = _Bar(image.blocks)
            try:
                node.enter()
                info = node.info(image)
                was = " (in update mode already)" if node.was_in_update_mode else ""
                flash = (f"version {info['version']}, {info['length']} bytes, CRC-32 "
                         f"0x{info['crc']:08X}" if info["valid"] else "no valid image")
                _out(f"node {address}: bootloader {info['boot_version']}{was}; in flash: {flash}")
                node.write(image, info, lambda done: bar.draw(
                    done, f"{done:>4} / {image.blocks} blocks  node {address}"))
                running = node.finish(image)
            except KeyboardInterrupt:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                left = _update_left(args, node, addresses[i + 1:])
                raise Interrupted(f"interrupted: {left}") from None
            except LinkError as e:
                left = ""
                if node.stage in ("asked", "boot"):
                    state = "stays in" if node.stage == "boot" else "may be in"
                    left = f"; node {address} {state} update mode"
                if addresses[i + 1:]:
                    left += f"; not started: {_nodes(addresses[i + 1:])}"
                raise type(e)(f"node {address}: {e}{left}") from None
            finally:
                bar.end()
            resent = f", {node.boot.resent} sent again" if node.boot.resent else ""
            _out(f"node {address}: updated, runs {running} ({image.blocks} blocks{resent})")
    return 0

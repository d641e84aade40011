"""What each command does, given its parsed arguments, the register map and a
way to open the link."""

import math
import sys
import time

from .errors import EXIT_FAULT, LinkError, UsageError
from .regmap import format_value, parse_value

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
            value = format_value(link.read(reg))
            _out(value if args.value else f"{reg.label} = {value}")
    return 0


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
        writes.append((reg, value))
    if not args.force:
        _reachable(args, [reg for reg, _ in writes])
    with open_link() as link:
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
    widths = [max(len(r.label), 10) for r in regs]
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
                values = [format_value(link.read(r)) for r in regs]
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


class _Progress:
    """A bar on standard error while it is a terminal; nothing otherwise."""

    def __init__(self, total):
        self.total = total
        self.shown = sys.stderr.isatty()
        self.drawn = False

    def update(self, steps, state):
        if not self.shown:
            return
        share = min(max(steps / self.total, 0.0), 1.0) if self.total else 1.0
        bar = "#" * round(30 * share)
        sys.stderr.write(f"\r[{bar:<30}] {format_value(steps):>10} / {self.total} steps"
                         f"  run state {format_value(state)}\033[K")
        sys.stderr.flush()
        self.drawn = True

    def end(self):
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()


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


def follow_move(link, rmap, total, progress):
    """Follows a started move to its end; returns (steps, state, fault code).

    Right after the start command the run state may still read 0 for up to one
    100 ms cycle, so the end is only taken once the node has taken the command
    (it sets RGF_MOTOR_RUN back to 0) or the move has been seen running."""
    run = rmap.by_name("RGF_MOTOR_RUN")
    state_reg = rmap.by_name("RGF_MOTOR_RUN_STATE")
    steps_reg = rmap.by_name("RGF_MOTOR_CURRENT_STEPS")
    started = False
    deadline = time.monotonic() + TAKE_WAIT_S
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


def _move_settings(args, rmap):
    writes = []
    for option, name in (("dir", "RGF_MOTOR_DIRECTION"), ("mode", "RGF_MOTOR_MODE"),
                         ("speed", "RGF_MOTOR_SPEED")):
        text = getattr(args, option)
        if text is not None:
            reg = rmap.by_name(name)
            value = parse_value(reg, text)
            reg.check(value)
            writes.append((reg, value))
    count = rmap.by_name("RGF_MOTOR_STEP_COUNT")
    steps = parse_value(count, args.steps)
    count.check(steps)
    if steps != int(steps):
        raise UsageError(f"{count.name}: {args.steps} is not a whole number of steps")
    writes.append((count, steps))
    return writes, int(steps)


def cmd_move(args, rmap, open_link):
    _needs_can(args, "move: RGF_MOTOR_STEP_COUNT and RGF_MOTOR_RUN (registers 51 and 50) are "
               "reached over CAN only, not Modbus")
    writes, total = _move_settings(args, rmap)
    run = rmap.by_name("RGF_MOTOR_RUN")
    with open_link() as link:
        _wait_idle(link, run, rmap.by_name("RGF_MOTOR_RUN_STATE"))
        for reg, value in writes:
            link.write(reg, value)
        link.write(run, 1.0)
        if not args.wait:
            return 0
        progress = _Progress(total)
        try:
            steps, state, error = follow_move(link, rmap, total, progress)
        finally:
            progress.end()
        _out(f"RGF_MOTOR_CURRENT_STEPS = {format_value(steps)}")
        _out(f"RGF_MOTOR_RUN_STATE = {format_value(state)}")
        if error == 0:
            return 0
        _out(f"RGF_SYS_ERROR = {format_value(error)}")
        print(f"velkor: the move ended with {fault_text(rmap, error, link)}", file=sys.stderr)
        return EXIT_FAULT


def _run_command(args, rmap, open_link, code):
    _needs_can(args, f"{args.command}: RGF_MOTOR_RUN (register 50) is reached over CAN only, "
               "not Modbus")
    with open_link() as link:
        link.write(rmap.by_name("RGF_MOTOR_RUN"), code)
    return 0


def cmd_stop(args, rmap, open_link):
    return _run_command(args, rmap, open_link, 3.0)


def cmd_estop(args, rmap, open_link):
    return _run_command(args, rmap, open_link, 2.0)


def cmd_scan(args, rmap, open_link):
    _needs_can(args, "scan looks for nodes on CAN only, not Modbus")
    with open_link() as link:
        found = link.scan(rmap.by_name("RGF_SYS_ADDR"))
    if not found:
        raise LinkError(f"no node answered on {link.where}")
    for address in found:
        _out(str(address))
    return 0

"""velkor plot: the motion of a run drawn from its pin trace.

Reads the VCD that `velkor-sim --vcd` writes (and, if given, the JSON of
`velkor-sim --json`) and draws one figure of stacked panels over virtual
time: the step rate from the rising edges of MS_STEP, the MS_DIR and MS_EN
levels, the shaft angle the step pulses command beside the one the encoder
measured, the faults the node reported, the following error of each move and
the fan duty.
"""

import bisect
import json
import math
import os
import sys

# Longest interval between two rising edges of MS_STEP still taken as motion;
# a longer gap is standstill (rate 0). 50 ms is 20 steps/s.
STANDSTILL_GAP_S = 0.05

# The simulated motor: 200 full steps a revolution, the resolution selected by
# MS_MS1/MS_MS2 (low/low 8, high/high 16, low/high 32, high/low 64).
FULL_STEPS_PER_REV = 200

# The fan's PWM period (TIM3: 10 kHz count, 10000 counts). A duty averaged over
# one whole period is the same wherever the window starts.
FAN_WINDOW_S = 1.0

# Most points drawn for the fan duty, whatever the span.
FAN_POINTS = 2000

# The position check decides within this time after a move's last step, in
# the node's 100 ms cycles: a correction (a further run of steps, which
# belongs to the same move) or a fault report, which then ended the move.
CHECK_S = 0.25

_TIME_UNITS = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9, "ps": 1e-12, "fs": 1e-15}


class PlotError(Exception):
    """A problem with the input, reported as one line."""


class Signal:
    """One 1-bit wire: its level at time 0 and its changes (seconds, level)."""

    def __init__(self, name):
        self.name = name
        self.initial = None
        self.times = []
        self.levels = []

    def level_at(self, t):
        """Level after every change at or before t."""
        i = bisect.bisect_right(self.times, t)
        return self.levels[i - 1] if i > 0 else self.initial

    def rising_edges(self):
        edges = []
        prev = self.initial
        for t, level in zip(self.times, self.levels):
            if level and not prev:
                edges.append(t)
            prev = level
        return edges


class Samples:
    """One sampled value (a real variable, or a word of several bits): its
    value at time 0 and every sample after it (seconds, value), also those
    equal to the one before."""

    def __init__(self, name, real):
        self.name = name
        self.real = real
        self.initial = None
        self.times = []
        self.values = []


class Trace:
    def __init__(self):
        self.signals = {}  # 1-bit wires, by name
        self.values = {}  # Samples, by name
        self.end = 0.0  # last timestamp, seconds


def read_vcd(path):
    """Reads a VCD as the virtual node writes it: a header of 1-bit wires,
    wider wires and real variables, a $dumpvars block at #0 and strictly
    increasing timestamps. Anything else raises PlotError naming the file and
    line."""
    try:
        with open(path, "r", encoding="ascii", newline="\n") as f:
            return _parse_vcd(path, f)
    except UnicodeDecodeError:
        raise PlotError(f"{path}: not a text VCD file") from None
    except OSError as e:
        raise PlotError(f"cannot read {path}: {e.strerror}") from None


def _parse_vcd(path, lines):
    trace = Trace()
    by_id = {}
    scale = None
    header = True
    in_dump = False
    now = None  # present timestamp in file units
    seen = False  # a line that is not blank

    def fail(lineno, msg):
        raise PlotError(f"{path}:{lineno}: {msg}")

    for lineno, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line:
            continue
        seen = True
        if header:
            words = line.split()
            if words[0] == "$version" and words[-1] == "$end" and len(words) >= 2:
                continue
            if words[0] == "$timescale":
                if len(words) != 4 or words[3] != "$end":
                    fail(lineno, f"malformed timescale '{line}'")
                if words[1] not in ("1", "10", "100") or words[2] not in _TIME_UNITS:
                    fail(lineno, f"unsupported timescale '{words[1]} {words[2]}'")
                scale = int(words[1]) * _TIME_UNITS[words[2]]
                continue
            if words[0] == "$scope" and len(words) == 4 and words[3] == "$end":
                continue
            if words == ["$upscope", "$end"]:
                continue
            if words[0] == "$var":
                kind = tuple(words[1:3])
                wide = kind[0] == "wire" and kind[1].isdigit() and 1 < int(kind[1]) <= 64
                if (len(words) != 6 or words[5] != "$end" or
                        not (kind in (("wire", "1"), ("real", "64")) or wide)):
                    fail(lineno, "expected '$var wire 1|2..64 ID NAME $end' or "
                         f"'$var real 64 ID NAME $end', got '{line}'")
                ident, name = words[3], words[4]
                if ident in by_id:
                    fail(lineno, f"identifier '{ident}' declared twice")
                if name in trace.signals or name in trace.values:
                    fail(lineno, f"signal '{name}' declared twice")
                if kind == ("wire", "1"):
                    sig = trace.signals[name] = Signal(name)
                else:
                    sig = trace.values[name] = Samples(name, real=kind[0] == "real")
                by_id[ident] = sig
                continue
            if words == ["$enddefinitions", "$end"]:
                if scale is None:
                    fail(lineno, "no $timescale before $enddefinitions")
                header = False
                continue
            fail(lineno, f"unexpected line in the header '{line}'")

        if line[0] == "#":
            digits = line[1:]
            if not digits.isdigit() or not digits.isascii():
                fail(lineno, f"malformed timestamp '{line}'")
            t = int(digits)
            if now is not None and t <= now:
                fail(lineno, f"timestamp {t} not after {now}")
            if in_dump:
                fail(lineno, "timestamp inside $dumpvars")
            now = t
            trace.end = t * scale
            continue
        if line == "$dumpvars":
            if now != 0 or in_dump:
                fail(lineno, "$dumpvars is allowed once, at #0")
            in_dump = True
            continue
        if line == "$end":
            if not in_dump:
                fail(lineno, "$end without $dumpvars")
            in_dump = False
            missing = [s.name for s in by_id.values() if s.initial is None]
            if missing:
                fail(lineno, f"no initial level for {', '.join(missing)}")
            continue
        if line[0] in "01" and len(line) > 1:
            sig, value = by_id.get(line[1:]), line[0] == "1"
            if sig is None:
                fail(lineno, f"unknown identifier '{line[1:]}'")
            if not isinstance(sig, Signal):
                fail(lineno, f"a level for the value '{sig.name}'")
        elif line[0] in "rb":
            words = line[1:].split()
            sig = by_id.get(words[1]) if len(words) == 2 else None
            if sig is None:
                fail(lineno, f"malformed or unknown value '{line}'")
            if not isinstance(sig, Samples) or sig.real != (line[0] == "r"):
                fail(lineno, f"a value of the wrong kind for '{sig.name}'")
            try:
                value = float(words[0]) if sig.real else int(words[0], 2)
            except ValueError:
                fail(lineno, f"malformed value '{line}'")
        else:
            fail(lineno, f"malformed line '{line}'")
        if in_dump:
            sig.initial = value
        elif now is None:
            fail(lineno, "value change before the first timestamp")
        elif any(s.initial is None for s in by_id.values()):
            fail(lineno, "value change before the initial levels ($dumpvars)")
        elif isinstance(sig, Signal):
            sig.times.append(now * scale)
            sig.levels.append(value)
        else:
            sig.times.append(now * scale)
            sig.values.append(value)

    if header and not seen:
        raise PlotError(f"{path}: empty file")
    if header:
        raise PlotError(f"{path}: no $enddefinitions, not a complete VCD header")
    if in_dump:
        raise PlotError(f"{path}: $dumpvars not closed by $end")
    if now is None:
        raise PlotError(f"{path}: no timestamps")
    for sig in by_id.values():
        if sig.initial is None:
            raise PlotError(f"{path}: no initial level for {sig.name}")
    return trace


def step_rate(edges, gap=STANDSTILL_GAP_S, start=0.0):
    """Step rate as a step function: rates[i] holds from times[i] to
    times[i + 1] (the last one onwards). Between two rising edges the rate is
    1 / interval; before the first edge, after the last and across a gap
    longer than `gap` it is 0."""
    times = [start]
    rates = [0.0]
    for a, b in zip(edges, edges[1:]):
        dt = b - a
        times.append(a)
        rates.append(1.0 / dt if 0 < dt <= gap else 0.0)
    if edges:
        times.append(edges[-1])
        rates.append(0.0)
    return times, rates


def _microsteps(ms1, ms2):
    if ms1 == ms2:
        return 16 if ms1 else 8
    return 32 if ms2 else 64


def driver_angle(trace):
    """Angle in degrees the driver's step pulses command, as a step function
    (times, degrees): one microstep per rising edge of MS_STEP while MS_EN is
    low, up while MS_DIR is low. A rotor that stalls or misses pulses does not
    follow it; the run's JSON has the rotor's own angle at the end."""
    s = trace.signals
    step = s["MS_STEP"]
    names = ("MS_DIR", "MS_EN", "MS_MS1", "MS_MS2")
    if any(n not in s for n in names):
        return None
    direction, enable, ms1, ms2 = (s[n] for n in names)
    times = [0.0]
    angles = [0.0]
    angle = 0.0
    for t in step.rising_edges():
        if enable.level_at(t):
            continue
        unit = 360.0 / (FULL_STEPS_PER_REV * _microsteps(ms1.level_at(t), ms2.level_at(t)))
        angle += -unit if direction.level_at(t) else unit
        times.append(t)
        angles.append(angle)
    return times, angles


def moves(edges, gap=STANDSTILL_GAP_S):
    """The moves among rising edges of MS_STEP: (first, last) edge times of
    each run of edges no further apart than `gap`."""
    out = []
    for t in edges:
        if out and t - out[-1][1] <= gap:
            out[-1][1] = t
        else:
            out.append([t, t])
    return [tuple(m) for m in out]


def value_at(times, values, t):
    """A step function's value at t (its first value before times[0])."""
    return values[max(bisect.bisect_right(times, t) - 1, 0)]


def encoder_angle(trace, commanded=None):
    """The shaft angle the encoder measured, in degrees, at every reading
    (times, degrees), unwrapped across 0/360: between two readings the shaft
    turns less than half a turn (the node reads every millisecond while it
    moves). The reading rises as the rotor turns in direction 1, as the
    commanded angle does; it is moved to start where the commanded angle
    (times, degrees) stands at the first reading, so that the two lie on each
    other while the rotor follows. None without readings in the trace."""
    readings = trace.values.get("encoder_deg")
    if readings is None or not readings.real or not readings.times:
        return None
    origin = value_at(*commanded, readings.times[0]) if commanded else 0.0
    angles = [origin]
    for before, now in zip(readings.values, readings.values[1:]):
        step = (now - before + 180.0) % 360.0 - 180.0
        angles.append(angles[-1] + step)
    return list(readings.times), angles


def following_error(trace, commanded=None, measured=None, gap=STANDSTILL_GAP_S):
    """The following error in degrees, at every encoder reading of each move:
    the commanded travel since the move's start minus the measured travel
    since then, positive where the shaft lags, in the direction of the
    move's first pulse. A move is a run of pulses of the commanded angle
    (times, degrees) no further apart than `gap`; its readings
    run from its first pulse until the pulses have stopped that long, and it
    starts from the last reading at or before its first pulse (a move
    without one is left out). Where the trace has the node's own value
    `follow_err`, its samples instead, from time 0 (a register that holds
    its last value).

    Returns (segments, recorded): a (times, degrees) list per move, or the
    one of `follow_err` with recorded True; None where there is neither."""
    recorded = trace.values.get("follow_err")
    if recorded is not None and recorded.real:
        return [([0.0] + recorded.times, [recorded.initial] + recorded.values)], True
    if commanded is None or measured is None:
        return None
    cmd_t, cmd_a = commanded
    read_t, read_a = measured
    runs = moves(cmd_t[1:], gap)
    segments = []
    for k, (first, last) in enumerate(runs):
        i = bisect.bisect_right(read_t, first) - 1
        if i < 0:
            continue
        j = bisect.bisect_left(cmd_t, first, 1)  # the move's first pulse
        sign = 1.0 if cmd_a[j] > cmd_a[j - 1] else -1.0
        # Commanded minus measured angle at the start, in the same frame.
        base = cmd_a[j - 1] - read_a[i]
        end = last + gap
        if k + 1 < len(runs):
            end = min(end, runs[k + 1][0])
        times, errors = [], []
        for t, a in zip(read_t[i + 1:], read_a[i + 1:]):
            if t > end:
                break
            times.append(t)
            errors.append(sign * (value_at(cmd_t, cmd_a, t) - a - base))
        if times:
            segments.append((times, errors))
    return (segments, False) if segments else None


def alarm_threshold(state):
    """The stall alarm's threshold in degrees from the run's JSON
    (RGF_MOTOR_FOLLOW_ERR_MAX, register 8), None where it is off or
    missing."""
    if state is None:
        return None
    by_name = state.get("registers_by_name")
    value = by_name.get("RGF_MOTOR_FOLLOW_ERR_MAX") if isinstance(by_name, dict) else None
    regs = state.get("registers")
    if value is None and isinstance(regs, list) and len(regs) > 8:
        value = regs[8]
    value = _number(value)
    return value if value is not None and value > 0 else None


def faults(trace):
    """The fault reports in the trace, in order: (time, code, name, move),
    the name from the register map (the code's number where it has none),
    move the (first, last) step times of the move that ended with the fault,
    its corrections included, or None for a fault outside a move (a setting
    refused while the motor stands, a start refused)."""
    from .regmap import RegisterMap

    codes = trace.values.get("fault")
    if codes is None or codes.real:
        return []
    edges = trace.signals["MS_STEP"].rising_edges() if "MS_STEP" in trace.signals else []
    runs = moves(edges, gap=CHECK_S)
    starts = [m[0] for m in runs]
    rmap = RegisterMap()
    out = []
    for t, code in zip(codes.times, codes.values):
        if code == 0:
            continue
        fault = rmap.fault(float(code))
        i = bisect.bisect_right(starts, t) - 1
        move = runs[i] if i >= 0 and t - runs[i][1] <= CHECK_S else None
        out.append((t, code, fault.name if fault is not None else str(code), move))
    return out


def high_share(sig, window, points_from, points_to, count):
    """Share of the time `sig` was high over the `window` before each of
    `count` evenly spaced points (shorter at the start of the trace)."""
    # Cumulative high time at each change, to answer each point in log time.
    cum = [0.0]
    prev_t, prev_level = 0.0, sig.initial
    for t, level in zip(sig.times, sig.levels):
        cum.append(cum[-1] + (t - prev_t if prev_level else 0.0))
        prev_t, prev_level = t, level

    def high_until(t):
        i = bisect.bisect_right(sig.times, t)
        t0 = sig.times[i - 1] if i > 0 else 0.0
        level = sig.levels[i - 1] if i > 0 else sig.initial
        return cum[i] + (t - t0 if level else 0.0)

    times, shares = [], []
    for k in range(count):
        t = points_from + (points_to - points_from) * k / max(count - 1, 1)
        lo = max(0.0, t - window)
        shares.append((high_until(t) - high_until(lo)) / (t - lo) if t > lo else 0.0)
        times.append(t)
    return times, shares


def clip_steps(times, values, lo, hi):
    """The part of a step function (times[0] at or before lo) within
    [lo, hi], starting with its value at lo and ending with its value at hi,
    for a steps-post line."""
    i = max(bisect.bisect_right(times, lo), 1)
    j = bisect.bisect_right(times, hi)
    first = values[i - 1]
    out_t = [lo] + times[i:j]
    out_v = [first] + values[i:j]
    out_t.append(hi)
    out_v.append(out_v[-1])
    return out_t, out_v


def read_json(path, node=None):
    try:
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise PlotError(f"cannot read {path}: {e.strerror}") from None
    except (ValueError, UnicodeDecodeError) as e:
        raise PlotError(f"{path}: not valid JSON ({e})") from None
    if isinstance(data, list) and node is not None:
        # A machine's report: the node with that address.
        data = next((n for n in data if isinstance(n, dict) and n.get("address") == node), None)
        if data is None:
            raise PlotError(f"{path}: no node {node} in the report")
    if not isinstance(data, dict):
        raise PlotError(f"{path}: expected the JSON object of velkor-sim --json")
    return data


def trace_nodes(trace):
    """The addresses of the nodes in a machine's trace (n<address>_MS_STEP)."""
    found = set()
    for name in trace.signals:
        head, _, rest = name.partition("_")
        if rest == "MS_STEP" and head[:1] == "n" and head[1:].isdigit():
            found.add(int(head[1:]))
    return sorted(found)


def _nodes_text(trace):
    nodes = trace_nodes(trace)
    return ("nodes " + ", ".join(str(n) for n in nodes)) if nodes else "no nodes"


def pick_node(trace, path, node):
    """A machine's trace names each node's pins and values n<address>_<name>:
    keeps one node's, under their own names."""
    prefix = f"n{node}_"

    def picked(by_name):
        return {name[len(prefix):]: s for name, s in by_name.items() if name.startswith(prefix)}

    listed = _nodes_text(trace)
    trace.signals, trace.values = picked(trace.signals), picked(trace.values)
    if not trace.signals:
        raise PlotError(f"{path}: no node {node} in the trace (it holds {listed})")


def _number(value):
    ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    return float(value) if ok and math.isfinite(value) else None


def draw(trace, output, state=None, t_from=None, t_to=None, node=None):
    """Writes the figure to `output` (the format from its extension, PNG by
    default); `node`, the address of one node of a machine, goes in the title."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # An SVG keeps its words as text, not outlines: searchable and selectable.
    matplotlib.rcParams["svg.fonttype"] = "none"

    lo = 0.0 if t_from is None else t_from
    hi = trace.end if t_to is None else min(t_to, trace.end)
    if hi <= lo:
        raise PlotError(f"nothing to plot: the trace ends at {trace.end:.6f} s")

    s = trace.signals
    panels = ["rate"]
    panels += [n for n in ("MS_DIR", "MS_EN") if n in s]
    angle = driver_angle(trace)
    measured = encoder_angle(trace, angle)
    reported = [f for f in faults(trace) if lo <= f[0] <= hi]
    rotor_end = None
    if state is not None:
        plant = state.get("plant")
        if isinstance(plant, dict):
            end_t = _number(state.get("time_s"))
            end_deg = _number(plant.get("rotor_deg"))
            if end_t is not None and end_deg is not None and lo <= end_t <= hi:
                rotor_end = (end_t, end_deg)
    if angle is not None or measured is not None or rotor_end is not None or reported:
        panels.append("angle")
    follow = following_error(trace, angle, measured)
    if follow is not None:
        panels.append("follow")
    if "FAN" in s:
        panels.append("fan")

    heights = {"rate": 3.0, "MS_DIR": 0.8, "MS_EN": 0.8, "angle": 2.2, "follow": 1.6, "fan": 1.4}
    fig, axes = plt.subplots(
        len(panels),
        1,
        sharex=True,
        figsize=(10, 1.0 + 1.1 * sum(heights[p] for p in panels)),
        gridspec_kw={"height_ratios": [heights[p] for p in panels]},
        squeeze=False,
    )
    axes = [row[0] for row in axes]
    for p, ax in zip(panels, axes):
        ax.grid(True, alpha=0.3)
        if p == "rate":
            t, r = step_rate(s["MS_STEP"].rising_edges())
            t, r = clip_steps(t, r, lo, hi)
            ax.plot(t, r, drawstyle="steps-post", color="tab:blue", linewidth=1.2)
            ax.set_ylabel("step rate\n(steps/s)")
            ax.set_ylim(bottom=0, top=max(max(r) * 1.1, 1.0))
            title = "Step rate from MS_STEP rising edges"
            ax.set_title(title if node is None else f"Node {node}: {title[0].lower()}{title[1:]}")
        elif p in ("MS_DIR", "MS_EN"):
            sig = s[p]
            levels = [int(sig.initial)] + [int(x) for x in sig.levels]
            t, v = clip_steps([0.0] + sig.times, levels, lo, hi)
            ax.plot(t, v, drawstyle="steps-post", color="tab:green", linewidth=1.2)
            ax.set_ylim(-0.2, 1.2)
            ax.set_yticks([0, 1])
            ax.set_yticklabels(["low", "high"])
            label = "MS_DIR\n(high: dir 0)" if p == "MS_DIR" else "MS_EN\n(low: energised)"
            ax.set_ylabel(label)
        elif p == "angle":
            if angle is not None:
                t, a = clip_steps(angle[0], angle[1], lo, hi)
                ax.plot(t, a, drawstyle="steps-post", color="tab:purple", linewidth=2.0,
                        label="driver, from the step pulses")
            if measured is not None:
                t, a = clip_steps(measured[0], measured[1], lo, hi)
                ax.plot(t, a, drawstyle="steps-post", color="tab:cyan", linewidth=1.0,
                        linestyle="--", label="encoder, measured")
            label = "a move that ended with a fault"
            for when, code, name, move in reported:
                # The move that ended with the fault in red, and the fault's name.
                if move is not None and angle is not None and move[0] < hi and move[1] > lo:
                    t, a = clip_steps(angle[0], angle[1], max(lo, move[0]), min(hi, move[1]))
                    ax.plot(t, a, drawstyle="steps-post", color="tab:red", linewidth=1.6,
                            label=label)
                    label = None
                ax.axvline(when, color="tab:red", linewidth=1.0, alpha=0.8)
                ax.annotate(f"fault: {name}", (when, 1.0), xycoords=("data", "axes fraction"),
                            xytext=(3, -3), textcoords="offset points", color="tab:red",
                            fontsize="small", ha="left", va="top")
            if rotor_end is not None:
                # Not clipped: the end of the run is often the right edge.
                ax.plot([rotor_end[0]], [rotor_end[1]], "o", color="tab:red", clip_on=False,
                        zorder=3, label=f"rotor at the end (JSON): {rotor_end[1]:.1f}°")
            ax.set_ylabel("angle (deg)")
            ax.legend(loc="best", fontsize="small")
        elif p == "follow":
            segments, recorded = follow
            if recorded:
                t, e = clip_steps(segments[0][0], segments[0][1], lo, hi)
                label = "follow_err, the node's own"
            else:
                # The moves one line, broken between them.
                t, e = [], []
                for times, errors in segments:
                    kept = [(x, y) for x, y in zip(times, errors) if lo <= x <= hi]
                    if kept:
                        t += [x for x, _ in kept] + [kept[-1][0]]
                        e += [y for _, y in kept] + [math.nan]
                label = "commanded minus measured travel of each move"
            ax.plot(t, e, drawstyle="steps-post", color="tab:brown", linewidth=1.2, label=label)
            ax.axhline(0.0, color="black", linewidth=0.6, alpha=0.5)
            limit = alarm_threshold(state)
            if limit is not None:
                # The alarm takes the error's magnitude: a lead counts as a lag.
                for y, text in ((limit, f"stall alarm (JSON): ±{limit:g}°"), (-limit, None)):
                    ax.axhline(y, color="tab:red", linewidth=1.0, linestyle="--", label=text)
            ax.set_ylabel("following error\n(deg)")
            ax.legend(loc="best", fontsize="small")
        elif p == "fan":
            t, d = high_share(s["FAN"], FAN_WINDOW_S, lo, hi, FAN_POINTS)
            ax.plot(t, [100.0 * x for x in d], color="tab:orange", linewidth=1.2)
            ax.set_ylim(-5, 105)
            ax.set_ylabel("fan duty (%)\n(last 1 s)")
    axes[-1].set_xlim(lo, hi)
    axes[-1].set_xlabel("virtual time (s)")
    fig.align_ylabels(axes)
    fig.tight_layout()
    fmt = os.path.splitext(output)[1][1:].lower() or "png"
    try:
        # No software version in a PNG: the same run gives the same bytes.
        meta = {"Software": None} if fmt == "png" else None
        fig.savefig(output, format=fmt, dpi=100, metadata=meta)
    except OSError as e:
        raise PlotError(f"cannot write {output}: {e.strerror}") from None
    except ValueError as e:  # a format matplotlib does not write
        raise PlotError(f"cannot write {output}: {e}") from None
    finally:
        plt.close(fig)


def add_arguments(parser):
    if parser.description is None:
        parser.description = (
            "Step rate, MS_DIR, MS_EN, angle, following error and fan duty of a velkor-sim run "
            "over virtual time. The following error, commanded minus measured travel since each "
            "move's start in degrees at every encoder reading, is drawn where the trace has step "
            "pulses and encoder_deg readings (or its own follow_err value)."
        )
    parser.add_argument("vcd", metavar="RUN.vcd", help="pin trace of velkor-sim --vcd")
    parser.add_argument("--json", metavar="RUN.json",
                        help="final state of velkor-sim --json (rotor angle at the end; "
                        "RGF_MOTOR_FOLLOW_ERR_MAX above 0 draws the stall alarm's threshold)")
    parser.add_argument("-o", "--output", metavar="FILE", required=True,
                        help="picture to write (PNG)")
    parser.add_argument("--from", dest="t_from", metavar="S", type=float,
                        help="start of the plotted span, virtual seconds")
    parser.add_argument("--to", dest="t_to", metavar="S", type=float,
                        help="end of the plotted span, virtual seconds")
    parser.add_argument("--node", metavar="N", type=int,
                        help="the node with address N of a velkor-sim --nodes run")


def run(args):
    for name, value in (("--from", args.t_from), ("--to", args.t_to)):
        if value is not None and (not math.isfinite(value) or value < 0):
            print(f"velkor plot: {name} must be a number of seconds, 0 or more", file=sys.stderr)
            return 2  # a bad argument, as the command line's own usage errors
    if args.t_from is not None and args.t_to is not None and args.t_to <= args.t_from:
        print("velkor plot: --to must be after --from", file=sys.stderr)
        return 2
    try:
        if not os.path.isfile(args.vcd):
            raise PlotError(f"no such file: {args.vcd}")
        trace = read_vcd(args.vcd)
        node = getattr(args, "node", None)
        if node is not None:
            pick_node(trace, args.vcd, node)
        if "MS_STEP" not in trace.signals:
            if any(n.endswith("_MS_STEP") for n in trace.signals):
                raise PlotError(f"{args.vcd}: a trace of several nodes ({_nodes_text(trace)}): "
                                "choose one with --node N")
            raise PlotError(f"{args.vcd}: no MS_STEP signal in the trace")
        if trace.end <= 0:
            raise PlotError(f"{args.vcd}: empty trace (it ends at time 0)")
        state = read_json(args.json, node) if args.json else None
        draw(trace, args.output, state, args.t_from, args.t_to, node)
    except PlotError as e:
        print(f"velkor plot: {e}", file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    """Runs `velkor plot` on its own (for scripts run before the command line
    is installed)."""
    import argparse

    parser = argparse.ArgumentParser(prog="velkor plot", description=__doc__.splitlines()[0])
    add_arguments(parser)
    return run(parser.parse_args(argv))

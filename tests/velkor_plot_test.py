"""`velkor plot` on the pin trace of a virtual node: the step-rate profile of
the two-turn scenario is a trapezoid per move, the command writes a PNG, and
bad input ends with one line and a non-zero status.

Usage: velkor_plot_test.py path/to/velkor-sim
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

SIM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/host/bin/velkor-sim"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from velkor import plot  # noqa: E402

LAUNCHER = os.path.join(ROOT, "scripts", "velkor")
if os.access(LAUNCHER, os.X_OK):
    PLOT = [LAUNCHER, "plot"]
else:
    # Before the launcher is installed: the module's own entry point.
    PLOT = [
        "/usr/bin/python3",
        "-c",
        "import sys; sys.path.insert(0, sys.argv[1]); from velkor import plot\n"
        "sys.exit(plot.main(sys.argv[2:]))",
        os.path.join(ROOT, "tools"),
    ]

FULL_SPEED = 500000 / 98  # steps/s of the default plan (20 rad/s at 8 microsteps)


def run_plot(*args):
    return subprocess.run(PLOT + list(args), capture_output=True, text=True, timeout=60)


def vcd_text(names, body, values=()):
    """A VCD as the node writes it: the wires, then the values (name, width:
    64 a real, else bits), their levels at #0 (0), then body."""
    ids = [chr(ord("!") + i) for i in range(len(names) + len(values))]
    head = "$version test $end\n$timescale 1 ns $end\n$scope module velkor $end\n"
    head += "".join(f"$var wire 1 {i} {n} $end\n" for i, n in zip(ids, names))
    head += "".join(f"$var {'real' if w == 64 else 'wire'} {w} {i} {n} $end\n"
                    for i, (n, w) in zip(ids[len(names):], values))
    head += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n"
    head += "".join(f"0{i}\n" for i in ids[:len(names)])
    head += "".join(f"{'r' if w == 64 else 'b'}0 {i}\n"
                    for i, (_, w) in zip(ids[len(names):], values))
    return head + "$end\n" + body


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def bursts(times, rates):
    """Runs of non-zero rate: each a list of rates, one per step interval."""
    out, cur = [], []
    for r in rates:
        if r > 0:
            cur.append(r)
        elif cur:
            out.append(cur)
            cur = []
    if cur:
        out.append(cur)
    return out


class TwoTurnRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.vcd = os.path.join(cls.tmp.name, "run.vcd")
        cls.json = os.path.join(cls.tmp.name, "run.json")
        scenario = os.path.join(ROOT, "sim", "scenarios", "two-turns.txt")
        with open(cls.json, "w") as out:
            subprocess.run(
                [SIM, "--quiet", "--duration", "2.5", "--script", scenario,
                 "--vcd", cls.vcd, "--json"],
                stdout=out,
                check=True,
                timeout=60,
            )
        with open(cls.json) as f:
            cls.state = json.load(f)
        cls.trace = plot.read_vcd(cls.vcd)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_step_rate_is_a_trapezoid_per_move(self):
        edges = self.trace.signals["MS_STEP"].rising_edges()
        times, rates = plot.step_rate(edges)
        self.assertEqual(rates[0], 0.0)  # standing still from time 0
        moves = bursts(times, rates)
        # The start-up revolution and the two turns; a burst of n steps has
        # n - 1 intervals.
        self.assertEqual([len(m) + 1 for m in moves], [1600, 3200])
        self.assertEqual(len(edges), 4800)
        regs = self.state["registers"]
        self.assertEqual(regs[52], 3200)
        ramps = regs[53] + regs[55]  # planned acceleration and deceleration steps

        for steps, m in zip((1600, 3200), moves):
            with self.subTest(steps=steps):
                peak = max(m)
                # Near full speed, never above the plan (the compare handler
                # only adds to each interval).
                self.assertGreater(peak, 0.95 * FULL_SPEED)
                self.assertLessEqual(peak, FULL_SPEED)
                self.assertLess(m[0], 0.1 * peak)
                self.assertLess(m[-1], 0.1 * peak)
                # The plateau: from the first to the last interval at the peak
                # rate, held but for the tick interrupt's delays.
                top = [i for i, r in enumerate(m) if r >= 0.99 * peak]
                first, last = top[0], top[-1]
                self.assertGreaterEqual(min(m[first : last + 1]), 0.95 * peak)
                self.assertGreater(last - first, 0.9 * (steps - ramps))
                rise, fall = m[: first + 1], m[last:]
                self.assertTrue(all(b >= 0.98 * a for a, b in zip(rise, rise[1:])), "rise")
                self.assertTrue(all(b <= 1.02 * a for a, b in zip(fall, fall[1:])), "fall")

    def test_angle_from_step_pulses_ends_where_the_rotor_does(self):
        times, angles = plot.driver_angle(self.trace)
        self.assertAlmostEqual(min(angles), -360.0, places=6)  # start-up move, direction 0
        self.assertAlmostEqual(angles[-1], self.state["plant"]["rotor_deg"], places=6)
        self.assertAlmostEqual(angles[-1], 360.0, places=6)

    def test_encoder_angle_lies_on_the_commanded_one(self):
        commanded = plot.driver_angle(self.trace)
        times, measured = plot.encoder_angle(self.trace, commanded)
        # A reading every 100 ms standing, every millisecond moving.
        self.assertGreater(len(times), 1200)
        # The reading wraps past 0 on the way (the encoder's zero is at 109.9
        # degrees of the rotor's): unwrapped, it follows the pulses to within
        # a microstep (the rotor takes a step 1 us after its pulse) and a count.
        self.assertAlmostEqual(min(measured), -360.0, delta=0.03)
        self.assertAlmostEqual(measured[-1], self.state["plant"]["rotor_deg"], delta=0.03)
        worst = max(abs(m - plot.value_at(*commanded, t)) for t, m in zip(times, measured))
        self.assertLess(worst, 0.225 + 360 / 16384)
        self.assertEqual(plot.faults(self.trace), [])

    def test_plot_writes_a_png(self):
        out = os.path.join(self.tmp.name, "move.png")
        r = run_plot(self.vcd, "--json", self.json, "-o", out)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        size = png_size(out)
        self.assertIsNotNone(size, "not a PNG")
        self.assertGreaterEqual(min(size), 500)
        self.assertGreater(os.path.getsize(out), 20000)

        # Same input, same bytes (the README picture is regenerated).
        again = os.path.join(self.tmp.name, "again.png")
        plot.draw(self.trace, again, plot.read_json(self.json))
        with open(out, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())

        part = os.path.join(self.tmp.name, "part.png")
        r = run_plot(self.vcd, "-o", part, "--from", "1.4", "--to", "2.4")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIsNotNone(png_size(part))


class StallRun(unittest.TestCase):
    """sim/scenarios/stall.txt: the rotor stalls at 0.5 s, halfway through the
    start-up move; the closed loop gives up."""

    STALL_S = 0.5

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.vcd = os.path.join(cls.tmp.name, "stall.vcd")
        scenario = os.path.join(ROOT, "sim", "scenarios", "stall.txt")
        run = subprocess.run([SIM, "--duration", "15", "--script", scenario, "--vcd", cls.vcd,
                              "--json"], capture_output=True, text=True, check=True, timeout=60)
        cls.state = json.loads(run.stdout)
        cls.status = [s for s in run.stderr.splitlines() if s.startswith("t=")]
        cls.trace = plot.read_vcd(cls.vcd)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_plot_shows_the_fault_and_the_two_angles_apart(self):
        [(when, code, name, move)] = plot.faults(self.trace)
        self.assertEqual((code, name), (1, "gave-up"))
        # The move it ended: the start-up move from its first step, with its
        # corrections.
        edges = self.trace.signals["MS_STEP"].rising_edges()
        self.assertEqual(move, (edges[0], edges[-1]))
        self.assertTrue(14.0 < when < 14.5, when)

        commanded = plot.driver_angle(self.trace)
        times, measured = plot.encoder_angle(self.trace, commanded)
        rotor = self.state["plant"]["rotor_deg"]
        self.assertTrue(-300 < rotor < -150, rotor)  # stalled on the way to -360
        gap = [(t, abs(m - plot.value_at(*commanded, t))) for t, m in zip(times, measured)]
        # On each other until the stall...
        self.assertLess(max(g for t, g in gap if t < self.STALL_S), 0.25)
        # ...then the measured angle stays where the rotor stopped while the
        # pulses command on, through the corrections, far past the target.
        after = [m for t, m in zip(times, measured) if t > self.STALL_S]
        self.assertLess(max(after) - min(after), 360 / 16384 + 1e-9)
        self.assertAlmostEqual(after[-1], rotor, delta=0.03)
        self.assertLess(plot.value_at(*commanded, when), -1000)
        self.assertGreater(gap[-1][1], 800)

    def test_following_error_grows_from_the_stall(self):
        commanded = plot.driver_angle(self.trace)
        measured = plot.encoder_angle(self.trace, commanded)
        # One move with its corrections: each follows at the next position
        # check, within 100 ms and a first step.
        [(times, errors)], recorded = plot.following_error(self.trace, commanded, measured,
                                                           gap=0.15)
        self.assertFalse(recorded)
        # Within a microstep and the encoder's resolution until the stall: a
        # reading within the driver's minimum pulse after a rising edge sees
        # the rotor a step behind the edges.
        self.assertLess(max(abs(e) for t, e in zip(times, errors) if t < self.STALL_S),
                        360 / 1600 + 360 / 16384 + 1e-9)
        # A move in direction 0: the lag is positive, all the travel the
        # rotor missed.
        missed = self.state["plant"]["rotor_deg"] - plot.value_at(*commanded, times[-1])
        self.assertGreater(missed, 800)
        self.assertAlmostEqual(errors[-1], missed, delta=0.03)

    def test_status_line_and_report_show_the_fault(self):
        faulted = ["fault=gave-up" in s for s in self.status]
        self.assertEqual(faulted, [False] * 14 + [True], self.status)
        self.assertTrue(self.status[-1].endswith("  fault=gave-up"), self.status[-1])
        fault = self.state["fault"]
        self.assertEqual((fault["code"], fault["name"]), (1, "gave-up"))
        self.assertEqual(self.state["registers_by_name"]["RGF_SYS_ERROR"], 1)
        # The step difference left: the rotor's shortfall from the start-up
        # move's target, -360 degrees, in microsteps of 0.225 degrees.
        self.assertAlmostEqual(fault["value"], (self.state["plant"]["rotor_deg"] + 360) / 0.225,
                               delta=2)


class MachineRun(unittest.TestCase):
    """A trace of several nodes: one node's pins, picked by its address."""

    def test_one_node_of_a_machine(self):
        with tempfile.TemporaryDirectory() as tmp:
            vcd, js = os.path.join(tmp, "m.vcd"), os.path.join(tmp, "m.json")
            with open(js, "w") as out:
                subprocess.run([SIM, "--nodes", "3", "--quiet", "--duration", "3", "--vcd", vcd,
                                "--json", "--script",
                                os.path.join(ROOT, "sim/scenarios/group-move.txt")],
                               stdout=out, check=True, timeout=60)
            trace = plot.read_vcd(vcd)
            plot.pick_node(trace, vcd, 2)
            edges = trace.signals["MS_STEP"].rising_edges()
            self.assertEqual(len(edges), 2400)  # the start-up revolution, then the group move
            png = os.path.join(tmp, "n2.png")
            r = run_plot(vcd, "--node", "2", "--json", js, "-o", png)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIsNotNone(png_size(png))
            # The title names the node (an SVG keeps the title as text).
            svg = os.path.join(tmp, "n2.svg")
            r = run_plot(vcd, "--node", "2", "-o", svg)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            with open(svg, encoding="utf-8") as f:
                self.assertIn("Node 2: step rate from MS_STEP rising edges", f.read())
            for args, words in [([], "a trace of several nodes (nodes 1, 2, 3): choose one "
                                  "with --node"),
                                 (["--node", "5"], "no node 5 in the trace (it holds nodes 1, "
                                  "2, 3)")]:
                r = run_plot(vcd, *args, "-o", os.path.join(tmp, "x.png"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(words, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1)


class Errors(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_bad_input_gives_one_line(self):
        good = self.write("good.vcd", vcd_text(["MS_STEP", "FAN"], "#100\n1!\n#200\n0!\n"))
        no_step = self.write("no_step.vcd", vcd_text(["FAN"], "#100\n1!\n"))
        # Line 16 is the one after #200.
        bad_line = self.write("bad_line.vcd",
                              vcd_text(["MS_STEP", "FAN"], "#100\n1!\n#200\nbogus\n"))
        empty_trace = self.write("empty_trace.vcd", vcd_text(["MS_STEP"], ""))
        empty_file = self.write("empty_file.vcd", "")
        bad_json = self.write("bad.json", "{")
        cases = [
            # (what, arguments, exit status, text in the message)
            ("missing file", [os.path.join(self.tmp.name, "none.vcd")], 1, "no such file"),
            ("no MS_STEP", [no_step], 1, "MS_STEP"),
            ("malformed line", [bad_line], 1, "bad_line.vcd:16:"),
            ("empty trace", [empty_trace], 1, "empty trace"),
            ("empty file", [empty_file], 1, "empty file"),
            ("bad JSON", [good, "--json", bad_json], 1, "not valid JSON"),
            ("span backwards", [good, "--from", "2", "--to", "1"], 2, "--to"),
            ("span past the end", [good, "--from", "5"], 1, "nothing to plot"),
        ]
        for what, args, status, text in cases:
            with self.subTest(what):
                out = os.path.join(self.tmp.name, what + ".png")
                r = run_plot(*args, "-o", out)
                self.assertEqual(r.returncode, status, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("velkor plot: "), lines[0])
                self.assertIn(text, lines[0])
                self.assertFalse(os.path.exists(out))

    def test_reader_refuses_what_the_node_never_writes(self):
        head = vcd_text(["MS_STEP", "FAN"], "")
        cases = [
            # (what, file, the line to blame: its last occurrence)
            ("time going back", head + "#100\n1!\n#50\n0!\n", "#50"),
            ("same time twice", head + "#100\n1!\n#100\n0!\n", "#100"),
            ("unknown identifier", head + "#100\n1#\n", "1#"),
            ("unknown level", head + "#100\nx!\n", "x!"),
            ("bad timestamp", head + "#1e3\n", "#1e3"),
            ("integer variable", head.replace("wire 1 \" FAN", "integer 8 \" FAN"),
             '$var integer 8 " FAN $end'),
            ("change before the levels",
             head.replace("#0\n$dumpvars\n", "#0\n1!\n$dumpvars\n"), "1!"),
            ("no initial level", head.replace('0"\n', ""), "$end"),
        ]
        for what, text, culprit in cases:
            with self.subTest(what):
                lines = text.split("\n")
                line = len(lines) - lines[::-1].index(culprit)
                path = self.write("r.vcd", text)
                with self.assertRaises(plot.PlotError) as cm:
                    plot.read_vcd(path)
                self.assertIn(f"r.vcd:{line}:", str(cm.exception))
        unfinished = [
            ("no end of the header", "$timescale 1 ns $end\n"),
            ("$dumpvars not closed", head[: -len("$end\n")]),
        ]
        for what, text in unfinished:
            with self.subTest(what):
                with self.assertRaises(plot.PlotError):
                    plot.read_vcd(self.write("r.vcd", text))


class Faults(unittest.TestCase):
    def test_each_report_is_named_and_ends_the_move_just_before_it(self):
        changes = []  # (ns, value line)
        for ns in [100_000_000, 150_000_000, 200_000_000,  # a move
                   400_000_000, 420_000_000,  # its correction, 200 ms later
                   3_000_000_000, 3_010_000_000]:  # a move of its own
            changes += [(ns, "1!"), (ns + 1000, "0!")]
        changes += [(430_000_000, 'b1 "'), (900_000_000, 'b0 "'), (2_000_000_000, 'b11 "'),
                    (3_300_000_000, 'b1001 "')]
        body = "".join(f"#{ns}\n{line}\n" for ns, line in sorted(changes))
        path = os.path.join(self.tmp(), "f.vcd")
        with open(path, "w") as f:
            f.write(vcd_text(["MS_STEP"], body, [("fault", 8)]))
        trace = plot.read_vcd(path)
        got = [(round(t, 9), code, name, move and (round(move[0], 9), round(move[1], 9)))
               for t, code, name, move in plot.faults(trace)]
        self.assertEqual(got, [
            (0.43, 1, "gave-up", (0.1, 0.42)),  # the move with its correction
            (2.0, 3, "microsteps-refused", None),  # while the motor stands
            (3.3, 9, "9", None),  # 290 ms after the last step: no longer the move's
        ])

    def test_readings_unwrap_across_zero_from_the_commanded_origin(self):
        trace = plot.Trace()
        trace.values["encoder_deg"] = readings = plot.Samples("encoder_deg", real=True)
        readings.times = [0.1, 0.2, 0.3, 0.4, 0.5]
        readings.values = [350.0, 10.0, 185.0, 20.0, 359.0]
        times, angles = plot.encoder_angle(trace, ([0.0, 0.05], [0.0, -7.5]))
        self.assertEqual(times, readings.times)
        self.assertEqual(angles, [-7.5, 12.5, 187.5, 22.5, 1.5])

    def tmp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name


class FollowingError(unittest.TestCase):
    """A synthetic trace at 8 microsteps (0.225 degrees a pulse): a move of
    100 pulses in direction 1 where the shaft turns 0.18 degrees a pulse,
    then one of 40 in direction 0 where it turns 0.2."""

    PINS = ["MS_STEP", "MS_DIR", "MS_EN", "MS_MS1", "MS_MS2"]

    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.tmp = d.name

    def trace(self, readings=True, follow_err=()):
        """readings: the encoder's readings (True), none (False) or no
        encoder_deg at all (None); follow_err: (ns, degrees) of the node's
        own value, declared where given."""
        ms = 1_000_000  # ns
        changes = []  # (ns, value line); the readings 0.5 ms after a pulse
        pulses = [10 * ms + k * ms for k in range(100)] + [500 * ms + k * ms for k in range(40)]
        for ns in pulses:
            changes += [(ns, "1!"), (ns + 1000, "0!")]
        changes.append((400 * ms, '1"'))  # MS_DIR high: direction 0
        if readings:
            shaft = 350.0  # the encoder's reading, wrapping past 360 in the first move
            for at in [5] + [15 + j * 10 for j in range(10)] + [120, 300]:
                n = sum(1 for p in pulses[:100] if p <= at * ms)
                changes.append((at * ms + ms // 2, f"r{(shaft + 0.18 * n) % 360.0!r} &"))
            shaft += 18.0
            for at in [450, 505, 520, 545]:
                n = sum(1 for p in pulses[100:] if p <= at * ms)
                changes.append((at * ms + ms // 2, f"r{(shaft - 0.2 * n) % 360.0!r} &"))
        values = [] if readings is None else [("encoder_deg", 64)]
        if follow_err:
            values.append(("follow_err", 64))
            ident = chr(ord("!") + len(self.PINS) + len(values) - 1)
            changes += [(ns, f"r{deg!r} {ident}") for ns, deg in follow_err]
        body = "".join(f"#{ns}\n{line}\n" for ns, line in sorted(changes))
        path = os.path.join(self.tmp, "f.vcd")
        with open(path, "w") as f:
            f.write(vcd_text(self.PINS, body, values))
        return plot.read_vcd(path)

    def follow(self, trace):
        commanded = plot.driver_angle(trace)
        return plot.following_error(trace, commanded, plot.encoder_angle(trace, commanded))

    def test_commanded_minus_measured_travel_of_each_move(self):
        segments, recorded = self.follow(self.trace())
        self.assertFalse(recorded)
        got = [[(round(t, 6), round(e, 9)) for t, e in zip(*seg)] for seg in segments]
        # The lag grows 0.045 degrees a pulse from the move's own start (the
        # reading before its first pulse); the reading 190 ms after the last
        # pulse is standstill, no longer the move's.
        first = [(round(0.0155 + j * 0.01, 6), round(0.045 * (6 + 10 * j), 9)) for j in range(10)]
        self.assertEqual(got, [
            first + [(0.1205, 4.5)],
            [(0.5055, 0.15), (0.5205, 0.525), (0.5455, 1.0)],  # direction 0: a lag is positive too
        ])

    def test_none_without_readings_and_the_node_own_value_first(self):
        for readings in (False, None):
            with self.subTest(readings=readings):
                self.assertIsNone(self.follow(self.trace(readings)))
        own = self.trace(follow_err=[(20_000_100, 0.5), (30_000_100, 1.25)])
        [(times, errors)], recorded = self.follow(own)
        self.assertTrue(recorded)
        self.assertEqual(([round(t, 9) for t in times], errors),
                         ([0.0, 0.0200001, 0.0300001], [0.0, 0.5, 1.25]))

    def test_the_panel_is_drawn_with_readings_only(self):
        state = {"registers": [0] * 8 + [5]}
        heights = []
        for readings in (True, False):
            out = os.path.join(self.tmp, f"{readings}.png")
            plot.draw(self.trace(readings), out, state)
            heights.append(png_size(out)[1])
        self.assertGreater(heights[0], heights[1])

    def test_alarm_threshold_from_the_report(self):
        cases = [
            ({"registers": [0] * 8 + [5]}, 5.0),
            ({"registers": [0] * 8 + [5], "registers_by_name": {"RGF_MOTOR_FOLLOW_ERR_MAX": 7.5}},
             7.5),
            ({"registers": [0] * 9}, None),  # 0: the alarm is off
            ({"registers": [0] * 8 + [None]}, None),
            ({"registers": [0] * 5}, None),
            ({}, None),
            (None, None),
        ]
        for state, limit in cases:
            with self.subTest(state=state):
                self.assertEqual(plot.alarm_threshold(state), limit)


class Profiles(unittest.TestCase):
    def test_step_rate_treats_a_long_gap_as_standstill(self):
        times, rates = plot.step_rate([0.1, 0.11, 0.13, 0.5, 0.51], gap=0.05)
        self.assertEqual(times, [0.0, 0.1, 0.11, 0.13, 0.5, 0.51])
        self.assertEqual([round(r, 6) for r in rates], [0.0, 100.0, 50.0, 0.0, 100.0, 0.0])

    def test_fan_duty_over_one_period_is_the_duty_at_any_phase(self):
        # 25 % PWM with a 1 s period, starting at 0.3 s.
        sig = plot.Signal("FAN")
        sig.initial = False
        for k in range(5):
            sig.times += [0.3 + k, 0.55 + k]
            sig.levels += [True, False]
        times, shares = plot.high_share(sig, 1.0, 1.3, 5.3, 41)
        for t, s in zip(times, shares):
            self.assertAlmostEqual(s, 0.25, places=9, msg=f"t={t}")
        self.assertAlmostEqual(plot.high_share(sig, 1.0, 0.5, 0.5, 1)[1][0], 0.4)  # 0.2 of 0.5 s


if __name__ == "__main__":
    unittest.main()

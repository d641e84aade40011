"""The velkor command line as a user runs it: against one virtual node over its
SLCAN and Modbus pseudo-terminals (reads, writes, moves, stops, scan, watch,
and every error a user can cause), and its own pieces without a node (value
formatting, the end of a move, what it loads).

Usage: velkor_cli_test.py path/to/velkor-sim
"""

import contextlib
import io
import json
import math
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest

SIM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/host/bin/velkor-sim"
ROOT = pathlib.Path(__file__).resolve().parent.parent
VELKOR = str(ROOT / "scripts" / "velkor")
sys.path.insert(0, str(ROOT / "tools"))

from velkor import commands, regmap  # noqa: E402
from velkor.errors import EXIT_FAULT, Interrupted, LinkError, UsageError  # noqa: E402

NODE = {}


def setUpModule():
    tmp = tempfile.TemporaryDirectory()
    can, mb = os.path.join(tmp.name, "can"), os.path.join(tmp.name, "mb")
    node = subprocess.Popen([SIM, "--address", "3", "--can", can, "--modbus", mb, "--realtime",
                             "--quiet"])
    for _ in range(250):
        if os.path.islink(can) and os.path.islink(mb):
            break
        time.sleep(0.02)
    NODE.update(tmp=tmp, node=node, can=can, mb=mb)


def tearDownModule():
    node = NODE["node"]
    node.terminate()
    node.wait(timeout=10)
    NODE["tmp"].cleanup()


def velkor(*args, timeout=60):
    return subprocess.run([VELKOR, *args], capture_output=True, text=True, timeout=timeout)


def can(*args):
    return ["--can", NODE["can"], "--address", "3", *args]


def modbus(*args):
    return ["--modbus", NODE["mb"], "--slave", "3", *args]


class Case(unittest.TestCase):
    def ok(self, *args):
        r = velkor(*args)
        self.assertEqual((r.returncode, r.stderr), (0, ""), args)
        return r.stdout

    def value(self, link, name):
        return self.ok(*link("get", "--value", name)).strip()

    def eventually(self, link, name, want, seconds=2.0):
        """Modbus reads show the register file as of the node's last 100 ms
        refresh: a value written a moment ago may take one cycle to show."""
        deadline = time.monotonic() + seconds
        while (got := self.value(link, name)) != want and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(got, want, name)

    def refused(self, args, status, message):
        r = velkor(*args)
        self.assertEqual(r.returncode, status, (args, r.stderr))
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(message, r.stderr)
        self.assertEqual(r.stdout, "", args)


class AgainstNode(Case):
    def test_reads_over_both_links(self):
        self.assertEqual(self.ok(*can("get", "RGF_SYS_ADDR")), "RGF_SYS_ADDR = 3\n")
        self.assertEqual(self.value(can, "RGF_SYS_ADDR"), "3")
        self.assertEqual(self.value(modbus, "RGF_SYS_ADDR"), "3")
        # By index, in any case, without the prefix; the Modbus slave follows --address.
        out = self.ok("--modbus", NODE["mb"], "--address", "3", "get", "1", "rgf_sys_addr",
                      "SYS_GROUP_ID", "29")
        self.assertEqual(out, "RGF_SYS_ADDR = 3\nRGF_SYS_ADDR = 3\nRGF_SYS_GROUP_ID = 0\n29 = 0\n")

    def test_writes_over_modbus_read_back_over_both(self):
        self.ok(*modbus("set", "RGF_MOTOR_FAN_LOW_T", "41.5"))
        self.eventually(modbus, "RGF_MOTOR_FAN_LOW_T", "41.5")
        self.assertEqual(self.value(can, "RGF_MOTOR_FAN_LOW_T"), "41.5")
        # Several pairs, negative and inexact values print as given.
        self.ok(*modbus("set", "RGF_MOTOR_FAN_HIGH_T", "-12.3", "19", "0.1"))
        self.eventually(modbus, "RGF_MOTOR_FAN_HIGH_T", "-12.3")
        self.assertEqual(self.ok(*can("get", "RGF_MOTOR_FAN_HIGH_T", "19")),
                         "RGF_MOTOR_FAN_HIGH_T = -12.3\n19 = 0.1\n")

    def test_range_refusal_writes_nothing_and_force_writes(self):
        self.refused(can("set", "RGF_MOTOR_FAN_T_SPACE", "6", "RGF_MOTOR_FAN_BASE", "150"), 2,
                     "RGF_MOTOR_FAN_BASE: 150 is out of range (0 to 100); --force")
        self.assertEqual(self.value(can, "RGF_MOTOR_FAN_T_SPACE"), "5", "nothing written")
        self.ok(*can("set", "--force", "RGF_MOTOR_FAN_BASE", "150"))
        self.assertEqual(self.value(can, "RGF_MOTOR_FAN_BASE"), "150")

    def test_a_stall_alarm_below_a_healthy_moves_error_is_written_with_a_warning(self):
        try:
            r = velkor(*can("set", "RGF_MOTOR_FOLLOW_ERR_MAX", "0.1"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("warning: RGF_MOTOR_FOLLOW_ERR_MAX = 0.1 is below the following "
                          "error a healthy move reaches at 8 microsteps (0.247 degrees", r.stderr)
            self.assertEqual(self.value(can, "RGF_MOTOR_FOLLOW_ERR_MAX"), "0.1")
            self.ok(*can("set", "RGF_MOTOR_FOLLOW_ERR_MAX", "0.3"))
            r = velkor(*can("set", "--broadcast", "RGF_MOTOR_FOLLOW_ERR_MAX", "0.2"))
            self.assertIn("at 8 microsteps", r.stderr)
        finally:
            self.ok(*can("set", "RGF_MOTOR_FOLLOW_ERR_MAX", "0"))

    def test_move_waits_for_its_end(self):
        # The start-up move may still run: move waits for it before it starts.
        r = velkor(*can("move", "3200", "--dir", "1", "--wait"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "RGF_MOTOR_CURRENT_STEPS = 3200\nRGF_MOTOR_RUN_STATE = 0 (standby)\n")
        self.assertEqual(self.ok(*can("get", "RGF_MOTOR_DIRECTION", "RGF_MOTOR_RUN",
                                      "RGF_MOTOR_STEP_COUNT", "RGF_SYS_ERROR")),
                         "RGF_MOTOR_DIRECTION = 1\nRGF_MOTOR_RUN = 0\n"
                         "RGF_MOTOR_STEP_COUNT = 3200\nRGF_SYS_ERROR = 0\n")

    def test_stop_and_estop_end_a_long_move(self):
        # Sent to the node, to its group (0) or to every node; a zero during
        # the move is refused in words before anything is written.
        self.ok(*can("set", "RGF_MOTOR_MODE", "1"))
        for command, more, sent in [
                ("stop", [], ""), ("estop", [], ""),
                ("stop", ["--group", "0"], "sent to group 0 (CAN 0x100): RGF_MOTOR_RUN = 3\n"),
                ("estop", ["--broadcast"], "sent to every node (CAN 0x0FF): RGF_MOTOR_RUN = 2\n")]:
            with self.subTest(command=command, more=more):
                self.ok(*can("move", "1000000", "--mode", "1"))
                deadline = time.monotonic() + 3
                while self.value(can, "RGF_MOTOR_RUN_STATE") == "0":
                    self.assertLess(time.monotonic(), deadline, "the move did not start")
                if not more:
                    self.refused(can("zero"), 1, "a move runs (run state ")
                self.assertEqual(self.ok(*can(command, *more)), sent)
                deadline = time.monotonic() + 3
                while self.value(can, "RGF_MOTOR_RUN_STATE") != "0":
                    self.assertLess(time.monotonic(), deadline, "the move did not stop")
                steps = float(self.value(can, "RGF_MOTOR_CURRENT_STEPS"))
                self.assertTrue(0 < steps < 1000000, steps)

    def wait_for(self, name, test, seconds=3.0):
        deadline = time.monotonic() + seconds
        while not test(got := self.value(can, name)):
            self.assertLess(time.monotonic(), deadline, f"{name} stays {got}")
        return got

    def test_status_in_words_and_as_json(self):
        self.ok(*can("set", "RGF_MOTOR_MODE", "1", "RGF_MOTOR_FAN_EN", "2"))
        self.ok(*can("zero"))
        # A fault code in words; a status register takes a write with --force only.
        self.ok(*can("set", "--force", "RGF_SYS_ERROR", "7"))
        rows = dict(line.split("  ", 1) for line in self.ok(*can("status")).splitlines())
        rows = {k.strip(): v.strip() for k, v in rows.items()}
        self.assertEqual(rows["address"], "3")
        self.assertEqual(rows["mode"], "1 (open-loop distance)")
        self.assertEqual(rows["fan"], "2 (on/off with hysteresis)")
        self.assertRegex(rows["run state"], r"^0 \(standby\)$")
        self.assertTrue(rows["fault"].startswith("7 (driver-off (warning): a start refused"),
                        rows["fault"])
        for key in ("angle", "position"):
            self.assertTrue(rows[key].endswith(" deg"), rows)
        self.assertTrue(rows["board temp."].endswith(" degC"), rows)
        # Zero clears a fault without --force.
        self.ok(*can("set", "RGF_SYS_ERROR", "0"))
        state = json.loads(self.ok(*can("status", "--json")))
        self.assertEqual({k: state[k] for k in ("address", "run_state", "run_state_words", "mode",
                                                "mode_words", "fan", "fault", "fault_words")},
                         {"address": 3, "run_state": 0, "run_state_words": "standby", "mode": 1,
                          "mode_words": "open-loop distance", "fan": 2, "fault": 0,
                          "fault_words": "none"})
        # Just after zero the angle is near 0 (or just under 360).
        self.assertLess(min(state["angle"], 360 - state["angle"]), 2, state)
        self.assertIsInstance(state["steps"], (int, float))
        # Modbus does not reach the steps.
        over_modbus = json.loads(self.ok(*modbus("status", "--json")))
        self.assertIsNone(over_modbus["steps"])
        self.assertEqual(over_modbus["address"], 3)
        self.assertIn("steps", self.ok(*modbus("status")))

    def test_writes_the_node_does_not_keep_need_force(self):
        self.refused(can("set", "RGF_MCU_TEMP", "20"), 2,
                     "RGF_MCU_TEMP is a status register: the node overwrites it at its next "
                     "update; --force writes it anyway")
        self.refused(modbus("set", "RGF_MOTOR_FREQUENCY", "5"), 2,
                     "RGF_MOTOR_FREQUENCY is a constant: the node never reads it; --force")
        self.ok(*modbus("set", "--force", "RGF_MOTOR_FREQUENCY", "5"))
        self.eventually(modbus, "RGF_MOTOR_FREQUENCY", "5")

    def test_signed_steps_give_the_direction(self):
        self.ok(*can("set", "RGF_MOTOR_MODE", "0"))
        for steps, direction, travel in [("-800", "0", -800), ("+800", "1", 800),
                                         ("400", "1", 400)]:
            with self.subTest(steps=steps):
                before = float(self.value(can, "RGF_MOTOR_POSITION_STEPS"))
                # --mode for this move only: the mode is 0 again afterwards.
                r = velkor(*can("move", steps, "--mode", "1", "--wait"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(r.stdout, f"RGF_MOTOR_CURRENT_STEPS = {abs(travel)}\n"
                                 "RGF_MOTOR_RUN_STATE = 0 (standby)\n")
                self.assertEqual(self.value(can, "RGF_MOTOR_DIRECTION"), direction)
                after = float(self.value(can, "RGF_MOTOR_POSITION_STEPS"))
                self.assertEqual(after - before, travel)
                self.assertEqual(self.value(can, "RGF_MOTOR_MODE"), "0")

    def test_mode_without_wait_stays_and_says_so(self):
        self.ok(*can("set", "RGF_MOTOR_MODE", "0"))
        r = velkor(*can("move", "400", "--mode", "1"))
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertEqual(r.stderr, "velkor: RGF_MOTOR_MODE stays 1 after the move (it was 0); "
                         "--wait puts it back at the end\n")
        self.assertEqual(self.value(can, "RGF_MOTOR_MODE"), "1")
        self.wait_for("RGF_MOTOR_RUN_STATE", lambda v: v == "0")

    def test_ctrl_c_during_move_wait_stops_the_move(self):
        self.ok(*can("set", "RGF_MOTOR_MODE", "1"))
        p = subprocess.Popen([VELKOR, *can("move", "1000000", "--mode", "1", "--wait")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        # One program at a time on the adapter: the move is given time to
        # start instead of being watched.
        time.sleep(1.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        self.assertEqual((p.returncode, out), (130, ""))
        self.assertEqual(err, "velkor: interrupted: sent a decelerating stop "
                         "(RGF_MOTOR_RUN = 3)\n")
        self.wait_for("RGF_MOTOR_RUN_STATE", lambda v: v == "0")
        self.assertLess(float(self.value(can, "RGF_MOTOR_CURRENT_STEPS")), 1000000)

    def test_ctrl_c_at_any_moment_of_the_start(self):
        # A Ctrl-C in the interpreter's first milliseconds is ignored: a
        # command that ends on its own, so that one ignored does not hang.
        for delay in (0.0, 0.01, 0.02, 0.03, 0.04, 0.06, 0.08, 0.1, 0.15):
            with self.subTest(delay=delay):
                p = subprocess.Popen([VELKOR, *can("get", "RGF_SYS_ADDR")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                time.sleep(delay)
                p.send_signal(signal.SIGINT)
                try:
                    _, err = p.communicate(timeout=10)
                finally:
                    p.kill()
                    p.wait()
                self.assertNotIn("Traceback", err)
                self.assertIn((p.returncode, err), [(0, ""), (130, "velkor: interrupted\n"),
                                                    (-signal.SIGINT, "")])

    def test_run_in_speed_mode_and_stop(self):
        for stop in (["stop"], ["stop", "--now"]):
            with self.subTest(stop=stop):
                before = float(self.value(can, "RGF_MOTOR_POSITION_STEPS"))
                self.ok(*can("run", "-20"))
                self.wait_for("RGF_MOTOR_RUN_STATE", lambda v: v == "4")
                self.assertEqual(self.ok(*can("get", "RGF_MOTOR_RUN_STATE", "RGF_MOTOR_MODE",
                                              "RGF_MOTOR_DIRECTION")),
                                 "RGF_MOTOR_RUN_STATE = 4 (full speed)\nRGF_MOTOR_MODE = 2\n"
                                 "RGF_MOTOR_DIRECTION = 0\n")
                lines = self.ok(*can("watch", "RGF_MOTOR_RUN_STATE", "--count", "1"))
                self.assertIn("4 (full speed)", lines.splitlines()[1])
                # A new speed while it runs; not the other way.
                self.ok(*can("run", "-30"))
                self.assertEqual(self.value(can, "RGF_MOTOR_SPEED"), "30")
                self.refused(can("run", "30"), 2, "the motor runs the other way")
                self.ok(*can(*stop))
                self.wait_for("RGF_MOTOR_RUN_STATE", lambda v: v == "0")
                self.assertLess(float(self.value(can, "RGF_MOTOR_POSITION_STEPS")), before)
        # After a speed run a move is still a distance, and ends: it runs in
        # closed loop and the node's speed mode is back afterwards. A run at
        # 0 is refused in words.
        r = velkor(*can("move", "800", "--wait"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("this move runs in closed loop (0)", r.stderr)
        self.assertIn("RGF_MOTOR_CURRENT_STEPS = 800", r.stdout)
        self.assertEqual(self.value(can, "RGF_MOTOR_MODE"), "2")
        self.refused(can("run", "0"), 2, "refuses to start (fault 5, no-speed)")
        self.ok(*can("set", "RGF_MOTOR_MODE", "0", "RGF_MOTOR_SPEED", "20"))

    def test_group_and_broadcast_writes(self):
        # The node is in group 0.
        for option, frame, value in [(["--group", "0"], "to group 0 (CAN 0x100)", "33"),
                                     (["--broadcast"], "to every node (CAN 0x0FF)", "34"),
                                     (["--group", "1"], "to group 1 (CAN 0x101)", "35")]:
            with self.subTest(option=option):
                out = self.ok(*can("set", *option, "RGF_MOTOR_FAN_LOW_T", value))
                self.assertEqual(out, f"sent {frame}: RGF_MOTOR_FAN_LOW_T = {value}\n")
        self.assertEqual(self.value(can, "RGF_MOTOR_FAN_LOW_T"), "34", "group 1 is not its own")
        out = self.ok(*can("move", "-200", "--group", "0", "--mode", "1"))
        self.assertEqual(out.splitlines(), [
            "sent to group 0 (CAN 0x100): RGF_MOTOR_DIRECTION = 0",
            "sent to group 0 (CAN 0x100): RGF_MOTOR_MODE = 1",
            "sent to group 0 (CAN 0x100): RGF_MOTOR_STEP_COUNT = 200",
            "sent to group 0 (CAN 0x100): RGF_MOTOR_RUN = 1"])
        self.wait_for("RGF_MOTOR_STEP_COUNT", lambda v: v == "200")
        self.wait_for("RGF_MOTOR_RUN", lambda v: v == "0")
        self.wait_for("RGF_MOTOR_RUN_STATE", lambda v: v == "0")
        self.assertEqual(self.value(can, "RGF_MOTOR_CURRENT_STEPS"), "200")

    def test_scan_finds_the_node(self):
        self.assertEqual(self.ok("--can", NODE["can"], "scan"), "3\n")

    def test_watch_prints_a_header_and_a_line_per_sample(self):
        lines = self.ok(*can("watch", "RGF_SYS_ADDR", "RGF_SYS_TIME", "--interval", "0.1",
                             "--count", "3")).splitlines()
        self.assertEqual(lines[0].split(), ["time/s", "RGF_SYS_ADDR", "RGF_SYS_TIME"])
        samples = [line.split() for line in lines[1:]]
        self.assertEqual(len(samples), 3)
        self.assertEqual([s[1] for s in samples], ["3", "3", "3"])
        times = [float(s[0]) for s in samples]
        self.assertAlmostEqual(times[2] - times[0], 0.2, delta=0.15)

    def test_ctrl_c_ends_quietly(self):
        p = subprocess.Popen([VELKOR, *can("watch", "RGF_SYS_TIME", "--interval", "0.1")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        p.stdout.readline()
        p.stdout.readline()
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 130)
        self.assertEqual(err, "velkor: interrupted\n")

    def test_no_answer_after_the_tries_and_time_asked(self):
        c, m = NODE["can"], NODE["mb"]
        for args, message in [
            (["--can", c, "--address", "5", "--timeout", "0.3", "--retries", "2", "get", "1"],
             f"no answer from node 5 on {c} after 2 tries (0.3 s each)"),
            (["--modbus", m, "--slave", "4", "--timeout", "0.3", "--retries", "2", "get", "1"],
             f"no answer from slave 4 on {m} after 2 tries (0.3 s each)"),
            (["--modbus", m, "--slave", "4", "--timeout", "0.3", "--retries", "1", "get", "1"],
             f"no answer from slave 4 on {m} after 1 try (0.3 s each)"),
        ]:
            with self.subTest(args=args):
                start = time.monotonic()
                self.refused(args, 1, message)
                tries = int(args[args.index("--retries") + 1])
                self.assertTrue(0.3 * tries <= time.monotonic() - start < 0.3 * tries + 1.5)

    def test_errors(self):
        c, m = NODE["can"], NODE["mb"]
        cases = [
            # Ports and answers.
            (["--can", "/nonexistent/x", "get", "1"], 1, "/nonexistent/x: no such port"),
            (["--modbus", "/nonexistent/x", "get", "1"], 1, "/nonexistent/x: no such port"),
            # The node's own refusal, in words.
            (modbus("set", "--force", "RGF_MOTOR_RUN", "1"), 1,
             "RGF_MOTOR_RUN: illegal data address (exception 2)"),
            # What Modbus does not reach.
            (modbus("get", "RGF_MOTOR_RUN"), 2,
             "RGF_MOTOR_RUN (register 50) is reached over CAN only"),
            (modbus("set", "RGF_SYS_GROUP_ID", "1", "70", "1"), 2,
             "70 (register 70) is reached over CAN only"),
            (modbus("move", "100"), 2, "are reached over CAN only"),
            (modbus("stop"), 2, "stop: RGF_MOTOR_RUN (register 50) is reached over CAN only"),
            (modbus("estop"), 2, "estop: RGF_MOTOR_RUN (register 50) is reached over CAN only"),
            (modbus("scan"), 2, "scan looks for nodes on CAN only"),
            # Names and values.
            (can("get", "RGF_NOPE"), 2, "unknown register 'RGF_NOPE'"),
            (can("get", "RGF_SYS_ADR"), 2, "(did you mean RGF_SYS_ADDR?)"),
            (can("get", "100"), 2, "unknown register '100'"),
            (can("set", "RGF_MOTOR_FAN_HIGH_T", "200"), 2,
             "RGF_MOTOR_FAN_HIGH_T: 200 is out of range (-40 to 150)"),
            (can("set", "RGF_MOTOR_MODE", "7"), 2, "RGF_MOTOR_MODE: 7 is not one of 0, 1, 2"),
            (can("set", "RGF_MOTOR_FAN_LOW_T"), 2, "a value is missing after"),
            (can("set", "RGF_MOTOR_FAN_LOW_T", "warm"), 2, "'warm' is not a number"),
            (can("set", "--force", "RGF_MOTOR_FAN_LOW_T", "1e39"), 2,
             "does not fit a float register"),
            (can("move", "1.5"), 2, "not a whole number of steps"),
            (can("move", "100", "--dir", "2"), 2, "RGF_MOTOR_DIRECTION: 2 is not one of 0, 1"),
            (can("watch", "1", "--interval", "0"), 2, "--interval must be"),
            (can("set", "RGF_MOTOR_SPEED", "5e9"), 2,
             "5000000000 is out of range (0 to 4294967295)"),
            # Digits of other scripts, and numbers too long for any register.
            (can("get", "²"), 2, "unknown register '²'"),
            (can("get", "¹"), 2, "unknown register '¹'"),
            (can("set", "²", "3"), 2, "unknown register '²'"),
            (can("set", "RGF_MOTOR_FAN_LOW_T", "٣"), 2, "'٣' is not a number"),
            (can("watch", "²"), 2, "unknown register '²'"),
            (can("get", "7" * 5000), 2, "indices are 0 to 99"),
            (["--address", "³", "--can", c, "get", "1"], 2, "'³' is not a whole number"),
            # Signs, speed mode, groups.
            (can("move", "-800", "--dir", "0"), 2, "give the direction once"),
            (can("run", "5", "--wait"), 2, "run --wait: a speed-mode run has no end of its own"),
            (modbus("run", "5"), 2, "run: RGF_MOTOR_RUN (register 50) is reached over CAN only"),
            (modbus("set", "--group", "1", "RGF_MOTOR_FAN_LOW_T", "30"), 2,
             "--group and --broadcast send CAN frames: not over Modbus"),
            (modbus("move", "100", "--broadcast"), 2,
             "--group and --broadcast send CAN frames: not over Modbus"),
            (can("move", "100", "--group", "1", "--wait"), 2, "--group and --broadcast get no"),
            (can("set", "--group", "256", "1", "0"), 2, "256 is not 0 to 255"),
            (can("get", "--address", "16", "1"), 2, "argument --address: 16 is not 0 to 15"),
            (can("set", "--group", "1", "--broadcast", "1", "0"), 2, "not allowed with"),
            # Arguments.
            (["get", "1"], 2, "get needs a link"),
            (["--can", c, "--modbus", m, "get", "1"], 2, "give one link"),
            (["--timeout", "0", "--can", c, "get", "1"], 2, "not a positive number of seconds"),
            (["--address", "x", "--can", c, "get", "1"], 2, "'x' is not a whole number"),
            (["--bogus", "get", "1"], 2, "unrecognized arguments: --bogus"),
            (["--can", c], 2, "arguments are required: COMMAND"),
            (["jump"], 2, "invalid choice: 'jump'"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.refused(args, status, message)


class WithoutNode(unittest.TestCase):
    def test_a_stale_link_to_another_programs_terminal_is_not_opened(self):
        # A killed node's link points at a pseudo-terminal that another
        # program now has: without the node's held lock the tool refuses it
        # and writes nothing into that terminal.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        os.set_blocking(master, False)
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "can")
            os.symlink(os.ttyname(slave), link)
            for lock, words in [
                    (None, "a stale link (its node is gone: " + link + ".lock: No such file"),
                    ("velkor-sim pid 1 serves " + link + "\n", "no node holds " + link + ".lock"),
                    ("something else\n", "is not a node's lock")]:
                with self.subTest(lock=lock):
                    if lock is not None:
                        pathlib.Path(link + ".lock").write_text(lock)
                    for argv in (["--can", link, "get", "1"], ["--modbus", link, "get", "1"]):
                        r = velkor(*argv, timeout=20)
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertIn(words, r.stderr)
                        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                    with self.assertRaises(BlockingIOError):
                        os.read(master, 100)  # nothing was written to the terminal


    def test_values_print_as_the_shortest_float32_text(self):
        for value, text in [(41.5, "41.5"), (0.1, "0.1"), (3200.0, "3200"), (-40.0, "-40"),
                            (26.666666, "26.666666"), (1 / 3, "0.33333334"),
                            (4294967295.0, "4294967300"), (16777217.0, "16777216"),
                            (1e-7, "1e-07"), (3e20, "3e+20"), (math.nan, "nan"),
                            (-math.inf, "-inf")]:
            self.assertEqual(regmap.format_value(value), text, value)
        rng = random.Random(7)
        for _ in range(2000):
            x = regmap.to_float32(rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30))
            self.assertEqual(regmap.to_float32(float(regmap.format_value(x))), x)

    def test_regs_needs_no_link_and_no_bus_or_plot_library(self):
        code = ("import sys; sys.path.insert(0, sys.argv[1]); from velkor.cli import main\n"
                "assert main(['regs']) == 0\n"
                "assert main(['--can', '/nonexistent/x', 'get', '1']) == 1\n"
                "print(sorted(m for m in ('matplotlib', 'pymodbus') if m in sys.modules))\n")
        r = subprocess.run([sys.executable, "-c", code, str(ROOT / "tools")], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], "[]")
        row = next(line for line in lines if " RGF_SYS_ADDR " in line).split()
        self.assertEqual(row[:6], ["1", "RGF_SYS_ADDR", "setting", "0", "to", "15"])
        # Whole-number ranges exactly as the map gives them, not as float32.
        row = next(line for line in lines if line.split()[1:2] == ["RGF_MOTOR_STEP_COUNT"])
        self.assertIn(" 0 to 4294967295 ", row)
        self.assertFalse(any(" RGF_MOTOR_RUN " in line and "Modbus" in line for line in lines))


class FakeNode:
    """A node as the tool sees a move over CAN: after the start command the run
    command stays pending (and the run state 0, the steps those of the last
    move) for `lag` polls, then the move runs for `polls` polls."""

    def __init__(self, lag, polls, steps, fault=0, takes=True, mode=1.0):
        self.regs = {49: 0.0, 50: 0.0, 52: 1600.0, 3: 0.0, 42: 20.0, 46: mode}
        self.writes = []
        self.lag, self.polls, self.steps, self.fault, self.takes = lag, polls, steps, fault, takes
        self.poll = None
        self.faults = [(fault, 1, 12.0)] if fault else []

    def read(self, reg):
        if reg.index == 50 and self.poll is not None:
            self.poll += 1
            if self.takes and self.poll > self.lag:
                self.regs[50] = 0.0
                running = self.poll <= self.lag + self.polls
                self.regs[49] = 4.0 if running else 0.0
                self.regs[52] = self.steps * (self.poll - self.lag) / (self.polls + 1)
                if not running:
                    self.regs[52], self.regs[3] = float(self.steps), float(self.fault)
        return self.regs.get(reg.index, 0.0)

    def write(self, reg, value):
        self.writes.append((reg.index, value))
        self.regs[reg.index] = value
        if reg.index == 50 and value == 1.0:
            self.poll = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


class MoveEnd(unittest.TestCase):
    def setUp(self):
        self.rmap = regmap.RegisterMap()
        saved = commands.POLL_S, commands.TAKE_WAIT_S
        commands.POLL_S, commands.TAKE_WAIT_S = 0.0, 0.2
        self.addCleanup(setattr, commands, "POLL_S", saved[0])
        self.addCleanup(setattr, commands, "TAKE_WAIT_S", saved[1])

    def move(self, node, *extra):
        args = types.SimpleNamespace(modbus=None, steps="3200", dir="1", mode=None, speed="30",
                                     wait=True)
        for key, value in zip(extra[::2], extra[1::2]):
            setattr(args, key, value)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = commands.cmd_move(args, self.rmap, lambda: node)
        return status, out.getvalue(), err.getvalue()

    def test_a_start_not_yet_taken_is_not_the_end(self):
        for lag in (0, 1, 3):
            with self.subTest(lag=lag):
                node = FakeNode(lag=lag, polls=4, steps=3200)
                status, out, _ = self.move(node)
                self.assertEqual(status, 0)
                self.assertEqual(out, "RGF_MOTOR_CURRENT_STEPS = 3200\nRGF_MOTOR_RUN_STATE = 0 (standby)\n")
                self.assertEqual(node.poll, lag + 5)
                # The speed given is written back to the node's own at the end.
                self.assertEqual(node.writes,
                                 [(41, 1.0), (42, 30.0), (51, 3200.0), (50, 1.0), (42, 20.0)])

    def test_how_a_followed_move_ends(self):
        # (node, options) -> exit status, the words on standard error, the
        # registers written.
        cases = [
            ("stopped short by another program", dict(steps=1000), (), 3,
             "velkor: the move was stopped after 1000 of 3200 steps",
             [(41, 1.0), (42, 30.0), (51, 3200.0), (50, 1.0), (42, 20.0)]),
            ("a node left in speed mode runs a distance, then its mode is back",
             dict(steps=3200, mode=2.0), (), 0,
             "velkor: the node is in speed mode (RGF_MOTOR_MODE = 2); this move runs in "
             "closed loop (0)",
             [(41, 1.0), (42, 30.0), (51, 3200.0), (46, 0.0), (50, 1.0), (46, 2.0), (42, 20.0)]),
            ("a fault", dict(steps=3200, fault=8), (), 3,
             "velkor: the move ended with fault 8 (stall, critical)", None),
        ]
        for name, node_options, extra, status, words, writes in cases:
            with self.subTest(name):
                node = FakeNode(lag=1, polls=3, **node_options)
                got, _, err = self.move(node, *extra)
                self.assertEqual(got, status)
                self.assertIn(words, err)
                if writes is not None:
                    self.assertEqual(node.writes, writes)

    def test_a_move_that_does_not_end_in_twice_its_planned_time_is_given_up(self):
        # 3200 steps at 30 rad/s, 1600 a turn, ramps 100 and 200 rad/s^2:
        # 0.42 + 0.3 + 0.15 s planned; the fake runs on for ever.
        node = FakeNode(lag=0, polls=10 ** 9, steps=3200)
        node.regs.update({38: 200.0, 39: 8.0, 43: 1.0, 44: 100.0, 45: 200.0})
        saved = commands.WAIT_FACTOR, commands.WAIT_MARGIN_S
        commands.WAIT_FACTOR, commands.WAIT_MARGIN_S = 0.1, 0.0
        self.addCleanup(setattr, commands, "WAIT_FACTOR", saved[0])
        self.addCleanup(setattr, commands, "WAIT_MARGIN_S", saved[1])
        started = time.monotonic()
        with self.assertRaises(LinkError) as gave_up:
            self.move(node)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertIn("the move has not ended within 0.1 s", str(gave_up.exception))
        self.assertIn("velkor stop ends it", str(gave_up.exception))
        self.assertAlmostEqual(commands._planned_seconds(node, self.rmap, 3200),
                               0.419 + 0.3 + 0.15, delta=0.001)

    def test_speed_below_1_and_a_speed_mode_wait_are_refused_before_anything_is_sent(self):
        for extra, message in [(("speed", "0"), "RGF_MOTOR_SPEED: 0 is below 1 rad/s"),
                               (("speed", "0.5"), "refuses to start (fault 5, no-speed)"),
                               (("mode", "2"), "move --mode 2 --wait: a speed-mode run has no "
                                "end of its own")]:
            with self.subTest(extra=extra):
                node = FakeNode(lag=0, polls=1, steps=3200)
                with self.assertRaises(UsageError) as refused:
                    self.move(node, *extra)
                self.assertIn(message, str(refused.exception))
                self.assertEqual(node.writes, [])

    def test_a_move_of_no_steps_ends_once_taken(self):
        status, out, _ = self.move(FakeNode(lag=2, polls=0, steps=0), "steps", "0")
        self.assertEqual((status, out),
                         (0, "RGF_MOTOR_CURRENT_STEPS = 0\nRGF_MOTOR_RUN_STATE = 0 (standby)\n"))

    def test_a_start_never_taken_times_out(self):
        with self.assertRaisesRegex(LinkError, "did not take the run command"):
            self.move(FakeNode(lag=0, polls=0, steps=0, takes=False))

    def test_a_fault_is_reported_in_the_words_of_the_register_map(self):
        cases = [
            (1, "fault 1 (gave-up, critical): the closed loop gave up after five corrections, "
                "the shaft still two or more steps off (the step difference left: 12)"),
            (7, "fault 7 (driver-off, warning): a start refused because the driver would stay "
                "switched off: RGF_MOTOR_AUTO_POWER other than 1 with RGF_MOTOR_ENABLE 0 "
                "(RGF_MOTOR_AUTO_POWER: 12)"),
            (9, "fault 9: unknown fault"),
        ]
        for code, words in cases:
            with self.subTest(code=code):
                status, out, err = self.move(FakeNode(lag=1, polls=3, steps=3100, fault=code))
                self.assertEqual(status, EXIT_FAULT)
                self.assertTrue(out.endswith(f"RGF_SYS_ERROR = {code}\n"), out)
                self.assertEqual(err, f"velkor: the move ended with {words}\n")

    def test_modbus_is_refused_before_anything_is_written(self):
        node = FakeNode(lag=0, polls=1, steps=1)
        with self.assertRaisesRegex(UsageError, "over CAN only"):
            self.move(node, "modbus", "/dev/null")
        self.assertEqual(node.writes, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

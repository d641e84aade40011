"""A real CAN tool (python-can through its SLCAN interface) on the virtual
node's bus: register frames, broadcast and group writes, address and group
changes, malformed frames, and a move commanded and followed over CAN; and
two adapters on one bus (--can given twice), in a node and in a machine.

Usage: can_client_test.py path/to/velkor-sim
"""

import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import can

SIM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/host/bin/velkor-sim"


def frame(cmd, reg, value=0.0, length=8):
    data = bytes([cmd, reg]) + struct.pack("<f", value) + bytes(2)
    return data[:length]


class CanClient(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        link = os.path.join(self.dir.name, "velkor-can")
        self.node = subprocess.Popen([SIM, "--address", "3", "--can", link, "--quiet"])
        for _ in range(200):
            if os.path.islink(link):
                break
            time.sleep(0.02)
        self.bus = can.Bus(interface="slcan", channel=link, bitrate=1000000)
        time.sleep(0.3)  # the node's first 100 ms task has run

    def tearDown(self):
        self.bus.shutdown()
        self.node.terminate()
        self.node.wait(timeout=10)
        self.dir.cleanup()

    def send(self, can_id, data, **kw):
        self.bus.send(can.Message(arbitration_id=can_id, data=data, is_extended_id=False, **kw))

    def receive(self, timeout=0.5):
        """The next frame on the bus, or None."""
        return self.bus.recv(timeout)

    def ask(self, can_id, data, answer_id):
        """Sends a frame and returns the data of the answer on answer_id."""
        self.send(can_id, data)
        deadline = time.time() + 1.0
        while time.time() < deadline:
            msg = self.receive(0.2)
            if msg is not None and msg.arbitration_id == answer_id:
                return bytes(msg.data)
        self.fail(f"no answer on {answer_id:#x} to {can_id:#x} {data.hex(' ')}")

    def read(self, reg, node=3):
        data = self.ask(0x200 + node, frame(1, reg), 0x300 + node)
        return struct.unpack("<f", data[2:6])[0]

    def assert_silent(self, seconds=0.3):
        msg = self.receive(seconds)
        self.assertIsNone(msg, f"unexpected frame {msg}")

    def test_worked_frames(self):
        self.assertEqual(self.ask(0x203, bytes.fromhex("02 0A 00 00 80 3F 00 00"), 0x303),
                         bytes.fromhex("02 0A 00 00 80 3F 00 00"))
        self.assertEqual(self.ask(0x203, bytes.fromhex("01 0A 00 00 00 00 00 00"), 0x303),
                         bytes.fromhex("01 0A 00 00 80 3F 00 00"))
        self.assertEqual(self.read(10), 1.0)
        # An unknown command: the register's value and CAN_ERR_CMD, nothing written.
        self.assertEqual(self.ask(0x203, frame(0x07, 10, 9.0), 0x303),
                         bytes.fromhex("07 0A 00 00 80 3F 00 01"))
        self.assertEqual(self.read(10), 1.0)
        # A frame for another node is not answered.
        self.send(0x204, frame(1, 10))
        self.assert_silent()

    def test_broadcast_and_group_writes_are_not_answered(self):
        self.send(0x0FF, frame(2, 70, 12.5))
        self.assert_silent()
        self.assertEqual(self.read(70), 12.5)
        # The node joins group 5 within 100 ms of its group register changing.
        self.send(0x105, frame(2, 71, 1.0))
        self.assert_silent()
        self.assertEqual(self.read(71), 0.0, "not in group 5 yet")
        self.ask(0x203, frame(2, 2, 5.0), 0x303)  # RGF_SYS_GROUP_ID
        time.sleep(0.25)
        self.send(0x105, frame(2, 71, 2.0))
        self.assert_silent()
        self.assertEqual(self.read(71), 2.0)

    def test_address_change_moves_the_answers(self):
        self.ask(0x203, frame(2, 1, 7.0), 0x303)  # RGF_SYS_ADDR
        time.sleep(0.25)
        self.assertEqual(self.read(1, node=7), 7.0)
        self.send(0x203, frame(1, 1))
        self.assert_silent()

    def test_short_frames_and_registers_past_the_file(self):
        self.send(0x203, frame(2, 70, 3.0, length=5))
        self.assert_silent()
        self.assertEqual(self.read(70), 0.0)
        # Register 150 is no register: CAN_ERR_PARAM and 0.0, nothing written.
        self.assertEqual(self.ask(0x203, frame(2, 150, 3.0), 0x303),
                         bytes.fromhex("02 96 00 00 00 00 00 02"))
        self.send(0x0FF, frame(2, 200, 3.0))
        self.assert_silent()

    def test_move_commanded_and_followed_over_can(self):
        deadline = time.time() + 5
        while self.read(49) != 0.0 and time.time() < deadline:  # start-up move ends
            time.sleep(0.1)
        self.ask(0x203, frame(2, 46, 1.0), 0x303)  # open-loop distance mode
        self.ask(0x203, frame(2, 51, 3200.0), 0x303)  # RGF_MOTOR_STEP_COUNT
        self.ask(0x203, frame(2, 50, 1.0), 0x303)  # RGF_MOTOR_RUN
        seen_moving = False
        deadline = time.time() + 8
        while time.time() < deadline:
            state = self.read(49)
            seen_moving |= state != 0.0
            if seen_moving and state == 0.0:
                break
            time.sleep(0.05)
        # Read after the state: both come from the same 100 ms cycle or a later one.
        steps = self.read(52)
        self.assertTrue(seen_moving)
        self.assertEqual(steps, 3200.0)
        self.assertEqual(self.read(49), 0.0)
        self.assertEqual(self.read(50), 0.0, "the command was taken")


class Client:
    """One SLCAN adapter's tool: it sees every frame others send on the bus."""

    def __init__(self, link):
        self.bus = can.Bus(interface="slcan", channel=link, bitrate=1000000)
        self.seen = []  # every frame received, answers and others' requests

    def ask(self, node, cmd, reg, value=0.0):
        """The value of node's answer to this command for this register."""
        self.bus.send(can.Message(arbitration_id=0x200 + node, data=frame(cmd, reg, value),
                                  is_extended_id=False))
        deadline = time.time() + 2.0
        while time.time() < deadline:
            msg = self.bus.recv(0.2)
            if msg is None:
                continue
            self.seen.append(msg)
            if msg.arbitration_id == 0x300 + node and msg.data[0] == cmd and msg.data[1] == reg:
                return struct.unpack("<f", bytes(msg.data[2:6]))[0]
        raise AssertionError(f"no answer from node {node} to {cmd} {reg}")


class TwoAdapters(unittest.TestCase):
    """--can twice: two adapters on the same bus, each its own station. One
    client reads registers while the other commands a move; each gets the
    answers to its own requests and sees the other's frames, as on a bus."""

    def start(self, *args):
        self.dir = tempfile.TemporaryDirectory()
        links = [os.path.join(self.dir.name, name) for name in ("can-a", "can-b")]
        err = open(os.path.join(self.dir.name, "err"), "w+")
        node = subprocess.Popen([SIM, *args, "--quiet", "--can", links[0], "--can", links[1]],
                                stderr=err)
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(err.close)
        self.addCleanup(node.wait, 10)
        self.addCleanup(node.terminate)
        for _ in range(200):
            err.seek(0)
            ready = [line for line in err.read().splitlines() if " ready (" in line]
            if len(ready) == 2:
                break
            time.sleep(0.02)
        self.assertEqual([line.split()[1] for line in ready], links)
        clients = [Client(link) for link in links]
        for c in clients:
            self.addCleanup(c.bus.shutdown)
        time.sleep(0.3)
        return clients

    def move_and_reads(self, mover, reader, moving, read):
        """mover commands a move of node `moving` and follows it while reader
        reads node `read`'s address register over and over."""
        reads = []
        done = threading.Event()

        def keep_reading():
            while not done.is_set():
                reads.append(reader.ask(read, 1, 1))

        deadline = time.time() + 5
        while mover.ask(moving, 1, 49) != 0.0 and time.time() < deadline:
            time.sleep(0.1)  # the start-up move ends
        thread = threading.Thread(target=keep_reading)
        thread.start()
        try:
            self.assertEqual(mover.ask(moving, 2, 46, 1.0), 1.0)
            self.assertEqual(mover.ask(moving, 2, 51, 3200.0), 3200.0)
            self.assertEqual(mover.ask(moving, 2, 50, 1.0), 1.0)
            seen_moving = False
            deadline = time.time() + 8
            while time.time() < deadline:
                state = mover.ask(moving, 1, 49)
                seen_moving |= state != 0.0
                if seen_moving and state == 0.0:
                    break
            self.assertTrue(seen_moving)
            self.assertEqual(mover.ask(moving, 1, 52), 3200.0)
        finally:
            done.set()
            thread.join(10)
        self.assertGreater(len(reads), 10)
        self.assertEqual(set(reads), {float(read)})
        # Each adapter carried the other's requests too.
        self.assertTrue(any(m.arbitration_id == 0x200 + moving and bytes(m.data[:2]) == b"\x02\x33"
                            for m in reader.seen), "the reader did not see the move command")
        self.assertTrue(any(m.arbitration_id == 0x200 + read for m in mover.seen),
                        "the mover did not see the reads")

    def test_one_node(self):
        a, b = self.start("--address", "3")
        self.move_and_reads(mover=b, reader=a, moving=3, read=3)

    def test_machine(self):
        a, b = self.start("--nodes", "2")
        self.move_and_reads(mover=a, reader=b, moving=2, read=1)


class SlowReader(unittest.TestCase):
    """A client that reads its adapter slower than the bus runs (python-can
    reads a byte at a time) loses whole frames, never part of a line, and
    the adapter's status flags then report the overrun."""

    def test_lines_stay_whole(self):
        import select
        import tty
        with tempfile.TemporaryDirectory() as tmp:
            a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
            sim = subprocess.Popen([SIM, "--address", "1", "--can", a, "--can", b, "--quiet"],
                                   stderr=subprocess.PIPE, text=True)
            try:
                sim.stderr.readline()
                sim.stderr.readline()
                fds = []
                for path in (a, b):
                    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
                    tty.setraw(fd)
                    os.write(fd, b"S8\rO\r")
                    fds.append(fd)
                fa, fb = fds
                time.sleep(0.2)
                stop = threading.Event()

                def drain_a():
                    while not stop.is_set():
                        if select.select([fa], [], [], 0.05)[0]:
                            os.read(fa, 65536)

                got = []

                def slow_b():
                    while not stop.is_set():
                        for _ in range(16):
                            if select.select([fb], [], [], 0)[0]:
                                got.append(os.read(fb, 1))
                        time.sleep(0.0005)

                threads = [threading.Thread(target=drain_a), threading.Thread(target=slow_b)]
                for t in threads:
                    t.start()
                for i in range(20000):
                    os.write(fa, b"t1238%08X00000000\r" % i)
                stop.set()
                for t in threads:
                    t.join()
                lines = [x for x in b"".join(got).split(b"\r")[:-1] if x]
                bad = [x for x in lines if len(x) != 21 or not x.startswith(b"t1238")]
                self.assertGreater(len(lines), 100)
                self.assertEqual(bad[:3], [], f"{len(bad)} lines cut short")
                self.assertLess(len(lines), 20000, "the reader was not slower than the bus")
                while select.select([fb], [], [], 0.2)[0]:
                    os.read(fb, 65536)
                os.write(fb, b"F\r")
                answer = b""
                while not answer.endswith(b"\r") and select.select([fb], [], [], 2)[0]:
                    answer += os.read(fb, 64)
                self.assertTrue(answer.endswith(b"F08\r"), answer[-16:])
                for fd in fds:
                    os.close(fd)
            finally:
                sim.terminate()
                sim.wait(timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""A real CAN tool (python-can through its SLCAN interface) on the virtual
node's bus: register frames, broadcast and group writes, address and group
changes, malformed frames, and a move commanded and followed over CAN.

Usage: can_client_test.py path/to/velkor-sim
"""

import os
import struct
import subprocess
import sys
import tempfile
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


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""velkor update rehearsed on the twin: a machine of four nodes (1, 2 and 4
running the node image, 3 the bootloader and application pair) reached
through SLCAN adapters, paced to the wall clock. The update of node 3 while
the other nodes are read and one of them moves; a power cut in the middle of
an update; an image with a damaged byte, refused by the tool and, when it is
slipped past the tool, by the node.

Usage: update_rehearsal_test.py path/to/velkor-sim
(velkor-twin-image is taken from the same directory)
"""

import os
import pathlib
import queue
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest
import zlib


ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
from velkor import errors, links, regmap, update  # noqa: E402

SIM = sys.argv.pop(1) if len(sys.argv) > 1 else str(ROOT / "build/host/bin/velkor-sim")
TWIN_IMAGE = os.path.join(os.path.dirname(SIM), "velkor-twin-image")
VELKOR = ["/usr/bin/python3", str(ROOT / "scripts/velkor")]
NODES = ["--node", "1", "--node", "2", "--node", "3,image=pair", "--node", "4"]
PAIR = 3  # the node that runs the pair

READ, WRITE = links.CAN_READ, links.CAN_WRITE
REGS = {r.name: r.index for r in map(regmap.RegisterMap().by_name, (
    "RGF_SYS_ADDR", "RGF_APP_VERSION", "RGF_APP_CRC_HIGH", "RGF_APP_CRC_LOW",
    "RGF_MOTOR_POSITION_STEPS", "RGF_MOTOR_DIRECTION", "RGF_MOTOR_RUN_STATE", "RGF_MOTOR_RUN",
    "RGF_MOTOR_STEP_COUNT", "RGF_MOTOR_CURRENT_STEPS"))}
START_UP_STEPS = -1600  # every application's first move: a turn in direction 0
APP_AT = update.APP_BASE - 0x08000000  # the application area in a flash file


def make_image(tmp, version):
    path = os.path.join(tmp, f"app{version}.bin")
    subprocess.run([TWIN_IMAGE, str(version), path], check=True, capture_output=True, timeout=30)
    data = pathlib.Path(path).read_bytes()
    return path, data, struct.unpack("<4I", data[-update.TRAILER_BYTES:])[2]


def velkor(*args, timeout=60):
    return subprocess.run([*VELKOR, *args], capture_output=True, text=True, timeout=timeout)


def bus_log(path):
    """The CAN frames of a bus log: (virtual time, sender, identifier, data)."""
    frames = []
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        w = line.split()
        if len(w) >= 5 and w[1] == "can":
            frames.append((float(w[0]), w[2].split(">")[0], int(w[3], 16),
                           bytes(int(b, 16) for b in w[5:])))
    return frames


class Adapter:
    """An SLCAN client on the machine's bus that hears every frame. A thread
    reads the pseudo-terminal in bulk and keeps up with a bus that carries an
    update (python-can's SLCAN interface reads it a byte at a time and falls
    behind); it counts the update's data frames to node 3 as they pass."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.frames = queue.Queue()
        self.malformed = []  # lines that are no frame, no acknowledgement
        self.data_frames = 0
        self.closing = False
        os.write(self.fd, b"C\rS8\rO\r")
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        if not self.closing:
            self.closing = True
            self.thread.join(5)
            os.close(self.fd)

    def _serve(self):
        rest = b""
        while not self.closing:
            if not select.select([self.fd], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                return  # the machine ended
            *lines, rest = (rest + chunk.replace(b"\a", b"\r")).split(b"\r")
            for line in lines:
                self._line(line.decode("ascii", "replace"))

    def _line(self, line):
        if line in ("", "z"):
            return
        if len(line) >= 5 and line[0] == "t" and len(line) == 5 + 2 * int(line[4], 16):
            try:
                can_id, data = int(line[1:4], 16), bytes.fromhex(line[5:])
            except ValueError:
                self.malformed.append(line)
                return
            if can_id == update.ID_REQUEST + PAIR and data[:1] == bytes([update.DATA]):
                self.data_frames += 1
            self.frames.put((can_id, data))
        else:
            self.malformed.append(line)

    def send(self, can_id, data):
        os.write(self.fd, b"t%03X%d%s\r" % (can_id, len(data), data.hex().upper().encode()))

    def receive(self, timeout):
        try:
            return self.frames.get(timeout=max(timeout, 0))
        except queue.Empty:
            return None

    def ask(self, can_id, data, answer_id, key, timeout=1.0):
        """The answer on answer_id whose first bytes are key, or None."""
        while self.receive(0) is not None:
            pass
        self.send(can_id, data)
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            frame = self.receive(left)
            if frame is not None and frame[0] == answer_id and frame[1].startswith(key):
                return frame[1]
        return None

    def request(self, cmd, node, reg, value=0.0, timeout=1.0):
        """The value of a node's answer to a register read or write, or None."""
        answer = self.ask(links.CAN_REQUEST + node,
                          bytes([cmd, reg]) + struct.pack("<f", value) + bytes(2),
                          links.CAN_ANSWER + node, bytes([cmd, reg]), timeout)
        return None if answer is None else struct.unpack_from("<f", answer, 2)[0]

    def read(self, node, reg, timeout=1.0):
        return self.request(READ, node, reg, timeout=timeout)

    def write(self, node, reg, value):
        return self.request(WRITE, node, reg, value)

    def boot_info(self, item, timeout=1.0):
        """Node 3's bootloader's answer to an info request, or None."""
        return self.ask(update.ID_REQUEST + PAIR, bytes([update.INFO, item]) + bytes(6),
                        update.ID_ANSWER + PAIR, bytes([update.INFO, update.OK, item]), timeout)

    def wait_data_frames(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.data_frames < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.data_frames >= count


class Rehearsal(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.flash_dir = os.path.join(self.tmp, "flash")
        os.mkdir(self.flash_dir)
        self.runs = 0

    def start(self, *names):
        """A machine with an adapter at each name; its bus log and status
        lines go to files of their own. Returns the process and the paths."""
        self.runs += 1
        paths = {name: os.path.join(self.tmp, name) for name in names}
        log = os.path.join(self.tmp, f"bus{self.runs}.log")
        err = open(os.path.join(self.tmp, f"status{self.runs}.txt"), "w+")
        self.addCleanup(err.close)
        cans = [a for p in paths.values() for a in ("--can", p)]
        machine = subprocess.Popen([SIM, *NODES, "--flash-dir", self.flash_dir, "--bus-log", log,
                                    *cans], stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self.stop, machine)
        deadline = time.monotonic() + 20
        while machine.poll() is None and time.monotonic() < deadline:
            err.seek(0)
            if sum(" ready (" in line for line in err) == len(paths):
                break
            time.sleep(0.02)
        err.seek(0)
        self.assertIsNone(machine.poll(), f"the machine ended: {err.read()}")
        machine.log, machine.err = log, err
        return machine, paths

    def adapter(self, path):
        a = Adapter(path)
        self.addCleanup(a.close)
        return a

    def tool(self, *args):
        proc = subprocess.Popen([*VELKOR, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        """SIGTERM (for the machine a power cut), SIGKILL when that fails."""
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdout, proc.stderr):
            if stream is not None:
                stream.close()
        return proc.returncode

    def wait_booted(self, adapter, nodes):
        """Until each node answers a read of its address. "ready" comes when
        the adapters are open; a loaded machine may take a while longer to
        boot the nodes."""
        deadline = time.monotonic() + 10
        while [adapter.read(n, REGS["RGF_SYS_ADDR"], timeout=0.2) for n in nodes] != list(nodes):
            self.assertLess(time.monotonic(), deadline, "the nodes do not answer")

    def power_cut(self, machine):
        self.assertIsNone(machine.poll(), "the machine ended before its power cut")
        self.assertEqual(self.stop(machine), 0, "the machine's exit status at a power cut")

    def status_lines(self, machine):
        machine.err.seek(0)
        return [line.strip() for line in machine.err if line.startswith("t=")]

    def assert_updated(self, proc, version, crc):
        """The update succeeded and read the file's version and CRC back; its
        output."""
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(out.splitlines()[-1].startswith(
            f"node {PAIR}: updated, runs version {version}, CRC-32 0x{crc:08X} ("), out)
        return out

    def move(self, adapter, node, steps):
        """A move in direction 1 by register writes, followed to its end;
        the steps it counted."""
        deadline = time.monotonic() + 10
        while adapter.read(node, REGS["RGF_MOTOR_RUN_STATE"]) != 0.0:
            self.assertLess(time.monotonic(), deadline, "the start-up move does not end")
            time.sleep(0.05)
        for name, value in (("RGF_MOTOR_DIRECTION", 1.0), ("RGF_MOTOR_STEP_COUNT", steps),
                            ("RGF_MOTOR_RUN", 1.0)):
            self.assertEqual(adapter.write(node, REGS[name], value), value, name)
        # The run state turns from 0 at the node's next motion task, and
        # back to 0 at the move's end.
        states = [adapter.read(node, REGS["RGF_MOTOR_RUN_STATE"])]
        deadline = time.monotonic() + 20
        while set(states) <= {0.0} or states[-1] != 0.0:
            self.assertLess(time.monotonic(), deadline, f"no move seen to its end: {states[-5:]}")
            time.sleep(0.02)
            states.append(adapter.read(node, REGS["RGF_MOTOR_RUN_STATE"]))
        return adapter.read(node, REGS["RGF_MOTOR_CURRENT_STEPS"])

    def test_update_while_the_others_are_read_and_one_moves(self):
        path, _, crc = make_image(self.tmp, 2)
        machine, paths = self.start("tool", "reads", "move")
        reader, mover = self.adapter(paths["reads"]), self.adapter(paths["move"])
        self.wait_booted(reader, (1, 2, 4))
        reads, done = [], threading.Event()

        def keep_reading():
            while not done.is_set():
                for node in (1, 2, 4):
                    reads.append((node, reader.read(node, REGS["RGF_SYS_ADDR"])))

        thread = threading.Thread(target=keep_reading)
        thread.start()
        try:
            updating = self.tool("update", path, "--can", paths["tool"], "--address", str(PAIR))
            self.assertTrue(mover.wait_data_frames(1, timeout=20), "no block was written")
            # Node 1 moves while node 3 takes its blocks.
            self.assertEqual(self.move(mover, 1, 6000.0), 6000.0)
            out = self.assert_updated(updating, 2, crc)
            self.assertIn(f"node {PAIR}: bootloader 1; in flash: version 1,", out)
        finally:
            done.set()
            thread.join(30)
        self.assertEqual(reader.malformed + mover.malformed, [], "lines cut short")
        self.assertEqual([node for node, value in reads if value is None], [],
                         "reads unanswered during the update")
        self.assertEqual([(node, value) for node, value in reads if value != node], [],
                         "answers with another node's address")
        self.assertGreater(len(reads), 30)

        # Node 1 put out exactly the steps it counted; nodes 2 and 4 did not
        # move. Node 3 runs the new image and moves as well.
        steps = [mover.read(n, REGS["RGF_MOTOR_POSITION_STEPS"]) for n in (1, 2, 4)]
        self.assertEqual(steps, [START_UP_STEPS + 6000.0, START_UP_STEPS, START_UP_STEPS])
        self.assertEqual([mover.read(PAIR, REGS[r]) for r in ("RGF_APP_VERSION",
                                                              "RGF_APP_CRC_HIGH",
                                                              "RGF_APP_CRC_LOW")],
                         [2.0, float(crc >> 16), float(crc & 0xFFFF)])
        move = velkor("--can", paths["tool"], "--address", str(PAIR), "move", "2000", "--wait")
        self.assertEqual(move.returncode, 0, move.stderr)
        self.assertIn("RGF_MOTOR_CURRENT_STEPS = 2000\n", move.stdout)
        self.assertEqual(mover.read(PAIR, REGS["RGF_MOTOR_CURRENT_STEPS"]), 2000.0)
        self.assertEqual(mover.read(PAIR, REGS["RGF_MOTOR_POSITION_STEPS"]),
                         START_UP_STEPS + 2000.0)

        # The bus log shows the overlap: node 1's start between node 3's
        # first and last data frames.
        self.power_cut(machine)
        frames = bus_log(machine.log)
        data = [t for t, who, can_id, d in frames
                if can_id == update.ID_REQUEST + PAIR and d[:1] == bytes([update.DATA])]
        starts = [t for t, who, can_id, d in frames if can_id == links.CAN_REQUEST + 1
                  and d[:2] == bytes([WRITE, REGS["RGF_MOTOR_RUN"]])]
        self.assertEqual(len(starts), 1)
        self.assertLess(data[0], starts[0])
        self.assertLess(starts[0], data[-1])

    def test_power_cut_mid_update_leaves_update_mode_and_a_second_update_completes(self):
        path, image, crc = make_image(self.tmp, 3)
        machine, paths = self.start("tool", "watch")
        watch = self.adapter(paths["watch"])
        updating = self.tool("update", path, "--can", paths["tool"], "--address", str(PAIR))
        blocks = -(-(len(image) - update.TRAILER_BYTES) // update.BLOCK_BYTES)
        frames = blocks * -(-update.BLOCK_BYTES // update.FRAME_BYTES)
        self.assertTrue(watch.wait_data_frames(frames // 3, timeout=30),
                        f"{watch.data_frames} data frames seen")
        watch.close()
        self.power_cut(machine)
        self.assertNotEqual(self.stop(updating), 0, "the update went on after the power cut")

        # What was written before the cut stays; the trailer is still erased.
        flash = pathlib.Path(self.flash_dir, f"node-{PAIR}.flash").read_bytes()
        self.assertEqual(len(flash), 0x10000)
        self.assertEqual(flash[APP_AT:APP_AT + update.BLOCK_BYTES], image[:update.BLOCK_BYTES])
        self.assertEqual(flash[-update.TRAILER_BYTES:], b"\xff" * update.TRAILER_BYTES)

        machine, paths = self.start("tool", "probe")
        probe = self.adapter(paths["probe"])
        self.wait_booted(probe, (1,))
        self.assertIsNone(probe.read(PAIR, REGS["RGF_SYS_ADDR"], timeout=0.5),
                          "an application answers")
        info = probe.boot_info(1)
        self.assertIsNotNone(info, "no bootloader answers")
        self.assertEqual(info[:4], bytes([update.INFO, update.OK, 1, 0]), "a valid image")
        probe.close()
        updating = self.tool("update", path, "--can", paths["tool"], "--address", str(PAIR))
        out = self.assert_updated(updating, 3, crc)
        self.assertIn(f"node {PAIR}: bootloader 1 (in update mode already); in flash: no valid "
                      "image\n", out)
        self.assertIn("| 3: bootloader, update mode ", self.status_lines(machine)[0])

    def test_damaged_image_refused_by_the_tool_and_by_the_node(self):
        good, image, crc = make_image(self.tmp, 2)
        length = len(image) - update.TRAILER_BYTES
        damaged = bytearray(image)
        damaged[length // 2] ^= 0x5A  # after the trailer's CRC was computed
        bad = os.path.join(self.tmp, "damaged.bin")
        pathlib.Path(bad).write_bytes(damaged)
        machine, paths = self.start("tool", "watch")
        watch = self.adapter(paths["watch"])
        self.wait_booted(watch, (PAIR,))

        r = velkor("update", bad, "--can", paths["tool"], "--address", str(PAIR))
        self.assertEqual(r.returncode, errors.EXIT_USAGE)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, f"velkor: {bad}: the image's CRC-32 is "
                         f"0x{zlib.crc32(damaged[:length]):08X}, its trailer says 0x{crc:08X}: "
                         "a damaged file\n")
        heard = iter(lambda: watch.receive(0.3), None)  # late answers to the boot wait too
        self.assertEqual([f for f in heard if f[0] in (update.ID_REQUEST + PAIR,
                                                       links.CAN_REQUEST + PAIR)], [],
                         "the tool sent a frame for a damaged file")

        # The same bytes through the tool's own protocol classes: the image
        # object of the good file, given the damaged bytes and keeping the
        # trailer's CRC, so that every block passes and only the finish can
        # tell.
        wrong = update.Image(good)
        wrong.data = bytes(damaged[:length])
        link = links.CanLink(PAIR, 0.5, 3, slcan=paths["tool"])
        node = update.NodeUpdate(link, regmap.RegisterMap(), PAIR)
        try:
            node.enter()
            node.write(wrong, node.info(wrong), lambda done: None)
            with self.assertRaises(errors.LinkError) as refused:
                node.finish(wrong)
            self.assertEqual(str(refused.exception), "image refused: the image in flash does "
                             "not match its CRC (status 8)")
            time.sleep(0.3)  # a hand-off to the damaged image would end the machine
            self.assertIsNone(machine.poll(), "the machine ended: the damaged image was started")
            self.assertEqual(node.boot.info()["valid"], False)
        finally:
            link.close()
        self.assertIsNone(watch.read(PAIR, REGS["RGF_SYS_ADDR"], timeout=0.5),
                          "an application answers")
        watch.close()

        updating = self.tool("update", good, "--can", paths["tool"], "--address", str(PAIR))
        out = self.assert_updated(updating, 2, crc)
        self.assertIn(f"node {PAIR}: bootloader 1 (in update mode already); in flash: no valid "
                      "image\n", out)
        self.assertIsNone(machine.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)

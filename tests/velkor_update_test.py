"""velkor update against fake nodes on a python-can virtual bus: each fake
serves the bootloader's update protocol over a bytearray of the application
area and, while its application runs, answers register frames. The command
runs in this process, its --can adapter opened as the virtual bus.

Usage: velkor_update_test.py
"""

import collections
import contextlib
import io
import os
import pathlib
import random
import signal
import struct
import sys
import tempfile
import threading
import unittest
import zlib
from unittest import mock

import can

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

from velkor import cli, links, update  # noqa: E402

AREA = update.APP_END - update.APP_BASE
VERSION_AT = 0x1C  # the image's version word: a reserved slot of the vector table
BUS = {}


def setUpModule():
    tmp = tempfile.TemporaryDirectory()
    port = os.path.join(tmp.name, "can")
    open(port, "w").close()  # the adapter's path must exist
    BUS.update(tmp=tmp, port=port, n=0)


def tearDownModule():
    BUS["tmp"].cleanup()


def image(length=3001, version=7, seed=1):
    """An application image of the given length and version, with a vector
    pair the bootloader takes, followed by its trailer."""
    body = bytearray(random.Random(seed).randbytes(length))
    body[0:8] = struct.pack("<II", update.RAM_END, update.APP_BASE + 0x101)
    body[VERSION_AT:VERSION_AT + 4] = struct.pack("<I", version)
    return bytes(body) + struct.pack("<4I", update.TRAILER_MAGIC, length, zlib.crc32(body), version)


class Fake:
    """One node. Its application answers register frames: writing 1 to
    register 5 answers, then resets it into the bootloader; registers 16 to 18
    report the version and CRC-32 of the trailer in flash. Its bootloader
    answers the update protocol.

    Options: lose / mute, sets of (command, n): the n-th request of that
    command (from 1) is not received / not answered; refuse {command: status}
    answered in place of success; silent: the bootloader answers nothing;
    starts: False keeps it in the bootloader after the finish; reports:
    (version, CRC) the application gives instead of its trailer's;
    on_request(fake, (command, n)) after each request; plain: the node's own
    image, which only stores register 5; busy: its motor moves, so it refuses
    register 5 with fault 10."""

    lose = mute = frozenset()
    refuse = {}
    silent = False
    plain = busy = False
    starts = True
    reports = None
    on_request = None

    def __init__(self, address, log, in_update=False, installed=None, **options):
        self.__dict__.update(options)
        self.address, self.log, self.boot = address, log, in_update
        self.flash = bytearray(b"\xff" * AREA)
        if installed is not None:
            length = len(installed) - update.TRAILER_BYTES
            self.flash[:length] = installed[:length]
            self.flash[-update.TRAILER_BYTES:] = installed[length:]
        self.count = collections.Counter()
        self.session()
        self.bus = can.interface.Bus(interface="virtual", channel=BUS["channel"])
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def stop(self):
        if self.stopped.is_set():
            return
        self.stopped.set()
        self.thread.join()
        self.bus.shutdown()

    def session(self):
        self.erased, self.open, self.written = False, None, set()

    def serve(self):
        while not self.stopped.is_set():
            msg = self.bus.recv(0.01)
            if msg is not None:
                self.frame(msg.arbitration_id, bytes(msg.data))

    def send(self, can_id, data):
        self.bus.send(can.Message(arbitration_id=can_id, data=data, is_extended_id=False))

    def frame(self, can_id, data):
        if self.boot and can_id == update.ID_REQUEST + self.address and len(data) == 8:
            self.count[data[0]] += 1
            request = (data[0], self.count[data[0]])
            self.log.append((self.address, data[0]))
            if request in self.lose:
                return
            answer = None if self.silent else self.update_frame(data)
            if answer is not None and request not in self.mute:
                self.send(update.ID_ANSWER + self.address, answer.ljust(8, b"\0"))
            if self.on_request:
                self.on_request(self, request)
        elif not self.boot and can_id == 0x200 + self.address:
            self.log.append((self.address, "register"))
            cmd, reg, value = data[0], data[1], struct.unpack_from("<f", data, 2)[0]
            if cmd == 1:
                value = self.registers().get(reg, 0.0)
            self.send(0x300 + self.address, bytes(data[:2]) + struct.pack("<f", value) + bytes(2))
            if (cmd, reg, value) == (2, 5, 1.0) and not (self.plain or self.busy):
                self.boot = True
                self.session()

    def trailer(self):
        return struct.unpack("<4I", self.flash[-update.TRAILER_BYTES:])

    def registers(self):
        if self.busy:
            return {3: 10.0}
        magic, _, crc, version = self.trailer()
        if magic != update.TRAILER_MAGIC:
            return {}
        version, crc = self.reports or (version, crc)
        return {16: float(version), 17: float(crc >> 16), 18: float(crc & 0xFFFF)}

    def update_frame(self, data):
        """The bootloader's answer to one request, None for a data frame."""
        cmd, number = data[0], data[1:3]
        n = struct.unpack_from("<H", data, 1)[0]

        def answer(status, *rest):
            return bytes([cmd, self.refuse.get(cmd, status) if status == 0 else status, *rest])

        if cmd == update.INFO:
            magic, length, crc, version = self.trailer()
            fields = [struct.pack("<BHH", 1, 1024, AREA), bytes([1]) + struct.pack("<I", length),
                      struct.pack("<xI", crc), struct.pack("<xI", version)]
            if data[1] > 3:
                return answer(1, data[1])
            if data[1] and magic != update.TRAILER_MAGIC:
                return answer(0, data[1], 0, 0, 0, 0, 0)
            return answer(0, data[1], *fields[data[1]])
        if cmd == update.ERASE:
            self.flash[:] = b"\xff" * AREA
            self.session()
            self.erased = True
            return answer(0, AREA // 1024)
        if cmd == update.BLOCK:
            self.open = None
            length = struct.unpack_from("<H", data, 3)[0]
            if not self.erased:
                return answer(3, *number)
            if not 1 <= length <= 256 or n * 256 + length > update.IMAGE_MAX:
                return answer(2, *number)
            self.open, self.length, self.buf, self.received = n, length, bytearray(256), set()
            return answer(0, *number)
        if cmd == update.DATA:
            k = data[1]
            if self.open is not None and k * 6 < self.length:
                self.buf[k * 6:k * 6 + 6] = data[2:8]
                self.received.add(k)
            return None
        if cmd == update.END:
            if self.open != n:
                return answer(3, *number)
            self.open, chunk, at = None, bytes(self.buf[:self.length]), n * 256
            if len(self.received) < (self.length + 5) // 6:
                return answer(4, *number)
            if zlib.crc32(chunk) != struct.unpack_from("<I", data, 4)[0]:
                return answer(5, *number)
            if n in self.written and self.flash[at:at + len(chunk)] != chunk:
                return answer(9, *number)
            self.flash[at:at + len(chunk)] = chunk
            self.written.add(n)
            return answer(0, *number, *struct.pack("<I", zlib.crc32(chunk)))
        if cmd == update.FINISH:
            length = int.from_bytes(data[1:4], "little")
            crc = struct.unpack_from("<I", data, 4)[0]
            sp, reset = struct.unpack_from("<II", self.flash)
            if not self.erased:
                return answer(3)
            if not 8 <= length <= update.IMAGE_MAX:
                return answer(2)
            if any(b not in self.written for b in range((length + 255) // 256)):
                return answer(10)
            if not (update.RAM_BASE < sp <= update.RAM_END and reset & 1
                    and update.APP_BASE <= reset - 1 < update.APP_BASE + length):
                return answer(7)
            if zlib.crc32(self.flash[:length]) != crc:
                return answer(8)
            if cmd in self.refuse:
                return answer(0)
            version = struct.unpack_from("<I", self.flash, VERSION_AT)[0]
            self.flash[-update.TRAILER_BYTES:] = struct.pack("<4I", update.TRAILER_MAGIC, length,
                                                             crc, version)
            self.boot = not self.starts
            self.session()
            return answer(0)
        return answer(1)


def virtual_bus(**opener):
    """The adapter the command opens: this test's virtual bus."""
    return can.interface.Bus(interface="virtual", channel=BUS["channel"])


class Update(unittest.TestCase):
    def setUp(self):
        BUS["n"] += 1
        BUS["channel"] = f"velkor-update-{BUS['n']}"
        self.log = []
        self.file = self.write_file(image())
        for name, seconds in (("ENTER_WAIT_S", 1.0), ("START_WAIT_S", 1.0)):
            self.addCleanup(setattr, update, name, getattr(update, name))
            setattr(update, name, seconds)

    def write_file(self, data, name="velkor-app.bin"):
        path = os.path.join(BUS["tmp"].name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def node(self, address=3, **options):
        fake = Fake(address, self.log, **options)
        self.addCleanup(fake.stop)
        return fake

    def velkor(self, *addresses, file=None, extra=()):
        """velkor update of the nodes at addresses: (status, out, err)."""
        argv = ["update", file or self.file, "--can", BUS["port"], "--timeout", "0.3", *extra]
        for a in addresses:
            argv += ["--address", str(a)]
        return self.run_main(argv)

    def run_main(self, argv):
        """Runs the command line in this process; (status, out, err)."""
        out, err = io.StringIO(), io.StringIO()
        saved = signal.getsignal(signal.SIGINT)
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), \
                    mock.patch.object(can, "Bus", virtual_bus):
                status = cli.main(argv)
        finally:
            signal.signal(signal.SIGINT, saved)
        return status, out.getvalue(), err.getvalue()

    def updated(self, fake, data=None):
        """The fake's flash holds the image of the file, trailer included, and
        its application runs."""
        data = data or image()
        length = len(data) - update.TRAILER_BYTES
        self.assertEqual(bytes(fake.flash[:length]), data[:length])
        self.assertEqual(bytes(fake.flash[-update.TRAILER_BYTES:]), data[length:])
        self.assertFalse(fake.boot)

    def failed(self, result, status, message):
        self.assertEqual(result[0], status, result)
        self.assertEqual(result[2], f"velkor: {message}\n")


class Updates(Update):
    def test_a_full_update_reads_the_new_version_back(self):
        old = image(length=2000, version=6, seed=2)
        fake = self.node(installed=old)
        status, out, err = self.velkor(3)
        self.assertEqual((status, err), (0, ""))
        crc = zlib.crc32(image()[:3001])
        self.assertEqual(out.splitlines(), [
            f"{self.file}: version 7, 3001 bytes, CRC-32 0x{crc:08X}",
            f"node 3: bootloader 1; in flash: version 6, 2000 bytes, CRC-32 "
            f"0x{zlib.crc32(old[:2000]):08X}",
            f"node 3: updated, runs version 7, CRC-32 0x{crc:08X} (12 blocks)"])
        self.updated(fake)
        # Asked over the register protocol after a first info went unanswered;
        # 11 full blocks of 43 data frames and one of 185 bytes in 31.
        requests = [what for _, what in self.log]
        self.assertEqual(requests[:2], ["register", update.INFO])
        self.assertEqual([fake.count[c] for c in range(1, 7)], [5, 1, 12, 11 * 43 + 31, 12, 1])

    def test_lost_frames_and_answers_are_sent_again(self):
        for lose, mute, resent in [
            ({(update.DATA, 50)}, set(), 1),  # block 1 misses a data frame
            (set(), {(update.END, 3)}, 1),  # block 2 written, its answer lost
            ({(update.BLOCK, 5)}, {(update.BLOCK, 8)}, 2),
            ({(update.END, 12)}, set(), 1),  # the last block's end frame
            (set(), {(update.ERASE, 1), (update.INFO, 2)}, 0),
            (set(), {(update.FINISH, 1)}, 0),  # the application started meanwhile
        ]:
            with self.subTest(lose=lose, mute=mute):
                fake = self.node(lose=lose, mute=mute)
                status, out, err = self.velkor(3)
                self.assertEqual((status, err), (0, ""))
                again = f", {resent} sent again" if resent else ""
                self.assertTrue(out.endswith(f"(12 blocks{again})\n"), out)
                self.updated(fake)
                fake.stop()

    def test_scan_lists_a_node_in_update_mode_as_such(self):
        self.node(3)
        self.node(4, in_update=True)
        status, out, err = self.run_main(["scan", "--can", BUS["port"], "--timeout", "0.3"])
        self.assertEqual((status, out, err), (0, "3\n4 (update mode)\n", ""))

    def test_several_nodes_in_turn(self):
        # Node 4 is still in update mode from an update cut short.
        fakes = [self.node(3), self.node(4, in_update=True), self.node(6)]
        status, out, err = self.velkor(3, 4, 6, 4)
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual([line.split(":")[0] for line in lines[1:]],
                         ["node 3", "node 3", "node 4", "node 4", "node 6", "node 6"])
        self.assertEqual(lines[1], "node 3: bootloader 1; in flash: no valid image")
        self.assertEqual(lines[3], "node 4: bootloader 1 (in update mode already); in flash: "
                         "no valid image")
        for fake in fakes:
            self.updated(fake)
        # One node after the other: each node's frames all before the next's;
        # node 4 answered the first info, so it got no register write.
        order = [a for a, _ in self.log]
        self.assertTrue(order == sorted(order), "the nodes' frames interleave")
        self.assertEqual(next(what for a, what in self.log if a == 4), update.INFO)

    def test_ctrl_c_leaves_update_mode_and_the_command_again_completes_it(self):
        def interrupt(fake, request):
            if request == (update.BLOCK, 5):
                os.kill(os.getpid(), signal.SIGINT)

        fake = self.node(on_request=interrupt)
        status, out, err = self.velkor(3, 4)
        self.assertEqual(status, 130)
        self.assertEqual(err, "velkor: interrupted: node 3 stays in update mode; running velkor "
                         f"update {self.file} --can {BUS['port']} --address 3 --address 4 "
                         "again completes it\n")
        self.assertTrue(fake.boot)
        fake.on_request = None
        status, out, err = self.velkor(3)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("node 3: bootloader 1 (in update mode already)", out)
        self.assertEqual(fake.count[update.ERASE], 2)
        self.updated(fake)


class Failures(Update):
    def test_bad_files_are_refused_before_any_frame(self):
        good = image()
        body = good[:-16]
        magic, length, crc, version = struct.unpack("<4I", good[-16:])
        damaged = body[:-1] + bytes([body[-1] ^ 1])

        def trailer(**fields):
            values = {**dict(magic=magic, length=length, crc=crc, version=version), **fields}
            return struct.pack("<4I", *values.values())

        big = update.IMAGE_MAX + 1
        cases = [
            (None, "cannot read: No such file or directory"),
            (good[:10], "10 bytes: no room for the 16-byte trailer an image ends in"),
            (body + trailer(magic=0x12345678),
             "not an update image: no trailer at its end (magic 0x12345678, not 0x4B4C4556)"),
            (body + b"\0" + trailer(), "its trailer gives an image of 3001 bytes, the file "
             "holds 3002 before it"),
            (damaged + trailer(), f"the image's CRC-32 is 0x{zlib.crc32(damaged):08X}, its "
             f"trailer says 0x{crc:08X}: a damaged file"),
            (bytes(big) + trailer(length=big), f"the image is {big} bytes, more than the "
             f"{update.IMAGE_MAX} the application area holds"),
            (bytes(8) + body[8:] + trailer(crc=zlib.crc32(bytes(8) + body[8:])),
             "no vector pair of the application area at the image's start (stack pointer "
             "0x00000000, reset handler 0x00000000)"),
        ]
        fake = self.node()
        for i, (data, message) in enumerate(cases):
            with self.subTest(message=message):
                path = os.path.join(BUS["tmp"].name, f"missing-{i}.bin")
                if data is not None:
                    path = self.write_file(data, f"bad-{i}.bin")
                self.failed(self.velkor(3, file=path), 2, f"{path}: {message}")
        self.assertEqual(self.log, [])
        self.assertFalse(fake.boot)

    def test_refusals_of_the_bootloader_in_words(self):
        for refuse, message in [
            ({update.FINISH: 8},
             "image refused: the image in flash does not match its CRC (status 8)"),
            ({update.END: 6}, "block 0 refused: erase or programming failed, or flash read "
             "back wrong (status 6)"),
        ]:
            with self.subTest(refuse=refuse):
                fake = self.node(refuse=refuse)
                self.failed(self.velkor(3), 1, f"node 3: {message}; node 3 stays in update mode")
                self.assertTrue(fake.boot)
                fake.stop()

    def test_no_answer_and_a_version_not_the_files(self):
        crc = zlib.crc32(image()[:3001])
        port = BUS["port"]
        for options, message in [
            (None, f"no answer on {port}, neither in update mode (CAN 0x603) nor to "
             "register writes (0x203)"),
            (dict(silent=True), "took the update request (RGF_UPDATE_RST = 1), but no "
             "bootloader answered in update mode (CAN 0x603) within 1 s (a node whose motor "
             "moves refuses it: fault 10, busy); node 3 may be in update mode"),
            (dict(plain=True), "took the update request (RGF_UPDATE_RST = 1) but did not "
             "reset: it still answers register reads, so it runs an image without the "
             "bootloader (the node's own image only stores that register)"),
            (dict(busy=True), "took the update request (RGF_UPDATE_RST = 1) but refused it: "
             "its motor moves (fault 10, busy); stop the move or wait for its end"),
            (dict(starts=False), "the new application does not answer register reads (CAN "
             "0x203) within 1 s of the finish"),
            (dict(reports=(7, crc ^ 1)), f"verify failed: the node runs version 7, CRC-32 "
             f"0x{crc ^ 1:08X}; {self.file} has version 7, 3001 bytes, CRC-32 0x{crc:08X}"),
        ]:
            with self.subTest(options=options):
                fake = None if options is None else self.node(**options)
                self.failed(self.velkor(3), 1, f"node 3: {message}")
                if fake:
                    fake.stop()

    def test_the_first_node_that_fails_ends_the_command(self):
        first = self.node(3)
        status, out, err = self.velkor(3, 5, 4, extra=["--retries", "1"])
        self.assertEqual(status, 1)
        self.assertEqual(err, f"velkor: node 5: no answer on {BUS['port']}, neither in update "
                         "mode (CAN 0x605) nor to register writes (0x205); not started: node 4\n")
        self.assertIn("node 3: updated, runs version 7", out)
        self.updated(first)

    def test_addresses_and_link_are_checked_first(self):
        self.node()
        for argv, message in [
            (["update", self.file, "--can", BUS["port"]], "update needs the nodes: --address N "
             "for each"),
            (["update", self.file, "--can", BUS["port"], "--address", "16"],
             "argument --address: 16 is not 0 to 15"),
            (["update", self.file, "--modbus", BUS["port"], "--address", "3"],
             "update: the bootloader is reached over CAN only, not Modbus"),
        ]:
            with self.subTest(argv=argv):
                status, _, err = self.run_main(argv)
                self.assertEqual(status, 2)
                self.assertIn(message, err)
        self.assertEqual(self.log, [])



class GarbledLine(unittest.TestCase):
    """An adapter line python-can cannot parse is a lost frame, not a crash."""

    def test_a_garbled_line_reads_as_another_kind_of_frame(self):
        class Bus:
            def recv(self, timeout):
                raise ValueError("invalid literal for int() with base 16: '6t6'")

        link = links.CanLink.__new__(links.CanLink)
        link._can, link._bus, link.address, link.faults, link.where = can, Bus(), 3, [], "x"
        self.assertEqual(link.receive(0.1), (-1, b""))

if __name__ == "__main__":
    unittest.main(verbosity=2)

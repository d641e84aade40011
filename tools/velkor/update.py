"""Firmware update over CAN of a node that runs the bootloader and application
pair: the image file and the bootloader's update protocol (Boot/Inc/update.h).

Requests to node N go on 0x600 + N, the bootloader's answers come on 0x700 +
N; every frame is 8 bytes, byte 0 the command, byte 1 of an answer its status,
numbers little-endian. The application takes the request to update through
its registers and reports the version it runs there afterwards.
"""

import math
import os
import struct
import time
import zlib

from .errors import LinkError, NoAnswer, UsageError
from .links import CAN_REQUEST
from .regmap import format_value, to_float32

ID_REQUEST = 0x600
ID_ANSWER = 0x700

# The application area and the trailer that ends it.
APP_BASE = 0x08006000
APP_END = 0x08010000
TRAILER_BYTES = 16
TRAILER_MAGIC = 0x4B4C4556
IMAGE_MAX = APP_END - TRAILER_BYTES - APP_BASE
RAM_BASE = 0x20000000
RAM_END = 0x20005000
BLOCK_BYTES = 256
FRAME_BYTES = 6  # image bytes in one data frame

INFO, ERASE, BLOCK, DATA, END, FINISH = range(1, 7)
OK, MISSING, BAD_CRC = 0, 4, 5
STATUS_WORDS = {
    1: "unknown command or item",
    2: "block or image beyond the application area",
    3: "out of order (no erase yet, or the end of a block not open)",
    4: "a data frame of the block is missing",
    5: "the block's bytes do not match its CRC",
    6: "erase or programming failed, or flash read back wrong",
    7: "no valid vector pair at the start of the image",
    8: "the image in flash does not match its CRC",
    9: "the block was written before with other bytes",
    10: "finish before every block of the image was written",
}

# The application's registers: writing 1 to UPDATE_REGISTER resets the node
# into update mode; the image it runs reports its version and CRC-32 (high and
# low 16 bits) as whole numbers.
UPDATE_REGISTER = 5
VERSION_REGISTER, CRC_HIGH_REGISTER, CRC_LOW_REGISTER = 16, 17, 18

ERASE_PAGE_S = 0.02  # the longest erase of one flash page
ENTER_WAIT_S = 5.0  # from the update request to the bootloader's first answer
START_WAIT_S = 5.0  # from the finish to the new application's first answer


def status_text(status):
    return f"{STATUS_WORDS.get(status, 'unknown status')} (status {status})"


def _u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def _u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def _half(value):
    """A register holding 16 bits of a CRC as a whole number, or None."""
    if math.isfinite(value) and value == int(value) and 0 <= value <= 0xFFFF:
        return int(value)
    return None


class Image:
    """The application image of a file that ends in its trailer (magic,
    length, CRC-32, version), refused with a UsageError when anything is
    wrong with it."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < TRAILER_BYTES:
                    self._refuse(f"{size} bytes: no room for the {TRAILER_BYTES}-byte trailer "
                                 "an image ends in")
                f.seek(size - TRAILER_BYTES)
                magic, length, crc, self.version = struct.unpack("<4I", f.read(TRAILER_BYTES))
                if magic != TRAILER_MAGIC:
                    self._refuse(f"not an update image: no trailer at its end (magic "
                                 f"0x{magic:08X}, not 0x{TRAILER_MAGIC:08X})")
                if length != size - TRAILER_BYTES:
                    self._refuse(f"its trailer gives an image of {length} bytes, the file holds "
                                 f"{size - TRAILER_BYTES} before it")
                if length > IMAGE_MAX:
                    self._refuse(f"the image is {length} bytes, more than the {IMAGE_MAX} the "
                                 "application area holds")
                f.seek(0)
                self.data = f.read(length)
        except OSError as e:
            raise UsageError(f"{path}: cannot read: {e.strerror or e}") from None
        self.length, self.crc = length, crc
        if len(self.data) != length:
            self._refuse("the file changed while it was read")
        if zlib.crc32(self.data) != crc:
            self._refuse(f"the image's CRC-32 is 0x{zlib.crc32(self.data):08X}, its trailer says "
                         f"0x{crc:08X}: a damaged file")
        # The bootloader starts only an image with a vector pair of this part:
        # refused here, before a node's application is erased for it.
        sp, reset = struct.unpack_from("<II", self.data.ljust(8, b"\0"))
        if not (RAM_BASE < sp <= RAM_END and sp % 4 == 0 and reset & 1
                and APP_BASE <= reset - 1 < APP_BASE + length):
            self._refuse(f"no vector pair of the application area at the image's start (stack "
                         f"pointer 0x{sp:08X}, reset handler 0x{reset:08X})")
        self.blocks = (length + BLOCK_BYTES - 1) // BLOCK_BYTES

    def _refuse(self, why):
        raise UsageError(f"{self.path}: {why}")

    def block(self, n):
        return self.data[n * BLOCK_BYTES:(n + 1) * BLOCK_BYTES]

    def __str__(self):
        return f"version {self.version}, {self.length} bytes, CRC-32 0x{self.crc:08X}"


def scan_update_mode(link, addresses):
    """The addresses among those given whose bootloader answers an info
    request in update mode."""
    request = bytes([INFO, 0]).ljust(8, b"\0")
    return link.scan_with(
        addresses, lambda a: link.send_frame(ID_REQUEST + a, request),
        lambda can_id, data: can_id - ID_ANSWER if len(data) == 8 and data[0] == INFO else None)


class Bootloader:
    """The update protocol with one node through a CAN link: each answer is
    waited for link.timeout seconds, each request sent at most link.tries
    times."""

    def __init__(self, link, address):
        self.link = link
        self.address = address
        self.resent = 0  # blocks sent again

    def _send(self, data):
        self.link.send_frame(ID_REQUEST + self.address, bytes(data).ljust(8, b"\0"))

    def _once(self, data, timeout):
        """Sends a request once; its answer, or None when none came in time.
        An answer is the request's when it has its command and, from byte 2
        on, the item or block number the request gave."""
        data = bytes(data).ljust(8, b"\0")
        key = data[1:2] if data[0] == INFO else data[1:3] if data[0] in (BLOCK, END) else b""
        self.link.drain()
        self._send(data)
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            frame = self.link.receive(left)
            if frame is None:
                continue
            can_id, answer = frame
            if (can_id == ID_ANSWER + self.address and len(answer) == 8 and answer[0] == data[0]
                    and answer[2:2 + len(key)] == key):
                return answer
        return None

    def no_answer(self, what):
        tries = "try" if self.link.tries == 1 else "tries"
        return NoAnswer(f"no answer in update mode (CAN 0x{ID_REQUEST + self.address:03X}) to "
                        f"{what} on {self.link.where} after {self.link.tries} {tries} "
                        f"({self.link.timeout:g} s each)")

    def _ask(self, data, what, timeout=None):
        """The answer of a request, sent again while unanswered; an error
        status is a refusal."""
        for _ in range(self.link.tries):
            answer = self._once(data, timeout or self.link.timeout)
            if answer is None:
                continue
            if answer[1] != OK:
                raise LinkError(f"{what} refused: {status_text(answer[1])}")
            return answer
        raise self.no_answer(what)

    def probe(self):
        """True when the bootloader answers an info request at once."""
        return self._once([INFO, 0], self.link.timeout) is not None

    def info(self):
        """What the bootloader tells of itself and of the image in flash."""
        first = self._ask([INFO, 0], "info item 0")
        items = [self._ask([INFO, item], f"info item {item}") for item in (1, 2, 3)]
        return dict(boot_version=first[3], page=_u16(first, 4), area=_u16(first, 6),
                    valid=bool(items[0][3]), length=_u32(items[0], 4), crc=_u32(items[1], 4),
                    version=_u32(items[2], 4))

    def erase(self, pages):
        """Erases the application area: every page may take ERASE_PAGE_S."""
        self._ask([ERASE], "the erase", self.link.timeout + pages * ERASE_PAGE_S)

    def block(self, image, n):
        """Writes block n: its block frame, its data frames back to back and
        its end frame; all of it again when a frame or an answer is lost or
        the block's CRC does not match."""
        chunk = image.block(n)
        crc = zlib.crc32(chunk)
        number = struct.pack("<H", n)
        why = ""
        for attempt in range(self.link.tries):
            self.resent += attempt > 0
            answer = self._once(bytes([BLOCK]) + number + struct.pack("<H", len(chunk)),
                                self.link.timeout)
            if answer is None:
                why = "no answer to its block frame"
                continue
            if answer[1] != OK:
                raise LinkError(f"block {n} refused: {status_text(answer[1])}")
            for k in range(0, len(chunk), FRAME_BYTES):
                self._send(bytes([DATA, k // FRAME_BYTES]) + chunk[k:k + FRAME_BYTES])
            answer = self._once(bytes([END]) + number + b"\0" + struct.pack("<I", crc),
                                self.link.timeout)
            if answer is None:
                why = "no answer to its end frame"
            elif answer[1] in (MISSING, BAD_CRC):
                why = status_text(answer[1])
            elif answer[1] != OK:
                raise LinkError(f"block {n} refused: {status_text(answer[1])}")
            elif _u32(answer, 4) != crc:
                why = f"read back from flash with CRC-32 0x{_u32(answer, 4):08X}"
            else:
                return
        tries = "try" if self.link.tries == 1 else "tries"
        raise LinkError(f"block {n} not written after {self.link.tries} {tries}: the last "
                        f"{why}")

    def finish(self, image):
        """Asks the bootloader to check the image in flash and start it. True
        when it said so; False when no answer came: its answer may have been
        lost as the application started."""
        data = (bytes([FINISH]) + image.length.to_bytes(3, "little")
                + struct.pack("<I", image.crc))
        for _ in range(self.link.tries):
            answer = self._once(data, self.link.timeout)
            if answer is None:
                continue
            if answer[1] != OK:
                raise LinkError(f"image refused: {status_text(answer[1])}")
            return True
        return False


class NodeUpdate:
    """One node's update, step by step. `stage` says how far it went: "app"
    nothing changed yet, "asked" the update request may have been taken,
    "boot" the node is in update mode, "started" the new application runs."""

    def __init__(self, link, rmap, address):
        link.address = address  # the register requests' node
        self.link, self.rmap, self.address = link, rmap, address
        self.boot = Bootloader(link, address)
        self.stage = "app"
        self.was_in_update_mode = False

    def enter(self):
        """Puts the node into update mode. A node already in it (an earlier
        update cut short) answers the bootloader's info at once."""
        if self.boot.probe():
            self.stage, self.was_in_update_mode = "boot", True
            return
        reg = self.rmap[UPDATE_REGISTER]
        self.stage = "asked"
        try:
            # The application answers, then resets into the bootloader.
            self.link.write(reg, 1.0)
        except NoAnswer:
            # Perhaps only the answer was lost and the node is on its way.
            if self.boot.probe():
                self.stage = "boot"
                return
            self.stage = "app"
            raise NoAnswer(f"no answer on {self.link.where}, neither in update mode (CAN "
                           f"0x{ID_REQUEST + self.address:03X}) nor to register writes "
                           f"(0x{CAN_REQUEST + self.address:03X})") from None
        except LinkError as e:
            self.stage = "app"
            raise LinkError(f"does not take the update request: {e}") from None
        deadline = time.monotonic() + ENTER_WAIT_S
        while not self.boot.probe():
            if time.monotonic() > deadline:
                self._why_no_reset(reg)
                raise NoAnswer(f"took the update request ({reg.label} = 1), but no bootloader "
                               f"answered in update mode (CAN 0x{ID_REQUEST + self.address:03X})"
                               f" within {ENTER_WAIT_S:g} s (a node whose motor moves "
                               "refuses it: fault 10, busy)")
        self.stage = "boot"

    def _why_no_reset(self, reg):
        """A node that still answers register reads did not reset: says why,
        where it can tell, instead of leaving it 'maybe in update mode'."""
        try:
            error = self.link.read(self.rmap.by_name("RGF_SYS_ERROR"))
        except LinkError:
            return  # silent: it may be on its way into update mode
        self.stage = "app"
        if error == 10:
            raise LinkError(f"took the update request ({reg.label} = 1) but refused it: its "
                            "motor moves (fault 10, busy); stop the move or wait for its end")
        raise LinkError(f"took the update request ({reg.label} = 1) but did not reset: it still "
                        "answers register reads, so it runs an image without the bootloader "
                        "(the node's own image only stores that register)")

    def info(self, image):
        """The bootloader's info; refuses an image the node's area cannot hold."""
        info = self.boot.info()
        if image.length + TRAILER_BYTES > info["area"]:
            raise LinkError(f"the image ({image.length} bytes and its {TRAILER_BYTES}-byte "
                            f"trailer) does not fit the node's application area "
                            f"({info['area']} bytes)")
        return info

    def write(self, image, info, progress):
        """Erases the area and writes every block; progress(blocks done)."""
        page = info["page"] or 1
        self.boot.erase((info["area"] + page - 1) // page)
        for n in range(image.blocks):
            progress(n)
            self.boot.block(image, n)
        progress(image.blocks)

    def finish(self, image):
        """The finish, then the version and CRC-32 the new application reports
        (waited for until it answers); a mismatch with the file's is refused."""
        if self.boot.finish(image):
            self.stage = "started"
        version_reg = self.rmap[VERSION_REGISTER]
        deadline = time.monotonic() + START_WAIT_S
        while True:
            try:
                version = self.link.read(version_reg)
                break
            except NoAnswer:
                if time.monotonic() > deadline:
                    raise NoAnswer(f"the new application does not answer register reads (CAN "
                                   f"0x{CAN_REQUEST + self.address:03X}) within "
                                   f"{START_WAIT_S:g} s of the finish") from None
        self.stage = "started"
        high = self.link.read(self.rmap[CRC_HIGH_REGISTER])
        low = self.link.read(self.rmap[CRC_LOW_REGISTER])
        halves = [_half(h) for h in (high, low)]
        crc = None if None in halves else halves[0] << 16 | halves[1]
        crc_text = (f"0x{crc:08X}" if crc is not None
                    else f"unreadable ({format_value(high)}, {format_value(low)})")
        if version != to_float32(image.version) or crc != image.crc:
            raise LinkError(f"verify failed: the node runs version {format_value(version)}, "
                            f"CRC-32 {crc_text}; {image.path} has {image}")
        return f"version {format_value(version)}, CRC-32 {crc_text}"

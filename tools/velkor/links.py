"""The two ways to reach a node: its CAN register protocol (through an SLCAN
adapter or SocketCAN) and Modbus RTU on its RS-485 line.

Each link reads and writes one float register at a time, tries each request a
given number of times with a time-out each, and turns every failure into a
one-line error. The bus libraries are imported only when a link is opened.
"""

import errno
import logging
import os
import struct
import time

from .errors import LinkError, NoAnswer

# CAN register protocol: requests on 0x200 + address, answers on 0x300 +
# address, fault reports on 0x010 + address; byte 0 the command, byte 1 the
# register, bytes 2-5 the float least significant byte first, byte 7 of an
# answer the error code. Frames on 0x100 + group reach every node of that
# group, frames on 0x0FF every node: both are writes, and no node answers them.
CAN_BROADCAST = 0x0FF
CAN_GROUP = 0x100
CAN_REQUEST = 0x200
CAN_ANSWER = 0x300
CAN_FAULT = 0x010
CAN_READ = 0x01
CAN_WRITE = 0x02
CAN_ERRORS = {1: "unknown command", 2: "no such register"}
CAN_BITRATE = 1000000
GROUP_GAP_S = 0.002
CAN_ADDRESSES = range(16)  # what the node's address switch can select

MODBUS_EXCEPTIONS = {
    1: "illegal function",
    2: "illegal data address",
    3: "illegal data value",
    4: "slave device failure",
    5: "acknowledge",
    6: "slave device busy",
    8: "memory parity error",
    10: "gateway path unavailable",
    11: "gateway target device failed to respond",
}


def _quiet(logger_name):
    # The libraries log their retries and clean-ups; our errors say what matters.
    logger = logging.getLogger(logger_name)
    logger.addHandler(logging.NullHandler())
    logger.propagate = False


def _check_port(path):
    if not os.path.exists(path):
        raise LinkError(f"{path}: no such port")
    if os.path.islink(path) and os.path.realpath(path).startswith("/dev/pts/"):
        _check_served(path)


def _check_served(path):
    """A link to a pseudo-terminal is a virtual node's only while the node
    that made it runs: its lock file PATH.lock names a velkor-sim and is held.
    After a node was killed the pseudo-terminal may be another program's, so
    a link without a held lock is refused without being opened."""
    import fcntl
    import re

    lock = path + ".lock"
    stale = f"{path}: a stale link (its node is gone: {{}}); not opening it"
    try:
        fd = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise LinkError(stale.format(f"{lock}: {e.strerror}")) from None
    try:
        text = os.read(fd, 4096).decode("utf-8", "replace")
        if re.fullmatch(r"velkor-sim pid \d+ serves .+\n", text) is None:
            raise LinkError(stale.format(f"{lock} is not a node's lock"))
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # held: the node runs
        raise LinkError(stale.format(f"no node holds {lock}"))
    finally:
        os.close(fd)


class Link:
    """A link to one node. `where` names it in messages."""

    bus = ""
    where = ""

    def __init__(self, timeout, tries):
        self.timeout = timeout
        self.tries = tries

    def no_answer(self, who):
        tries = "try" if self.tries == 1 else "tries"
        return NoAnswer(f"no answer from {who} on {self.where} after {self.tries} {tries} "
                        f"({self.timeout:g} s each)")

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class CanLink(Link):
    bus = "CAN"

    def __init__(self, address, timeout, tries, slcan=None, socketcan=None):
        super().__init__(timeout, tries)
        if slcan is not None:
            _check_port(slcan)
        _quiet("can")
        import can

        self._can = can
        self.address = address
        self.faults = []  # (code, severity, value) of fault reports seen
        if slcan is not None:
            self.where = slcan
            opener = dict(interface="slcan", channel=slcan, bitrate=CAN_BITRATE,
                          sleep_after_open=0)
        else:
            self.where = socketcan
            opener = dict(interface="socketcan", channel=socketcan)
        try:
            self._bus = can.Bus(**opener)
        except (can.CanError, OSError, ValueError) as e:
            code = getattr(e, "errno", None) or getattr(e.__cause__, "errno", None)
            if socketcan is not None and code == errno.ENODEV:
                raise LinkError(f"{socketcan}: no such CAN interface") from None
            if socketcan is not None and code == errno.EAFNOSUPPORT:
                raise LinkError(f"{socketcan}: this machine has no SocketCAN") from None
            raise LinkError(f"{self.where}: cannot open: {e}") from None

    def close(self):
        try:
            self._bus.shutdown()
        except (self._can.CanError, OSError):
            pass

    def _send(self, can_id, cmd, index, value=0.0):
        self.send_frame(can_id, bytes([cmd, index]) + struct.pack("<f", value) + bytes(2))

    def send_frame(self, can_id, data):
        """One standard data frame, as given."""
        try:
            self._bus.send(self._can.Message(arbitration_id=can_id, data=data,
                                             is_extended_id=False))
        except (self._can.CanError, OSError) as e:
            raise LinkError(f"{self.where}: cannot send: {e}") from None

    def receive(self, timeout):
        """The next frame within timeout as (identifier, data), or None; other
        kinds of frames as (-1, b""). Fault reports of our node are kept on the
        way."""
        try:
            msg = self._bus.recv(max(timeout, 0.0))
        except (self._can.CanError, OSError) as e:
            raise LinkError(f"{self.where}: cannot receive: {e}") from None
        except ValueError:
            # python-can's SLCAN reader on a garbled line: a frame lost on the
            # way, which the requests' retries cover.
            return -1, b""
        if msg is None:
            return None
        if msg.is_extended_id or msg.is_remote_frame or msg.is_error_frame:
            return -1, b""
        data = bytes(msg.data)
        if msg.arbitration_id == CAN_FAULT + self.address and len(data) >= 6:
            self.faults.append((data[0], data[1], struct.unpack("<f", data[2:6])[0]))
        return msg.arbitration_id, data

    def drain(self):
        while self.receive(0) is not None:
            pass

    def _request(self, reg, cmd, value=0.0):
        self.drain()
        for _ in range(self.tries):
            self._send(CAN_REQUEST + self.address, cmd, reg.index, value)
            deadline = time.monotonic() + self.timeout
            while (left := deadline - time.monotonic()) > 0:
                frame = self.receive(left)
                if frame is None:
                    continue
                can_id, data = frame
                if (can_id != CAN_ANSWER + self.address or len(data) < 8 or data[0] != cmd
                        or data[1] != reg.index):
                    continue
                if data[7]:
                    words = CAN_ERRORS.get(data[7], "error")
                    raise LinkError(f"{reg.label}: {words} (error {data[7]})")
                return struct.unpack("<f", data[2:6])[0]
        raise self.no_answer(f"node {self.address}")

    def read(self, reg):
        return self._request(reg, CAN_READ)

    def send_write(self, can_id, reg, value):
        """A write on a group or the broadcast identifier: sent, not answered."""
        self._send(can_id, CAN_WRITE, reg.index, value)
        # Nothing paces these frames as answers pace requests: a short gap
        # keeps a burst within what a node's receive queue holds.
        time.sleep(GROUP_GAP_S)

    def write(self, reg, value):
        self._request(reg, CAN_WRITE, value)

    def scan(self, reg):
        """The addresses whose node answers a read of reg."""
        return self.scan_with(
            CAN_ADDRESSES, lambda a: self._send(CAN_REQUEST + a, CAN_READ, reg.index),
            lambda can_id, data: can_id - CAN_ANSWER
            if data[:2] == bytes([CAN_READ, reg.index]) else None)

    def scan_with(self, addresses, ask, answerer):
        """The addresses among those given that answer: ask(a) sends the
        question to all at once, answerer(identifier, data) names the address
        an answer comes from (None for other frames); at most `tries` rounds
        of `timeout` seconds."""
        found = set()
        self.drain()
        for _ in range(self.tries):
            waiting = [a for a in addresses if a not in found]
            if not waiting:
                break
            for a in waiting:
                ask(a)
            deadline = time.monotonic() + self.timeout
            while (left := deadline - time.monotonic()) > 0 and len(found) < len(addresses):
                frame = self.receive(left)
                if frame is None:
                    continue
                a = answerer(*frame)
                if a in addresses:
                    found.add(a)
        return sorted(found)


def _modbus_client_class():
    from pymodbus.client import ModbusSerialClient
    from pymodbus.utilities import computeCRC

    def crc_ok(frame):
        return computeCRC(frame[:-2]) == struct.unpack(">H", frame[-2:])[0]

    class NodeSerialClient(ModbusSerialClient):
        """The node ends its exception replies with a zero byte before the
        checksum (six bytes, not five). This client reads that form as well and
        hands the library the standard frame, so that exceptions decode.

        The library restarts the time-out at each of its reads; here one
        time-out covers a request's whole answer, so a try ends in time even
        when line noise (the node's poll frame) arrives meanwhile."""

        _pending = b""
        _fresh = True
        _deadline = 0.0

        def send(self, request):
            self._pending = b""
            self._fresh = True
            self._deadline = time.monotonic() + self.params.timeout
            return super().send(request)

        def recv(self, size):
            if self.socket is not None:
                self.socket.timeout = max(0.0, self._deadline - time.monotonic())
            if self._pending:
                out, self._pending = self._pending[:size], self._pending[size:]
                return out + (super().recv(size - len(out)) if len(out) < size else b"")
            data = super().recv(size)
            first, self._fresh = self._fresh, False
            if not (first and len(data) >= 2 and data[1] & 0x80):
                return data
            frame = data + super().recv(5 - len(data))
            if len(frame) == 5 and not crc_ok(frame):
                six = frame + super().recv(1)
                if len(six) == 6 and six[3] == 0 and crc_ok(six):
                    frame = six[:3] + struct.pack(">H", computeCRC(six[:3]))
            self._pending = frame[size:]
            return frame[:size]

    return NodeSerialClient


def _open_error(port):
    """Why the port does not open (the Modbus library only logs it)."""
    import serial

    try:
        serial.serial_for_url(port, baudrate=115200).close()
    except (serial.SerialException, OSError) as e:
        return str(e)
    return "the port did not open"


class ModbusLink(Link):
    bus = "Modbus"

    def __init__(self, port, slave, timeout, tries):
        super().__init__(timeout, tries)
        _check_port(port)
        _quiet("pymodbus")
        from pymodbus.exceptions import ConnectionException
        from pymodbus.pdu import ExceptionResponse

        self._connection_error = ConnectionException
        self._exception_response = ExceptionResponse
        self.where = port
        self.slave = slave
        self._client = _modbus_client_class()(port=port, baudrate=115200, bytesize=8,
                                               parity="N", stopbits=1)
        # The constructor keeps whole seconds only (int(timeout)); the serial
        # port and the framer take the fraction when it is set afterwards.
        self._client.params.timeout = timeout
        if not self._client.connect():
            raise LinkError(f"{port}: cannot open: {_open_error(port)}")

    def close(self):
        self._client.close()

    def _call(self, reg, method, *args):
        for _ in range(self.tries):
            try:
                resp = method(*args, slave=self.slave)
            except self._connection_error:
                raise LinkError(f"{self.where}: cannot open the port") from None
            except OSError as e:
                raise LinkError(f"{self.where}: {e.strerror or e}") from None
            if isinstance(resp, self._exception_response):
                code = resp.exception_code
                words = MODBUS_EXCEPTIONS.get(code, "exception")
                raise LinkError(f"{reg.label}: {words} (exception {code})")
            if not resp.isError():
                return resp
        raise self.no_answer(f"slave {self.slave}")

    def read(self, reg):
        resp = self._call(reg, self._client.read_holding_registers, 2 * reg.index, 2)
        return struct.unpack(">f", struct.pack(">HH", *resp.registers[:2]))[0]

    def write(self, reg, value):
        words = list(struct.unpack(">HH", struct.pack(">f", value)))
        self._call(reg, self._client.write_registers, 2 * reg.index, words)

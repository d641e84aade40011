"""The node's register map, read from Core/Inc/registers.json: names, ranges,
which bus reaches each register, and how values are parsed and printed."""

import difflib
import json
import math
import pathlib
import struct

from .errors import UsageError

MAP_PATH = pathlib.Path(__file__).resolve().parents[2] / "Core" / "Inc" / "registers.json"


def to_float32(value):
    """The value as the node stores it (IEEE 754 single precision)."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def format_value(value):
    """The shortest decimal that reads back as the same float32: 41.5, not
    41.5000000001; whole numbers without a fraction."""
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    value = to_float32(value)
    for digits in range(1, 10):
        shortest = float(f"{value:.{digits}g}")
        if to_float32(shortest) == value:
            break
    text = repr(shortest)
    return text[:-2] if text.endswith(".0") else text


def _number_text(v):
    """A number of the map as written there: whole numbers exactly
    (4294967295, not the float32 nearest to it)."""
    if isinstance(v, int) or (isinstance(v, float) and v.is_integer()):
        return str(int(v))
    return format_value(float(v))


# Values in words of the registers that hold a choice.
RUN_STATES = {0: "standby", 1: "stop", 2: "accelerate", 3: "decelerate", 4: "full speed",
              5: "position check"}
MODES = {0: "closed-loop distance", 1: "open-loop distance", 2: "speed"}
FAN_MODES = {0: "off", 1: "stepped proportional", 2: "on/off with hysteresis",
             10: "always full"}


def in_words(value, words):
    """'4 (full speed)' for a value of a table of words, the number alone for
    any other value."""
    text = format_value(value)
    if math.isfinite(value) and value == int(value) and int(value) in words:
        return f"{text} ({words[int(value)]})"
    return text


class Fault:
    """One code of RGF_SYS_ERROR: its short name, severity, what happened in
    words and what the fault report's value is."""

    def __init__(self, entry):
        self.code = entry["code"]
        self.name = entry["name"]
        self.severity = entry["severity"]
        self.words = entry["words"]
        self.value = entry["value"]


class Register:
    def __init__(self, entry):
        self.index = entry["index"]
        self.name = entry["name"]
        self.kind = entry["kind"]
        self.start = entry["start"]
        self.unit = entry["unit"]
        self.meaning = entry["meaning"]
        self.minimum = entry.get("min")
        self.maximum = entry.get("max")
        self.faults = [Fault(f) for f in entry.get("faults", [])]
        # A fault code register takes 0 (none) and its codes.
        self.values = [0] + [f.code for f in self.faults] if self.faults else entry.get("values")
        self.modbus = "modbus" in entry["buses"]

    @property
    def label(self):
        """The name, or the index for a register without one."""
        return self.name or str(self.index)

    def range_text(self):
        if self.values is not None:
            return ", ".join(_number_text(v) for v in self.values)
        if self.minimum is not None:
            return f"{_number_text(self.minimum)} to {_number_text(self.maximum)}"
        return ""

    def allows(self, value):
        if self.values is not None:
            return value in self.values
        if self.minimum is not None:
            return self.minimum <= value <= self.maximum
        return True

    def check(self, value):
        """Raises UsageError when the map does not allow value here."""
        if self.allows(value):
            return
        given = format_value(value) if math.isfinite(value) else str(value)
        if self.values is not None:
            what = f"{given} is not one of {self.range_text()}"
        else:
            what = f"{given} is out of range ({self.range_text()})"
        raise UsageError(f"{self.label}: {what}; --force writes it anyway")


class RegisterMap:
    def __init__(self, path=MAP_PATH):
        try:
            with open(path, encoding="utf-8") as f:
                entries = json.load(f)["registers"]
        except (OSError, ValueError, KeyError) as e:
            raise UsageError(f"cannot read the register map {path}: {e}") from None
        self.registers = [Register(e) for e in entries]
        self._by_name = {r.name.upper(): r for r in self.registers if r.name}
        self.faults = {f.code: f for r in self.registers for f in r.faults}

    def __getitem__(self, index):
        return self.registers[index]

    def lookup(self, text):
        """A register by name (case does not matter, the RGF_ prefix may be left
        out) or by index."""
        key = text.strip().upper()
        # ASCII digits only: str.isdigit() also takes '²', which int() refuses.
        if key.isascii() and key.isdigit():
            index = int(key) if len(key.lstrip("0")) <= 3 else len(self.registers)
            if index < len(self.registers):
                return self.registers[index]
            raise UsageError(f"unknown register '{shorten(text)}': indices are 0 to "
                             f"{len(self.registers) - 1}")
        for candidate in (key, "RGF_" + key):
            if candidate in self._by_name:
                return self._by_name[candidate]
        close = difflib.get_close_matches(key, self._by_name, n=1)
        hint = f" (did you mean {self._by_name[close[0]].name}?)" if close else ""
        raise UsageError(f"unknown register '{shorten(text)}'{hint}")

    def by_name(self, name):
        return self._by_name[name]

    def fault(self, code):
        """The fault with that code of RGF_SYS_ERROR (a float as read), or None."""
        if not math.isfinite(code) or code != int(code):
            return None
        return self.faults.get(int(code))


def shorten(text, most=40):
    """User input as quoted in a message: a long one cut short."""
    return text if len(text) <= most else text[:most - 3] + "..."


def parse_value(reg, text):
    """A value given on the command line, as a number the node can hold."""
    try:
        if not text.isascii():
            raise ValueError  # float() takes other scripts' digits; the node's users type ASCII
        value = float(text)
    except ValueError:
        raise UsageError(f"{reg.label}: '{shorten(text)}' is not a number") from None
    try:
        struct.pack("<f", value)
    except OverflowError:
        raise UsageError(f"{reg.label}: {text} does not fit a float register") from None
    return value

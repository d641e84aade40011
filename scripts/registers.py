#!/usr/bin/env python3
"""The register map (Core/Inc/registers.json) is the one source of the
register names and numbers. This script writes what is derived from it:

  - the name macros of Core/Inc/rgf.h (between its "generated" markers),
  - sim/register_names.inc, the names the virtual node's scripts accept,
  - sim/fault_names.inc, the fault codes' short names for the node's reports,
  - the register table of README.md (between its "registers" markers).

The fault codes of RGF_SYS_ERROR are listed on that register ("faults"):
code, short name, severity, what happened in words, and what the fault
report's value is. Their values list (0 and every code) is derived from it.

  scripts/registers.py          rewrite the four
  scripts/registers.py --check  exit 1 naming each one that differs, and
                                each MSSTC_1_FAULT_ define of Core/Inc/motor.h
                                that the fault list does not match
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAP = ROOT / "Core/Inc/registers.json"
RGF_H = ROOT / "Core/Inc/rgf.h"
NAMES_INC = ROOT / "sim/register_names.inc"
FAULTS_INC = ROOT / "sim/fault_names.inc"
MOTOR_H = ROOT / "Core/Inc/motor.h"
README = ROOT / "README.md"
SEVERITIES = ("warning", "critical", "critical or warning")

H_BEGIN = "// generated from registers.json by scripts/registers.py: begin\n"
H_END = "// generated from registers.json by scripts/registers.py: end\n"
MD_BEGIN = "<!-- registers: generated from Core/Inc/registers.json by scripts/registers.py -->\n"
MD_END = "<!-- registers: end -->\n"


def load():
    with open(MAP, encoding="utf-8") as f:
        regs = json.load(f)["registers"]
    if [r["index"] for r in regs] != list(range(100)):
        sys.exit("registers.json: registers must be listed with indices 0 to 99 in order")
    names = [r["name"] for r in regs if r["name"]]
    if len(names) != len(set(names)):
        sys.exit("registers.json: a name is used twice")
    faults = [f for r in regs for f in r.get("faults", [])]
    if [r["name"] for r in regs if "faults" in r] != ["RGF_SYS_ERROR"]:
        sys.exit("registers.json: the fault list belongs to RGF_SYS_ERROR alone")
    codes = [f["code"] for f in faults]
    if codes != sorted(set(codes)) or not all(isinstance(c, int) and 0 < c < 256 for c in codes):
        sys.exit("registers.json: fault codes must be 1 to 255, each once, in order")
    if not all(re.fullmatch(r"[a-z]+(-[a-z]+)*", f["name"]) for f in faults):
        sys.exit("registers.json: a fault's name is lower-case words joined by '-'")
    if not all(f["severity"] in SEVERITIES for f in faults):
        sys.exit(f"registers.json: a fault's severity is one of {', '.join(SEVERITIES)}")
    return regs


def faults_of(regs):
    return next(r["faults"] for r in regs if "faults" in r)


def fmt(v):
    if isinstance(v, float) and v.is_integer():
        v = int(v)
    return str(v)


def header_block(regs):
    return "".join(f"#define {r['name']} rgf[{r['index']}]\n" for r in regs if r["name"])


def names_inc(regs):
    lines = ["// The register names of the node, generated from Core/Inc/registers.json by\n",
             "// scripts/registers.py: do not edit.\n"]
    lines += [f"{{\"{r['name']}\", {r['index']}}},\n" for r in regs if r["name"]]
    return "".join(lines)


def faults_inc(regs):
    lines = ["// The fault codes of RGF_SYS_ERROR and their short names, generated from\n",
             "// Core/Inc/registers.json by scripts/registers.py: do not edit.\n"]
    lines += [f"{{{f['code']}, \"{f['name']}\"}},\n" for f in faults_of(regs)]
    return "".join(lines)


def values_of(r):
    """The values a register takes: those listed, or 0 (none) and every fault code."""
    if "faults" in r:
        return [0] + [f["code"] for f in r["faults"]]
    return r.get("values")


def meaning_text(r):
    text = r["meaning"]
    for f in r.get("faults", []):
        text += (f"<br>{f['code']} `{f['name']}` ({f['severity']}): {f['words']}; "
                 f"value: {f['value']}")
    return text


def range_text(r):
    if values_of(r) is not None:
        return ", ".join(fmt(v) for v in values_of(r))
    if "min" in r:
        return f"{fmt(r['min'])} to {fmt(r['max'])}"
    return ""


def readme_block(regs):
    rows = ["| # | Name | Kind | Start | Unit | Range | Meaning | Buses |\n",
            "|---|---|---|---|---|---|---|---|\n"]
    free = []
    for r in regs:
        if not r["name"]:
            free.append(r["index"])
            continue
        buses = "CAN, Modbus" if "modbus" in r["buses"] else "CAN"
        rows.append(f"| {r['index']} | `{r['name']}` | {r['kind']} | {fmt(r['start'])} | "
                    f"{r['unit']} | {range_text(r)} | {meaning_text(r)} | {buses} |\n")
    spans, start = [], None
    for i, n in enumerate(free):
        if start is None:
            start = n
        if i + 1 == len(free) or free[i + 1] != n + 1:
            spans.append(str(start) if start == n else f"{start}–{n}")
            start = None
    rows.append(f"\nRegisters {', '.join(spans)} have no name: free storage, start 0 "
                "(Modbus reaches those below 50).\n")
    return "".join(rows)


def motor_h_mismatches(regs, text):
    """Where the MSSTC_1_FAULT_<NAME> defines of motor.h (NAME the short name
    in capitals, '_' for '-') and the fault list disagree, one line each."""
    defined = {m[1]: int(m[2]) for m in
               re.finditer(r"^#define MSSTC_1_FAULT_(\w+)\s+(\d+)U?\s*$", text, re.M)}
    listed = {f["name"].upper().replace("-", "_"): f["code"] for f in faults_of(regs)}
    out = []
    for name in sorted(set(defined) | set(listed), key=lambda n: listed.get(n, defined.get(n))):
        if name not in listed:
            out.append(f"MSSTC_1_FAULT_{name} ({defined[name]}) is not in the fault list")
        elif name not in defined:
            out.append(f"the fault list's {listed[name]} has no MSSTC_1_FAULT_{name}")
        elif defined[name] != listed[name]:
            out.append(f"MSSTC_1_FAULT_{name} is {defined[name]}, the fault list's "
                       f"{name.lower().replace('_', '-')} {listed[name]}")
    return out


def replace_between(text, begin, end, body, what):
    if begin not in text or end not in text:
        sys.exit(f"{what}: markers missing")
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    return head + begin + body + end + tail


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] not in ([], ["--check"]):
        sys.exit(__doc__)
    regs = load()
    targets = [
        (RGF_H, lambda t: replace_between(t, H_BEGIN, H_END, header_block(regs), "rgf.h")),
        (NAMES_INC, lambda t: names_inc(regs)),
        (FAULTS_INC, lambda t: faults_inc(regs)),
        (README, lambda t: replace_between(t, MD_BEGIN, MD_END, readme_block(regs), "README.md")),
    ]
    stale = []
    for path, make in targets:
        old = path.read_text(encoding="utf-8") if path.exists() else ""
        new = make(old)
        if new != old:
            stale.append(path.relative_to(ROOT))
            if not check:
                path.write_text(new, encoding="utf-8")
    if check and stale:
        print("out of date with Core/Inc/registers.json (run scripts/registers.py): "
              + ", ".join(str(p) for p in stale))
        return 1
    if check:
        mismatches = motor_h_mismatches(regs, MOTOR_H.read_text(encoding="utf-8"))
        for m in mismatches:
            print(f"Core/Inc/motor.h and the fault list of Core/Inc/registers.json: {m}")
        return 1 if mismatches else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The register map (Core/Inc/registers.json) is the one source of the
register names and numbers. This script writes what is derived from it:

  - the name macros of Core/Inc/rgf.h (between its "generated" markers),
  - sim/register_names.inc, the names the virtual node's scripts accept,
  - the register table of README.md (between its "registers" markers).

  scripts/registers.py          rewrite the three
  scripts/registers.py --check  exit 1 naming each one that differs
"""
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAP = ROOT / "Core/Inc/registers.json"
RGF_H = ROOT / "Core/Inc/rgf.h"
NAMES_INC = ROOT / "sim/register_names.inc"
README = ROOT / "README.md"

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
    return regs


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


def range_text(r):
    if "values" in r:
        return ", ".join(fmt(v) for v in r["values"])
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
                    f"{r['unit']} | {range_text(r)} | {r['meaning']} | {buses} |\n")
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
    return 0


if __name__ == "__main__":
    sys.exit(main())

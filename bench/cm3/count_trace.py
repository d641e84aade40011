#!/usr/bin/env python3
"""Cuts a qemu single-instruction execution trace at the bench markers.

The bench program runs each measured call as bench_run(handler):
bench_begin(), handler(), bench_end(); it then prints a line
"CASE <vector> <case> <handler>". Every executed instruction is one "Trace"
line. A call counts from the first instruction after the marker that lies
outside bench_begin and bench_run (the handler's entry) up to the first
instruction back in bench_run: the handler's entry through its return
instruction, inclusive.

  count_trace.py cut SYMBOLS < TRACE > CALLS     one "entry count" line a call
  count_trace.py report SYMBOLS CALLS CASES      the table, per vector and case
SYMBOLS is the output of `nm -S` for the program.
"""
import re
import sys


def symbols(path):
    """name -> (address, size) of the code symbols."""
    table = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 3:  # assembler symbols carry no size
            parts = [parts[0], "0", parts[1], parts[2]]
        if len(parts) == 4 and parts[2] in "tTwW":
            table[parts[3]] = (int(parts[0], 16) & ~1, int(parts[1], 16))
    return table


def cut(syms, trace, out):
    b0, b1 = syms["bench_begin"][0], sum(syms["bench_begin"])
    r0, r1 = syms["bench_run"][0], sum(syms["bench_run"])
    trace_re = re.compile(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
    state = 0  # 0 outside, 1 after the begin marker, 2 in the handler
    n = entry = 0
    for line in trace:
        m = trace_re.match(line)
        if not m:
            continue
        pc = int(m.group(1), 16)
        if state == 0:
            if pc == b0:
                state = 1
        elif state == 1:
            if not (b0 <= pc < b1 or r0 <= pc < r1):
                state, n, entry = 2, 1, pc
        elif r0 <= pc < r1:
            out.write(f"{entry:x} {n}\n")
            state = 0
        else:
            n += 1


def report(syms, calls_path, cases_path):
    calls = [l.split() for l in open(calls_path)]
    cases = [l.split() for l in open(cases_path) if l.startswith("CASE ")]
    if len(calls) != len(cases):
        sys.exit(f"{len(cases)} cases announced but {len(calls)} calls measured")
    table = {}  # (vector, case) -> [largest, smallest, calls], in first-seen order
    for (entry, n), (_, vector, name, handler) in zip(calls, cases):
        if syms[handler][0] != int(entry, 16):
            sys.exit(f"{vector} {name}: entered at {entry}, not at {handler}")
        n = int(n)
        row = table.setdefault((vector, name), [n, n, 0])
        row[0], row[1], row[2] = max(row[0], n), min(row[1], n), row[2] + 1
    if table.get(("check", "loop-202"), [0])[0] != 202 or \
            table.get(("check", "loop-703"), [0])[0] != 703:
        sys.exit("the reference loops did not count 202 and 703 instructions")
    for (vector, name), (mx, mn, k) in table.items():
        extra = ""
        if k > 1:
            extra = f"  ({k} calls" + (f", least {mn})" if mn != mx else ")")
        print(f"{vector:<10} {name:<20} {mx:>5}{extra}")
    print("largest per vector:")
    worst = {}
    for (vector, name), (mx, _, _) in table.items():
        if vector != "check" and mx > worst.get(vector, (0, ""))[0]:
            worst[vector] = (mx, name)
    for vector, (mx, name) in worst.items():
        print(f"  {vector:<10} {mx:>5}  {name}")


def main():
    syms = symbols(sys.argv[2])
    if sys.argv[1] == "cut":
        cut(syms, sys.stdin, sys.stdout)
    else:
        report(syms, sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Cuts a qemu single-instruction execution trace at the bench markers and
counts, per measured call, the whole call and the functions nested in it.

The bench runs each measured call as bench_run(handler): bench_begin(),
handler(), bench_end(); it then prints "CASE <what> <case> <handler>". Every
executed instruction is one "Trace" line. A call counts from the first
instruction after the marker that lies outside bench_begin and bench_run (the
handler's entry) up to the first instruction back in bench_run: entry through
return, inclusive. A nested function (NESTED) counts inclusively, from its
first instruction to its return, its own instructions and those of everything
it calls or tail-calls; its own count is the part inside its own code.

  count_trace.py cut SYMBOLS DISASSEMBLY < TRACE > CALLS
      one line a call: entry, total, then per NESTED name its inclusive count,
      then per NESTED name its own count
  count_trace.py report SYMBOLS CALLS CASES    the figures
SYMBOLS is the output of `nm -S` for the program, DISASSEMBLY that of
`objdump -d --no-show-raw-insn`.
"""
import re
import sys

NESTED = ["MSSTC_IRQHandler", "MSSTC_Move", "MSSTC_1_SetTimerCompare"]
STEPS = 1600


def symbols(path):
    """name -> (address, size) of the code symbols."""
    table = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 3:  # assembler symbols carry no size
            parts = [parts[0], "0", parts[1], parts[2]]
        if len(parts) == 4 and parts[2] in "tTwW":
            table[parts[3]] = (int(parts[0], 16) & ~1, int(parts[1], 16))
    # C++ functions also under their plain name (_Z16MSSTC_IRQHandlerP... as
    # MSSTC_IRQHandler); the firmware overloads none of them.
    for name, value in list(table.items()):
        # Link-time clones (name.constprop.0, name.isra.0) also count under
        # the function's plain name.
        m = re.match(r"_ZL?(\d+)", name)
        if m:
            plain = name[m.end():m.end() + int(m.group(1))]
            table.setdefault(plain, value)
        elif "." in name:
            table.setdefault(name.split(".")[0], value)
    return table


def instructions(path):
    """address -> (mnemonic, length) from `objdump -d --no-show-raw-insn`."""
    line_re = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)")
    addrs, mnems = [], []
    for line in open(path):
        m = line_re.match(line)
        if m:
            addrs.append(int(m.group(1), 16))
            mnems.append(m.group(2))
    table = {}
    for i, (a, mn) in enumerate(zip(addrs, mnems)):
        size = addrs[i + 1] - a if i + 1 < len(addrs) and addrs[i + 1] - a in (2, 4) else 2
        table[a] = (mn, size)
    return table


def cut(syms, insns, trace, out):
    """Per measured call: entry, total, then per NESTED function its inclusive
    and its own count. A shadow call stack follows the trace: a taken bl/blx
    pushes a frame with its return address, reaching that address pops it, and
    a branch from one function to another's first instruction outside a call
    (a tail call) adds the callee to the frame on top, which then returns for
    both. A nested function counts every instruction while a frame holds it."""
    b0, b1 = syms["bench_begin"][0], sum(syms["bench_begin"])
    r0, r1 = syms["bench_run"][0], sum(syms["bench_run"])
    starts = {a for a, _ in syms.values()}
    # A function the optimiser inlined everywhere has no symbol: it counts 0.
    absent = (-1, 0)
    nested = {syms.get(name, absent)[0]: i for i, name in enumerate(NESTED)}
    spans = [(syms.get(name, absent)[0], sum(syms.get(name, absent))) for name in NESTED]
    trace_re = re.compile(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
    state = 0  # 0 outside, 1 after the begin marker, 2 in the handler
    n = entry = prev = 0
    stack = []  # frames: [return address, set of NESTED indices it holds]
    incl = own = None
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
                state, n, entry = 2, 0, pc
                incl = [0] * len(NESTED)
                own = [0] * len(NESTED)
                stack = [[None, set()]]
        elif r0 <= pc < r1:
            out.write(f"{entry:x} {n} {' '.join(map(str, incl + own))}\n")
            state = 0
        else:
            mn, size = insns.get(prev, ("", 2))
            if len(stack) > 1 and pc == stack[-1][0]:
                stack.pop()
            elif mn in ("bl", "blx") and pc != prev + size:
                stack.append([prev + size, set()])
                if pc in nested:
                    stack[-1][1].add(nested[pc])
            elif pc in starts and pc in nested and not (spans[nested[pc]][0] <= prev <
                                                        spans[nested[pc]][1]):
                stack[-1][1].add(nested[pc])  # tail call
        if state == 2:
            n += 1
            held = set().union(*(f[1] for f in stack))
            for i in held:
                incl[i] += 1
                own[i] += spans[i][0] <= pc < spans[i][1]
        prev = pc


def report(syms, calls_path, cases_path):
    calls = [l.split() for l in open(calls_path)]
    cases = [l.split() for l in open(cases_path) if l.startswith("CASE ")]
    if len(calls) != len(cases):
        sys.exit(f"{len(cases)} cases announced but {len(calls)} calls measured")
    rows = []
    for call, (_, what, name, handler) in zip(calls, cases):
        if syms[handler][0] != int(call[0], 16):
            sys.exit(f"{what} {name}: entered at {call[0]}, not at {handler}")
        values = list(map(int, call[2:]))
        counts = dict(zip(NESTED + [f"{name}:own" for name in NESTED], values))
        rows.append((what, name, int(call[1]), counts))

    checks = {name: n for what, name, n, _ in rows if what == "check"}
    if checks != {"loop-202": 202, "loop-703": 703}:
        sys.exit(f"the reference loops counted {checks}, not 202 and 703")

    events = [r for r in rows if r[0] == "event"]
    moves = [r for r in rows if r[0] == "move"]
    irq = "MSSTC_IRQHandler"
    stc = "MSSTC_1_SetTimerCompare"

    per_case = {}  # case -> lists of handler, handler's own, compare write, path counts
    for _, name, n, counts in events:
        row = per_case.setdefault(name, ([], [], [], []))
        row[0].append(counts[irq])
        row[1].append(counts[irq + ":own"])
        row[2].append(counts[stc])
        row[3].append(n)

    def spread(values):
        lo, hi = min(values), max(values)
        mean = sum(values) / len(values)
        return f"{lo}" if lo == hi else f"{lo}..{hi} (mean {mean:.1f})"

    total_irq = sum(c[irq] for _, _, _, c in events)
    total_own = sum(c[irq + ":own"] for _, _, _, c in events)
    total_path = sum(n for _, _, n, _ in events)
    print(f"default move: {STEPS} steps, {len(events)} compare events")
    print()
    print(f"(a) MSSTC_IRQHandler per step: {total_irq / STEPS:.2f} instructions with the record "
          f"operations it calls, {total_own / STEPS:.2f} of its own")
    print(f"    per event               with operations   own")
    for case, label in (("toggle", "toggle-only event"), ("full", "full-speed event"),
                        ("accel", "acceleration event")):
        if case in per_case:
            print(f"      {label:<22} {spread(per_case[case][0]):<17} {spread(per_case[case][1])}")
    print(f"(b) TIM1_CC_IRQHandler per step, entry to return: {total_path / STEPS:.2f} instructions")
    if len(moves) != 1:
        sys.exit("the move was not measured once")
    print(f"(c) MSSTC_Move once: {moves[0][3]['MSSTC_Move']} instructions "
          f"({moves[0][3]['MSSTC_Move:own']} of its own)")
    print()
    print(f"{'event kind':<18} {'events':>6}  {'MSSTC_IRQHandler':<18} {'own':<18} "
          f"{'compare write':<14} vector entry to return")
    for case, (h, o, w, p) in per_case.items():
        print(f"{case:<18} {len(h):>6}  {spread(h):<18} {spread(o):<18} {spread(w):<14} "
              f"{spread(p)}")


def main():
    syms = symbols(sys.argv[2])
    if sys.argv[1] == "cut":
        cut(syms, instructions(sys.argv[3]), sys.stdin, sys.stdout)
    else:
        report(syms, sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    main()

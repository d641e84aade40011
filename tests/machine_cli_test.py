#!/usr/bin/python3
"""velkor-sim --nodes: a machine of nodes on one CAN bus and one RS-485 line, as
a user runs it.
Usage: machine_cli_test.py VELKOR_SIM"""
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

SIM = sys.argv[1]
ROOT = pathlib.Path(__file__).resolve().parent.parent
failures = []


def run(*args):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=120)


def check(cond, what):
    if not cond:
        failures.append(what)


# The group scenario: nodes 1 and 2 turn 800 microsteps (half a turn) past the
# start-up revolution, node 3 stays where that left it.
r = run("--nodes", "3", "--duration", "4", "--json", "--script",
        str(ROOT / "sim/scenarios/group-move.txt"))
check(r.returncode == 0, f"group scenario exited {r.returncode}: {r.stderr.strip()}")
nodes = json.loads(r.stdout) if r.returncode == 0 else []
check([n["address"] for n in nodes] == [1, 2, 3], "addresses first, 1 to 3")
for n in nodes:
    regs = n["registers_by_name"]
    want = (5, 800, -540.0) if n["address"] < 3 else (0, 1600, -360.0)
    got = (regs["RGF_SYS_GROUP_ID"], regs["RGF_MOTOR_CURRENT_STEPS"], n["plant"]["rotor_deg"])
    check(got == want, f"node {n['address']}: group, steps, rotor {got}, want {want}")
    check(regs["RGF_SYS_ADDR"] == n["address"], f"node {n['address']}: RGF_SYS_ADDR")
# (A sanitizer build adds its own "==pid==" lines.)
status = [s for s in r.stderr.strip().splitlines() if not s.startswith("==")]
check(len(status) == 4 and all(s.startswith(f"t={k} s") and "| 3: run=" in s
                               for k, s in zip((1, 2, 3, 4), status)),
      f"one status line a second for all nodes: {status}")
raws = {n["plant"]["encoder_raw"] for n in nodes}
check(len(raws) == 3, "each node's encoder mounted at an angle of its own")

# The pin trace names each node's pins by its address; the bus log names the
# sender of every frame.
with tempfile.TemporaryDirectory() as tmp:
    vcd, log = os.path.join(tmp, "m.vcd"), os.path.join(tmp, "m.log")
    traced = run("--nodes", "3", "--duration", "4", "--vcd", vcd, "--bus-log", log, "--script",
                 str(ROOT / "sim/scenarios/group-move.txt"))
    check(traced.returncode == 0, f"traces run exited {traced.returncode}: {traced.stderr}")
    ids, rising, level, last = {}, {}, {}, 0
    for line in open(vcd):
        w = line.split()
        if w[:1] == ["$var"]:
            ids[w[3]] = w[4]
        elif line.startswith("#"):
            t = int(line[1:])
            check(t >= last, "trace times go forward")
            last = t
        elif line[:1] in "01" and line[1:].strip() in ids:
            name = ids[line[1:].strip()]
            if line[0] == "1" and level.get(name) == "0":
                rising[name] = rising.get(name, 0) + 1
            level[name] = line[0]
    steps = [rising.get(f"n{k}_MS_STEP", 0) for k in (1, 2, 3)]
    check(steps == [2400, 2400, 1600], f"step pulses per node {steps}")
    lines = [line.split() for line in open(log)]
    senders = [w[2] for w in lines if w[1] == "can"]
    check(senders == ["script>bus", "script>bus", "node1>bus", "node2>bus", "script>bus",
                      "script>bus"], f"bus log senders {senders}")
    # Each node's poll frame once a second, the nodes powered up 373 us apart.
    polls = [(float(w[0]), w[2]) for w in lines
             if w[1] == "rs485" and w[3:11] == "01 03 20 1A 00 02 EE 0C".split()]
    check([p[1] for p in polls[:3]] == ["node1>line", "node2>line", "node3>line"] and
          len(polls) == 9, f"poll frames {polls}")

# A node alone in a machine runs exactly as the single node program: the
# same report and the same trace, pins, encoder readings and fault code; a
# stalled rotor's fault shows in the machine's status line too.
with tempfile.TemporaryDirectory() as tmp:
    for scenario, seconds in (("two-turns.txt", "3"), ("stall.txt", "15")):
        runs = []
        for args in (["--address", "1"], ["--nodes", "1"]):
            vcd = os.path.join(tmp, "run.vcd")
            one = run(*args, "--duration", seconds, "--json", "--vcd", vcd, "--script",
                      str(ROOT / "sim/scenarios" / scenario))
            report = json.loads(one.stdout) if one.returncode == 0 else None
            if isinstance(report, list):
                report = report[0]
                report.pop("address")
                check(report.pop("program") == "node", f"{scenario}: the machine's node program")
            changes = [line for line in open(vcd) if not line.startswith("$")]
            runs.append((report, changes))
        check(runs[0][0] is not None and runs[0] == runs[1],
              f"{scenario}: one node in a machine differs from the single node program")
        status = [s for s in one.stderr.splitlines() if s.startswith("t=")][-1:]
        faulted = scenario == "stall.txt"
        check(runs[1][0] is not None and (runs[1][0]["fault"] is not None) == faulted and
              status and status[0].endswith(" fault=gave-up") == faulted,
              f"{scenario}: the machine's fault {runs[1][0] and runs[1][0]['fault']}, {status}")

# The same run twice: the same machine.
again = run("--nodes", "3", "--duration", "4", "--json", "--script",
            str(ROOT / "sim/scenarios/group-move.txt"))
check(again.stdout == r.stdout, "a second run differs")

with tempfile.TemporaryDirectory() as tmp:
    # Node actions: `node N` for one node, none for all.
    script = pathlib.Path(tmp, "nodes.txt")
    script.write_text("at 0.5 reg RGF_MOTOR_FAN_LOW_T 33\n"
                      "at 0.5 node 2 reg RGF_MOTOR_FAN_HIGH_T 66\n")
    r = run("--nodes", "2", "--duration", "1", "--json", "--script", str(script))
    check(r.returncode == 0, f"node actions exited {r.returncode}: {r.stderr.strip()}")
    if r.returncode == 0:
        n1, n2 = json.loads(r.stdout)
        check(n1["registers_by_name"]["RGF_MOTOR_FAN_LOW_T"] == 33 and
              n2["registers_by_name"]["RGF_MOTOR_FAN_LOW_T"] == 33, "an action for all nodes")
        check(n1["registers_by_name"]["RGF_MOTOR_FAN_HIGH_T"] == 80 and
              n2["registers_by_name"]["RGF_MOTOR_FAN_HIGH_T"] == 66, "an action for node 2")

    # A single node takes the actions for its own address and leaves the others'.
    r = run("--address", "2", "--duration", "1", "--json", "--script", str(script))
    if r.returncode == 0:
        regs = json.loads(r.stdout)["registers_by_name"]
        check((regs["RGF_MOTOR_FAN_LOW_T"], regs["RGF_MOTOR_FAN_HIGH_T"]) == (33, 66),
              "a single node at address 2 takes `node 2` actions")
    r = run("--address", "1", "--duration", "1", "--json", "--script", str(script))
    if r.returncode == 0:
        regs = json.loads(r.stdout)["registers_by_name"]
        check(regs["RGF_MOTOR_FAN_HIGH_T"] == 80, "a single node at address 1 skips `node 2`")

    # A request on the shared line reaches every node; only the slave it names
    # answers, and a master on the line hears that answer.
    line = pathlib.Path(tmp, "line.txt")
    line.write_text("at 1.5 modbus 02 03 00 02 00 02 65 F8\n")
    log = os.path.join(tmp, "line.log")
    r = run("--nodes", "3", "--duration", "1.6", "--script", str(line), "--bus-log", log)
    check(r.returncode == 0, f"Modbus script line exited {r.returncode}: {r.stderr.strip()}")
    frames = [w for w in (x.split() for x in open(log)) if w[1] == "rs485" and
              float(w[0]) > 1.4]
    check([w[2:9] for w in frames] ==
          [["script>line", "02", "03", "00", "02", "00", "02"],
           ["node2>line", "02", "03", "04", "40", "00", "00"]],
          f"request and answer (register 1 of node 2 is 2.0) {frames}")

    # Sixteen nodes by address (0 to 15), one with options of its own.
    sixteen = ["--node", "0,encoder-offset=100,power-on-us=2000"]
    for a in range(1, 16):
        sixteen += ["--node", str(a)]
    r = run(*sixteen, "--duration", "0.5", "--json")
    check(r.returncode == 0, f"sixteen nodes exited {r.returncode}: {r.stderr.strip()}")
    if r.returncode == 0:
        nodes = json.loads(r.stdout)
        check([n["address"] for n in nodes] == list(range(16)), "addresses 0 to 15")
        check([n["registers_by_name"]["RGF_SYS_ADDR"] for n in nodes] == list(range(16)),
              "each node reads its own switch")

    # Refusals: one line, status 2.
    bad_node = pathlib.Path(tmp, "bad-node.txt")
    bad_node.write_text("at 1 node 4 stall\n")
    for args, words in [
        (["--nodes", "0"], "--nodes"),
        (["--nodes", "16"], "--node 0"),
        (["--nodes", "x"], "--nodes"),
        (["--node", "16"], "0 to 15"),
        (["--node", "1", "--node", "1"], "twice"),
        (["--node", "1,speed=3"], "speed=3"),
        (["--node", "1,ambient=900"], "--ambient"),
        (["--nodes", "2", "--node", "3"], "do not go together"),
        (["--image", "pair"], "--node 3,image=pair"),
        (["--nodes", "2", "--image", "flash"], "not 'flash'"),
        (["--node", "1,image=app"], "image= takes node, pair or boot"),
        (["--nodes", "1", "--image", "pair", "--flash-dir", os.path.join(tmp, "none")],
         "not a directory"),
        (["--nodes", "3", "--script", str(bad_node)], "no node 4"),
        (["--nodes", "2", "--modbus", os.path.join(tmp, "l"), "--can", os.path.join(tmp, "l")],
         "same path"),
        (["--nodes", "2", "--isr-ns", "bogus=1"], "bogus"),
    ]:
        r = run(*args, "--duration", "0.1")
        lines = r.stderr.strip().splitlines()
        check(r.returncode == 2 and len(lines) == 1 and words in r.stderr,
              f"{args}: status {r.returncode}, stderr {r.stderr.strip()!r}")

    # Flash files: only a regular file of the flash's size is read; anything
    # else is one line and status 2 within a second, and the file is left
    # alone. A run writes its file whole through a temporary file.
    flash_dir = pathlib.Path(tmp, "flash")
    flash_dir.mkdir()
    node_file = flash_dir / "node-1.flash"
    r = run("--node", "1,image=pair", "--flash-dir", str(flash_dir), "--duration", "0.1")
    check(r.returncode == 0 and node_file.stat().st_size == 65536,
          f"a first run writes node-1.flash: {r.returncode} {r.stderr.strip()!r}")
    check(sorted(p.name for p in flash_dir.iterdir()) == [".velkor-flash.lock", "node-1.flash"],
          f"no temporary file left: {sorted(p.name for p in flash_dir.iterdir())}")
    good = node_file.read_bytes()

    def make_fifo(f):
        os.mkfifo(f)

    def make_big(f):
        with open(f, "wb") as out:
            out.truncate(1 << 30)

    for name, make, words in [
        ("a FIFO", make_fifo, "not a regular file (a FIFO)"),
        ("a directory", os.mkdir, "not a regular file (a directory)"),
        ("a device through a link", lambda f: os.symlink("/dev/zero", f),
         "not a regular file (a link)"),
        ("a dangling link", lambda f: os.symlink(os.path.join(tmp, "gone"), f),
         "not a regular file (a link)"),
        ("1 GiB", make_big, "is 1073741824 bytes, not 65536"),
        ("short", lambda f: pathlib.Path(f).write_bytes(good[:1000]), "is 1000 bytes"),
    ]:
        other = pathlib.Path(tmp, "flash-" + name.replace(" ", "-"))
        other.mkdir()
        make(str(other / "node-1.flash"))
        started = time.monotonic()
        r = run("--node", "1,image=pair", "--flash-dir", str(other), "--duration", "0.1")
        lines = r.stderr.strip().splitlines()
        check(r.returncode == 2 and len(lines) == 1 and words in r.stderr and
              time.monotonic() - started < 1.0,
              f"flash file {name}: status {r.returncode}, stderr {r.stderr.strip()!r}")
        check(not pathlib.Path(tmp, "gone").exists(), f"{name}: nothing made at a link's target")

    # A second machine on a directory in use is refused; the first keeps it.
    first = subprocess.Popen([SIM, "--node", "1,image=pair", "--flash-dir", str(flash_dir),
                              "--duration", "3", "--realtime", "--quiet"],
                             stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.5)
        r = run("--node", "1,image=pair", "--flash-dir", str(flash_dir), "--duration", "0.1")
        check(r.returncode == 2 and "another machine uses" in r.stderr,
              f"a second machine: status {r.returncode}, stderr {r.stderr.strip()!r}")
    finally:
        first.kill()
        first.wait()
    check(node_file.read_bytes() == good, "a killed machine leaves the flash file whole")

# A real CAN tool (python-can, SLCAN) on the machine's bus: register 1 of
# each node reads its address; a broadcast write reaches all three.
sys.path.insert(0, "/usr/lib/python3/dist-packages")
import can  # noqa: E402

with tempfile.TemporaryDirectory() as tmp:
    link = os.path.join(tmp, "can")
    machine = subprocess.Popen([SIM, "--nodes", "3", "--can", link], stderr=subprocess.PIPE,
                               text=True)
    try:
        ready = machine.stderr.readline()
        check(ready.startswith(f"can: {link} ready"), f"ready line {ready!r}")
        bus = can.Bus(interface="slcan", channel=link, bitrate=1000000)
        time.sleep(0.4)  # past the nodes' boot

        def ask(node, reg, cmd=1, value=0.0):
            data = bytes([cmd, reg]) + struct.pack("<f", value) + bytes(2)
            bus.send(can.Message(arbitration_id=0x200 + node, data=data, is_extended_id=False))
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                m = bus.recv(0.2)
                if m is not None and m.arbitration_id == 0x300 + node:
                    return struct.unpack("<f", bytes(m.data[2:6]))[0]
            return None

        check([ask(n, 1) for n in (1, 2, 3)] == [1.0, 2.0, 3.0], "register 1 of nodes 1 to 3")
        bus.send(can.Message(arbitration_id=0x0FF, is_extended_id=False,
                             data=bytes([2, 22]) + struct.pack("<f", 41.5) + bytes(2)))
        time.sleep(0.1)
        check([ask(n, 22) for n in (1, 2, 3)] == [41.5] * 3, "a broadcast write reaches all")
        bus.shutdown()
    finally:
        machine.terminate()
        machine.wait(timeout=10)
    check(not os.path.lexists(link), "the machine removed its link")

# A Modbus master (the velkor tool) on the machine's line: each slave answers
# for itself, and a write to slave 2 changes slave 2 only.
VELKOR = [sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
          str(ROOT / "scripts/velkor")]
with tempfile.TemporaryDirectory() as tmp:
    link = os.path.join(tmp, "mb")
    machine = subprocess.Popen([SIM, "--nodes", "3", "--modbus", link, "--quiet"],
                               stderr=subprocess.PIPE, text=True)
    try:
        ready = machine.stderr.readline()
        check(ready.startswith(f"modbus: {link} ready (slaves 1, 2, 3"), f"ready line {ready!r}")
        time.sleep(0.4)

        def get(slave, name):
            out = subprocess.run([*VELKOR, "--modbus", link, "--slave", str(slave), "get", name],
                                 capture_output=True, text=True, timeout=60)
            return out.stdout.strip().split(" = ")[-1] if out.returncode == 0 else out.stderr

        check([get(n, "RGF_SYS_ADDR") for n in (1, 2, 3)] == ["1", "2", "3"],
              "register 1 of slaves 1 to 3 over the shared line")
        subprocess.run([*VELKOR, "--modbus", link, "--slave", "2", "set", "RGF_MOTOR_FAN_LOW_T",
                        "37.5"], capture_output=True, timeout=60)
        time.sleep(0.3)  # the Modbus mirror refreshes every 100 ms
        check([get(n, "RGF_MOTOR_FAN_LOW_T") for n in (1, 2, 3)] == ["40", "37.5", "40"],
              "a write to slave 2 reaches slave 2 only")
    finally:
        machine.terminate()
        machine.wait(timeout=10)
    check(not os.path.lexists(link), "the machine removed its Modbus link")

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("machine command line: all checks passed")

"""The README's First hour, as written: starts the node with its command line,
runs each command shown, sends Ctrl-C where it shows ^C, and checks every
output line shown. Paths under /tmp/ move to a private directory (the node's
links through VELKOR_LINK_DIR). A decimal number in an output line matches
any decimal number (angles, temperatures and times depend on when a command
lands); everything else, integers included, must match as shown, apart from
the width of runs of spaces."""
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN = "<!-- first-hour:begin"
END = "<!-- first-hour:end -->"


def blocks(readme):
    """Commands of the marked section in order: (command, expected lines),
    where a command of None is the ^C."""
    text = readme.split(BEGIN, 1)[1].split(END, 1)[0]
    steps = []
    for block in re.findall(r"```console\n(.*?)```", text, re.S):
        for line in block.splitlines():
            if line.startswith("$ "):
                steps.append((line[2:], []))
            elif line == "^C":
                steps.append((None, []))
            else:
                steps[-1][1].append(line)
    return steps


def pattern(line):
    """A regular expression for one expected output line."""
    parts = re.split(r"(-?\d+\.\d+| +)", line)
    out = []
    for p in parts:
        if re.fullmatch(r"-?\d+\.\d+", p):
            out.append(r"-?\d+\.\d+")
        elif p and p.strip() == "":
            out.append(r" +")
        else:
            out.append(re.escape(p))
    return re.compile("^" + "".join(out) + "$")


def in_order(expected, got):
    """The first expected line not found in got after the ones before it."""
    it = iter(got)
    for e in expected:
        pat = pattern(e)
        if not any(pat.match(g) for g in it):
            return e
    return None


def main():
    failures = []
    steps = blocks((ROOT / "README.md").read_text())
    assert steps and "run-node.sh" in steps[0][0], "the section starts with the node"
    assert any(c is None for c, _ in steps), "the section shows Ctrl-C"
    tmp = tempfile.mkdtemp()
    sub = lambda s: s.replace("/tmp/", tmp + "/")  # noqa: E731
    env = dict(os.environ, VELKOR_LINK_DIR=tmp)
    if len(sys.argv) > 1:
        env["VELKOR_PRESET"] = sys.argv[1]

    start, node_expected = steps[0]
    err_path = pathlib.Path(tmp, "node.err")
    with open(err_path, "w") as err:
        node = subprocess.Popen(shlex.split(sub(start)), cwd=ROOT, env=env,
                                stdout=subprocess.DEVNULL, stderr=err)
    try:
        # As a user does: read what the node printed before going on.
        deadline = time.time() + 120
        missing = node_expected
        while time.time() < deadline and node.poll() is None:
            missing = in_order([sub(e) for e in node_expected],
                               err_path.read_text().splitlines())
            if missing is None:
                break
            time.sleep(0.1)
        if missing is not None:
            sys.exit(f"FAIL: the node did not print {missing!r}:\n{err_path.read_text()}")

        for command, expected in steps[1:]:
            if command is None:
                node.send_signal(signal.SIGINT)
                status = node.wait(timeout=10)
                if status != 0:
                    failures.append(f"the node ended with status {status} on Ctrl-C")
                for link in ("velkor-can", "velkor-modbus"):
                    if os.path.lexists(os.path.join(tmp, link)):
                        failures.append(f"{link} is still there after Ctrl-C")
                continue
            run = subprocess.run(sub(command), shell=True, cwd=ROOT, env=env,
                                 capture_output=True, text=True, timeout=60)
            got = (run.stdout + run.stderr).splitlines()
            if run.returncode != 0:
                failures.append(f"{command}: status {run.returncode}:\n{run.stdout}{run.stderr}")
            elif len(got) != len(expected) or in_order([sub(e) for e in expected], got):
                failures.append(f"{command}: printed\n" + "\n".join(got)
                                + "\nexpected\n" + "\n".join(expected))
            out = re.search(r"-o (\S+)", command)
            if out and "plot" in command:
                png = pathlib.Path(sub(out.group(1)))
                if not png.is_file() or png.read_bytes()[:8] != b"\x89PNG\r\n\x1a\n":
                    failures.append(f"{command}: no PNG at {png}")
        if node.poll() is None:
            failures.append("the node still runs after the section's last command")
    finally:
        if node.poll() is None:
            node.kill()
            node.wait()
        subprocess.run(["rm", "-rf", tmp])
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print(f"First hour: {len(steps)} steps as the README shows them")


if __name__ == "__main__":
    main()

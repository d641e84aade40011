#!/usr/bin/python3
"""The time of one update over CAN on the twin: node 3 (the bootloader and
application pair) of a machine of four nodes, updated to version 2 with
velkor update through an SLCAN pseudo-terminal. Prints the image's bytes, the
virtual time on the bus (the first request on 0x603 to the last answer on
0x703, from the bus log), the wall time of the command and their ratio.

Usage: update_time.py path/to/velkor-sim
(velkor-twin-image is taken from the same directory)
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIM = sys.argv[1]
TWIN_IMAGE = os.path.join(os.path.dirname(SIM), "velkor-twin-image")
TRAILER_BYTES = 16


def main():
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "app2.bin")
        subprocess.run([TWIN_IMAGE, "2", image], check=True, capture_output=True, timeout=30)
        link, log = os.path.join(tmp, "can"), os.path.join(tmp, "bus.log")
        flash = os.path.join(tmp, "flash")
        os.mkdir(flash)
        machine = subprocess.Popen([SIM, "--node", "1", "--node", "2", "--node", "3,image=pair",
                                    "--node", "4", "--quiet", "--flash-dir", flash, "--bus-log",
                                    log, "--can", link],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            ready = machine.stderr.readline()
            if " ready (" not in ready:
                sys.exit(f"update_time: the machine did not start: {ready.strip()}")
            start = time.monotonic()
            r = subprocess.run(["/usr/bin/python3", str(ROOT / "scripts/velkor"), "update", image,
                                "--can", link, "--address", "3"],
                               capture_output=True, text=True, timeout=120)
            wall = time.monotonic() - start
        finally:
            machine.terminate()
            machine.wait(30)
        if r.returncode != 0:
            sys.exit(f"update_time: velkor update failed: {r.stderr.strip()}")
        times = {}
        with open(log) as f:
            for line in f:
                w = line.split()
                if len(w) >= 4 and w[1] == "can" and w[3] in ("603", "703"):
                    times.setdefault(w[3], []).append(float(w[0]))
        virtual = max(times["703"]) - min(times["603"])
        size = os.path.getsize(image) - TRAILER_BYTES
        print(f"update of node 3 on a machine of 4: {size} image bytes, {virtual:.3f} virtual s "
              f"(first 0x603 request to last 0x703 answer), {wall:.3f} wall s of velkor update, "
              f"virtual/wall {virtual / wall:.2f}")


if __name__ == "__main__":
    main()

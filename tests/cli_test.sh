#!/usr/bin/env bash
# velkor-sim as a user runs it: options, errors, report, trace, signals.
set -u
SIM=${1:?usage: cli_test.sh path/to/velkor-sim}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Bad input: exit status 2 and exactly one line on standard error.
expect_usage_error() {
    local want=$1; shift
    "$SIM" "$@" >"$TMP/out" 2>"$TMP/err"
    local rc=$?
    [ "$rc" -eq 2 ] || fail "$* exited $rc, want 2"
    [ "$(wc -l <"$TMP/err")" -eq 1 ] || fail "$* printed $(wc -l <"$TMP/err") lines"
    grep -q -- "$want" "$TMP/err" || fail "$*: '$(cat "$TMP/err")' lacks '$want'"
}
expect_usage_error "--address must be" --address 16
expect_usage_error "--address must be" --address -1
expect_usage_error "--address must be" --address 3x
expect_usage_error "--duration must be" --duration abc
expect_usage_error "--duration must be" --duration nan
expect_usage_error "needs a value" --duration
expect_usage_error "unknown option '--bogus'" --bogus
expect_usage_error "cannot read script '$TMP/none'" --script "$TMP/none"
printf 'at 1 reg 7 1\nat 2 reg 300 1\n' >"$TMP/bad.txt"
expect_usage_error "bad.txt:2: register index must be 0 to 99" --script "$TMP/bad.txt"
expect_usage_error "cannot read script '$TMP': it is a directory" --script "$TMP" --duration 0.1
expect_usage_error "cannot read script '/dev/null': it is not a regular file" --script /dev/null \
    --duration 0.1
# A register name that is not in the map, however it is spelled: the closest
# names, if any is near. name | the line's tail after "unknown register name".
for row in "RGF_MOTOR_SPED|'RGF_MOTOR_SPED' (did you mean RGF_MOTOR_SPEED" \
    "motor_sped|'motor_sped' (did you mean RGF_MOTOR_SPEED" \
    "rgf_motor_step_cnt|'rgf_motor_step_cnt' (did you mean RGF_MOTOR_STEP_COUNT" \
    "RGF_|'RGF_'\$" "rgf_zzzzzzzzzzzz|'rgf_zzzzzzzzzzzz'\$" "_MOTOR_SPEED|'_MOTOR_SPEED' (did you mean RGF_MOTOR_SPEED"; do
    printf 'at 1 reg RGF_MOTOR_SPEED 30\nat 2 reg %s 30\n' "${row%%|*}" >"$TMP/names.txt"
    expect_usage_error "names.txt:2: unknown register name ${row#*|}" --script "$TMP/names.txt"
done
expect_usage_error "cannot open VCD file" --vcd "$TMP/no/such/dir/x.vcd"
expect_usage_error "--encoder-offset must be" --encoder-offset 16384
expect_usage_error "--ambient must be" --ambient 200
expect_usage_error "--isr-ns must be NAME=NS" --isr-ns TIM1_CC
expect_usage_error "--isr-ns must be NAME=NS" --isr-ns TIM1_CC=-5
expect_usage_error "unknown vector 'TIM9'" --isr-ns TIM9=100
expect_usage_error "--driver-min-pulse-ns must be" --driver-min-pulse-ns 0
touch "$TMP/plain"
expect_usage_error "exists and is not a symbolic link" --modbus "$TMP/plain" --duration 0.1
[ -f "$TMP/plain" ] && [ ! -L "$TMP/plain" ] || fail "a regular file was replaced by the link"
# A stale link: to a pseudo-terminal that is gone.
free=90000
while [ -e "/dev/pts/$free" ]; do free=$((free + 1)); done
ln -s "/dev/pts/$free" "$TMP/stale"
"$SIM" --quiet --modbus "$TMP/stale" --duration 0.05 2>/dev/null || fail "a stale link was not replaced"
[ ! -e "$TMP/stale" ] && [ ! -L "$TMP/stale" ] || fail "the link was not removed at exit"

# The report and the trace of a short run.
"$SIM" --address 5 --duration 3 --json --vcd "$TMP/n.vcd" >"$TMP/n.json" 2>"$TMP/n.err" ||
    fail "3 s run exited $?"
python3 - "$TMP/n.json" "$TMP/n.vcd" <<'PY' || fail "report or trace wrong"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["time_s"] == 3.0, r["time_s"]
assert len(r["registers"]) == 100
assert r["registers"][1] == 5, r["registers"][1]
assert r["registers"][0] in (2, 3), r["registers"][0]
assert set(r["pins"]) == {"SYSLED", "RS485_EN", "MS_STEP", "MS_DIR", "MS_EN", "MS_MS1",
                          "MS_MS2", "MS_SP", "SPI1_NSS", "FAN"}, r["pins"]
assert r["registers"][20:25] == [2, 0, 40, 80, 5], r["registers"][20:25]
assert abs(r["registers"][11] - 1200) < 1, r["registers"][11]
assert abs(r["registers"][13] - 25) < 2.5, r["registers"][13]
assert 20 < r["registers"][12] < 35, r["registers"][12]
assert r["plant"]["ambient_c"] == 25 and r["plant"]["fan_duty"] == 0, r["plant"]
assert r["registers_by_name"]["RGF_SYS_ADDR"] == 5, r["registers_by_name"]
# SYSLED edges: light pulses 100 and 300 ms after the tick starts (after the
# crystal's and the PLL's 2.2 ms and the encoder's 100 ms bring-up), again
# 2.1 s later.
ids, t, edges = {}, 0, []
for line in open(sys.argv[2]):
    w = line.split()
    if w[:2] == ["$var", "wire"]:
        ids[w[3]] = w[4]
    elif line.startswith("#"):
        t = int(line[1:])
    elif line[:1] in "01" and ids.get(line[1:].strip()) == "SYSLED" and t > 0:
        edges.append((t, int(line[0])))
t0 = edges[0][0] - 100000000
assert 102000000 <= t0 < 104000000, t0
# To the nearest millisecond: the task runs a few microseconds after its tick.
rel = [(round((t - t0) / 1000000), v) for t, v in edges]
want = [(100, 1), (200, 0), (300, 1), (400, 0), (2200, 1), (2300, 0), (2400, 1), (2500, 0)]
assert rel == want, rel
PY
[ "$(grep -c '^t=' "$TMP/n.err")" -eq 3 ] || fail "want one status line per virtual second"

# The start-up move, an open-loop move of two turns, and dropped steps that
# the closed loop corrects.
SCEN=$(dirname "$0")/../sim/scenarios
"$SIM" --quiet --duration 2 --json >"$TMP/m.json" || fail "start-up move run exited $?"
"$SIM" --quiet --duration 4 --json --script "$SCEN/two-turns-open-loop.txt" \
    --vcd "$TMP/o.vcd" >"$TMP/o.json" || fail "open-loop run exited $?"
"$SIM" --quiet --duration 4 --json --script "$SCEN/dropped-steps.txt" --vcd "$TMP/d.vcd" \
    >"$TMP/d.json" || fail "dropped-steps run exited $?"
python3 - "$TMP/m.json" "$TMP/o.json" "$TMP/d.json" "$TMP/o.vcd" "$TMP/d.vcd" <<'PY' ||
import json, sys
m, o, d = (json.load(open(f)) for f in sys.argv[1:4])
assert m["registers"][52] == 1600 and m["registers"][49] == 0, m["registers"][49:53]
assert m["plant"]["rotor_deg"] == -360, m["plant"]
assert m["plant"]["driver_enabled"] is False and m["plant"]["microsteps"] == 8, m["plant"]
assert o["plant"]["rotor_deg"] == 360, o["plant"]
assert o["registers"][52] == 3200 and o["registers"][49] == 0, o["registers"][49:53]
assert d["plant"]["rotor_deg"] == -360, d["plant"]
assert d["registers"][52] == 1700, d["registers"][52]  # the 100 correction steps counted

def pulses(path):
    """High times of MS_STEP in ns."""
    ids, t, rise, highs = {}, 0, None, []
    for line in open(path):
        w = line.split()
        if w[:2] == ["$var", "wire"]:
            ids[w[3]] = w[4]
        elif line.startswith("#"):
            t = int(line[1:])
        elif line[:1] in "01" and ids.get(line[1:].strip()) == "MS_STEP" and t > 0:
            if line[0] == "1":
                rise = t
            elif rise is not None:
                highs.append(t - rise)
    return highs

# Every pulse is a step the driver takes (1 us), one per counted step: none
# after a move's last step.
highs = pulses(sys.argv[4])
assert len(highs) == 1600 + 3200 and min(highs) >= 1000, (len(highs), min(highs))
highs = pulses(sys.argv[5])
assert len(highs) == 1700 and min(highs) >= 1000, (len(highs), min(highs))
PY
    fail "motion report wrong"

# Registers by name: the same move written with names gives the same report,
# and the report names every named register with its value.
# Names are taken in any case, with or without the RGF_ prefix.
cat >"$TMP/named.txt" <<'SCRIPT'
at 1.5 reg RGF_MOTOR_MODE 1
at 1.5 reg rgf_motor_step_count 3200
at 1.5 reg Motor_Direction 1
at 1.5 reg MOTOR_RUN 1
SCRIPT
"$SIM" --quiet --duration 4 --json --script "$TMP/named.txt" >"$TMP/named.json" ||
    fail "named-register run exited $?"
cmp -s "$TMP/o.json" "$TMP/named.json" || fail "register names gave another report than numbers"
/usr/bin/python3 - "$TMP/named.json" "$(dirname "$0")/../sim/register_names.inc" <<'PY' ||
import json, re, sys
r = json.load(open(sys.argv[1]))
names = dict(re.findall(r'^\{"(RGF_\w+)", (\d+)\},$', open(sys.argv[2]).read(), re.M))
assert len(names) > 40, names
by_name = r["registers_by_name"]
assert set(by_name) == set(names), set(by_name) ^ set(names)
for name, index in names.items():
    assert by_name[name] == r["registers"][int(index)], (name, by_name[name])
assert by_name["RGF_MOTOR_STEP_COUNT"] == 3200, by_name
PY
    fail "registers_by_name wrong"

# A value that is not finite is written as it is, with one warning per line,
# and the firmware lives with it: every register during the start-up move,
# then a move at that speed.
for v in nan inf -inf NaN 1e39; do
    {
        for i in $(seq 0 99); do echo "at 0.5 reg $i $v"; done
        printf 'at 2 reg RGF_MOTOR_%s\n' "FULL_STEPS 200" "MICROSTEPPING 8" "UNIT_DIVISION 1" \
            "MODE 0" "STEP_COUNT 800" "SPEED $v" "RUN 1"
    } >"$TMP/nf.txt"
    "$SIM" --quiet --duration 4 --json --script "$TMP/nf.txt" >"$TMP/nf.json" 2>"$TMP/nf.err" ||
        fail "$v: the node did not survive (exit $?): $(tail -n 1 "$TMP/nf.err")"
    warned=$(grep -c "^velkor-sim: $TMP/nf.txt:[0-9]*: value $v is not finite; written as" \
        "$TMP/nf.err")
    [ "$warned" -eq 101 ] && [ "$(wc -l <"$TMP/nf.err")" -eq 101 ] ||
        fail "$v: want 101 warnings and nothing else: $(head -n 2 "$TMP/nf.err")"
    grep -q "nf.txt:106: value $v is not finite" "$TMP/nf.err" || fail "$v: line 106 not warned"
    /usr/bin/python3 - "$TMP/nf.json" <<'PY' || fail "$v: the node stopped counting time"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["time_s"] == 4.0 and r["registers"][0] == 3, (r["time_s"], r["registers"][0])
assert r["registers_by_name"]["RGF_SYS_ADDR"] is None, r["registers_by_name"]
PY
done

# Same inputs, same trace and the same frames on the buses.
printf 'at 0.35 reg 70 2.5\nat 0.5 modbus 00 03 00 02 00 02 64 1A\nat 0.6 can 200 010A\n' \
    >"$TMP/s.txt"
printf 'at 0.62 can 200 01010000000000\nat 1.2 ambient 60\nat 0.4 drop-steps 5\n' >>"$TMP/s.txt"
"$SIM" --quiet --duration 2.5 --script "$TMP/s.txt" --vcd "$TMP/a.vcd" --bus-log "$TMP/a.log" &&
    "$SIM" --quiet --duration 2.5 --script "$TMP/s.txt" --vcd "$TMP/b.vcd" --bus-log "$TMP/b.log" ||
    fail "determinism runs failed"
cmp -s "$TMP/a.vcd" "$TMP/b.vcd" || fail "two runs gave different traces"
cmp -s "$TMP/a.log" "$TMP/b.log" || fail "two runs gave different bus logs"
grep -q "node>line 00 03 04" "$TMP/a.log" || fail "no Modbus answer in the bus log"
grep -q "can node>bus 300 \[8\] 01 01" "$TMP/a.log" || fail "no CAN answer in the bus log"

# The stall alarm scenario: the move ends within 50 ms of the stall, with
# fault 8 (stall), the run state 0, the fault frame on the bus, and as many
# pulses on MS_STEP as register 52 counts. Without the alarm line, the check
# after the move finds the shaft more than a revolution short: fault 2.
SCEN="$(dirname "$0")/../sim/scenarios/stall-alarm.txt"
"$SIM" --quiet --duration 3 --script "$SCEN" --json --vcd "$TMP/sa.vcd" --bus-log "$TMP/sa.log" \
    >"$TMP/sa.json" 2>/dev/null || fail "stall-alarm run exited $?"
grep -v ' reg 8 ' "$SCEN" >"$TMP/na.txt"
"$SIM" --quiet --duration 20 --script "$TMP/na.txt" --json >"$TMP/na.json" 2>/dev/null ||
    fail "stall run without the alarm exited $?"
python3 - "$TMP/sa.json" "$TMP/sa.vcd" "$TMP/sa.log" "$TMP/na.json" <<'PY' ||
import json, sys
r = json.load(open(sys.argv[1]))
reg = r["registers"]
assert r["fault"]["code"] == 8 and r["fault"]["name"] == "stall", r["fault"]
assert reg[3] == 8 and reg[49] == 0, (reg[3], reg[49])
ids, t, level, rises = {}, 0, "0", []
for line in open(sys.argv[2]):
    w = line.split()
    if w[:1] == ["$var"]:
        ids[w[3]] = w[4]
    elif line.startswith("#"):
        t = int(line[1:])
    elif line[:1] in "01" and ids.get(line[1:].strip()) == "MS_STEP":
        if line[0] == "1" and level == "0":
            rises.append(t)
        level = line[0]
move = [x for x in rises if x > 1_500_000_000]
assert move and move[-1] <= 1_850_000_000, move[-1:]
assert len(move) == reg[52], (len(move), reg[52])
frames = [l for l in open(sys.argv[3]) if " node>bus 010 " in l]
assert len(frames) == 1 and frames[0].split("]")[1].split()[:2] == ["08", "01"], frames
assert 1.8 < float(frames[0].split()[0]) < 1.85, frames
n = json.load(open(sys.argv[4]))
assert n["fault"]["code"] == 2 and n["registers"][49] == 0, n["fault"]
PY
    fail "stall alarm scenario"

# SIGTERM ends a run that has no duration, with a complete report and trace.
"$SIM" --realtime --quiet --json --vcd "$TMP/t.vcd" >"$TMP/t.json" 2>/dev/null &
pid=$!
sleep 0.6
kill -TERM "$pid"
wait "$pid" || fail "SIGTERM run exited $?"
python3 -c "import json,sys; r=json.load(open(sys.argv[1])); assert 0.3 < r['time_s'] < 5, r" \
    "$TMP/t.json" || fail "no report after SIGTERM"
tail -n 1 "$TMP/t.vcd" | grep -q '^#[0-9]' || fail "trace not closed after SIGTERM"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "velkor-sim command line: all checks passed"

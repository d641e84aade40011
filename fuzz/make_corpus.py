#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the worked frames of the unit tests and the README, wrapped in
each target's input layout (see the head of each fuzz/*_fuzz.cpp)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def seal(body):
    c = crc16(body)
    return bytes(body) + bytes([c & 0xFF, c >> 8])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- Modbus: [setup][control][length][bytes]...; setup 0x02 = address 3.
def mb(*frames, setup=0x02):
    out = bytes([setup])
    for ctl, fr in frames:
        out += bytes([ctl, len(fr)]) + bytes(fr)
    return out


A = 3
write("modbus", "readme_read_2_regs", mb((0, [0x03, 0x03, 0x00, 0x02, 0x00, 0x02, 0x64, 0x29])))
write("modbus", "readme_write_multi_44",
      mb((0, [0x03, 0x10, 0x00, 0x2C, 0x00, 0x02, 0x04, 0x42, 0xC8, 0x00, 0x00, 0x6F, 0xDC])))
write("modbus", "readme_illegal_function", mb((0, [0x03, 0x04, 0x00, 0x00, 0x00, 0x01, 0x30, 0x28])))
write("modbus", "write_single_99_then_read",
      mb((0, seal([A, 0x06, 0x00, 99, 0x12, 0x34])), (0, seal([A, 0x03, 0x00, 98, 0x00, 0x02]))))
write("modbus", "read_past_end", mb((0, seal([A, 0x03, 0x00, 99, 0x00, 0x02])),
                                    (0, seal([A, 0x03, 0xFF, 0xFF, 0x00, 0x01]))))
write("modbus", "multi_99_plus_1", mb((0, seal([A, 0x10, 0x00, 99, 0x00, 0x01, 0x02, 0x12, 0x34]))))
write("modbus", "multi_one_register_short",
      mb((0, seal([A, 0x10, 0x00, 0x00, 0x00, 100, 200] + [0x5A] * 198))))
write("modbus", "read_all_big_endian", mb((0, seal([A, 0x03, 0x00, 0x00, 0x00, 100])), setup=0x03))
write("modbus", "short_frames", mb((0, [A]), (0, [A, 0x03]), (0, [A, 0x03, 0x00]),
                                   (1, [A, 0x06, 0x00, 0x05, 0x00]), (0, [])))
write("modbus", "bad_crc_and_other_slave",
      mb((0, seal([A, 0x03, 0x00, 0x02, 0x00, 0x02])[:-1] + b"\x00"),
         (0, seal([0x01, 0x03, 0x00, 0x02, 0x00, 0x02]))))
write("modbus", "locked_then_sealed_by_harness",
      mb((2, seal([A, 0x06, 0x00, 0x07, 0x12, 0x34])), (1, [A, 0x06, 0x00, 0x07, 0x56, 0x78, 0, 0]),
         (4, seal([A, 0x03, 0x00, 0x00, 0x00, 0x10]))))

# ---- CAN: [address][group] then [flags][id hi][id lo][dlc][8 bytes]...
def can_frame(ident, data, flags=0, dlc=None):
    data = bytes(data) + bytes(8 - len(data))
    return bytes([flags, ident >> 8, ident & 0xFF, 8 if dlc is None else dlc]) + data


def regframe(cmd, reg, value):
    return [cmd, reg] + list(struct.pack("<f", value)) + [0, 0]


write("can", "readme_write_reg10_p2p", bytes([3, 5]) + can_frame(0x203, regframe(2, 0x0A, 1.0)))
write("can", "read_write_broadcast_group",
      bytes([3, 5]) + can_frame(0x203, regframe(1, 20, 0)) + can_frame(0x0FF, regframe(2, 21, -12.75))
      + can_frame(0x105, regframe(2, 22, 1.5)) + can_frame(0x100, regframe(2, 7, 1.5))
      + can_frame(0x2FF, regframe(1, 8, 0)))
write("can", "bad_register_and_command",
      bytes([3, 5]) + can_frame(0x203, regframe(1, 100, 0)) + can_frame(0x203, regframe(7, 10, 0))
      + can_frame(0x203, regframe(2, 255, 3.0)))
write("can", "short_ext_remote",
      bytes([3, 5]) + can_frame(0x203, regframe(2, 1, 9.0), dlc=5)
      + can_frame(0x203, regframe(1, 1, 0), flags=1) + can_frame(0x203, regframe(1, 1, 0), flags=4 | 2))
write("can", "change_address_and_group",
      bytes([3, 5]) + can_frame(0x203, regframe(2, 1, 7.0)) + can_frame(0x207, regframe(2, 2, 9.0))
      + can_frame(0x109, regframe(2, 30, 2.0)) + can_frame(0x207, regframe(1, 30, 0)))

# ---- SLCAN: the bytes a client writes.
write("slcan", "open_send_close", "S8\rO\rt20380A0000803F00000000\rC\r")
write("slcan", "all_frame_kinds", "S8\rO\rt1230\rT1234567F2AABB\rr7FF8\rR000000001\rt2036010A00000000\r")
write("slcan", "info_and_errors", "V\rN\rF\rZ1\rM00000000\rm00000000\rS6\rO\rt123\rS8\rO\rS8\rO\rx\r\n\r")
write("slcan", "bad_frames", "S8\rO\rt8000\rt12390011223344556677\rt12G1AA\rT200000000\rt1232AABBCC\r")
write("slcan", "runaway_line", "S8\rO\r" + "t" * 80 + "\rt1230\n")

# ---- Script lines.
write("script", "readme_actions",
      "at 0.5 modbus 03 03 00 02 00 02 64 29\n"
      "at 0.6 can 203 020A0000803F0000\n"
      "at 0.7 can 1234567 ext rtr\n"
      "at 1 reg 46 1   # open-loop distance\n"
      "at 1.5 drop-steps 100\nat 2 stall\nat 2.5 release\n"
      "at 3 no-magnet on\nat 3.1 no-magnet off\nat 3.2 parity-error on\nat 3.3 parity-error off\n"
      "at 4 line-error framing\nat 5 ambient 60\n")
write("script", "scenario_two_turns",
      "at 1.5 reg 46 1\nat 1.5 reg 51 3200\nat 1.5 reg 41 1\nat 1.5 reg 50 1\n")
write("script", "bad_lines", "at 1e99 stall\n")
write("script", "bad_can", "at 1 can 800 00\n")
write("script", "bad_reg", "at 1 reg 100 1\n")

# ---- Motion: record fields, steps and start angle, then operations.
def motion(fields, steps, angle, ops):
    return bytes(fields) + struct.pack("<If", steps, angle) + bytes(ops)


# Layout (see motion_fuzz.cpp): size selector, timerFreq, fullSteps,
# microstepping, fullSpeed, unitDivision, acceleration, deceleration (4 bytes
# each, little-endian), mode, enable, direction, powerOnlyRun, turnBackAllowed.
def fields(freq, full, micro, speed, div, acc, dec, mode, pwr=1, back=1):
    return (bytes([0]) + struct.pack("<7I", freq, full, micro, speed, div, acc, dec)
            + bytes([mode, 1, 0, pwr, back]))


RUN = 0x00  # run until the move rests
write("motion", "closed_loop_1600_steps",
      motion(fields(1000000, 200, 8, 6283, 1000, 31415, 31415, 0), 1600, 10.0,
             [RUN, 0x05, 0, 0, 0, 0, 0, 0x00, 0x00, 0x40, 0x41, RUN,
              0x05, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3, RUN, 0x05, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]))
write("motion", "open_loop_no_ramp", motion(fields(1000000, 200, 1, 10000, 1000, 0, 0, 1), 300, 0.0, [RUN]))
write("motion", "single_step", motion(fields(1000000, 200, 8, 6283, 1000, 5000, 5000, 0), 1, 0.0, [RUN]))
write("motion", "speed_mode_stop",
      motion(fields(1000000, 200, 8, 6283, 1000, 31415, 31415, 2), 100, 0.0, [0x01, 200, 0x02, RUN]))
write("motion", "scram_and_speed_update",
      motion(fields(72000000, 200, 8, 1, 1, 1, 0, 1), 4000, 0.0, [0x01, 50, 0x04, 0x03, 0x01, 10]))

# A stop, and a compare event still pending, before any move was planned.
write("motion", "stop_before_any_move",
      motion(fields(1000000, 0, 8, 6283, 1000, 31415, 31415, 0), 100, 0.0, [0x02, RUN]))
write("motion", "late_event_before_any_move",
      motion(fields(1000000, 200, 8, 6283, 1000, 31415, 31415, 0), 0, 0.0, [0x06]))

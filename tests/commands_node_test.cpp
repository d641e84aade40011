// The run commands on the virtual node, judged by where the motor ends: a stop
// never moves an idle motor, a decelerating stop ends where its ramp ends, an
// emergency stop acts within a millisecond of its frame, no correction runs
// away, and a move that cannot run says so instead of reading as a success.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CAN_ZYP.h"
#include "can.h"
#include "motor.h"
#include "node_bench.h"
#include "node_harness.h"
#include "rgf.h"

namespace {

using nodetest::Bench;
using nodetest::InChild;
using nodetest::kMs;
using nodetest::Quiet;
using nodetest::StartMove;
using vsim::Time;

constexpr uint8_t kRunning[] = {MSSTC_STATE_ACCEL, MSSTC_STATE_FULL, MSSTC_STATE_DECEL};

// A stop on a motor that does not move changes nothing: no pulse, no state,
// no fault, whatever came before.
TEST(Commands, StopOnAnIdleMotorDoesNothing) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> before;  // register writes, each a cycle apart
        float command;
    };
    const Case cases[] = {
        {"after the start-up move", {}, 3},
        {"after an emergency stop", {{50, 2}}, 3},
        {"driver held on", {{48, 0}, {40, 1}}, 3},
        {"driver held on, emergency stop", {{48, 0}, {40, 1}}, 2},
        {"speed mode", {{46, 2}}, 3},
        {"3.7 taken as 3", {}, 3.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Bench b;
            b.bootToIdle();
            for (const auto& [reg, value] : c.before) {
                rgf[reg] = value;
                b.runFor(100 * kMs);
            }
            const size_t pulses = b.pulses();
            const double rotor = b.node.motor().rotorDeg();
            const bool enabled = b.node.motor().enabled();
            RGF_MOTOR_RUN = c.command;
            b.runFor(3000 * kMs);
            EXPECT_EQ(RGF_MOTOR_RUN, 0.0f);
            EXPECT_EQ(b.pulses(), pulses);
            EXPECT_EQ(b.node.motor().rotorDeg(), rotor);
            EXPECT_EQ(b.node.motor().enabled(), enabled);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
            EXPECT_TRUE(b.faults->empty());
        });
    }
}

// A decelerating stop in every phase and mode: the motor stops within one
// ramp down from where it was and does not move again; a move already
// ramping down to its end is not lengthened, nor a speed run's ramp down by a
// second stop; every pulse is a step the driver took, and in the distance
// modes a counted one; no check, no correction, no fault; the driver is
// released as after any move.
TEST(Commands, DeceleratingStopEndsWhereItsRampEnds) {
    for (const int mode : {0, 1, 2}) {
        for (const uint8_t phase : kRunning) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", state " << int{phase});
            InChild([mode, phase] {
                Bench b;
                b.bootToIdle();
                const int64_t driver0 = b.node.motor().driverSteps();
                const Time from = b.now();
                StartMove(b, 3200, mode);
                // A speed run ramps down only when stopped: its "deceleration"
                // is a second stop during the first one's ramp.
                const bool twice = mode == 2 && phase == MSSTC_STATE_DECEL;
                ASSERT_TRUE(
                    b.runUntilState(twice ? MSSTC_STATE_FULL : phase, b.now() + 5000 * kMs));
                b.runFor(phase == MSSTC_STATE_ACCEL ? 30 * kMs : 200 * kMs);
                const uint32_t decel = MSSTC_Dev_1.decelSteps;
                const Time stopAt = b.now();
                RGF_MOTOR_RUN = 3;
                if (twice) {
                    ASSERT_TRUE(b.runUntilState(MSSTC_STATE_DECEL, b.now() + 5 * kMs));
                    b.runFor(20 * kMs);
                    ASSERT_EQ(MSSTC_Dev_1.runState, MSSTC_STATE_DECEL);
                    RGF_MOTOR_RUN = 3;
                }
                b.runUntilIdle(b.now() + 5000 * kMs);
                b.runFor(1000 * kMs);  // a check or correction would come now

                const uint32_t counted = MSSTC_Dev_1.stepCountCurrent;
                const size_t pulses = b.pulses(from);
                EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
                EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, static_cast<float>(pulses));
                EXPECT_EQ(b.node.motor().driverSteps() - driver0, -static_cast<int64_t>(pulses));
                // The stop is taken within a millisecond: at most 6 steps at
                // full speed (5102 steps/s) before the ramp down begins.
                EXPECT_LE(b.pulses(stopAt), decel + 6) << "within one ramp down";
                if (mode != 2) {
                    EXPECT_EQ(pulses, counted);
                    if (phase == MSSTC_STATE_DECEL) {
                        EXPECT_EQ(counted, 3200u) << "the move's own ramp, not lengthened";
                    } else {
                        EXPECT_LT(counted, 3200u) << "short of the move's end";
                    }
                }
                EXPECT_EQ(MSSTC_CelCountErrCount, 0) << "no correction";
                EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
                EXPECT_TRUE(b.faults->empty());
                EXPECT_FALSE(b.node.motor().enabled());
                EXPECT_EQ(RGF_MOTOR_ANGLE_START, 0.0f) << "turn tracking ended";
            });
        }
    }
}

// An emergency stop by CAN during a move, at the top speed and at the
// default one: no pulse comes later than 1.2 ms after the end of the frame
// that wrote it, also while the node is busy sending a long Modbus answer
// (its main loop then does nothing else for 18 ms).
TEST(Commands, EmergencyStopActsWithinAMillisecondOfItsFrame) {
    struct Case {
        const char* name;
        float speed;
        int microsteps;
        bool modbusAnswer;
    };
    const Case cases[] = {
        {"default speed", 20, 8, false},
        {"top speed", 100, 8, false},
        {"default speed during a Modbus answer", 20, 8, true},
        {"top speed, 64 microsteps, during a Modbus answer", 100, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Bench b(Quiet(1));
            auto answer = std::make_shared<std::vector<uint8_t>>();
            b.node.rs485().onNodeByte = [answer](uint8_t v) { answer->push_back(v); };
            b.bootToIdle();
            RGF_MOTOR_SPEED = c.speed;
            RGF_MOTOR_MICROSTEPPING = static_cast<float>(c.microsteps);
            StartMove(b, 100000, 1);
            b.runFor(400 * kMs);  // at full speed
            for (int k = 0; k < 7; ++k) {
                // Instants spread over the tick's millisecond.
                b.runFor(97 * kMs + static_cast<Time>(k) * 143000);
                ASSERT_NE(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
                answer->clear();
                if (c.modbusAnswer) {
                    // All 100 holding registers: a 205-byte answer.
                    b.node.rs485().send({0x01, 0x03, 0x00, 0x00, 0x00, 0x64, 0x44, 0x21});
                    b.runFor(3 * kMs);
                    ASSERT_GT(answer->size(), 0u) << "answering";
                }
                b.toolFrameEnds->clear();
                b.canWrite(50, 2.0f);
                b.runFor(30 * kMs);
                ASSERT_EQ(b.toolFrameEnds->size(), 1u);
                const Time frameEnd = b.toolFrameEnds->at(0);
                EXPECT_LE(b.lastPulse(), frameEnd + 1200000) << "instant " << k;
                if (c.modbusAnswer) {
                    EXPECT_EQ(answer->size(), 205u);
                }
                EXPECT_EQ(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
                EXPECT_FALSE(b.node.motor().enabled());
                EXPECT_EQ(b.pulses(), static_cast<size_t>(-b.node.motor().driverSteps()));
                b.runFor(50 * kMs);
                RGF_MOTOR_RUN = 1;  // the next move
            }
        });
    }
}

// A correction is never larger than the move it corrects: a steps-per-
// revolution setting far from the motor's 1600 makes every check find the
// position lost, and the move ends at once with that fault.
TEST(Commands, NoCorrectionRunsAway) {
    for (const float fullSteps : {65535.0f, 20000.0f, 3200.0f}) {
        SCOPED_TRACE(fullSteps);
        InChild([fullSteps] {
            Bench b;
            b.bootToIdle();
            RGF_MOTOR_FULL_STEPS = fullSteps;
            b.runFor(100 * kMs);
            const Time from = b.now();
            StartMove(b, 1600, 0);
            b.runUntilIdle(b.now() + 60000 * kMs);
            const Time lastPlanned = b.lastPulse();
            b.runFor(1000 * kMs);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_LE(b.pulses(from), 3200u);
            EXPECT_LE(b.lastPulse(), lastPlanned);
            EXPECT_LT(b.now() - 1000 * kMs - lastPlanned, 2000 * kMs);
            EXPECT_EQ(RGF_SYS_ERROR, static_cast<float>(MSSTC_1_FAULT_POSITION_LOST));
            ASSERT_EQ(b.faults->size(), 1u);
            EXPECT_EQ(b.faults->at(0).code, MSSTC_1_FAULT_POSITION_LOST);
            EXPECT_EQ(b.faults->at(0).severity, CAN_FAULT_SEVERITY_CRITICAL);
            EXPECT_FALSE(b.node.motor().enabled());
        });
    }
}

// A start that cannot run is refused before any pulse, with a fault of its
// own, and the step counter reads 0, not the previous move's count.
TEST(Commands, RefusedStartSaysWhyAndCountsNothing) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> settings;
        uint8_t code;
        float value;
        bool afterSpeedRun = false;  // its full-speed pulses counted apart
    };
    const Case cases[] = {
        {"step count 0", {{51, 0}}, MSSTC_1_FAULT_NO_STEPS, 0},
        {"step count 0 after a speed run", {{51, 0}}, MSSTC_1_FAULT_NO_STEPS, 0, true},
        {"step count negative", {{51, -5}}, MSSTC_1_FAULT_NO_STEPS, -5},
        {"step count NaN", {{51, kNaN}}, MSSTC_1_FAULT_NO_STEPS, kNaN},
        {"speed 0", {{42, 0}}, MSSTC_1_FAULT_NO_SPEED, 0},
        {"speed 0.5", {{42, 0.5f}}, MSSTC_1_FAULT_NO_SPEED, 0.5f},
        {"full steps 0", {{38, 0}}, MSSTC_1_FAULT_NO_RESOLUTION, 0},
        {"microsteps 0", {{39, 0}}, MSSTC_1_FAULT_NO_RESOLUTION, 0},
        {"full steps x microsteps wraps to 0",
         {{38, 536870912.0f}},
         MSSTC_1_FAULT_NO_RESOLUTION,
         536870912.0f},
        {"auto power 2, driver off, open loop", {{48, 2}, {46, 1}}, MSSTC_1_FAULT_DRIVER_OFF, 2},
        {"driver held off, closed loop", {{48, 0}, {40, 0}}, MSSTC_1_FAULT_DRIVER_OFF, 0},
        {"driver held off, speed mode", {{48, 0}, {46, 2}}, MSSTC_1_FAULT_DRIVER_OFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Bench b;
            b.bootToIdle();
            ASSERT_EQ(RGF_MOTOR_CURRENT_STEPS, 1600.0f);
            if (c.afterSpeedRun) {
                StartMove(b, 1000, 2);
                b.runFor(1000 * kMs);
                RGF_MOTOR_RUN = 2;
                b.runFor(200 * kMs);
                ASSERT_GT(RGF_MOTOR_CURRENT_STEPS, 1000.0f);
                RGF_MOTOR_MODE = 0;
            }
            for (const auto& [reg, value] : c.settings) {
                rgf[reg] = value;
            }
            b.runFor(100 * kMs);
            const size_t pulses = b.pulses();
            RGF_MOTOR_RUN = 1;
            b.runFor(300 * kMs);
            EXPECT_EQ(b.pulses(), pulses);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 0.0f);
            EXPECT_EQ(RGF_SYS_ERROR, static_cast<float>(c.code));
            ASSERT_EQ(b.faults->size(), 1u);
            EXPECT_EQ(b.faults->at(0).code, c.code);
            EXPECT_EQ(b.faults->at(0).severity, CAN_FAULT_SEVERITY_WARN);
            EXPECT_EQ(std::bit_cast<uint32_t>(b.faults->at(0).value),
                      std::bit_cast<uint32_t>(c.value));
            EXPECT_FALSE(b.node.motor().enabled());
        });
    }
}

// With auto power other than 1 and the enable setting 1 the driver stays
// on, so the move runs.
TEST(Commands, DriverHeldOnByTheEnableSettingMoves) {
    InChild([] {
        Bench b;
        b.bootToIdle();
        RGF_MOTOR_AUTO_POWER = 2;
        RGF_MOTOR_ENABLE = 1;
        StartMove(b, 800, 1);
        b.runUntilIdle(b.now() + 3000 * kMs);
        EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 800.0f);
        EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
        EXPECT_TRUE(b.node.motor().enabled());
    });
}

// A start while a move runs changes nothing: the move and its position
// check go on as if it had not come (its turn tracking is not restarted, so
// a move of several turns is not corrected by the turns before).
TEST(Commands, StartDuringAMoveChangesNothing) {
    InChild([] {
        Bench b;
        b.bootToIdle();
        const double rotor = b.node.motor().rotorDeg();
        StartMove(b, 4800, 0);
        b.runFor(900 * kMs);  // past the first revolution
        ASSERT_NE(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
        RGF_MOTOR_RUN = 1;
        b.runUntilIdle(b.now() + 10000 * kMs);
        EXPECT_EQ(b.node.motor().rotorDeg() - rotor, -3.0 * 360.0);
        EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 4800.0f);
        EXPECT_EQ(MSSTC_CelCountErrCount, 0);
        EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
    });
}

// An emergency stop in speed mode at any instant leaves nothing behind: the
// next move puts exactly its count on the line and the driver takes each.
TEST(Commands, EmergencyStopInSpeedModeCostsTheNextMoveNothing) {
    InChild([] {
        Bench b;
        b.bootToIdle();
        for (int k = 0; k < 40; ++k) {
            SCOPED_TRACE(k);
            StartMove(b, 1600, 2);
            b.runFor(150 * kMs + static_cast<Time>(k) * 7919000);  // ramp and full speed
            RGF_MOTOR_RUN = 2;
            b.runFor(100 * kMs);
            ASSERT_EQ(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
            const int64_t driver0 = b.node.motor().driverSteps();
            const Time from = b.now();
            StartMove(b, 1600, 1);
            b.runUntilIdle(b.now() + 3000 * kMs);
            EXPECT_EQ(b.pulses(from), 1600u);
            EXPECT_EQ(b.node.motor().driverSteps() - driver0, -1600);
            EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 1600.0f);
            EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
        }
    });
}

// The Modbus registers answer the node's values from its first request on.
TEST(Commands, ModbusAnswersRealValuesFromTheStart) {
    InChild([] {
        Bench b(Quiet(3));
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        b.node.rs485().onNodeByte = [bytes](uint8_t v) { bytes->push_back(v); };
        b.node.boot();
        b.node.run(150 * kMs, nullptr);
        b.node.rs485().send({0x03, 0x03, 0x00, 0x02, 0x00, 0x02, 0x64, 0x29});
        b.runFor(10 * kMs);
        // RGF_SYS_ADDR, 3.0f = 0x40400000.
        const std::vector<uint8_t> want = {0x03, 0x03, 0x04, 0x40, 0x40, 0x00, 0x00};
        ASSERT_GE(bytes->size(), 9u);
        EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->begin() + 7), want);
    });
}

}  // namespace

namespace {

// The zero command during a move, in both directions and both distance
// modes: refused with one warning (busy, the register's number), the
// register back to 0, and the move ends where the same move without it
// does: its pulses, its rotor travel, no correction. Before, the closed loop
// checked the end against the new zero and ran 3,481 pulses to +423.2
// degrees. While idle the command still takes the zero.
TEST(Commands, ZeroCommandDuringAMoveIsRefusedAndChangesNothing) {
    for (const int mode : {0, 1}) {
        for (const int direction : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", direction " << direction);
            InChild([mode, direction] {
                Bench b;
                b.bootToIdle();
                RGF_MOTOR_DIRECTION = static_cast<float>(direction);
                const double rotor = b.node.motor().rotorDeg();
                const size_t pulses = b.pulses();
                StartMove(b, 3200, mode);
                ASSERT_TRUE(b.runUntilState(MSSTC_STATE_FULL, b.now() + 2000 * kMs));
                RGF_MOTOR_ANGLE_SET_ZERO = 1;
                const float zero = RGF_MOTOR_ANGLE_ZERO;
                b.runUntilIdle(b.now() + 5000 * kMs);
                b.runFor(500 * kMs);
                EXPECT_EQ(b.pulses() - pulses, 3200u);
                EXPECT_EQ(b.node.motor().rotorDeg() - rotor, direction == 1 ? 720.0 : -720.0);
                EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 3200.0f);
                EXPECT_EQ(MSSTC_CelCountErrCount, 0);
                EXPECT_EQ(RGF_MOTOR_ANGLE_SET_ZERO, 0.0f);
                EXPECT_EQ(RGF_MOTOR_ANGLE_ZERO, zero) << "no new zero";
                EXPECT_EQ(RGF_SYS_ERROR, static_cast<float>(MSSTC_1_FAULT_BUSY));
                ASSERT_EQ(b.faults->size(), 1u);
                EXPECT_EQ(b.faults->front().code, MSSTC_1_FAULT_BUSY);
                EXPECT_EQ(b.faults->front().severity, CAN_FAULT_SEVERITY_WARN);
                EXPECT_EQ(b.faults->front().value, 25.0f);

                RGF_MOTOR_ANGLE_SET_ZERO = 1;  // idle now: taken
                b.runFor(200 * kMs);
                EXPECT_EQ(RGF_MOTOR_ANGLE_SET_ZERO, 0.0f);
                EXPECT_EQ(RGF_MOTOR_POSITION, 0.0f);
                EXPECT_EQ(b.faults->size(), 1u);
            });
        }
    }
}

// A stop that comes before the move's first pulse: none follows, and the
// step counter reads 0, not the previous move's count; also where the stop
// overwrites the start before the 100 ms cycle has taken it (the run
// command then never starts the move).
TEST(Commands, StopBeforeTheFirstPulseCountsNothing) {
    struct Case {
        const char* name;
        int mode;
        float command;
        Time after;  // from the start's write to the stop's
    };
    const Case cases[] = {
        {"speed mode, decelerating stop overtakes the start", 2, 3, 500000},
        {"speed mode, emergency stop overtakes the start", 2, 2, 500000},
        {"closed loop, decelerating stop overtakes the start", 0, 3, 30 * kMs},
        {"speed mode, decelerating stop before the first pulse", 2, 3, 0},
        {"closed loop, decelerating stop before the first pulse", 0, 3, 0},
        {"open loop, emergency stop before the first pulse", 1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Bench b;
            b.bootToIdle();
            ASSERT_EQ(RGF_MOTOR_CURRENT_STEPS, 1600.0f);
            RGF_MOTOR_SPEED = 280;
            RGF_MOTOR_MODE = static_cast<float>(c.mode);
            b.runFor(100 * kMs);
            const size_t pulses = b.pulses();
            RGF_MOTOR_STEP_COUNT = 3200;
            if (c.after == 0) {
                // The 100 ms cycle takes the start; the first pulse comes
                // 3 ms later.
                RGF_MOTOR_RUN = 1;
                ASSERT_TRUE(b.runUntilState(MSSTC_STATE_ACCEL, b.now() + 200 * kMs));
                b.runFor(500000);
                ASSERT_EQ(b.pulses(), pulses);
            } else {
                b.runFor(100 * kMs - c.after - 1 * kMs);  // the start waits for the cycle
                b.canWrite(50, 1.0f);
                b.runFor(c.after);
            }
            b.canWrite(50, c.command);
            b.runFor(1000 * kMs);
            EXPECT_EQ(b.pulses(), pulses);
            EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 0.0f);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
        });
    }
}

}  // namespace

// The shaft's position, the commanded position, the following error and the
// stall alarm on the virtual node, judged by the pulses on MS_STEP, the rotor
// and the fault reports on the bus.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "motor.h"
#include "node_bench.h"
#include "node_harness.h"
#include "rgf.h"

namespace {

using nodetest::Bench;
using nodetest::InChild;
using nodetest::kMs;
using vsim::Time;

constexpr float kDegPerRad = 57.29578f;

// Runs in 50 us steps until a pulse comes later than `after`, or `limit`.
void RunUntilPulseAfter(Bench& b, Time after, Time limit) {
    while (b.now() < limit && b.lastPulse() <= after) {
        b.node.run(b.now() + 50000, nullptr);
    }
}

// A stall in the middle of a move, at several speeds, resolutions and modes,
// with the alarm at 5 degrees: the step output stops within the time the
// error takes to pass the threshold at that speed, plus the readings it
// must stay there and 2 ms; no pulse after it; fault 8 with the error.
TEST(Follow, StallStopsTheMoveWithinItsAlarmTime) {
    struct Case {
        const char* name;
        int mode;
        uint32_t speed;  // rad/s
        uint32_t microsteps;
    };
    const Case cases[] = {
        {"closed loop, 20 rad/s, 8 microsteps", 0, 20, 8},
        {"closed loop, 10 rad/s, 16 microsteps", 0, 10, 16},
        {"open loop, 20 rad/s, 8 microsteps", 1, 20, 8},
        {"speed mode, 20 rad/s, 8 microsteps", 2, 20, 8},
        {"speed mode, 40 rad/s, 16 microsteps", 2, 40, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Bench b;
            b.bootToIdle();
            RGF_MOTOR_FOLLOW_ERR_MAX = 5.0f;
            RGF_MOTOR_SPEED = static_cast<float>(c.speed);
            RGF_MOTOR_MICROSTEPPING = static_cast<float>(c.microsteps);
            const float before = RGF_MOTOR_POSITION_STEPS;
            const size_t pulsesAtStart = b.pulses();
            nodetest::StartMove(b, 64000, c.mode);
            ASSERT_TRUE(b.runUntilState(MSSTC_STATE_FULL, b.now() + 3000 * kMs));
            b.runFor(20 * kMs);
            const Time stall = b.now();
            const size_t pulsesBefore = b.pulses();
            b.node.motor().setStalled(true);
            b.runFor(300 * kMs);
            const double degPerS = c.speed * kDegPerRad;
            const Time bound = static_cast<Time>(5.0 / degPerS * 1e9) +
                               static_cast<Time>(RGF_MOTOR_FOLLOW_ERR_MS) * kMs + 2 * kMs;
            EXPECT_GT(b.pulses(), pulsesBefore) << "the shaft is stalled, the steps go on a while";
            EXPECT_LE(b.lastPulse() - stall, bound);
            EXPECT_EQ(RGF_SYS_ERROR, static_cast<float>(MSSTC_1_FAULT_STALL));
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            ASSERT_EQ(b.faults->size(), 1u);
            EXPECT_EQ(b.faults->back().code, MSSTC_1_FAULT_STALL);
            EXPECT_EQ(b.faults->back().severity, CAN_FAULT_SEVERITY_CRITICAL);
            EXPECT_GT(b.faults->back().value, 5.0f);
            EXPECT_EQ(b.faults->back().value, RGF_MOTOR_FOLLOW_ERR);
            EXPECT_GE(RGF_MOTOR_FOLLOW_ERR_PEAK, RGF_MOTOR_FOLLOW_ERR);
            // Every pulse of the move, signed: direction 0 is negative. The
            // pulses the timer puts out on its own in speed mode are counted
            // from the time they take: within one.
            const size_t movePulses = b.pulses() - pulsesAtStart;
            if (c.mode != 2) {
                EXPECT_EQ(before - RGF_MOTOR_POSITION_STEPS, static_cast<float>(movePulses));
                EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, static_cast<float>(movePulses));
            } else {
                EXPECT_NEAR(before - RGF_MOTOR_POSITION_STEPS, static_cast<float>(movePulses),
                            1.0f);
            }
            const Time last = b.lastPulse();
            b.runFor(500 * kMs);
            EXPECT_EQ(b.lastPulse(), last) << "no pulse after the alarm";
        });
    }
}

// What is below the threshold, or not seen, raises no alarm; what stays
// above it does; and the node moves on after one.
TEST(Follow, AlarmOnlyWhereTheShaftFallsBehind) {
    struct Case {
        const char* name;
        float max;        // the alarm setting
        uint32_t drop;    // steps the driver misses mid-move
        bool stall;       // the rotor jams mid-move
        bool noMagnet;    // the magnet is gone mid-move
        float wantError;  // RGF_SYS_ERROR after the move
    };
    const Case cases[] = {
        // 10 steps are 2.25 degrees: the end-of-move check corrects them.
        {"dropped steps below the threshold", 5.0f, 10, false, false, 0.0f},
        // 40 steps are 9 degrees at once: the error stays above 5.
        {"a dropped-steps burst above it", 5.0f, 40, false, false, 8.0f},
        // Alarm off: the stall is found by the check after the move, which
        // finds more than a revolution to go and runs no correction.
        {"alarm off, stall", 0.0f, 0, true, false, 2.0f},
        // Flagged readings move neither the position nor the error; three
        // in a row are a lost encoder, which stops the move (the encoder's
        // own table has the rows of that rule).
        {"no magnet", 5.0f, 0, false, true, 11.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Bench b;
            b.bootToIdle();
            RGF_MOTOR_FOLLOW_ERR_MAX = c.max;
            nodetest::StartMove(b, 3200, 0);
            ASSERT_TRUE(b.runUntilState(MSSTC_STATE_FULL, b.now() + 3000 * kMs));
            b.runFor(50 * kMs);
            b.node.motor().dropSteps(c.drop);
            b.node.motor().setStalled(c.stall);
            b.node.encoder().setNoMagnet(c.noMagnet);
            b.runUntilIdle(b.now() + 60000 * kMs);
            EXPECT_EQ(RGF_SYS_ERROR, c.wantError);
            if (c.wantError != 8.0f) {
                EXPECT_LE(RGF_MOTOR_FOLLOW_ERR_PEAK, 5.0f + (c.stall ? 1e9f : 0.0f));
            }
            // Released, the next move runs normally and clears the code.
            b.node.motor().setStalled(false);
            b.node.encoder().setNoMagnet(false);
            const size_t pulses = b.pulses();
            nodetest::StartMove(b, 800, 0);
            b.runUntilIdle(b.now() + 5000 * kMs);
            EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
            EXPECT_GE(b.pulses() - pulses, 800u);
            EXPECT_LE(RGF_MOTOR_FOLLOW_ERR_PEAK, 5.0f);
        });
    }
}

// The same shaft position reads the same after moves in either direction,
// across turns and a zero; the commanded position counts every pulse with
// its sign.
TEST(Follow, PositionFollowsTheShaftWhateverTheMovesDirections) {
    InChild([] {
        Bench b;
        b.bootToIdle();
        const double rotor0 = b.node.motor().rotorDeg();
        const float position0 = RGF_MOTOR_POSITION;
        const float steps0 = RGF_MOTOR_POSITION_STEPS;
        EXPECT_EQ(steps0, -1600.0f) << "the start-up turn in direction 0";
        struct Step {
            int direction;  // -1: the zero command
            uint32_t steps;
        };
        const Step steps[] = {{1, 400}, {0, 800}, {1, 3200}, {0, 1600},
                              {-1, 0},  {0, 400}, {1, 6400}, {0, 5600}};
        bool zeroed = false;
        double rotorZero = 0.0;
        float commanded = steps0;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.direction);
            if (s.direction < 0) {
                RGF_MOTOR_ANGLE_SET_ZERO = 1.0f;
                b.runFor(300 * kMs);
                zeroed = true;
                rotorZero = b.node.motor().rotorDeg();
                EXPECT_EQ(RGF_MOTOR_POSITION, 0.0f);
                continue;
            }
            RGF_MOTOR_DIRECTION = static_cast<float>(s.direction);
            nodetest::StartMove(b, s.steps, 0);
            b.runUntilIdle(b.now() + 20000 * kMs);
            b.runFor(300 * kMs);
            commanded += (s.direction == 1 ? 1.0f : -1.0f) * static_cast<float>(s.steps);
            // The rotor turns positive in direction 1, as the position does.
            const double travel = b.node.motor().rotorDeg() - (zeroed ? rotorZero : rotor0);
            const double want = zeroed ? travel : position0 + travel;
            EXPECT_NEAR(RGF_MOTOR_POSITION, want, 0.03) << "the encoder's resolution";
            EXPECT_EQ(RGF_MOTOR_POSITION_STEPS, commanded);
            EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
            // A healthy move lags by less than a reading period at its speed.
            EXPECT_LT(RGF_MOTOR_FOLLOW_ERR_PEAK, 2.0f);
        }
    });
}

// The alarm settings take what makes sense and refuse the rest.
TEST(Follow, AlarmSettingsRefuseOrClampAsTheMapSays) {
    InChild([] {
        Bench b;
        b.bootToIdle();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        struct Case {
            float max, ms;          // written
            float wantMax, wantMs;  // read back after a cycle
        };
        const Case cases[] = {
            {2.5f, 7.0f, 2.5f, 7.0f},  {nan, nan, 2.5f, 7.0f},    {inf, inf, 2.5f, 7.0f},
            {-inf, -1.0f, 2.5f, 7.0f}, {-1.0f, 0.0f, 2.5f, 1.0f}, {1e30f, 1e30f, 3600.0f, 1000.0f},
            {0.0f, 2.9f, 0.0f, 2.0f},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.max);
            RGF_MOTOR_FOLLOW_ERR_MAX = c.max;
            RGF_MOTOR_FOLLOW_ERR_MS = c.ms;
            b.runFor(200 * kMs);
            EXPECT_EQ(RGF_MOTOR_FOLLOW_ERR_MAX, c.wantMax);
            EXPECT_EQ(RGF_MOTOR_FOLLOW_ERR_MS, c.wantMs);
        }
    });
}

}  // namespace

namespace {

// The encoder lost mid-move (no magnet, or a parity error on every
// reading), in each mode, with the stall alarm on (5 degrees) and off: a
// move that depends on the encoder (closed loop, or the alarm on) is stopped
// within the alarm's readings and 2 ms, with fault 11 critical, its value
// the encoder's error bits; an open-loop move with the alarm off runs on as
// before (to its end, or in speed mode to a stop) and its end reports fault
// 11 as a warning, not a success. Before, a stalled rotor with no magnet in
// speed mode raised nothing and pulsed on for ever.
TEST(Follow, LostEncoderStopsTheMovesThatDependOnIt) {
    struct Case {
        int mode;
        float alarm;
        bool parity;  // else no magnet
        bool stalled;
        bool stops;  // at once, critical; else at its end, a warning
    };
    const Case cases[] = {
        {0, 0.0f, false, false, true},  {0, 5.0f, true, false, true},
        {0, 0.0f, true, false, true},   {1, 5.0f, false, true, true},
        {1, 0.0f, false, true, false},  {1, 0.0f, true, false, false},
        {2, 5.0f, false, true, true},   {2, 5.0f, true, false, true},
        {2, 0.0f, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << ", alarm " << c.alarm << ", "
                     << (c.parity ? "parity" : "no magnet") << (c.stalled ? ", stalled" : ""));
        InChild([&c] {
            Bench b;
            b.bootToIdle();
            RGF_MOTOR_FOLLOW_ERR_MAX = c.alarm;
            const size_t before = b.pulses();
            nodetest::StartMove(b, 3200, c.mode);
            ASSERT_TRUE(b.runUntilState(MSSTC_STATE_FULL, b.now() + 3000 * kMs));
            b.runFor(50 * kMs);
            const Time lost = b.now();
            b.node.motor().setStalled(c.stalled);
            if (c.parity) {
                b.node.encoder().setBadParity(true);
            } else {
                b.node.encoder().setNoMagnet(true);
            }
            b.runFor(300 * kMs);
            if (c.mode == 2 && !c.stops) {
                ASSERT_NE(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY) << "runs on";
                RGF_MOTOR_RUN = 3;
            }
            b.runUntilIdle(b.now() + 5000 * kMs);
            b.runFor(200 * kMs);
            EXPECT_EQ(RGF_SYS_ERROR, static_cast<float>(MSSTC_1_FAULT_ENCODER_LOST));
            ASSERT_EQ(b.faults->size(), 1u);
            EXPECT_EQ(b.faults->front().code, MSSTC_1_FAULT_ENCODER_LOST);
            EXPECT_EQ(b.faults->front().value, c.parity ? 1.0f : 2.0f);
            EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, static_cast<float>(b.pulses() - before));
            if (c.stops) {
                EXPECT_EQ(b.faults->front().severity, CAN_FAULT_SEVERITY_CRITICAL);
                EXPECT_LE(b.lastPulse() - lost, (RGF_MOTOR_FOLLOW_ERR_MS + 2) * kMs);
            } else {
                EXPECT_EQ(b.faults->front().severity, CAN_FAULT_SEVERITY_WARN);
                if (c.mode == 1) {
                    EXPECT_EQ(b.pulses() - before, 3200u) << "the move ran to its end";
                }
            }
        });
    }
}

}  // namespace

namespace {

// The following error of healthy runs with speed changes, in every mode and
// at every resolution: speed mode changes its speed while it runs (20 rad/s,
// the top speed of the resolution, 5), the distance modes run a move at
// each. Its peak stays within the bound the README's table gives (and
// `velkor set` warns below): one microstep, the encoder's resolution, and
// what a pulse train changing its pace at a reading adds.
TEST(Follow, ErrorStaysWithinItsBoundOverSpeedChanges) {
    for (const int microsteps : {8, 16, 32, 64}) {
        for (const int mode : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << microsteps << " microsteps, mode " << mode);
            InChild([microsteps, mode] {
                Bench b;
                b.bootToIdle();
                RGF_MOTOR_MICROSTEPPING = static_cast<float>(microsteps);
                const float speeds[] = {20.0f, 280.0f * 8.0f / static_cast<float>(microsteps),
                                        5.0f};
                float peak = 0.0f;
                if (mode == 2) {
                    // Changes at instants spread over the readings' millisecond.
                    for (const Time offset : {Time{0}, Time{333000}, Time{777000}}) {
                        RGF_MOTOR_SPEED = speeds[0];
                        nodetest::StartMove(b, 1000, 2);
                        b.runFor(600 * kMs + offset);
                        for (const float s : speeds) {
                            RGF_MOTOR_SPEED = s;
                            b.runFor(700 * kMs + offset);
                            peak = std::max(peak, RGF_MOTOR_FOLLOW_ERR_PEAK);
                        }
                        RGF_MOTOR_RUN = 3;
                        b.runUntilIdle(b.now() + 10000 * kMs);
                        peak = std::max(peak, RGF_MOTOR_FOLLOW_ERR_PEAK);
                    }
                } else {
                    for (const float s : speeds) {
                        RGF_MOTOR_SPEED = s;
                        nodetest::StartMove(b, 40 * static_cast<uint32_t>(microsteps) * 10, mode);
                        b.runUntilIdle(b.now() + 20000 * kMs);
                        peak = std::max(peak, RGF_MOTOR_FOLLOW_ERR_PEAK);
                    }
                }
                const float bound =
                    360.0f / (200.0f * static_cast<float>(microsteps)) + 360.0f / 16384.0f;
                EXPECT_LE(peak, bound);
                EXPECT_GT(peak, 0.0f);
                EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
            });
        }
    }
}

}  // namespace

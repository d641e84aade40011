// Stops on the virtual node, judged by the pulses on MS_STEP and the steps
// the driver took: a decelerating stop ramps down from the speed the motor
// has, however early it comes; an emergency stop at any instant leaves the
// step counter, the commanded position and the driver in agreement.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "motor.h"
#include "node_bench.h"
#include "node_harness.h"
#include "rgf.h"

namespace {

using nodetest::Bench;
using nodetest::InChild;
using nodetest::kMs;
using nodetest::StartMove;
using vsim::Time;

constexpr double kPi = 3.14159265358979;
constexpr double kStepRad = 2.0 * kPi / 1600.0;  // a microstep at 200 x 8
constexpr double kAcceleration = 100.0;          // rad/s^2, the start values
constexpr double kDeceleration = 200.0;

// Rising edges of MS_STEP from `from` on.
std::vector<Time> Rises(const Bench& b, Time from) {
    std::vector<Time> r;
    for (const auto& [t, level] : *b.step.edges) {
        if (level && t >= from) {
            r.push_back(t);
        }
    }
    return r;
}

// A decelerating stop by CAN at instants spread over the acceleration to 20,
// 98 and 280 rad/s, in each mode. The ramp starts at the fastest pulse after
// the frame (the speed the motor has when the stop acts, within the 1 ms
// tick); from there the pulses are at most the steps that speed needs at the
// deceleration setting, plus 2, and the last pulse comes within the time the
// ramp to standstill takes plus 2 ms of the frame. Before, a stop early in
// the acceleration ran the whole ramp planned from full speed at the slow
// speed of the stop: 49,892 pulses over minutes at 280 rad/s.
TEST(Stops, EarlyDeceleratingStopEndsWithinTheRampItsSpeedNeeds) {
    // 0.0125 of the way to 280 rad/s is 35 ms after the first pulse.
    const double fractions[] = {0.0125, 0.1, 0.4, 0.9};
    for (const int mode : {0, 1, 2}) {
        for (const double speed : {20.0, 98.0, 280.0}) {
            for (const double fraction : fractions) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << speed << " rad/s, "
                                                << fraction << " of the acceleration");
                InChild([mode, speed, fraction] {
                    Bench b;
                    b.bootToIdle();
                    RGF_MOTOR_SPEED = static_cast<float>(speed);
                    const Time from = b.now();
                    StartMove(b, 400000, mode);
                    while (b.lastPulse() < from && b.now() < from + 500 * kMs) {
                        b.node.run(b.now() + 10000, nullptr);
                    }
                    ASSERT_GT(b.pulses(from), 0u);
                    const Time first = Rises(b, from).front();
                    const Time accelNs = static_cast<Time>(speed / kAcceleration * 1e9);
                    b.node.run(first + static_cast<Time>(fraction * accelNs), nullptr);
                    b.toolFrameEnds->clear();
                    b.canWrite(50, 3.0f);
                    b.runUntilIdle(b.now() + 5000 * kMs);
                    b.runFor(200 * kMs);
                    ASSERT_EQ(b.toolFrameEnds->size(), 1u);
                    const Time frame = b.toolFrameEnds->front();

                    const std::vector<Time> r = Rises(b, first);
                    // The ramp starts at the last of the shortest steps after the frame.
                    size_t peak = 0;
                    Time shortest = vsim::kForever;
                    for (size_t i = 1; i < r.size(); ++i) {
                        if (r[i] > frame && r[i] - r[i - 1] <= shortest) {
                            shortest = r[i] - r[i - 1];
                            peak = i;
                        }
                    }
                    if (peak == 0) {
                        // The stop came before the next step was due: none follows.
                        EXPECT_LE(r.back(), frame);
                        return;
                    }
                    const double w = kStepRad / (static_cast<double>(shortest) * 1e-9);
                    EXPECT_LE(w, speed * 1.03);
                    const double rampSteps = w * w / (2.0 * kStepRad * kDeceleration);
                    const double rampNs = w / kDeceleration * 1e9;
                    EXPECT_LE(static_cast<double>(r.size() - 1 - peak), rampSteps + 2.0)
                        << "the speed at the stop: " << w << " rad/s";
                    EXPECT_LE(static_cast<double>(r.back() - frame), rampNs + 2e6);
                    EXPECT_EQ(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
                    EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
                    EXPECT_EQ(b.node.motor().driverSteps(), -static_cast<int64_t>(b.pulses()));
                    if (mode != 2) {
                        EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, static_cast<float>(r.size()));
                    }
                });
            }
        }
    }
}

}  // namespace

// Emergency stops by CAN at 100 instants spread over a closed-loop move of
// 3200 steps (its last steps and the position check included) and over a
// speed-mode run (its ramp and its free-running full speed): after each,
// the pulses on MS_STEP, the steps the driver took, register 52 and the
// change of register 15 are one and the same count.
TEST(Stops, EmergencyStopAtAnyInstantCountsWhatTheDriverTook) {
    struct Case {
        const char* name;
        int mode;
        float speed;
        Time span;  // the instants spread over this much after the first pulse
    };
    const Case cases[] = {
        {"closed loop, 20 rad/s", 0, 20, 1100 * kMs},
        {"closed loop, 280 rad/s", 0, 280, 300 * kMs},
        {"speed mode, 20 rad/s", 2, 20, 600 * kMs},
        {"speed mode, 280 rad/s", 2, 280, 3500 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            Bench b;
            b.bootToIdle();
            RGF_MOTOR_SPEED = c.speed;
            for (int k = 0; k < 100; ++k) {
                SCOPED_TRACE(testing::Message() << "instant " << k);
                const Time from = b.now();
                const int64_t driver0 = b.node.motor().driverSteps();
                const float position0 = RGF_MOTOR_POSITION_STEPS;
                StartMove(b, 3200, c.mode);
                while (b.lastPulse() < from && b.now() < from + 500 * kMs) {
                    b.node.run(b.now() + 10000, nullptr);
                }
                ASSERT_GT(b.pulses(from), 0u) << "the move started";
                const Time first = Rises(b, from).front();
                b.node.run(first + c.span * static_cast<Time>(k) / 100 + 1777 * k, nullptr);
                b.canWrite(50, 2.0f);
                b.runUntilIdle(b.now() + 3000 * kMs);
                b.runFor(100 * kMs);
                ASSERT_EQ(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
                const int64_t pulses = static_cast<int64_t>(b.pulses(from));
                const int64_t driver = -(b.node.motor().driverSteps() - driver0);
                const int64_t counted = static_cast<int64_t>(RGF_MOTOR_CURRENT_STEPS);
                const int64_t commanded =
                    static_cast<int64_t>(position0 - RGF_MOTOR_POSITION_STEPS);
                EXPECT_TRUE(driver == pulses && counted == pulses && commanded == pulses)
                    << "pulses " << pulses << ", driver " << driver << ", register 52 " << counted
                    << ", register 15 " << commanded;
            }
        });
    }
}

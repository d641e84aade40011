// Motion on the virtual node, driven only through registers and observed on
// the pins and the simulated motor: the start-up move, the closed loop with
// dropped steps and a stalled rotor, open-loop and speed modes, stops, the
// driver inputs, the encoder registers, and arbitrary register values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CAN_ZYP.h"
#include "motor.h"
#include "node_harness.h"
#include "rgf.h"

namespace {

using nodetest::InChild;
using nodetest::kMs;
using nodetest::Quiet;
using vsim::Time;

constexpr double kStepDeg = 0.225;  // one microstep at 200 x 8

// Runs the node until the supervision reports standby with no command
// pending, or until `limit`.
void RunUntilIdle(vsim::Node& node, Time limit) {
    while (node.mcu().now() < limit) {
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        if (RGF_MOTOR_RUN == 0.0f && RGF_MOTOR_RUN_STATE == 0.0f &&
            MSSTC_Dev_1.runState == MSSTC_STATE_STANDBY) {
            return;
        }
    }
}

// Fault reports the node puts on the CAN bus (node address 0): code,
// severity and value of each.
struct FaultReports {
    struct Report {
        uint8_t code;
        uint8_t severity;
        float value;
    };
    std::shared_ptr<std::vector<Report>> reports = std::make_shared<std::vector<Report>>();
    explicit FaultReports(vsim::Node& node) {
        auto r = reports;
        node.can().addStation("tool", [r](const vsim::CanFrame& f) {
            if (f.id == CAN_STD_ID_FAULT && f.dlc == 8) {
                const uint32_t raw = f.data[2] | (f.data[3] << 8) | (f.data[4] << 16) |
                                     (static_cast<uint32_t>(f.data[5]) << 24);
                r->push_back({f.data[0], f.data[1], std::bit_cast<float>(raw)});
            }
        });
    }
};

TEST(Motion, StartUpMoveTurnsOneRevolutionInDirection0AndReleasesTheDriver) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        EXPECT_EQ(RGF_MOTOR_RUN, 1.0f);
        EXPECT_EQ(RGF_MOTOR_STEP_COUNT, 1600.0f);
        node.run(350 * kMs, nullptr);  // mid-move
        EXPECT_NE(RGF_MOTOR_RUN_STATE, 0.0f);
        EXPECT_EQ(RGF_MOTOR_RUN, 0.0f);
        EXPECT_TRUE(node.motor().enabled());
        EXPECT_TRUE(node.mcu().gpioB.level(0)) << "direction 0 drives MS_DIR high";
        node.run(2000 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 1600.0f);
        EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
        // Exactly one pulse per step: a move ends after an odd number of
        // compare events, and its last toggle is stopped within the same
        // instant, too short for the driver.
        EXPECT_EQ(node.motor().driverSteps(), -1600);
        EXPECT_EQ(node.motor().rotorDeg(), -360.0);
        EXPECT_FALSE(node.motor().enabled()) << "auto power releases the driver";
        EXPECT_EQ(RGF_MOTOR_ACCEL_STEPS, 509.0f);
        EXPECT_EQ(RGF_MOTOR_DECEL_START, 1346.0f);
        EXPECT_EQ(RGF_MOTOR_ANGLE_ERR, 0.0f);
        EXPECT_EQ(RGF_MOTOR_ANGLE_START, 0.0f) << "turn tracking ends after the move";
    });
}

// Rising edges of MS_STEP and the shortest high time among them.
struct Pulses {
    size_t count = 0;
    Time shortestHigh = vsim::kForever;
};
Pulses CountPulses(const nodetest::PinTrace& step) {
    Pulses p;
    Time rise = 0;
    for (const auto& [t, level] : *step.edges) {
        if (level) {
            ++p.count;
            rise = t;
        } else if (t - rise < p.shortestHigh) {
            p.shortestHigh = t - rise;
        }
    }
    return p;
}

TEST(Motion, DroppedStepsAreCorrectedWithinFiveTries) {
    // The check truncates the measured error in steps, so an error just
    // under two steps (as the 14-bit encoder measures it) is accepted; from
    // there on the rotor is corrected to within one step, and exactly where
    // the encoder measures the shortfall as whole steps. Every correction
    // step is one pulse on MS_STEP and one count in the register.
    struct Case {
        uint32_t dropped;
        bool corrected;
        double tolerance;  // degrees from one revolution back
    };
    const Case cases[] = {
        {1, false, kStepDeg}, {2, false, 2 * kStepDeg}, {3, true, kStepDeg}, {30, true, kStepDeg},
        {100, true, 0.0},     {200, true, 0.0},         {400, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dropped);
        InChild([&c] {
            vsim::Node node(Quiet());
            nodetest::PinTrace step(node.mcu(), 'A', 8);
            node.boot();
            node.run(400 * kMs, nullptr);  // the start-up move runs
            ASSERT_NE(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
            node.motor().dropSteps(c.dropped);
            RunUntilIdle(node, 10000 * kMs);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_NEAR(node.motor().rotorDeg(), -360.0, c.tolerance + 1e-9);
            EXPECT_EQ(MSSTC_CelCountErrCount > 0, c.corrected);
            EXPECT_LE(MSSTC_CelCountErrCount, 5);
            const Pulses p = CountPulses(step);
            EXPECT_EQ(static_cast<float>(p.count), RGF_MOTOR_CURRENT_STEPS);
            EXPECT_EQ(node.motor().driverSteps(), -static_cast<int64_t>(p.count - c.dropped));
            EXPECT_GE(p.shortestHigh, vsim::Motor::kMinHighNs);
            EXPECT_FALSE(node.motor().enabled());
        });
    }
}

// A one-step move after a move the other way keeps to its own target: it
// ends at once, one microstep on.
TEST(Motion, OneStepMoveEndsOneMicrostepOn) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        RunUntilIdle(node, 3000 * kMs);
        ASSERT_EQ(node.motor().rotorDeg(), -360.0);
        RGF_MOTOR_STEP_COUNT = 1;
        RGF_MOTOR_DIRECTION = 1;
        RGF_MOTOR_RUN = 1;
        node.run(node.mcu().now() + 1000 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
        EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 1.0f);
        EXPECT_EQ(MSSTC_CelCountErrCount, 0);
        EXPECT_EQ(node.motor().rotorDeg(), -360.0 + kStepDeg);
    });
}

// Moves over the settings, paired rather than all combined: every move puts
// exactly its counted steps on MS_STEP, each one a pulse the driver takes,
// none after the last; the rotor turns exactly the steps (open loop: the
// steps the driver did not drop); the closed loop brings it back within the
// check's acceptance of one step, at every speed.
TEST(Motion, EveryMoveTurnsExactlyItsSteps) {
    struct Case {
        uint32_t steps;
        int dir;
        int microsteps;
        float speed;  // rad/s
        int mode;
        uint32_t dropped;
        Time minPulseNs;
        float acceleration = 100;  // rad/s^2
        float deceleration = 200;
        Time limitMs = 40000;  // the move has ended by then
    };
    // The last rows have rates whose sum, or product with the steps, exceeds
    // 32 bits: no endless full speed, no crawl.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1, 0, 8, 20, 0, 0, 1000},
        {1, 1, 64, 100, 1, 0, 1900},
        {1, 1, 16, 5, 0, 1, 100},
        {2, 1, 16, 5, 0, 0, 100},
        {2, 0, 32, 40, 1, 0, 1000},
        {3, 0, 64, 31, 0, 0, 1900},
        {3, 1, 8, 100, 1, 1, 100},
        {1600, 1, 32, 20, 0, 100, 1900},
        {1600, 0, 64, 5, 1, 0, 1000},
        {1600, 0, 32, 100, 0, 0, 100},
        {3200, 0, 16, 100, 0, 0, 1000},
        {3200, 1, 8, 31, 1, 40, 100},
        {3200, 1, 8, 32, 0, 0, 1000},
        {3200, 1, 8, 100, 0, 0, 1900},
        {10000, 1, 64, 40, 0, 400, 100},
        {10000, 0, 16, 20, 1, 0, 1900},
        {10000, 0, 8, 5, 0, 100, 1000},
        {10000, 1, 32, 31, 0, 0, 1000},
        {1600, 0, 8, 20, 0, 0, 1000, kInf, 200, 2000},
        {1600, 1, 8, 20, 1, 0, 1000, 1e30f, 200, 2000},
        {3200, 0, 16, 40, 1, 0, 1000, 4294967296.0f, 200, 2000},
        {1600, 1, 8, 20, 1, 0, 1000, 100, 2147483648.0f, 2000},
        {1600, 0, 32, 40, 0, 0, 100, 100, 2147483648.0f, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.steps << " steps, dir " << c.dir << ", " << c.microsteps
                     << " microsteps, " << c.speed << " rad/s, mode " << c.mode << ", " << c.dropped
                     << " dropped, driver " << c.minPulseNs << " ns, rates " << c.acceleration
                     << "/" << c.deceleration);
        InChild([&c] {
            vsim::NodeOptions o = Quiet();
            o.driverMinPulseNs = c.minPulseNs;
            vsim::Node node(o);
            node.boot();
            RunUntilIdle(node, 3000 * kMs);
            RGF_MOTOR_MICROSTEPPING = static_cast<float>(c.microsteps);
            RGF_MOTOR_SPEED = c.speed;
            RGF_MOTOR_MODE = static_cast<float>(c.mode);
            RGF_MOTOR_DIRECTION = static_cast<float>(c.dir);
            RGF_MOTOR_ACCELERATION = c.acceleration;
            RGF_MOTOR_DECELERATION = c.deceleration;
            node.run(node.mcu().now() + 100 * kMs, nullptr);
            ASSERT_EQ(node.motor().microsteps(), c.microsteps);

            const int64_t units0 = node.motor().rotorUnits();
            const int64_t driver0 = node.motor().driverSteps();
            nodetest::PinTrace step(node.mcu(), 'A', 8);
            RGF_MOTOR_STEP_COUNT = static_cast<float>(c.steps);
            RGF_MOTOR_RUN = 1;
            node.motor().dropSteps(c.dropped);
            RunUntilIdle(node, node.mcu().now() + c.limitMs * kMs);
            ASSERT_EQ(MSSTC_Dev_1.runState, MSSTC_STATE_STANDBY);
            node.run(node.mcu().now() + 300 * kMs, nullptr);  // nothing may follow

            const Pulses p = CountPulses(step);
            EXPECT_EQ(static_cast<float>(p.count), RGF_MOTOR_CURRENT_STEPS);
            EXPECT_EQ(p.count, MSSTC_Dev_1.stepCountCurrent);
            EXPECT_GE(p.shortestHigh, c.minPulseNs);
            const int sign = c.dir == 1 ? 1 : -1;
            const int64_t taken = node.motor().driverSteps() - driver0;
            const int64_t moved = (node.motor().rotorUnits() - units0) / (64 / c.microsteps);
            if (c.mode == 1) {
                EXPECT_EQ(p.count, c.steps);
                EXPECT_EQ(taken, sign * static_cast<int64_t>(c.steps - c.dropped));
                EXPECT_EQ(moved, taken);
            } else {
                // Corrections add their steps; the rotor ends where the check
                // accepts it, exactly where no step was lost.
                EXPECT_EQ(std::abs(taken), static_cast<int64_t>(p.count - c.dropped));
                EXPECT_LE(std::abs(moved - sign * static_cast<int64_t>(c.steps)),
                          c.dropped == 0 ? 0 : 1);
                EXPECT_LE(std::abs(MSSTC_StepDiff), 1);
            }
        });
    }
}

// The fastest stepping there is, with CAN register writes arriving as fast
// as the bus carries them: the compare interrupt waits behind their
// handlers, and the step timer's floor keeps every wait shorter than one
// interval, so no output toggle goes uncounted.
TEST(Motion, StepsStayCountedWhileCanFramesHoldTheCompareInterruptBack) {
    InChild([] {
        const std::string path = ::testing::TempDir() + "can_flood.txt";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Register 70 (free) written to node 0 every 140 us from 1.15 s to 1.5 s.
        for (int i = 0; i < 2500; ++i) {
            std::fprintf(f, "at %.6f can 200 02460000803F0000\n", 1.15 + i * 0.00014);
        }
        std::fclose(f);
        vsim::NodeOptions o = Quiet();
        o.scriptPath = path;
        vsim::Node node(o);
        std::string err;
        ASSERT_TRUE(node.open(&err)) << err;
        node.boot();
        RunUntilIdle(node, 1000 * kMs);
        // 64 microsteps at 100 rad/s from a standing start: a 2-count delay,
        // which the floor raises.
        RGF_MOTOR_MICROSTEPPING = 64;
        RGF_MOTOR_SPEED = 100;
        RGF_MOTOR_ACCELERATION = 0;
        RGF_MOTOR_DECELERATION = 0;
        RGF_MOTOR_MODE = 1;
        node.run(1100 * kMs, nullptr);
        nodetest::PinTrace step(node.mcu(), 'A', 8);
        const int64_t driver0 = node.motor().driverSteps();
        RGF_MOTOR_STEP_COUNT = 3200;
        RGF_MOTOR_RUN = 1;
        RunUntilIdle(node, 3000 * kMs);
        EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 3200.0f);
        EXPECT_EQ(CountPulses(step).count, 3200u);
        EXPECT_EQ(node.motor().driverSteps() - driver0, -3200);
        EXPECT_EQ(rgf[70], 1.0f) << "the frames reached the node";
        // Compare events never came closer than the floor.
        Time rise = 0;
        Time shortest = vsim::kForever;
        for (const auto& [t, level] : *step.edges) {
            if (level && rise != 0) {
                shortest = std::min(shortest, t - rise);
            }
            if (level) {
                rise = t;
            }
        }
        EXPECT_GE(shortest, 2 * (MS_1_MIN_DELAY + 1) * 1000u);
    });
}

// The floor follows from the handler chain that can stand between a compare
// match and the handler's restart of the count. At the match one handler may
// be running; before the compare handler, every handler of a lower vector
// that becomes pending meanwhile runs first: the DMA completion and one CAN
// frame (frames are at least 47 us apart on the bus, so a running CAN
// frame's handler leaves room for no second one). Then the compare handler
// itself, with the exception entry and a tail-chain between each two. The
// next match comes floor + 1 counts (us) after the first: the floor is the
// smallest whose window outlasts the longest chain.
TEST(Motion, StepFloorIsTheSmallestThatOutlastsTheHandlerChain) {
    const vsim::IsrTiming t = vsim::IsrTiming::Chip();
    auto ns = [&t](IRQn_Type irq) { return t.handlerNs[vsim::ExcOf(irq)]; };
    const Time can = std::max(ns(USB_LP_CAN1_RX0_IRQn), ns(CAN1_RX1_IRQn));
    const Time dma = ns(DMA1_Channel6_IRQn);
    const Time compare = ns(TIM1_CC_IRQn);
    Time chain = 0;
    struct Running {
        const char* name;
        Time ns;
        bool canFrameMayFollow;
    };
    const Running running[] = {
        {"none", 0, true},
        {"SysTick", t.handlerNs[15], true},
        {"TIM4", ns(TIM4_IRQn), true},
        {"USART2", ns(USART2_IRQn), true},
        {"EXTI9_5", ns(EXTI9_5_IRQn), true},
        {"EXTI15_10", ns(EXTI15_10_IRQn), true},
        {"a CAN frame's", can, false},
    };
    for (const Running& r : running) {
        SCOPED_TRACE(r.name);
        const Time pending = dma + (r.canFrameMayFollow ? can + t.tailChainNs : 0);
        const Time c = t.entryNs + r.ns + t.tailChainNs + pending + t.tailChainNs + compare;
        chain = std::max(chain, c);
    }
    EXPECT_GT((MS_1_MIN_DELAY + 1U) * 1000U, chain);
    EXPECT_LE(MS_1_MIN_DELAY * 1000U, chain) << "a smaller floor would still outlast the chain";
}

TEST(Motion, StepTimerIntervalIsLimitedToTheTimerAndTheCompareFloor) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        RunUntilIdle(node, 3000 * kMs);
        const std::pair<uint32_t, uint32_t> cases[] = {
            {0, MS_1_MIN_DELAY},
            {MS_1_MIN_DELAY - 1, MS_1_MIN_DELAY},
            {MS_1_MIN_DELAY, MS_1_MIN_DELAY},
            {1000, 1000},
            {70000, 65535},
        };
        for (const auto& [value, programmed] : cases) {
            SCOPED_TRACE(value);
            MSSTC_1_SetTimerCompare(value);
            EXPECT_EQ(node.mcu().tim1.compare(0), programmed);
            EXPECT_EQ(node.mcu().tim1.autoreload(), programmed);
            EXPECT_EQ(node.mcu().tim1.counter(), 0u);
        }
    });
}

// A closed-loop move that cannot bring the shaft to its target gives up: it
// says so in RGF_SYS_ERROR and in one fault report on the bus, with the step
// difference left, and the next move clears the code. The driver kept
// stepping a stalled rotor; a steps-per-revolution setting far from the
// motor's asks a correction of more than a revolution, which is not run.
TEST(Motion, MoveThatCannotReachItsTargetGivesUpAndReportsIt) {
    using Regs = std::vector<std::pair<int, float>>;
    struct Case {
        const char* name;
        bool stall;  // during the start-up move; else a 1600-step move after `fail`
        Regs fail;
        Regs mend;
        uint8_t code;
        uint8_t corrections;
    };
    const Case cases[] = {
        {"stalled rotor", true, {}, {}, MSSTC_1_FAULT_GAVE_UP, MSSTC_MAX_CORRECTIONS + 1},
        {"full steps infinite",
         false,
         {{38, std::numeric_limits<float>::infinity()}},
         {{38, 200}},
         MSSTC_1_FAULT_POSITION_LOST,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            vsim::Node node(Quiet());
            FaultReports faults(node);
            node.boot();
            if (c.stall) {
                node.run(300 * kMs, nullptr);
                node.motor().setStalled(true);
            } else {
                RunUntilIdle(node, 3000 * kMs);
                for (const auto& [reg, value] : c.fail) {
                    rgf[reg] = value;
                }
                node.run(node.mcu().now() + 100 * kMs, nullptr);
                RGF_MOTOR_STEP_COUNT = 1600;
                RGF_MOTOR_RUN = 1;
            }
            RunUntilIdle(node, node.mcu().now() + 60000 * kMs);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_EQ(MSSTC_CelCountErrCount, c.corrections);
            EXPECT_TRUE(MSSTC_StepDiff < -1 || MSSTC_StepDiff > 1) << MSSTC_StepDiff;
            EXPECT_FALSE(node.motor().enabled());
            if (c.stall) {
                // The driver kept stepping; the rotor did not follow.
                EXPECT_LT(node.motor().driverSteps(), -1700);
            }
            EXPECT_EQ(RGF_SYS_ERROR, static_cast<float>(c.code));
            ASSERT_EQ(faults.reports->size(), 1u);
            EXPECT_EQ(faults.reports->at(0).code, c.code);
            EXPECT_EQ(faults.reports->at(0).severity, CAN_FAULT_SEVERITY_CRITICAL);
            EXPECT_EQ(faults.reports->at(0).value, static_cast<float>(MSSTC_StepDiff));

            // The code stands until a move starts, and a move that reaches its
            // target reports nothing.
            node.motor().setStalled(false);
            for (const auto& [reg, value] : c.mend) {
                rgf[reg] = value;
            }
            node.run(node.mcu().now() + 200 * kMs, nullptr);
            EXPECT_EQ(RGF_SYS_ERROR, static_cast<float>(c.code));
            RGF_MOTOR_RUN = 1;
            node.run(node.mcu().now() + 200 * kMs, nullptr);
            EXPECT_NE(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
            RunUntilIdle(node, node.mcu().now() + 10000 * kMs);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_TRUE(MSSTC_StepDiff >= -1 && MSSTC_StepDiff <= 1) << MSSTC_StepDiff;
            EXPECT_EQ(RGF_SYS_ERROR, 0.0f);
            EXPECT_EQ(faults.reports->size(), 1u);
        });
    }
}

TEST(Motion, OpenLoopMoveInDirection1TurnsTwoRevolutions) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        RunUntilIdle(node, 3000 * kMs);
        const double before = node.motor().rotorDeg();
        RGF_MOTOR_MODE = 1;
        RGF_MOTOR_STEP_COUNT = 3200;
        RGF_MOTOR_DIRECTION = 1;
        RGF_MOTOR_RUN = 1;
        node.run(node.mcu().now() + 150 * kMs, nullptr);
        EXPECT_NE(RGF_MOTOR_RUN_STATE, 0.0f);
        EXPECT_FALSE(node.mcu().gpioB.level(0)) << "direction 1 drives MS_DIR low";
        RunUntilIdle(node, 6000 * kMs);
        // The second move starts its step output from low again: no extra
        // edge when the output is switched on.
        EXPECT_EQ(node.motor().rotorDeg() - before, 720.0);
        EXPECT_EQ(RGF_MOTOR_CURRENT_STEPS, 3200.0f);
        EXPECT_EQ(MSSTC_CelCountErrCount, 0) << "mode 1 has no position check";
    });
}

// Intervals between rising edges of MS_STEP after `from`, in ns.
std::vector<Time> StepPeriods(const nodetest::PinTrace& step, Time from) {
    std::vector<Time> rises;
    for (const auto& [t, level] : *step.edges) {
        if (level && t >= from) {
            rises.push_back(t);
        }
    }
    std::vector<Time> periods;
    for (size_t i = 1; i < rises.size(); ++i) {
        periods.push_back(rises[i] - rises[i - 1]);
    }
    return periods;
}

TEST(Motion, SpeedModeRunsWithoutInterruptsAtFullSpeedFollowsSpeedAndRampsDown) {
    InChild([] {
        vsim::Node node(Quiet());
        nodetest::PinTrace step(node.mcu(), 'A', 8);
        node.boot();
        RunUntilIdle(node, 3000 * kMs);
        RGF_MOTOR_MODE = 2;
        RGF_MOTOR_RUN = 1;
        Time t = node.mcu().now() + 1500 * kMs;  // well past the 0.1 s ramp
        node.run(t, nullptr);
        EXPECT_EQ(RGF_MOTOR_RUN_STATE, 4.0f);
        EXPECT_EQ(node.mcu().tim1.dier() & TIM_IT_CC1, 0u) << "compare interrupt suspended";
        // The output keeps the interval programmed when the interrupt stopped:
        // the last accelerating delay, next to the full-speed delay 98.
        const uint32_t ccr = node.mcu().tim1.compare(0);
        EXPECT_GE(ccr, 98u);
        EXPECT_LE(ccr, 100u);
        for (Time p : StepPeriods(step, t - 100 * kMs)) {
            EXPECT_EQ(p, 2 * (ccr + 1) * 1000u);
        }
        const double at20 = node.motor().rotorDeg();

        RGF_MOTOR_SPEED = 40;  // a live change: delay 49, a step every 100 us
        node.run(t + 150 * kMs, nullptr);
        t += 150 * kMs;
        node.run(t + 100 * kMs, nullptr);
        for (Time p : StepPeriods(step, t)) {
            EXPECT_EQ(p, 100000u);
        }
        EXPECT_LT(node.motor().rotorDeg(), at20 - 90.0) << "direction 0 and turning";

        // A decelerating stop turns the interrupt on again, or the ramp
        // down could never run and end.
        RGF_MOTOR_RUN = 3;
        RunUntilIdle(node, t + 3000 * kMs);
        EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
        EXPECT_FALSE(node.mcu().tim1.running());
        const size_t edgesAtRest = step.edges->size();
        node.run(node.mcu().now() + 200 * kMs, nullptr);
        EXPECT_EQ(step.edges->size(), edgesAtRest) << "no pulses after the stop";
    });
}

TEST(Motion, EmergencyStopHaltsAtOnceAndReleasesTheDriver) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        node.run(300 * kMs, nullptr);
        ASSERT_NE(RGF_MOTOR_RUN_STATE, 0.0f);
        RGF_MOTOR_RUN = 2;
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
        EXPECT_FALSE(node.motor().enabled());
        EXPECT_FALSE(node.mcu().tim1.running());
        const int64_t steps = node.motor().driverSteps();
        EXPECT_GT(steps, -1600);
        node.run(node.mcu().now() + 500 * kMs, nullptr);
        EXPECT_EQ(node.motor().driverSteps(), steps);
    });
}

TEST(Motion, DriverInputsFollowTheirRegistersWhileIdle) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> setup;   // register, value: a cycle before
        std::vector<std::pair<int, float>> writes;  // then these
        std::vector<std::string> pins;              // changes they make, in order
        int microsteps;
        float error = 0;  // RGF_SYS_ERROR afterwards
    };
    const Case cases[] = {
        // With auto power the driver is already released around the change.
        {"32 microsteps", {}, {{39, 32}}, {"MS_MS2=1"}, 32},
        {"16 microsteps", {}, {{39, 16}}, {"MS_MS1=1", "MS_MS2=1"}, 16},
        {"64 microsteps", {}, {{39, 64}}, {"MS_MS1=1"}, 64},
        // A resolution the select inputs cannot set is refused: the record
        // and the register keep the driver's, and a fault says so.
        {"other microsteps keep the inputs", {}, {{39, 12}}, {}, 8, 3},
        {"255.9 microsteps keep the inputs", {{39, 16}}, {{39, 255.9f}}, {}, 16, 3},
        {"manual power: released while the inputs change",
         {{48, 0}, {40, 1}},
         {{39, 32}},
         {"MS_EN=1", "MS_MS2=1", "MS_EN=0"},
         32},
        {"manual power follows the enable register", {{48, 0}}, {{40, 1}}, {"MS_EN=0"}, 8},
        {"direction 1", {}, {{41, 1}}, {"MS_DIR=0"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            vsim::Node node(Quiet());
            node.boot();
            RunUntilIdle(node, 3000 * kMs);
            for (const auto& [reg, value] : c.setup) {
                rgf[reg] = value;
            }
            node.run(node.mcu().now() + 100 * kMs, nullptr);
            nodetest::PinLog log(node.mcu());
            FaultReports faults(node);
            for (const auto& [reg, value] : c.writes) {
                rgf[reg] = value;
            }
            node.run(node.mcu().now() + 100 * kMs, nullptr);
            std::vector<std::string> got = *log.log;
            got.erase(
                std::remove_if(got.begin(), got.end(),
                               [](const std::string& s) { return s.rfind("SYSLED", 0) == 0; }),
                got.end());
            EXPECT_EQ(got, c.pins);
            EXPECT_EQ(node.motor().microsteps(), c.microsteps);
            EXPECT_EQ(MSSTC_Dev_1.microstepping, static_cast<uint32_t>(c.microsteps));
            EXPECT_EQ(RGF_MOTOR_MICROSTEPPING, static_cast<float>(c.microsteps));
            EXPECT_EQ(RGF_SYS_ERROR, c.error);
            // One report of the refused value, not one every cycle.
            node.run(node.mcu().now() + 300 * kMs, nullptr);
            if (c.error == 0) {
                EXPECT_TRUE(faults.reports->empty());
            } else {
                ASSERT_EQ(faults.reports->size(), 1u);
                EXPECT_EQ(faults.reports->at(0).code, c.error);
                EXPECT_EQ(faults.reports->at(0).severity, CAN_FAULT_SEVERITY_WARN);
                EXPECT_EQ(faults.reports->at(0).value, c.writes.back().second);
            }
        });
    }
}

TEST(Motion, AutoPowerSwitchedOnReleasesTheDriverButKeepsTheEnableRegister) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        RunUntilIdle(node, 3000 * kMs);
        RGF_MOTOR_AUTO_POWER = 0;
        RGF_MOTOR_ENABLE = 1;
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_TRUE(node.motor().enabled());
        RGF_MOTOR_AUTO_POWER = 1;
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_FALSE(node.motor().enabled());
        EXPECT_EQ(RGF_MOTOR_ENABLE, 1.0f);
    });
}

TEST(Motion, DirectionOrEnableWrittenDuringAMoveIsOverwritten) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        node.run(300 * kMs, nullptr);
        RGF_MOTOR_DIRECTION = 1;
        RGF_MOTOR_ENABLE = 1;
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_DIRECTION, 0.0f);
        EXPECT_EQ(RGF_MOTOR_ENABLE, 1.0f);  // the move energised the driver
        RunUntilIdle(node, 3000 * kMs);
        EXPECT_EQ(RGF_MOTOR_DIRECTION, 0.0f);
        EXPECT_TRUE(node.mcu().gpioB.level(0));
    });
}

TEST(Motion, EncoderRegistersTrackTurnsAndTakeANewZero) {
    InChild([] {
        vsim::NodeOptions o = Quiet();
        o.encoderOffset = 1234;
        vsim::Node node(o);
        node.boot();
        // Reversed counting from raw 1234: angle = 360 - 1234 * 360 / 16384.
        EXPECT_NEAR(RGF_MOTOR_ANGLE, 360.0 - 1234 * 360.0 / 16384, 1e-3);
        EXPECT_EQ(RGF_MOTOR_ANGLE_ZERO, 0.0f);
        node.run(350 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_ANGLE_START, 1.0f) << "tracking during the move";
        EXPECT_GT(RGF_MOTOR_ANGLE_ANGLE_TOTAL, 0.0f) << "direction 0 counts forward when reversed";
        RunUntilIdle(node, 3000 * kMs);
        node.run(node.mcu().now() + 100 * kMs,
                 nullptr);  // the registers show the end a cycle later
        EXPECT_EQ(RGF_MOTOR_ANGLE_START, 0.0f);
        // One revolution back: the raw reading is where it started (within a step).
        EXPECT_NEAR(node.encoder().raw(), 1234, 11);

        RGF_MOTOR_ANGLE_SET_ZERO = 1;
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_ANGLE_SET_ZERO, 0.0f);
        EXPECT_EQ(RGF_MOTOR_ANGLE_ZERO, static_cast<float>(node.encoder().raw()));
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_ANGLE, 0.0f);

        RGF_MOTOR_ANGLE_SET_ZERO = 2;  // not a command
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_ANGLE_SET_ZERO, 2.0f);

        node.encoder().setNoMagnet(true);
        node.run(node.mcu().now() + 100 * kMs, nullptr);
        EXPECT_EQ(RGF_MOTOR_ANGLE_ERR, 2.0f);
    });
}

TEST(Motion, AnyValueInAnyMotorRegisterLeavesTheNodeRunning) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float values[] = {kNaN, kInf, -kInf, -1.0f, 0.0f, 0.5f, 1.0f, 3.0f, 1e30f, 4294967296.0f};
    for (const float v : values) {
        SCOPED_TRACE(v);
        InChild([v] {
            vsim::Node node(Quiet());
            node.boot();
            RunUntilIdle(node, 3000 * kMs);
            // Every motor setting, while idle and again during a move.
            for (int round = 0; round < 2; ++round) {
                for (int reg = 38; reg <= 48; ++reg) {
                    rgf[reg] = v;
                }
                rgf[25] = v;
                rgf[51] = v;
                RGF_MOTOR_RUN = 1;
                node.run(node.mcu().now() + 300 * kMs, nullptr);
                for (const float cmd : {v, 3.0f, 1.0f, 2.0f}) {
                    RGF_MOTOR_RUN = cmd;
                    node.run(node.mcu().now() + 150 * kMs, nullptr);
                }
            }
            RGF_MOTOR_RUN = 2;
            node.run(node.mcu().now() + 200 * kMs, nullptr);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            // Still running its tasks: the seconds count on.
            const float before = RGF_SYS_TIME;
            node.run(node.mcu().now() + 1100 * kMs, nullptr);
            EXPECT_GT(RGF_SYS_TIME, before);
        });
    }
}

TEST(Motion, MoveWithZeroStepsPerRevolutionIsNotStarted) {
    for (const int reg : {38, 39}) {
        SCOPED_TRACE(reg);
        InChild([reg] {
            vsim::Node node(Quiet());
            node.boot();
            RunUntilIdle(node, 3000 * kMs);
            const int64_t steps = node.motor().driverSteps();
            rgf[reg] = 0;
            RGF_MOTOR_RUN = 1;
            node.run(node.mcu().now() + 300 * kMs, nullptr);
            EXPECT_EQ(RGF_MOTOR_RUN_STATE, 0.0f);
            EXPECT_EQ(node.motor().driverSteps(), steps);
        });
    }
}

}  // namespace

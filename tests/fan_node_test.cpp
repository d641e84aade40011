// Temperatures and the fan on the virtual node: the fan decision of every
// mode on the real PWM output, the measurements against the simulated board,
// the board warming and cooling with the ambient air, and arbitrary values in
// the fan registers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fan.h"
#include "node_harness.h"
#include "rgf.h"

namespace {

using nodetest::InChild;
using nodetest::kMs;
using nodetest::Quiet;
using vsim::Time;

constexpr Time kS = 1000000000ULL;

struct Settings {
    float mode, base, low, high, space;
};

// The fan output as the decision left it: level, compare value, running.
struct Output {
    uint8_t level;
    uint32_t compare;
    bool running;
    bool operator==(const Output&) const = default;
};

Output Now(vsim::Node& node) {
    const vsim::Timer& t = node.mcu().tim3;
    return {fanLevel, t.compare(0), t.running() && t.channelEnabled(0)};
}

void Apply(const Settings& s) {
    RGF_MOTOR_FAN_EN = s.mode;
    RGF_MOTOR_FAN_BASE = s.base;
    RGF_MOTOR_FAN_LOW_T = s.low;
    RGF_MOTOR_FAN_HIGH_T = s.high;
    RGF_MOTOR_FAN_T_SPACE = s.space;
}

TEST(Fan, DecisionOfEveryModeOnThePwmOutput) {
    const Output off{0, 0, false};
    const Output full{0xFF, 10000, true};
    struct Case {
        const char* name;
        Settings s;
        std::vector<std::pair<float, Output>> steps;  // board temperature, then the output
    };
    const Case cases[] = {
        {"mode 2 rising and falling through the hysteresis",
         {2, 0, 40, 80, 5},
         {{30, off}, {40, off}, {40.1f, full}, {36, full}, {35, full}, {34.9f, off}}},
        {"mode 2 starting between the thresholds stays off", {2, 0, 40, 80, 5}, {{38, off}}},
        {"mode 1 steps of 5 degrees",
         {1, 0, 40, 80, 5},
         {{40, off},
          {41, {1, 1250, true}},
          {52, {3, 3750, true}},
          {74.9f, {7, 8750, true}},
          {75, full},
          {39, off}}},
        {"mode 1 with a 20 % base", {1, 20, 40, 80, 5}, {{41, {1, 3000, true}}}},
        {"mode 1 step 255 is full", {1, 0, 0, 1000, 1}, {{254.5f, full}}},
        // Settings with no steps still decide by the thresholds first; only
        // between them, where a step would be divided out, the fan runs full.
        {"mode 1 with H below L",
         {1, 0, 40, 30, 5},
         {{20, off}, {27, full}, {35, full}, {45, full}, {40, full}, {20, off}}},
        {"mode 1 with a zero step",
         {1, 0, 40, 80, 0},
         {{39, off}, {40, off}, {50, full}, {30, off}, {80, full}}},
        {"mode 1 with a negative step",
         {1, 0, 40, 80, -5},
         {{30, off}, {50, full}, {30, off}, {90, full}}},
        {"mode 1 with a step not a number",
         {1, 0, 40, 80, std::numeric_limits<float>::quiet_NaN()},
         {{30, off}, {50, full}, {40, off}}},
        {"mode 1 with an infinite step",
         {1, 0, 40, 80, std::numeric_limits<float>::infinity()},
         {{-20, full}}},
        {"mode 1 with a step of minus infinity",
         {1, 0, 40, 80, -std::numeric_limits<float>::infinity()},
         {{30, off}, {50, full}, {40, off}}},
        {"mode 1 with a high threshold not a number",
         {1, 0, 40, std::numeric_limits<float>::quiet_NaN(), 5},
         {{30, off}, {50, full}, {40, off}}},
        {"mode 1 with a range far below one step",
         {1, 0, 0, 1e-30f, 1e30f},
         {{-2e30f, off}, {20, full}, {-2e30f, off}}},
        {"mode 10 full whatever the temperature", {10, 0, 40, 80, 5}, {{-20, full}}},
        {"undefined mode 3 off", {3, 0, 40, 80, 5}, {{100, off}}},
        {"mode 0 off", {0, 0, 40, 80, 5}, {{100, off}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            vsim::Node node(Quiet());
            node.boot();
            Apply(c.s);
            for (const auto& [t, want] : c.steps) {
                RGF_BOARD_TEMP = t;
                FAN_ControlCycle();
                EXPECT_EQ(Now(node), want) << "at " << t << " C: level " << int(fanLevel);
            }
        });
    }
}

TEST(Fan, AnUnchangedLevelLeavesThePwmAlone) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        nodetest::PinTrace fanPin(node.mcu(), 'A', 6);
        Apply({1, 0, 40, 80, 5});
        RGF_BOARD_TEMP = 52;
        FAN_ControlCycle();
        node.mcu().advance(100 * kMs);  // high for the first 375 ms of the period
        const size_t edges = fanPin.edges->size();
        RGF_MOTOR_FAN_BASE = 50;  // a new base alone does not apply
        RGF_BOARD_TEMP = 53;      // same step
        FAN_ControlCycle();
        EXPECT_EQ(fanPin.edges->size(), edges) << "the PWM was restarted";
        EXPECT_EQ(node.mcu().tim3.compare(0), 3750u);
    });
}

TEST(Fan, AnyValueInTheFanRegistersGivesADefinedFanState) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float values[] = {kNaN, kInf, -kInf, -5.0f, 0.0f, 1e-30f, 1e30f, 4294967296.0f};
    InChild([&values] {
        vsim::Node node(Quiet());
        node.boot();
        int checked = 0;
        for (int reg = 20; reg <= 24; ++reg) {
            for (const float v : values) {
                for (const float mode : {1.0f, 2.0f}) {
                    Apply({mode, 0, 40, 80, 5});
                    rgf[reg] = v;
                    for (const float t : {-300.0f, 30.0f, 52.0f, 500.0f, kNaN}) {
                        RGF_BOARD_TEMP = t;
                        FAN_ControlCycle();
                        const Output o = Now(node);
                        // Off means stopped; full means 10000 and running;
                        // a step runs with some compare value.
                        if (o.level == 0) {
                            EXPECT_FALSE(o.running) << reg << " " << v << " " << t;
                        } else if (o.level == 0xFF) {
                            EXPECT_EQ(o.compare, 10000u) << reg << " " << v << " " << t;
                            EXPECT_TRUE(o.running);
                        } else {
                            EXPECT_TRUE(o.running) << reg << " " << v << " " << t;
                        }
                        ++checked;
                    }
                }
            }
        }
        EXPECT_EQ(checked, 5 * 8 * 2 * 5);
        // Between the thresholds unusable step settings run the fan full.
        Apply({1, 0, 40, 80, 0});
        RGF_BOARD_TEMP = 50;
        FAN_ControlCycle();
        EXPECT_EQ(fanLevel, 0xFF);
        Apply({1, 0, 80, 40, 5});
        FAN_ControlCycle();
        EXPECT_EQ(fanLevel, 0xFF);
    });
}

TEST(Fan, MeasurementsAtRoomTemperatureAndAFailedReference) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        EXPECT_EQ(RGF_MOTOR_FAN_EN, 2.0f);
        EXPECT_EQ(RGF_MOTOR_FAN_LOW_T, 40.0f);
        node.run(1500 * kMs, nullptr);
        // 1200 mV is 1489 counts of the 3.3 V supply.
        EXPECT_FLOAT_EQ(RGF_VOL_PER_AD, static_cast<float>(1200.0 / 1489.0));
        EXPECT_NEAR(RGF_MCU_BASE_VOL, 1200.0f, 0.01f);
        EXPECT_NEAR(RGF_MCU_TEMP, node.thermal().mcu(), 1.0);
        // The thermistor counts are scaled by the fixed 1000/1200 mV a count,
        // not by the 3.3 V supply: the board reads about 1.5 C low at 25 C.
        EXPECT_NEAR(RGF_BOARD_TEMP, 23.6, 0.5);
        EXPECT_NEAR(node.thermal().board(), 25.0, 0.5);  // the start-up move warmed it a little

        // A conversion that never ends: ADC_Get gives 0 after its 1000 ms
        // time-out, and without a reference reading the scale and the two
        // values derived from it keep their last values.
        const float k = RGF_VOL_PER_AD;
        const float mcu = RGF_MCU_TEMP;
        node.mcu().adc1.stuck = true;
        node.run(node.mcu().now() + 5 * kS, nullptr);
        EXPECT_EQ(RGF_VOL_PER_AD, k);
        EXPECT_EQ(RGF_MCU_TEMP, mcu);
        EXPECT_TRUE(std::isfinite(RGF_BOARD_TEMP));
        EXPECT_EQ(RGF_BOARD_TEMP, 0.0f) << "a count of 0 reads 0 C";
    });
}

TEST(Fan, BoardWarmsWithTheAmbientAndTheFanFollowsInMode2) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        node.run(3 * kS, nullptr);
        EXPECT_FALSE(node.mcu().gpioA.level(6));
        node.thermal().setAmbient(45);
        // Warming with a 40 s time constant: the fan comes on once the board
        // reads above 40 C, within the second.
        Time t = node.mcu().now();
        while (RGF_BOARD_TEMP <= 40.0f && t < 200 * kS) {
            t += 100 * kMs;
            node.run(t, nullptr);
        }
        ASSERT_GT(RGF_BOARD_TEMP, 40.0f);
        node.run(t + 1100 * kMs, nullptr);
        EXPECT_EQ(fanLevel, 0xFF);
        node.run(t + 3 * kS, nullptr);
        EXPECT_NEAR(node.thermal().fanDuty(), 1.0, 1e-9);
        // Cooling back down: the fan stays on until the board reads below 35 C.
        node.thermal().setAmbient(25);
        t = node.mcu().now();
        while (RGF_BOARD_TEMP >= 35.0f && t < 400 * kS) {
            EXPECT_TRUE(fanLevel == 0xFF || RGF_BOARD_TEMP < 35.0f);
            t += 100 * kMs;
            node.run(t, nullptr);
        }
        node.run(t + 1100 * kMs, nullptr);
        EXPECT_EQ(fanLevel, 0);
        EXPECT_FALSE(node.mcu().gpioA.level(6));
    });
}

TEST(Fan, Mode1At52DegreesRunsThreeEighthsOfEachSecond) {
    InChild([] {
        vsim::NodeOptions o = Quiet();
        o.ambientC = 53.5;
        vsim::Node node(o);
        node.boot();
        RGF_MOTOR_FAN_EN = 1;  // as a bus write would
        node.run(240 * kS, nullptr);
        ASSERT_GT(RGF_BOARD_TEMP, 50.0f);
        ASSERT_LT(RGF_BOARD_TEMP, 55.0f);
        EXPECT_EQ(fanLevel, 3);
        EXPECT_EQ(node.mcu().tim3.compare(0), 3750u);
        EXPECT_NEAR(node.thermal().fanDuty(), 0.375, 1e-9);
    });
}

}  // namespace

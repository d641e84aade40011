#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "HW_TIMER_ZYP.h"

namespace {

std::string g_calls;  // 'I' for timerInit, 'U' for the user task, in call order

void FakeTimerInit() {
    g_calls += 'I';
}
void FakeUserTask() {
    g_calls += 'U';
}

HW_TIMER_ZYP_Dev MakeTimer() {
    HW_TIMER_ZYP_Dev dev{};
    dev.timerInit = FakeTimerInit;
    dev.timerLoopProcess_User = FakeUserTask;
    dev.lock = __ZYP_UNLOCKED;
    return dev;
}

struct PeriodFlag {
    const char* name;
    volatile uint8_t HW_TIMER_ZYP_Dev::*flag;
    uint32_t HW_TIMER_ZYP_Dev::*counter;
    uint32_t threshold;
};

const PeriodFlag kPeriodFlags[] = {
    {"ms10", &HW_TIMER_ZYP_Dev::ms10_f, &HW_TIMER_ZYP_Dev::ms10, 10},
    {"ms100", &HW_TIMER_ZYP_Dev::ms100_f, &HW_TIMER_ZYP_Dev::ms100, 100},
    {"s1", &HW_TIMER_ZYP_Dev::s1_f, &HW_TIMER_ZYP_Dev::s1, 1000},
    {"s2", &HW_TIMER_ZYP_Dev::s2_f, &HW_TIMER_ZYP_Dev::s2, 2000},
    {"s10", &HW_TIMER_ZYP_Dev::s10_f, &HW_TIMER_ZYP_Dev::s10, 10000},
};

// A main loop that serves every flag right after the tick that raised it gets
// each flag exactly every threshold ticks, starting threshold ticks after start.
TEST(HwTimerTest, FlagsServedAtOnceRaiseEveryThresholdTicks) {
    HW_TIMER_ZYP_Dev dev = MakeTimer();
    std::vector<uint32_t> raised[std::size(kPeriodFlags)];

    const uint32_t kTicks = 20000;
    for (uint32_t tick = 1; tick <= kTicks; ++tick) {
        UserTimerLoop_Cycle1ms(&dev);
        for (size_t i = 0; i < std::size(kPeriodFlags); ++i) {
            if (dev.*kPeriodFlags[i].flag == 1) {
                raised[i].push_back(tick);
                dev.*kPeriodFlags[i].flag = 0;
            }
        }
    }

    for (size_t i = 0; i < std::size(kPeriodFlags); ++i) {
        SCOPED_TRACE(kPeriodFlags[i].name);
        std::vector<uint32_t> expected;
        for (uint32_t t = kPeriodFlags[i].threshold; t <= kTicks; t += kPeriodFlags[i].threshold) {
            expected.push_back(t);
        }
        EXPECT_EQ(raised[i], expected);
    }
}

// A flag left raised holds its counter at 0; once lowered, the next raising
// comes a full threshold later, never at once (the 350 ms stall of the 100 ms
// flag is the ms100 row).
TEST(HwTimerTest, RaisedFlagHoldsCounterAndStretchesPeriod) {
    for (const PeriodFlag& f : kPeriodFlags) {
        SCOPED_TRACE(f.name);
        const uint32_t stall = f.threshold * 7 / 2;
        HW_TIMER_ZYP_Dev dev = MakeTimer();

        for (uint32_t tick = 1; tick < f.threshold; ++tick) {
            UserTimerLoop_Cycle1ms(&dev);
        }
        ASSERT_EQ(dev.*f.flag, 0);
        UserTimerLoop_Cycle1ms(&dev);
        ASSERT_EQ(dev.*f.flag, 1);

        for (uint32_t tick = 0; tick < stall; ++tick) {
            UserTimerLoop_Cycle1ms(&dev);
            ASSERT_EQ(dev.*f.flag, 1);
            ASSERT_EQ(dev.*f.counter, 0u);
        }

        dev.*f.flag = 0;
        for (uint32_t tick = 1; tick < f.threshold; ++tick) {
            UserTimerLoop_Cycle1ms(&dev);
            ASSERT_EQ(dev.*f.flag, 0) << "raised " << tick << " ticks after lowering";
        }
        UserTimerLoop_Cycle1ms(&dev);
        EXPECT_EQ(dev.*f.flag, 1);
        EXPECT_EQ(dev.msN, f.threshold * 2 + stall);
    }
}

// ms1_f comes back on every tick and msN counts every tick, even while every
// period flag is left raised.
TEST(HwTimerTest, Ms1FlagAndMsCountFollowEveryTick) {
    HW_TIMER_ZYP_Dev dev = MakeTimer();
    for (uint32_t tick = 1; tick <= 25000; ++tick) {
        dev.ms1_f = 0;
        UserTimerLoop_Cycle1ms(&dev);
        ASSERT_EQ(dev.ms1_f, 1);
        ASSERT_EQ(dev.msN, tick);
    }
    for (const PeriodFlag& f : kPeriodFlags) {
        EXPECT_EQ(dev.*f.flag, 1) << f.name;
    }
}

TEST(HwTimerTest, MsCountWrapsToZero) {
    HW_TIMER_ZYP_Dev dev = MakeTimer();
    dev.msN = 4294967295u;
    UserTimerLoop_Cycle1ms(&dev);
    EXPECT_EQ(dev.msN, 0u);
    UserTimerLoop_Cycle1ms(&dev);
    EXPECT_EQ(dev.msN, 1u);
}

// The timer is started once, before the first user task call; the user task
// runs on every pass.
TEST(HwTimerTest, LoopStartsTimerOnceAndRunsUserTaskEveryPass) {
    HW_TIMER_ZYP_Dev dev = MakeTimer();
    g_calls.clear();

    UserTimerLoopProcess(&dev);
    UserTimerLoopProcess(&dev);
    UserTimerLoopProcess(&dev);

    EXPECT_EQ(g_calls, "IUUU");
    EXPECT_EQ(dev.timerInitFlag, 1);
}

}  // namespace

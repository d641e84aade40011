#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "LED_ZYP.h"

// The module remembers the last type it saw across all records. Every test
// starts from a fresh record at step 0, so the outcome does not depend on the
// test that ran before; tests about type changes set up both types themselves.

namespace {

constexpr int kNoWrite = -1;

std::vector<int> g_writes;
LED_ZYP_Dev* g_reenter = nullptr;  // when set, the LED output re-enters the blinker
uint8_t g_reenterResult = 0;

void FakeIoSet(uint8_t level) {
    g_writes.push_back(level);
    if (g_reenter != nullptr) {
        LED_ZYP_Dev* dev = g_reenter;
        g_reenter = nullptr;  // re-enter once only, even if the lock fails
        g_reenterResult = SysLedBlink(dev);
    }
}

LED_ZYP_Dev MakeLed(uint8_t type, uint8_t longSteps = 20) {
    return LED_ZYP_Dev{0, type, FakeIoSet, longSteps, __ZYP_UNLOCKED};
}

// Level written by each call, or kNoWrite.
std::vector<int> Blink(LED_ZYP_Dev& dev, size_t calls) {
    std::vector<int> levels;
    for (size_t i = 0; i < calls; ++i) {
        g_writes.clear();
        EXPECT_EQ(SysLedBlink(&dev), __ZYP_OK);
        EXPECT_LE(g_writes.size(), 1u);
        levels.push_back(g_writes.empty() ? kNoWrite : g_writes.back());
    }
    return levels;
}

// Pulse levels followed by `silent` calls without a write.
std::vector<int> Cycle(std::initializer_list<int> levels, size_t silent) {
    std::vector<int> cycle(levels);
    cycle.insert(cycle.end(), silent, kNoWrite);
    return cycle;
}

std::vector<int> Twice(const std::vector<int>& cycle) {
    std::vector<int> both = cycle;
    both.insert(both.end(), cycle.begin(), cycle.end());
    return both;
}

class LedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_writes.clear();
        g_reenter = nullptr;
    }
};

// One full cycle of each type with longSteps 20, played twice to show the
// restart.
TEST_F(LedTest, EachTypePlaysItsCycle) {
    struct Case {
        uint8_t type;
        std::vector<int> cycle;
    };
    const Case cases[] = {
        {0, {1}},
        {1, {0, 1}},
        {16, Cycle({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1)},
        {2, Cycle({0, 1, 0, 1}, 17)},
        {32, Cycle({1, 0, 1, 0}, 17)},
        {3, Cycle({0, 1, 0, 1, 0, 1}, 15)},
        {48, Cycle({1, 0, 1, 0, 1, 0}, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type});
        LED_ZYP_Dev dev = MakeLed(c.type);
        EXPECT_EQ(Blink(dev, 2 * c.cycle.size()), Twice(c.cycle));
        EXPECT_EQ(dev.ledBlinkStep, 0u);
        EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
    }
}

TEST_F(LedTest, TypeChangeRestartsPattern) {
    LED_ZYP_Dev dev = MakeLed(32);
    ASSERT_EQ(Blink(dev, 6), Cycle({1, 0, 1, 0}, 2));

    dev.ledBlinkType = 2;
    EXPECT_EQ(Blink(dev, 5), Cycle({0, 1, 0, 1}, 1));

    dev.ledBlinkType = 32;
    EXPECT_EQ(Blink(dev, 2), Cycle({1, 0}, 0));
}

// Multi-pulse patterns restart only when the step equals longSteps; below the
// pulse count the step runs past it and the pattern stops with the LED at its
// last level.
TEST_F(LedTest, LongStepsSetsRestartOrStopsPattern) {
    struct Case {
        uint8_t type;
        uint8_t longSteps;
        std::vector<int> writes;
        uint32_t finalStep;
    };
    const Case cases[] = {
        {2, 4, Twice(Cycle({0, 1, 0, 1}, 1)), 0}, {48, 6, Twice(Cycle({1, 0, 1, 0, 1, 0}, 1)), 0},
        {32, 3, Cycle({1, 0, 1, 0}, 30), 4},      {3, 5, Cycle({0, 1, 0, 1, 0, 1}, 30), 6},
        {2, 0, Cycle({0, 1, 0, 1}, 30), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << int{c.type} << ", longSteps " << int{c.longSteps});
        LED_ZYP_Dev dev = MakeLed(c.type, c.longSteps);
        EXPECT_EQ(Blink(dev, c.writes.size()), c.writes);
        EXPECT_EQ(dev.ledBlinkStep, c.finalStep);
    }
}

TEST_F(LedTest, UnknownTypeWritesNothing) {
    LED_ZYP_Dev dev = MakeLed(32);
    ASSERT_EQ(Blink(dev, 2), Cycle({1, 0}, 0));

    dev.ledBlinkType = 7;
    EXPECT_EQ(Blink(dev, 5), Cycle({}, 5));  // Blink checks each call returns __ZYP_OK
}

// A locked record is refused without touching its own state or the type
// memory shared with the other records.
TEST_F(LedTest, LockedRecordReturnsBusyAndChangesNothing) {
    LED_ZYP_Dev running = MakeLed(2);
    ASSERT_EQ(Blink(running, 1), Cycle({0}, 0));

    LED_ZYP_Dev locked = MakeLed(32);
    locked.ledBlinkStep = 3;
    locked.lock = __ZYP_LOCKED;
    g_writes.clear();
    EXPECT_EQ(SysLedBlink(&locked), __ZYP_BUSY);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(locked.ledBlinkStep, 3u);
    EXPECT_EQ(locked.lock, __ZYP_LOCKED);

    // Had the refused call recorded type 32, this would restart at step 0 and write 0.
    EXPECT_EQ(Blink(running, 1), Cycle({1}, 0));
}

// The lock is held while the LED is being set, so a nested call is refused.
TEST_F(LedTest, NestedCallDuringStepIsRefused) {
    LED_ZYP_Dev dev = MakeLed(1);
    g_reenter = &dev;
    g_reenterResult = 0;
    EXPECT_EQ(SysLedBlink(&dev), __ZYP_OK);

    EXPECT_EQ(g_reenterResult, __ZYP_BUSY);
    EXPECT_EQ(g_writes, std::vector<int>{0});
    EXPECT_EQ(dev.ledBlinkStep, 1u);
    EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
}

}  // namespace

/*
 * Calls Motor_Open_Cycle with a full set of requested settings and compares three outcomes: the
 * return value, the ordered hardware calls left in g_log, and the settings kept in the record.
 * Each test builds a fresh record and most requests start as a copy of its settings, so a
 * difference the function sees is one the test put there. The log is emptied before each call, so
 * expectations cover one call at a time. A table handles single calls; two further tests handle
 * the precision of the derived speed and a second call with unchanged settings.
 */
#include <gtest/gtest.h>

#include "pwm_ops_fake.h"

#include <cstdint>
#include <ostream>
#include <vector>

#include "Motor_Open_ZYP.h"

// The record's operations append to one call log; each case starts from a
// record idle in the counted mode at 200 x 8 steps per revolution and 60 rpm.

namespace {

using namespace pwm_fake;

// Field order follows the argument order of Motor_Open_Cycle, and the braced initialisers below
// depend on it: swapping two uint8_t fields would still compile and exchange their values.
struct Inputs {
    uint8_t mode;
    uint8_t enable;
    uint8_t direction;
    uint16_t stepCount;
    float frequency;
    float dutyCycle;
    float speed;
};

// The numbers agree with each other: 60 rpm x 1600 steps per revolution / 60 s gives the stored
// 1600 Hz. Changing one of them alone breaks the expected values in the table.
Motor_Open_ZYP_Dev MakeDev() {
    return Motor_Open_ZYP_Dev{.enSet = FakeEnSet,
                              .dirSet = FakeDirSet,
                              .pwmSet = FakePwmSet,
                              .pwmSetCount = FakePwmSetCount,
                              .mode = MOTOR_OPEN_MODE_COUNT,
                              .enable = 1,
                              .direction = 0,
                              .stepCount = 0,
                              .frequency = 1600.0f,
                              .dutyCycle = 50.0f,
                              .speed = 60.0f,
                              .fullSteps = 200,
                              .microstepping = 8,
                              .lock = __ZYP_UNLOCKED};
}

// Take this copy after a case's setup has run; otherwise the setup's own edits would look like
// requested changes.
Inputs Same(const Motor_Open_ZYP_Dev& d) {
    return Inputs{d.mode, d.enable, d.direction, d.stepCount, d.frequency, d.dutyCycle, d.speed};
}

uint8_t Cycle(Motor_Open_ZYP_Dev& d, const Inputs& in) {
    g_log.clear();
    return Motor_Open_Cycle(&d, in.mode, in.enable, in.direction, in.stepCount, in.frequency,
                            in.dutyCycle, in.speed);
}

TEST(MotorOpenTest, Cycle) {
    // Mode, enable, direction and step count have no expected fields because the loop wants them
    // stored exactly as requested. The three floats are listed because they may be derived or
    // limited.
    struct Case {
        const char* name;
        void (*setup)(Motor_Open_ZYP_Dev&);
        void (*change)(Inputs&);
        uint8_t result;
        std::vector<Call> calls;
        float frequency, dutyCycle, speed;  // stored afterwards
    };
    const Case cases[] = {
        {"nothing", [](Motor_Open_ZYP_Dev&) {}, [](Inputs&) {}, 0, {}, 1600.0f, 50.0f, 60.0f},
        {"enable and direction: applied once, nothing started",
         [](Motor_Open_ZYP_Dev&) {},
         [](Inputs& in) {
             in.enable = 0;
             in.direction = 1;
         },
         0,
         {EnSet(0), DirSet(1)},
         1600.0f,
         50.0f,
         60.0f},
        {"steps 0 to 400",
         [](Motor_Open_ZYP_Dev&) {},
         [](Inputs& in) { in.stepCount = 400; },
         1,
         {PwmSetCount(1600.0f, 50.0f, 400)},
         1600.0f,
         50.0f,
         60.0f},
        {"steps with enable and direction: settings first",
         [](Motor_Open_ZYP_Dev&) {},
         [](Inputs& in) {
             // Set in a different order from the expected calls. The vectors are compared element
             // by element, so enable and direction must reach the hardware before the pulses
             // start.
             in.stepCount = 400;
             in.enable = 0;
             in.direction = 1;
         },
         1,
         {EnSet(0), DirSet(1), PwmSetCount(1600.0f, 50.0f, 400)},
         1600.0f,
         50.0f,
         60.0f},
        {"speed while 400 steps are set: taken over only",
         [](Motor_Open_ZYP_Dev& d) { d.stepCount = 400; },
         [](Inputs& in) { in.speed = 30.0f; },
         0,
         {},
         800.0f,
         50.0f,
         30.0f},
        {"speed while 1 step is set: one pulse",
         [](Motor_Open_ZYP_Dev& d) { d.stepCount = 1; },
         [](Inputs& in) { in.speed = 30.0f; },
         1,
         {PwmSetCount(800.0f, 50.0f, 1)},
         800.0f,
         50.0f,
         30.0f},
        {"speed wins over frequency and duty",
         [](Motor_Open_ZYP_Dev& d) { d.stepCount = 1; },
         [](Inputs& in) {
             // All three differ from the record, yet 15 rpm decides: 15 x 1600 / 60 = 400 Hz. The
             // requested 9000 Hz and 10 % are dropped.
             in.speed = 15.0f;
             in.frequency = 9000.0f;
             in.dutyCycle = 10.0f;
         },
         1,
         {PwmSetCount(400.0f, 50.0f, 1)},
         400.0f,
         50.0f,
         15.0f},
        {"duty 150 in mode 1",
         [](Motor_Open_ZYP_Dev& d) { d.mode = MOTOR_OPEN_MODE_NOCOUNT; },
         [](Inputs& in) {
             // The duty is limited to 100 and the frequency is taken over in the same call; the
             // speed follows as 800 x 60 / 1600 = 30.
             in.dutyCycle = 150.0f;
             in.frequency = 800.0f;
         },
         1,
         {PwmSet(800.0f, 100.0f)},
         800.0f,
         100.0f,
         30.0f},
        {"duty -5 in mode 1",
         [](Motor_Open_ZYP_Dev& d) { d.mode = MOTOR_OPEN_MODE_NOCOUNT; },
         [](Inputs& in) { in.dutyCycle = -5.0f; },
         1,
         {PwmSet(1600.0f, 0.0f)},
         1600.0f,
         0.0f,
         60.0f},
        {"steps in mode 1: taken over only",
         [](Motor_Open_ZYP_Dev& d) { d.mode = MOTOR_OPEN_MODE_NOCOUNT; },
         [](Inputs& in) { in.stepCount = 400; },
         0,
         {},
         1600.0f,
         50.0f,
         60.0f},
        {"mode 1 to 0, steps unchanged: counted run of the stored steps",
         [](Motor_Open_ZYP_Dev& d) {
             d.mode = MOTOR_OPEN_MODE_NOCOUNT;
             d.stepCount = 250;
         },
         [](Inputs& in) { in.mode = MOTOR_OPEN_MODE_COUNT; },
         1,
         {PwmSetCount(1600.0f, 50.0f, 250)},
         1600.0f,
         50.0f,
         60.0f},
        {"mode 0 to 1",
         [](Motor_Open_ZYP_Dev&) {},
         [](Inputs& in) { in.mode = MOTOR_OPEN_MODE_NOCOUNT; },
         1,
         {PwmSet(1600.0f, 50.0f)},
         1600.0f,
         50.0f,
         60.0f},
        {"mode 2: a restart called for, nothing started",
         [](Motor_Open_ZYP_Dev&) {},
         [](Inputs& in) { in.mode = 2; },
         1,
         {},
         1600.0f,
         50.0f,
         60.0f},
        {"speed and steps in mode 2",
         [](Motor_Open_ZYP_Dev& d) { d.mode = 2; },
         [](Inputs& in) {
             in.speed = 30.0f;
             in.stepCount = 1;
         },
         0,
         {},
         800.0f,
         50.0f,
         30.0f},
        {"frequency without steps per revolution: speed 0",
         [](Motor_Open_ZYP_Dev& d) {
             // With 0 steps per revolution the speed has no usable divisor, so 0 is expected,
             // while the output still starts at 800 Hz.
             d.mode = MOTOR_OPEN_MODE_NOCOUNT;
             d.microstepping = 0;
         },
         [](Inputs& in) { in.frequency = 800.0f; },
         1,
         {PwmSet(800.0f, 50.0f)},
         800.0f,
         50.0f,
         0.0f},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, since all cases share the same assertion lines.
        SCOPED_TRACE(c.name);
        Motor_Open_ZYP_Dev dev = MakeDev();
        c.setup(dev);
        Inputs in = Same(dev);
        c.change(in);
        EXPECT_EQ(Cycle(dev, in), c.result);
        EXPECT_EQ(g_log, c.calls);
        EXPECT_EQ(dev.mode, in.mode);
        EXPECT_EQ(dev.enable, in.enable);
        EXPECT_EQ(dev.direction, in.direction);
        EXPECT_EQ(dev.stepCount, in.stepCount);
        EXPECT_EQ(dev.frequency, c.frequency);
        EXPECT_EQ(dev.dutyCycle, c.dutyCycle);
        EXPECT_EQ(dev.speed, c.speed);
    }
}

// The speed of a frequency change is worked out in double precision.
TEST(MotorOpenTest, SpeedFromFrequencyInDouble) {
    // The check below confirms that float and double arithmetic round this value to different
    // results; a value where both agree would prove nothing.
    const float f = 2.1f;
    const float want = static_cast<float>(static_cast<double>(f) * 60.0 / 1600.0);
    ASSERT_NE(want, f * 60.0f / 1600.0f);
    Motor_Open_ZYP_Dev dev = MakeDev();
    Inputs in = Same(dev);
    in.frequency = f;
    EXPECT_EQ(Cycle(dev, in), 0);
    EXPECT_EQ(dev.speed, want);
}

// Settings passed again after a change are no change: the next cycle is quiet.
TEST(MotorOpenTest, RepeatedSettingsAreQuiet) {
    Motor_Open_ZYP_Dev dev = MakeDev();
    Inputs in{MOTOR_OPEN_MODE_NOCOUNT, 0, 1, 400, 800.0f, 25.0f, 60.0f};
    EXPECT_EQ(Cycle(dev, in), 1);
    EXPECT_EQ(g_log, (std::vector<Call>{EnSet(0), DirSet(1), PwmSet(800.0f, 25.0f)}));
    // The first cycle derived a new speed from 800 Hz, which is 30 rpm. Sending 60 again would
    // count as a speed change, so the request takes the stored value.
    in.speed = dev.speed;
    EXPECT_EQ(Cycle(dev, in), 0);
    EXPECT_TRUE(g_log.empty());
}

}  // namespace

#include <gtest/gtest.h>

#include "pwm_ops_fake.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "MOTOR_STEP_C_ZYP.h"
#include "Motor_Close_ZYP.h"

// Both angle-target position loops run the same cycle; the typed tests below
// run every shared behaviour against each of them, and the tests at the end
// cover where they differ (who sets angleLock, the extra quiet mode). The
// record's operations append to one call log.

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using namespace pwm_fake;

// Arguments of one cycle; angleLock is an argument of Motor_Close_Cycle and a
// setting its owner writes into the MOTOR_STEP_C_ZYP record.
struct Inputs {
    uint8_t mode;
    uint8_t enable;
    uint8_t direction;
    uint16_t stepCount;
    float frequency;
    float dutyCycle;
    float speed;
    float currentAngle;
    uint8_t angleLock;
    float targetAngle;
};

struct CloseLoop {
    using Dev = Motor_Close_ZYP_Dev;
    static uint8_t Cycle(Dev* d, const Inputs& in) {
        return Motor_Close_Cycle(d, in.mode, in.enable, in.direction, in.stepCount, in.frequency,
                                 in.dutyCycle, in.speed, in.currentAngle, in.angleLock,
                                 in.targetAngle);
    }
    static uint8_t Move(Dev* d, float target, float current) {
        return Motor_MoveToAngleSteps(d, target, current);
    }
    static constexpr uint8_t kPost = MOTOR_CLOSE_MODE_POST_MOTION;
    static constexpr uint8_t kNoCount = MOTOR_CLOSE_MODE_NOCOUNT;
    static inline const std::vector<uint8_t> kQuietModes = {MOTOR_CLOSE_MODE_POSITION_CC};
};

struct StepCLoop {
    using Dev = MOTOR_STEP_C_ZYP_Dev;
    static uint8_t Cycle(Dev* d, const Inputs& in) {
        d->angleLock = in.angleLock;
        return MSC_Cycle(d, in.mode, in.enable, in.direction, in.stepCount, in.frequency,
                         in.dutyCycle, in.speed, in.currentAngle, in.targetAngle);
    }
    static uint8_t Move(Dev* d, float target, float current) {
        return MSC_MoveToAngleSteps(d, target, current);
    }
    static constexpr uint8_t kPost = MOTOR_STEP_C_MODE_POST_MOTION;
    static constexpr uint8_t kNoCount = MOTOR_STEP_C_MODE_NOCOUNT;
    static inline const std::vector<uint8_t> kQuietModes = {MOTOR_STEP_C_MODE_POSITION_CC,
                                                            MOTOR_STEP_C_MODE_ANGLE_LOCK};
};

// Idle at 10 degrees: mode 0, enabled, 200 x 8 steps per revolution, 60 rpm.
template <typename Dev>
Dev MakeDev() {
    return Dev{.enSet = FakeEnSet,
               .dirSet = FakeDirSet,
               .pwmSet = FakePwmSet,
               .pwmSetCount = FakePwmSetCount,
               .mode = 0,
               .enable = 1,
               .direction = 0,
               .stepCount = 0,
               .frequency = 1600.0f,
               .dutyCycle = 50.0f,
               .speed = 60.0f,
               .autoPower = 0,
               .forbidReverseCorrection = 0,
               .positionFixFlag = 0,
               .startAngle = 0.0f,
               .targetAngle = 10.0f,
               .angleLock = 0,
               .cycleSpace = 0,
               .fullSteps = 200,
               .microstepping = 8,
               .lock = __ZYP_UNLOCKED};
}

template <typename Dev>
Inputs Unchanged(const Dev& d, float currentAngle) {
    return Inputs{d.mode,      d.enable, d.direction,  d.stepCount, d.frequency,
                  d.dutyCycle, d.speed,  currentAngle, d.angleLock, d.targetAngle};
}

bool SameFloat(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

template <typename M>
class PositionLoopTest : public ::testing::Test {
  protected:
    using Dev = typename M::Dev;
    void SetUp() override { g_log.clear(); }

    uint8_t Cycle(const Inputs& in) {
        g_log.clear();
        return M::Cycle(&dev_, in);
    }
    Inputs Same(float currentAngle = 10.0f) const { return Unchanged(dev_, currentAngle); }

    Dev dev_ = MakeDev<Dev>();
};

class ModuleNames {
  public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, CloseLoop> ? "Motor_Close" : "MOTOR_STEP_C";
    }
};

using Loops = ::testing::Types<CloseLoop, StepCLoop>;
TYPED_TEST_SUITE(PositionLoopTest, Loops, ModuleNames);

// Each setting is taken over, calls its operation at once, and sets the
// result; enSet follows in every cycle with the enable setting.
TYPED_TEST(PositionLoopTest, TakesOverChangedSettings) {
    using Dev = typename TypeParam::Dev;
    struct Case {
        const char* name;
        void (*setup)(Dev&);
        void (*change)(Inputs&);
        uint8_t result;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"nothing", [](Dev&) {}, [](Inputs&) {}, 0, {EnSet(1)}},
        {"enable", [](Dev&) {}, [](Inputs& in) { in.enable = 0; }, 0, {EnSet(0), EnSet(0)}},
        {"enable, autoPower 2",
         [](Dev& d) {
             d.autoPower = 2;
             d.enable = 0;
         },
         [](Inputs& in) { in.enable = 1; },
         0,
         {EnSet(1)}},
        {"direction", [](Dev&) {}, [](Inputs& in) { in.direction = 1; }, 0, {DirSet(1), EnSet(1)}},
        {"target", [](Dev&) {}, [](Inputs& in) { in.targetAngle = 20.0f; }, 2, {EnSet(1)}},
        {"speed", [](Dev&) {}, [](Inputs& in) { in.speed = 30.0f; }, 2, {EnSet(1)}},
        {"duty cycle", [](Dev&) {}, [](Inputs& in) { in.dutyCycle = 20.0f; }, 2, {EnSet(1)}},
        {"mode 1",
         [](Dev&) {},
         [](Inputs& in) { in.mode = TypeParam::kNoCount; },
         1,
         {EnSet(1), PwmSet(1600.0f, 50.0f)}},
        {"mode 1, speed changed too",
         [](Dev&) {},
         [](Inputs& in) {
             in.mode = TypeParam::kNoCount;
             in.speed = 30.0f;
         },
         1,
         {EnSet(1), PwmSet(800.0f, 50.0f)}},
        {"speed in mode 1",
         [](Dev& d) { d.mode = TypeParam::kNoCount; },
         [](Inputs& in) { in.speed = 15.0f; },
         1,
         {EnSet(1), PwmSet(400.0f, 50.0f)}},
        {"mode 1 from mode 0 with a target, enable and direction",
         [](Dev&) {},
         [](Inputs& in) {
             in.mode = TypeParam::kNoCount;
             in.enable = 0;
             in.direction = 1;
             in.targetAngle = 20.0f;
         },
         1,
         {EnSet(0), DirSet(1), EnSet(0), PwmSet(1600.0f, 50.0f)}},
        {"step count in mode 0",
         [](Dev&) {},
         [](Inputs& in) { in.stepCount = 400; },
         1,
         {EnSet(1), PwmSetCount(1600.0f, 50.0f, 400)}},
        {"step count in mode 1",
         [](Dev& d) { d.mode = TypeParam::kNoCount; },
         [](Inputs& in) { in.stepCount = 400; },
         0,
         {EnSet(1)}},
        {"step count and target in mode 0",
         [](Dev&) {},
         [](Inputs& in) {
             in.stepCount = 400;
             in.targetAngle = 20.0f;
         },
         1,
         {EnSet(1), PwmSetCount(1600.0f, 50.0f, 400)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->dev_ = MakeDev<Dev>();
        c.setup(this->dev_);
        Inputs in = this->Same();
        c.change(in);
        EXPECT_EQ(this->Cycle(in), c.result);
        EXPECT_EQ(g_log, c.calls);
        EXPECT_EQ(this->dev_.mode, in.mode);
        EXPECT_EQ(this->dev_.enable, in.enable);
        EXPECT_EQ(this->dev_.direction, in.direction);
        EXPECT_EQ(this->dev_.stepCount, in.stepCount);
    }
}

// Speed wins over frequency and duty cycle; a frequency or duty change gives
// the speed in double precision; duty is limited to 0..100.
TYPED_TEST(PositionLoopTest, PulseSettings) {
    const float f21 = 2.1f;
    const float speedOf21 = static_cast<float>(static_cast<double>(f21) * 60.0 / 1600.0);
    ASSERT_NE(speedOf21, f21 * 60.0f / 1600.0f);  // single precision would differ
    struct Case {
        const char* name;
        uint16_t fullSteps;
        uint8_t microstepping;
        float frequency, dutyCycle, speed;  // inputs
        float wantFrequency, wantDuty, wantSpeed;
    };
    const Case cases[] = {
        {"speed 120", 200, 8, 1600.0f, 50.0f, 120.0f, 3200.0f, 50.0f, 120.0f},
        {"speed wins, duty back to 50", 200, 8, 5000.0f, 10.0f, 30.0f, 800.0f, 50.0f, 30.0f},
        {"frequency 800", 200, 8, 800.0f, 50.0f, 60.0f, 800.0f, 50.0f, 30.0f},
        {"duty -5", 200, 8, 1600.0f, -5.0f, 60.0f, 1600.0f, 0.0f, 60.0f},
        {"duty 150", 200, 8, 1600.0f, 150.0f, 60.0f, 1600.0f, 100.0f, 60.0f},
        {"speed in double", 200, 8, f21, 50.0f, 60.0f, f21, 50.0f, speedOf21},
        {"frequency, no full steps", 0, 8, 800.0f, 50.0f, 60.0f, 800.0f, 50.0f, 0.0f},
        {"frequency, no microsteps", 200, 0, 800.0f, 50.0f, 60.0f, 800.0f, 50.0f, 0.0f},
        {"speed, no microsteps", 200, 0, 1600.0f, 50.0f, 30.0f, 0.0f, 50.0f, 30.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->dev_ = MakeDev<typename TypeParam::Dev>();
        this->dev_.fullSteps = c.fullSteps;
        this->dev_.microstepping = c.microstepping;
        Inputs in = this->Same();
        in.frequency = c.frequency;
        in.dutyCycle = c.dutyCycle;
        in.speed = c.speed;
        EXPECT_EQ(this->Cycle(in), 2);
        EXPECT_EQ(this->dev_.frequency, c.wantFrequency);
        EXPECT_EQ(this->dev_.dutyCycle, c.wantDuty);
        EXPECT_EQ(this->dev_.speed, c.wantSpeed);
    }
    // speed 60 at 1600 steps per revolution: 1600 Hz at 50 %.
    this->dev_ = MakeDev<typename TypeParam::Dev>();
    this->dev_.speed = 0.0f;
    Inputs in = this->Same();
    in.speed = 60.0f;
    in.dutyCycle = 10.0f;
    in.frequency = 3.0f;
    EXPECT_EQ(this->Cycle(in), 2);
    EXPECT_EQ(this->dev_.frequency, 1600.0f);
    EXPECT_EQ(this->dev_.dutyCycle, 50.0f);
}

// A counted move starts from the current angle; its target is the part turn
// of the step count past it, below 360.
TYPED_TEST(PositionLoopTest, CountedMoveAndItsTarget) {
    struct Case {
        const char* name;
        uint8_t microstepping;
        uint16_t steps;
        float current;
        float wantTarget;
    };
    const Case cases[] = {
        {"400 steps from 350", 8, 400, 350.0f, 80.0f},
        {"whole turns do not count", 8, 2000, 350.0f, 80.0f},
        {"one turn", 8, 1600, 123.5f, 123.5f},
        {"one step across 360", 8, 1, 359.9f, 360.125f - 360.0f},
        {"no microsteps: the current angle", 0, 400, 123.5f, 123.5f},
        {"current angle 725", 8, 400, 725.0f, 95.0f},
        {"current angle -5", 8, 400, -5.0f, 85.0f},
        {"current angle NaN", 8, 400, kNaN, kNaN},
        {"current angle infinite", 8, 400, kInf, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t autoPower : {0, 1}) {
            this->dev_ = MakeDev<typename TypeParam::Dev>();
            this->dev_.autoPower = autoPower;
            this->dev_.microstepping = c.microstepping;
            Inputs in = this->Same(c.current);
            in.stepCount = c.steps;
            EXPECT_EQ(this->Cycle(in), 1);
            EXPECT_EQ(g_log, (std::vector<Call>{EnSet(1), PwmSetCount(1600.0f, 50.0f, c.steps)}));
            EXPECT_TRUE(SameFloat(this->dev_.startAngle, c.current));
            EXPECT_TRUE(SameFloat(this->dev_.targetAngle, c.wantTarget)) << this->dev_.targetAngle;
            EXPECT_EQ(this->dev_.positionFixFlag, 1);
        }
    }

    // With a move or hold under way a new step count starts nothing.
    this->dev_ = MakeDev<typename TypeParam::Dev>();
    this->dev_.positionFixFlag = 3;
    Inputs in = this->Same(200.0f);
    in.stepCount = 400;
    EXPECT_EQ(this->Cycle(in), 1);
    EXPECT_EQ(g_log, std::vector<Call>{EnSet(1)});
    EXPECT_EQ(this->dev_.targetAngle, 10.0f);
    EXPECT_EQ(this->dev_.positionFixFlag, 3);
}

// The correction takes the shorter way round, in whole steps, at the record's
// pulse settings, and leaves the direction setting alone.
TYPED_TEST(PositionLoopTest, MoveToAngleSteps) {
    struct Case {
        const char* name;
        uint16_t fullSteps;
        uint8_t microstepping;
        float target, current;
        uint8_t result;
        uint8_t dir;
        uint16_t steps;
    };
    const Case cases[] = {
        {"ahead by 340: forwards across 360", 200, 8, 10.0f, 350.0f, 1, 0, 88},
        {"behind by 340: backwards across 0", 200, 8, 350.0f, 10.0f, 1, 1, 88},
        {"within one step", 200, 8, 10.0f, 10.2f, 0, 0, 0},
        {"2 degrees ahead", 200, 8, 10.0f, 12.0f, 1, 1, 8},
        {"2 degrees behind", 200, 8, 12.0f, 10.0f, 1, 0, 8},
        {"ahead by exactly 180", 200, 8, 10.0f, 190.0f, 1, 1, 800},
        {"ahead by 180.5", 200, 8, 10.0f, 190.5f, 1, 0, 797},
        {"behind by 180.5", 200, 8, 190.5f, 10.0f, 1, 1, 797},
        {"within one step across 360", 200, 8, 0.0f, 359.9f, 0, 0, 0},
        {"within one step across 0", 200, 8, 359.9f, 0.0f, 0, 0, 0},
        {"one step across 360", 200, 8, 0.0f, 359.7f, 1, 0, 1},
        {"correction above 65535 steps saturates", 65535, 255, 100.0f, 0.0f, 1, 0, 65535},
        {"no full steps", 0, 8, 10.0f, 100.0f, 0, 0, 0},
        {"no microsteps", 200, 0, 10.0f, 100.0f, 0, 0, 0},
        {"current angle NaN", 200, 8, 10.0f, kNaN, 0, 0, 0},
        {"current angle infinite", 200, 8, 10.0f, kInf, 0, 0, 0},
        {"current angle -infinite", 200, 8, 10.0f, -kInf, 0, 0, 0},
        {"target NaN", 200, 8, kNaN, 10.0f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->dev_ = MakeDev<typename TypeParam::Dev>();
        this->dev_.fullSteps = c.fullSteps;
        this->dev_.microstepping = c.microstepping;
        this->dev_.direction = 1;
        this->dev_.stepCount = 7;
        this->dev_.frequency = 321.0f;
        this->dev_.dutyCycle = 12.5f;
        g_log.clear();
        EXPECT_EQ(TypeParam::Move(&this->dev_, c.target, c.current), c.result);
        if (c.result == 1) {
            EXPECT_EQ(g_log,
                      (std::vector<Call>{DirSet(c.dir), PwmSetCount(321.0f, 12.5f, c.steps)}));
            EXPECT_EQ(this->dev_.stepCount, c.steps);
        } else {
            EXPECT_TRUE(g_log.empty());
            EXPECT_EQ(this->dev_.stepCount, 7);
        }
        EXPECT_EQ(this->dev_.direction, 1);
    }
}

// A counted move, then the hold through the cycles a caller passing step
// count 0 produces: correction, end of the hold (with the 0-step move that
// follows it), release, no check without angleLock, checks with it.
TYPED_TEST(PositionLoopTest, HoldAfterCountedMove) {
    struct Step {
        const char* name;
        uint16_t stepCount;
        float current;
        uint8_t angleLock;
        uint8_t result;
        std::vector<Call> calls;
        uint8_t flag;
    };
    const Step steps[] = {
        {"400 steps from 350", 400, 350.0f, 0, 1, {EnSet(1), PwmSetCount(1600, 50, 400)}, 1},
        {"running, steps unchanged", 400, 50.0f, 0, 0, {EnSet(1)}, 1},
        {"steps 0, 2 degrees short",
         0,
         78.0f,
         0,
         1,
         {DirSet(0), PwmSetCount(1600, 50, 8), EnSet(1)},
         2},
        {"steps 0, on target: 0-step move from here",
         0,
         80.1f,
         0,
         1,
         {EnSet(1), PwmSetCount(1600, 50, 0)},
         1},
        {"unchanged, on target: hold ends, power off", 0, 80.1f, 0, 0, {EnSet(0)}, 0},
        {"pushed away, no angleLock: no check", 0, 85.0f, 0, 0, {EnSet(0)}, 0},
        {"angleLock: checked and corrected",
         0,
         85.0f,
         1,
         0,
         {DirSet(1), PwmSetCount(1600, 50, 21), EnSet(1)},
         2},
        {"steps 0 with angleLock, on target",
         0,
         80.1f,
         1,
         1,
         {EnSet(1), PwmSetCount(1600, 50, 0)},
         1},
        {"angleLock, on target: checked, power off", 0, 80.1f, 1, 0, {EnSet(0)}, 0},
        {"angleLock, pushed back: corrected again",
         0,
         80.0f - 1.0f,
         1,
         0,
         {DirSet(0), PwmSetCount(1600, 50, 4), EnSet(1)},
         2},
    };
    this->dev_.autoPower = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Inputs in = this->Same(s.current);
        in.stepCount = s.stepCount;
        in.angleLock = s.angleLock;
        EXPECT_EQ(this->Cycle(in), s.result);
        EXPECT_EQ(g_log, s.calls);
        EXPECT_EQ(this->dev_.positionFixFlag, s.flag);
    }
    EXPECT_EQ(this->dev_.startAngle, 80.1f);
    EXPECT_EQ(this->dev_.targetAngle, 80.1f);
}

// A shaft that never reaches its target is corrected for as long as the
// caller asks: the hold counter stops at 255 instead of wrapping to 0, which
// would end the hold and move the target to wherever the shaft stands.
TYPED_TEST(PositionLoopTest, HoldCounterDoesNotWrap) {
    for (uint8_t angleLock : {0, 1}) {
        SCOPED_TRACE(angleLock);
        this->dev_ = MakeDev<typename TypeParam::Dev>();
        this->dev_.positionFixFlag = 1;
        this->dev_.stepCount = 5;
        for (int cycle = 0; cycle < 300; ++cycle) {
            Inputs in = this->Same(20.0f);
            in.stepCount = 0;  // a change after each correction
            in.angleLock = angleLock;
            ASSERT_EQ(this->Cycle(in), 1);
            ASSERT_EQ(g_log, (std::vector<Call>{DirSet(1), PwmSetCount(1600, 50, 44), EnSet(1)}))
                << "cycle " << cycle;
            ASSERT_NE(this->dev_.positionFixFlag, 0);
        }
        EXPECT_EQ(this->dev_.positionFixFlag, 255);
        EXPECT_EQ(this->dev_.targetAngle, 10.0f);
    }
}

// With autoPower 1 the cycle releases the driver only when nothing is to be
// done; otherwise enSet carries the enable setting in every cycle.
TYPED_TEST(PositionLoopTest, Power) {
    using Dev = typename TypeParam::Dev;
    struct Case {
        const char* name;
        void (*setup)(Dev&);
        void (*change)(Inputs&);
        uint8_t result;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"auto, idle", [](Dev& d) { d.autoPower = 1; }, [](Inputs&) {}, 0, {EnSet(0)}},
        {"auto, idle in mode 2",
         [](Dev& d) {
             d.autoPower = 1;
             d.mode = 2;
         },
         [](Inputs&) {},
         0,
         {EnSet(0)}},
        {"auto, continuous mode",
         [](Dev& d) {
             d.autoPower = 1;
             d.mode = TypeParam::kNoCount;
         },
         [](Inputs&) {},
         0,
         {EnSet(1)}},
        {"auto, a change",
         [](Dev& d) { d.autoPower = 1; },
         [](Inputs& in) { in.targetAngle = 30.0f; },
         2,
         {EnSet(1)}},
        {"auto, steps left",
         [](Dev& d) {
             d.autoPower = 1;
             d.stepCount = 5;
         },
         [](Inputs&) {},
         0,
         {EnSet(1)}},
        {"auto, hold flag set outside mode 0",
         [](Dev& d) {
             d.autoPower = 1;
             d.mode = 2;
             d.positionFixFlag = 1;
         },
         [](Inputs&) {},
         0,
         {EnSet(1)}},
        {"auto, enable setting taken over but not applied",
         [](Dev& d) {
             d.autoPower = 1;
             d.enable = 0;
         },
         [](Inputs& in) { in.enable = 1; },
         0,
         {EnSet(0)}},
        {"enable setting 0, continuous mode",
         [](Dev& d) {
             d.enable = 0;
             d.mode = TypeParam::kNoCount;
         },
         [](Inputs&) {},
         0,
         {EnSet(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->dev_ = MakeDev<Dev>();
        c.setup(this->dev_);
        Inputs in = this->Same();
        c.change(in);
        EXPECT_EQ(this->Cycle(in), c.result);
        EXPECT_EQ(g_log, c.calls);
        EXPECT_EQ(this->dev_.enable, in.enable);
    }
}

// Target angles end up in [0, 360) (NaN for none), in bounded time, compared
// before reduction.
TYPED_TEST(PositionLoopTest, TargetReduction) {
    struct Case {
        float in;
        float want;
    };
    const Case cases[] = {
        {359.5f, 359.5f},   {360.0f, 0.0f},     {725.5f, 5.5f},
        {719.75f, 359.75f}, {23039.5f, 359.5f},  // the last value of the subtraction loop
        {23040.0f, 0.0f},   {1e6f, 280.0f},     {1e30f, std::fmod(1e30f, 360.0f)},
        {kInf, kNaN},       {-kInf, kNaN},      {kNaN, kNaN},
        {-10.0f, 350.0f},   {-370.0f, 350.0f},  {-720.0f, 0.0f},
        {-1e-6f, 0.0f},  // 360 - 1e-6 rounds to a whole turn
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        this->dev_ = MakeDev<typename TypeParam::Dev>();
        Inputs in = this->Same();
        in.targetAngle = c.in;
        EXPECT_EQ(this->Cycle(in), 2);
        EXPECT_TRUE(SameFloat(this->dev_.targetAngle, c.want)) << this->dev_.targetAngle;
        EXPECT_FALSE(std::signbit(this->dev_.targetAngle));
        // The unreduced value is a change again in the next cycle.
        if (!(c.in >= 0.0f && c.in < 360.0f)) {
            EXPECT_EQ(this->Cycle(in), 2);
        } else {
            EXPECT_EQ(this->Cycle(in), 0);
        }
    }

    // Up to 2^27 every single-precision subtraction of 360 is exact: the
    // result equals the one of the plain subtraction loop.
    for (float v : {23041.0f, 123456.78f, 9999999.0f, 16777217.0f * 2.0f, 134217720.0f}) {
        SCOPED_TRACE(v);
        float want = v;
        while (want >= 360.0f) {
            want = want - 360.0f;
        }
        this->dev_ = MakeDev<typename TypeParam::Dev>();
        Inputs in = this->Same();
        in.targetAngle = v;
        this->Cycle(in);
        EXPECT_EQ(this->dev_.targetAngle, want);
    }
}

// A target with no position (NaN) is never corrected towards: the hold ends.
TYPED_TEST(PositionLoopTest, HoldWithoutTargetEnds) {
    this->dev_.targetAngle = kNaN;
    this->dev_.positionFixFlag = 2;
    this->dev_.autoPower = 1;
    Inputs in = this->Same(100.0f);
    EXPECT_EQ(this->Cycle(in), 2);  // NaN is never equal to the stored value
    EXPECT_EQ(g_log, std::vector<Call>{EnSet(1)});
    EXPECT_EQ(this->dev_.positionFixFlag, 0);
}

// In the quiet modes settings are taken over and nothing is started.
TYPED_TEST(PositionLoopTest, QuietModesStartNothing) {
    for (uint8_t mode : TypeParam::kQuietModes) {
        SCOPED_TRACE(mode);
        this->dev_ = MakeDev<typename TypeParam::Dev>();
        this->dev_.mode = mode;
        this->dev_.positionFixFlag = 1;  // no hold outside mode 0 either
        Inputs in = this->Same(100.0f);
        in.stepCount = 400;
        EXPECT_EQ(this->Cycle(in), 0);
        EXPECT_EQ(g_log, std::vector<Call>{EnSet(1)});
        EXPECT_EQ(this->dev_.stepCount, 400);
        in.speed = 30.0f;
        EXPECT_EQ(this->Cycle(in), 2);
        EXPECT_EQ(g_log, std::vector<Call>{EnSet(1)});
        EXPECT_EQ(this->dev_.frequency, 800.0f);
        in = this->Same(100.0f);
        in.mode = TypeParam::kPost;
        in.stepCount = 0;
        EXPECT_EQ(this->Cycle(in), 1);  // back to mode 0: the hold continues
        EXPECT_EQ(g_log, (std::vector<Call>{DirSet(1), PwmSetCount(800, 50, 400), EnSet(1)}));
    }
}

// Motor_Close_Cycle takes angleLock as an argument and stores it before the
// hold reads it; a change of it alone is no change of the result.
TEST(MotorCloseTest, AngleLockIsAnArgument) {
    g_log.clear();
    Motor_Close_ZYP_Dev dev = MakeDev<Motor_Close_ZYP_Dev>();
    EXPECT_EQ(Motor_Close_Cycle(&dev, 0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 12.0f, 1, 10.0f), 0);
    EXPECT_EQ(dev.angleLock, 1);
    EXPECT_EQ(g_log, (std::vector<Call>{DirSet(1), PwmSetCount(1600, 50, 8), EnSet(1)}));
    EXPECT_EQ(Motor_Close_Cycle(&dev, 0, 1, 0, 8, 1600.0f, 50.0f, 60.0f, 12.0f, 0, 10.0f), 0);
    EXPECT_EQ(dev.angleLock, 0);
}

// MSC_Cycle leaves angleLock to the record's owner and reads it in the hold.
TEST(MotorStepCTest, AngleLockIsTheOwnersSetting) {
    g_log.clear();
    MOTOR_STEP_C_ZYP_Dev dev = MakeDev<MOTOR_STEP_C_ZYP_Dev>();
    EXPECT_EQ(MSC_Cycle(&dev, 0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 12.0f, 10.0f), 0);
    EXPECT_EQ(g_log, std::vector<Call>{EnSet(1)});  // no lock, no hold: not checked
    dev.angleLock = 1;
    g_log.clear();
    EXPECT_EQ(MSC_Cycle(&dev, 0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 12.0f, 10.0f), 0);
    EXPECT_EQ(g_log, (std::vector<Call>{DirSet(1), PwmSetCount(1600, 50, 8), EnSet(1)}));
    EXPECT_EQ(dev.angleLock, 1);
    EXPECT_EQ(dev.positionFixFlag, 2);
}

}  // namespace

/*
 * Drives the motor module through a record whose operations are fakes: each fake appends to one
 * shared call log, and the fake start and stop also switch a timer flag. A test plans a move, then
 * feeds compare events by hand for as long as that flag is on, keeping a snapshot of the module
 * after each event. The checks compare exact delays, step counts, states and call order. Module
 * variables, log and flag are global, so a loop over cases has to call SetUp again before each
 * case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <vector>

#include "MOTOR_STEP_SPEED_T_C_ZYP.h"

// The module keeps its profile in module variables shared by every record;
// SetUp puts them back to their start values so each test begins from reset.
// The record's operations append to a call log, and the fake timer runs from
// `start` until `stop`, which is how the tests know when a move has ended.

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The values index the name table in the stream operator below, so the two lists must keep the
// same order and length. A new operation added here without a name there would read past the end
// of that table.
enum class Op { EnSet, DirSet, Start, Stop, Compare };

struct Call {
    Op op;
    uint32_t arg;
    bool operator==(const Call&) const = default;
};

// Lets a failed comparison print calls by name, for example setTimerCompare(98), instead of raw
// bytes. Start and stop take no argument, so theirs is left out.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    static const char* const kNames[] = {"enSet", "dirSet", "start", "stop", "setTimerCompare"};
    os << kNames[static_cast<int>(c.op)];
    if (c.op != Op::Start && c.op != Op::Stop) {
        os << "(" << c.arg << ")";
    }
    return os;
}

Call EnSet(uint32_t v) {
    return {Op::EnSet, v};
}
Call DirSet(uint32_t v) {
    return {Op::DirSet, v};
}
Call Compare(uint32_t v) {
    return {Op::Compare, v};
}
// Equality compares the argument as well as the operation, so calls without one need a fixed
// value. The fakes push these same constants, which keeps logged and expected entries equal.
const Call kStart{Op::Start, 0};
const Call kStop{Op::Stop, 0};

std::vector<Call> g_log;
// Stands for the hardware timer. Nothing here fires on its own: the flag only tells
// RunWhileTimerOn whether another compare event may still arrive.
bool g_timerOn = false;

uint8_t FakeEnSet(uint8_t en) {
    g_log.push_back(EnSet(en));
    return 0;
}
uint8_t FakeDirSet(uint8_t dir) {
    g_log.push_back(DirSet(dir));
    return 0;
}
void FakeStart() {
    g_log.push_back(kStart);
    g_timerOn = true;
}
void FakeStop() {
    g_log.push_back(kStop);
    g_timerOn = false;
}
// Records the delay but leaves the timer flag alone, so programming an interval does not count as
// starting the timer.
void FakeCompare(uint32_t delay) {
    g_log.push_back(Compare(delay));
}

// The application's start values, mode 0.
MOTOR_STEP_SPEED_T_C_ZYP_Dev DefaultRecord() {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev dev{};
    dev.enSet = FakeEnSet;
    dev.dirSet = FakeDirSet;
    dev.start = FakeStart;
    dev.stop = FakeStop;
    dev.setTimerCompare = FakeCompare;
    // These values fix most numbers in the tests. 200 * 8 = 1600 steps per revolution make a step
    // 0.225 degrees, or 0.003927 rad. Full speed 20 rad/s then gives 500000 * 0.003927 / 20 =
    // 98.17, the delay 98. The first delay is 500000 * 0.676 * sqrt(2 * 0.003927 / 100) = 2995.
    dev.timerFreq = 500000;
    dev.fullSteps = 200;
    dev.microstepping = 8;
    dev.fullSpeed = 20;
    dev.unitDivision = 1;
    dev.acceleration = 100;
    dev.deceleration = 200;
    dev.mode = MSSTC_MODE_DISTANCE_CLOSE;
    dev.powerOnlyRun = 1;
    dev.turnBackAllowed = 1;
    dev.runState = MSSTC_STATE_STANDBY;
    dev.lock = __ZYP_UNLOCKED;
    return dev;
}

// A copy of the module's profile variables, so one comparison can show that an operation left them
// alone. K, MSSTC_EventLatency and MSSTC_StopRampScale are not in it, so a change to those goes
// unnoticed by such a comparison. The floats compare by value, so a NaN in either copy makes two
// snapshots unequal.
struct ModuleVars {
    uint8_t pulseToggle, errCount;
    int32_t celCount;
    uint32_t fastStepDelay;
    int32_t stepDelay;
    uint32_t newStepDelay;
    int32_t rest, lastDelay;
    uint32_t currentTurn;
    float currentAngle;
    uint32_t targetTurn;
    float targetAngle, anglePerStep;
    int32_t stepDiff;
    uint32_t moveSteps;
    bool operator==(const ModuleVars&) const = default;
};

ModuleVars CaptureModule() {
    // The values are matched to the members by position. Exchanging two neighbours of the same
    // type would still compile and would make the snapshot lie, so this order has to follow the
    // struct.
    return {MSSTC_PulseToggle,  MSSTC_CelCountErrCount, MSSTC_CelCount,   MSSTC_FastStepDelay,
            MSSTC_StepDelay,    MSSTC_NewStepDelay,     MSSTC_Rest,       MSSTC_LastDelay,
            MSSTC_CurrentTurn,  MSSTC_CurrentAngle,     MSSTC_TargetTurn, MSSTC_TargetAngle,
            MSSTC_AnglePerStep, MSSTC_StepDiff,         MSSTC_MoveSteps};
}

// The counterpart of CaptureModule. A variable added to the struct has to be added in both, or
// state from one test would leak into the next.
void RestoreModule(const ModuleVars& v) {
    MSSTC_PulseToggle = v.pulseToggle;
    MSSTC_CelCountErrCount = v.errCount;
    MSSTC_CelCount = v.celCount;
    MSSTC_FastStepDelay = v.fastStepDelay;
    MSSTC_StepDelay = v.stepDelay;
    MSSTC_NewStepDelay = v.newStepDelay;
    MSSTC_Rest = v.rest;
    MSSTC_LastDelay = v.lastDelay;
    MSSTC_CurrentTurn = v.currentTurn;
    MSSTC_CurrentAngle = v.currentAngle;
    MSSTC_TargetTurn = v.targetTurn;
    MSSTC_TargetAngle = v.targetAngle;
    MSSTC_AnglePerStep = v.anglePerStep;
    MSSTC_StepDiff = v.stepDiff;
    MSSTC_MoveSteps = v.moveSteps;
}

// Arbitrary non-zero module state, to show what an operation leaves alone.
constexpr ModuleVars kDirtyModule{1, 3,    7, 98,    1500,   1500, 5,   99,
                                  2, 3.5f, 4, 45.0f, 0.225f, 0,    1600};

// What one compare event did: whether it completed a pair (a step pass), the
// interval it programmed, and the state afterwards.
struct Event {
    int index;  // 1-based
    bool pass;
    uint32_t programmed;
    int32_t delay;  // MSSTC_StepDelay afterwards
    int32_t cel;
    int32_t rest;
    uint8_t state;
    uint32_t steps;
};

// The fixture owns the record under test and the event counter. Test bodies that loop over cases
// call SetUp themselves, which resets the globals and the record but not the counter.
class MsstcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RestoreModule(ModuleVars{});
        // K and the two variables after it are outside ModuleVars and need their own reset.
        // ExtremeSettingsPlanAndRunSafely sets K to NaN and infinity, and
        // HandlerDefinedForAnyCounterValues sets the ramp scale to infinity, which would otherwise
        // spoil later plans and stops.
        K = 0.676f;
        MSSTC_EventLatency = 0U;
        MSSTC_StopRampScale = 0.0f;
        g_log.clear();
        g_timerOn = false;
        dev_ = DefaultRecord();
    }

    // Delivers one compare event and reports it. It does not look at the timer flag, so a test can
    // also deliver an event that was still pending after the timer stopped.
    Event Fire() {
        // Has to be read before the handler runs, because the handler changes the toggle. A value
        // of 1 means the first event of a pair has already happened and this one completes it.
        const bool pass = MSSTC_PulseToggle == 1U;
        const size_t before = g_log.size();
        MSSTC_IRQHandler(&dev_);
        ++events_;
        uint32_t programmed = 0;
        // The first call logged by the handler must be the timer programming, ahead of any stop or
        // enable change. If it is not, the test is marked failed but goes on, with 0 as the
        // programmed delay.
        if (g_log.size() > before && g_log[before].op == Op::Compare) {
            programmed = g_log[before].arg;
        } else {
            ADD_FAILURE() << "event " << events_ << " did not program the timer first";
        }
        return {events_,        pass,       programmed,    MSSTC_StepDelay,
                MSSTC_CelCount, MSSTC_Rest, dev_.runState, dev_.stepCountCurrent};
    }

    // Compare events while the timer runs, at most `limit`.
    std::vector<Event> RunWhileTimerOn(int limit = 1000000) {
        std::vector<Event> out;
        // The limit keeps a run that never stops the timer, such as speed mode at full speed, from
        // looping forever. Reaching it is not reported as a failure, so callers check the final
        // state themselves.
        while (g_timerOn && static_cast<int>(out.size()) < limit) {
            out.push_back(Fire());
        }
        return out;
    }

    std::vector<Event> FireN(int n) {
        std::vector<Event> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(Fire());
        }
        return out;
    }

    // Parks the record in the position check with a target.
    void WaitForCheck(uint32_t targetTurn, float targetAngle) {
        // Skips the move and sets by hand just what the check reads. The step angle must be set
        // too: SetUp leaves it 0, and with 0 the check accepts every position.
        dev_.runState = MSSTC_STATE_COMPENSATE;
        MSSTC_TargetTurn = targetTurn;
        MSSTC_TargetAngle = targetAngle;
        MSSTC_AnglePerStep = 0.225f;
    }

    MOTOR_STEP_SPEED_T_C_ZYP_Dev dev_{};
    // Numbers events from 1 since the fixture was built. Each test gets a new fixture, so it
    // starts at 0; a test that repeats SetUp and wants fresh numbers has to clear it.
    int events_ = 0;
};

std::vector<Event> Passes(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.pass) {
            out.push_back(e);
        }
    }
    return out;
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged, or
// null if the state never occurred. Callers assert that it is not null before using it.
const Event* FirstInState(const std::vector<Event>& events, uint8_t state) {
    for (const Event& e : events) {
        if (e.state == state) {
            return &e;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- planner

TEST_F(MsstcTest, MovePlansProfileAndTarget) {
    using Dev = MOTOR_STEP_SPEED_T_C_ZYP_Dev;
    struct Case {
        const char* name;
        uint32_t steps;
        float startAngle;
        void (*setup)(Dev&);
        uint32_t fast;
        int32_t first;
        // accelLimit is the share of the move that acceleration may use, steps * deceleration /
        // (acceleration + deceleration). accelSteps is what reaching full speed needs, cut to that
        // share. decelStart is the step count at which the ramp down begins, so decelStart +
        // decelSteps equals the move length in the distance-mode rows.
        uint32_t accelSteps, accelLimit, decelSteps, decelStart;
        uint8_t state;
        uint32_t targetTurn;
        float targetAngle;
    };
    const uint8_t A = MSSTC_STATE_ACCEL, F = MSSTC_STATE_FULL;
    // Row "1600": the share is 1600 * 200 / 300 = 1066 and full speed needs 20 * 20 / (2 *
    // 0.003927 * 100) = 509 steps, so it is reached; slowing down takes 509 * 100 / 200 = 254,
    // starting at 1346. Row "400": the share is 266, below 509, so the ramp is cut there and the
    // other 134 steps slow down. Row "3100 from 300": 300 + 697.5 = 997.5 degrees, or 2 turns and
    // 277.5.
    const Case cases[] = {
        {"1600", 1600, 10.0f, [](Dev&) {}, 98, 2995, 509, 1066, 254, 1346, A, 1, 10.0f},
        {"400", 400, 10.0f, [](Dev&) {}, 98, 2995, 266, 266, 134, 266, A, 0, 100.0f},
        {"acceleration 0", 1600, 10.0f, [](Dev& d) { d.acceleration = 0; }, 98, 98, 1, 1, 254, 1346,
         F, 1, 10.0f},
        {"deceleration 0", 1600, 10.0f, [](Dev& d) { d.deceleration = 0; }, 98, 2995, 509, 1599, 1,
         1599, A, 1, 10.0f},
        {"both rates 0", 1600, 10.0f,
         [](Dev& d) {
             d.acceleration = 0;
             d.deceleration = 0;
         },
         98, 98, 1, 1, 1, 1599, F, 1, 10.0f},
        {"2 steps", 2, 10.0f, [](Dev&) {}, 98, 2995, 1, 1, 1, 1, A, 0, 10.45f},
        {"acceleration 0, 100 steps", 100, 10.0f, [](Dev& d) { d.acceleration = 0; }, 98, 98, 1, 1,
         99, 1, F, 0, 32.5f},
        {"fullSpeed 1000", 1600, 10.0f, [](Dev& d) { d.fullSpeed = 1000; }, 2, 2995, 1066, 1066,
         534, 1066, A, 1, 10.0f},
        {"unitDivision 0", 1600, 10.0f, [](Dev& d) { d.unitDivision = 0; }, 98, 2995, 509, 1066,
         254, 1346, A, 1, 10.0f},
        {"3100 from 300", 3100, 300.0f, [](Dev&) {}, 98, 2995, 509, 2066, 254, 2846, A, 2, 277.5f},
        {"speed mode", 1600, 10.0f, [](Dev& d) { d.mode = MSSTC_MODE_SPEED_OPEN; }, 98, 2995, 509,
         1066, 254, 1346, A, 1, 10.0f},
        {"speed mode, deceleration 0", 1600, 10.0f,
         [](Dev& d) {
             d.mode = MSSTC_MODE_SPEED_OPEN;
             d.deceleration = 0;
         },
         98, 2995, 509, 1599, kU32Max, 1599, A, 1, 10.0f},
        // f * K rounded to single precision first: 62.000000001; in double 61.99999991.
        {"first delay near a whole count", 1600, 10.0f,
         [](Dev& d) {
             d.fullSpeed = 1000;
             d.acceleration = 233421;
         },
         2, 62, 1, 1, 1599, 1, A, 1, 10.0f},
        // 2^31 + 2^31 needs 33 bits: the split is the half, at full speed at
        // once, and one step ramps down.
        {"rate sum past 32 bits", 1600, 10.0f,
         [](Dev& d) {
             d.acceleration = 0x80000000u;
             d.deceleration = 0x80000000u;
         },
         98, 98, 1, 800, 1, 1599, F, 1, 10.0f},
        // The split 1600 * 200 / (2^32 - 1 + 200) is below one step: the
        // whole move ramps down from full speed.
        {"acceleration at maximum", 1600, 10.0f, [](Dev& d) { d.acceleration = kU32Max; }, 98, 98,
         1, 1, 1599, 1, F, 1, 10.0f},
        // 1600 * 2^31 needs 43 bits: the split is 1599 steps, the ramp down
        // a single step.
        {"deceleration 2^31", 1600, 10.0f, [](Dev& d) { d.deceleration = 0x80000000u; }, 98, 2995,
         509, 1599, 1, 1599, A, 1, 10.0f},
        {"deceleration at maximum, 2^32 - 1 steps", kU32Max, 10.0f,
         [](Dev& d) { d.deceleration = kU32Max; }, 98, 2995, 509, kU32Max - 100, 1, kU32Max - 1, A,
         2684354, 211.375f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Starting from non-zero values makes the reset checks below mean something. With a
        // freshly cleared module, a variable that the move forgot to restart would still read 0
        // and pass.
        RestoreModule(kDirtyModule);
        dev_.direction = 1;
        dev_.stepCountCurrent = 33;
        c.setup(dev_);

        ASSERT_EQ(MSSTC_Move(&dev_, c.steps, c.startAngle), 0);

        EXPECT_EQ(MSSTC_FastStepDelay, c.fast);
        EXPECT_EQ(MSSTC_StepDelay, c.first);
        EXPECT_EQ(dev_.accelSteps, c.accelSteps);
        EXPECT_EQ(dev_.accelLimit, c.accelLimit);
        EXPECT_EQ(dev_.decelSteps, c.decelSteps);
        EXPECT_EQ(dev_.decelStart, c.decelStart);
        EXPECT_EQ(dev_.runState, c.state);
        EXPECT_EQ(MSSTC_TargetTurn, c.targetTurn);
        EXPECT_FLOAT_EQ(MSSTC_TargetAngle, c.targetAngle);
        EXPECT_EQ(MSSTC_AnglePerStep, 0.225f);
        // The row with unitDivision 0 expects 1 here as well: an accepted move writes the repaired
        // divisor back into the record.
        EXPECT_EQ(dev_.unitDivision, 1u);
        EXPECT_EQ(dev_.enable, 1);

        // Everything a move restarts from.
        EXPECT_EQ(MSSTC_LastDelay, c.first);
        EXPECT_EQ(dev_.stepCountCurrent, 0u);
        EXPECT_EQ(MSSTC_PulseToggle, 0);
        EXPECT_EQ(MSSTC_CelCount, 0);
        EXPECT_EQ(MSSTC_NewStepDelay, 0u);
        EXPECT_EQ(MSSTC_Rest, 0);
        EXPECT_EQ(MSSTC_CelCountErrCount, 0);
        EXPECT_EQ(MSSTC_StepDiff, 0);
        EXPECT_EQ(MSSTC_CurrentTurn, 0u);
        EXPECT_EQ(MSSTC_CurrentAngle, c.startAngle);

        // The order matters to the hardware: the motor is enabled and its direction set before the
        // first interval is programmed, and the timer starts last, so no pulse can come before the
        // rest is ready.
        const std::vector<Call> expected = {EnSet(1), DirSet(1),
                                            Compare(static_cast<uint32_t>(c.first)), kStart};
        EXPECT_EQ(g_log, expected);
    }
}

TEST_F(MsstcTest, MoveRefusedWhileNotIdle) {
    for (uint8_t state : {MSSTC_STATE_STOP, MSSTC_STATE_ACCEL, MSSTC_STATE_DECEL, MSSTC_STATE_FULL,
                          MSSTC_STATE_COMPENSATE}) {
        SCOPED_TRACE(testing::Message() << "state " << int{state});
        SetUp();
        RestoreModule(kDirtyModule);
        dev_.runState = state;
        // A move that is accepted would turn this 0 into 1. Finding it still 0 afterwards shows
        // that the refusal comes before the record is touched at all.
        dev_.unitDivision = 0;
        dev_.stepCountCurrent = 12;

        EXPECT_EQ(MSSTC_Move(&dev_, 1600, 10.0f), 1);
        EXPECT_EQ(dev_.runState, state);
        EXPECT_EQ(dev_.unitDivision, 0u);
        EXPECT_EQ(dev_.enable, 0);
        EXPECT_EQ(dev_.stepCountCurrent, 12u);
        EXPECT_EQ(CaptureModule(), kDirtyModule);
        EXPECT_TRUE(g_log.empty());
    }
}

// Nothing to move, or no step angle to plan with: the timer is stopped and
// nothing else happens.
TEST_F(MsstcTest, EmptyMoveOnlyStopsTimer) {
    using Dev = MOTOR_STEP_SPEED_T_C_ZYP_Dev;
    struct Case {
        const char* name;
        uint32_t steps;
        void (*setup)(Dev&);
    };
    // Steps per revolution is a 32-bit product, so 65536 * 65536 = 2^32 wraps to 0 and has to be
    // caught like a plain zero. The last row shows that the one-step path is guarded as well, not
    // only the planned path.
    const Case cases[] = {
        {"steps 0", 0, [](Dev&) {}},
        {"fullSpeed 0", 1600, [](Dev& d) { d.fullSpeed = 0; }},
        {"fullSteps 0", 1600, [](Dev& d) { d.fullSteps = 0; }},
        {"microstepping 0", 1600, [](Dev& d) { d.microstepping = 0; }},
        {"steps per revolution wraps to 0", 1600,
         [](Dev& d) {
             d.fullSteps = 65536;
             d.microstepping = 65536;
         }},
        {"single step, steps per revolution 0", 1, [](Dev& d) { d.microstepping = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        RestoreModule(kDirtyModule);
        c.setup(dev_);
        dev_.unitDivision = 0;

        // The call still returns 0, the same as an accepted move. A caller that must know whether
        // anything was started has to look at the run state, which stays at standby.
        EXPECT_EQ(MSSTC_Move(&dev_, c.steps, 10.0f), 0);
        EXPECT_EQ(g_log, std::vector<Call>{kStop});
        EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
        EXPECT_EQ(dev_.unitDivision, 0u);
        EXPECT_EQ(dev_.enable, 0);
        EXPECT_EQ(CaptureModule(), kDirtyModule);
    }
}

// A one-step move is a move of its own: it sets its target one step on from
// its start angle and starts its counters afresh (a stale target made the
// check "correct" a single step into a run of thousands); the delays stay.
TEST_F(MsstcTest, SingleStepSetsItsOwnTargetAndCounters) {
    RestoreModule(kDirtyModule);
    MSSTC_StepDiff = 3;
    MSSTC_CelCountErrCount = 4;
    dev_.stepCountCurrent = 40;
    dev_.direction = 1;

    ASSERT_EQ(MSSTC_Move(&dev_, 1, 10.0f), 0);
    EXPECT_EQ(g_log, (std::vector<Call>{EnSet(1), DirSet(1), kStart}));
    EXPECT_EQ(dev_.runState, MSSTC_STATE_DECEL);

    // Built from the dirty state, so variables not listed here must come through unchanged: the
    // full-speed delay, the last delay, the pending new delay and the remainder. The count of -1
    // is one step left to run, and 1000 is the fixed delay used because no ramp was planned.
    ModuleVars want = kDirtyModule;
    want.pulseToggle = 0;
    want.errCount = 0;
    want.celCount = -1;
    want.stepDelay = 1000;
    want.currentTurn = 0;
    want.currentAngle = 10.0f;
    want.targetTurn = 0;
    want.targetAngle = 10.225f;
    want.anglePerStep = 0.225f;
    want.stepDiff = 0;
    want.moveSteps = 1;
    EXPECT_EQ(CaptureModule(), want);
    EXPECT_EQ(dev_.stepCountCurrent, 0u);

    // One counted step, then the check accepts the position one step on.
    RunWhileTimerOn();
    EXPECT_EQ(dev_.stepCountCurrent, 1u);
    ASSERT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);
    MSSTC_UpdateAngle(&dev_, 0, 10.225f);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    EXPECT_EQ(MSSTC_CelCountErrCount, 0);
}

// With powerOnlyRun other than 1 the record's enable passes through unchanged
// and the module never releases the motor.
TEST_F(MsstcTest, PowerOnlyRunOffLeavesEnableAlone) {
    dev_.powerOnlyRun = 0;
    dev_.mode = MSSTC_MODE_DISTANCE_OPEN;
    ASSERT_EQ(MSSTC_Move(&dev_, 10, 0.0f), 0);
    RunWhileTimerOn();
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    EXPECT_EQ(dev_.enable, 0);
    // The record's enable was 0, so the move passes 0 to the driver instead of switching the motor
    // on. The loop below then finds no further enable call, not even the release that ends an
    // open-loop move in TwoStepMoveTakesFiveEvents.
    EXPECT_EQ(g_log.front(), EnSet(0));
    for (size_t i = 1; i < g_log.size(); ++i) {
        EXPECT_NE(g_log[i].op, Op::EnSet) << "call " << i;
    }
}

// Start angles that are not encoder angles: the target reduction ends, and
// an angle it leaves unreduced still gives turn * 360 + angle as the target.
TEST_F(MsstcTest, TargetReductionEndsForAnyStartAngle) {
    struct Case {
        float startAngle;
        uint32_t turn;
        float angle;  // NaN: expect NaN
    };
    // A 1600-step move adds 360 degrees. From 20000 that makes 20360 = 56 * 360 + 200, which is
    // reduced. From 1e6, and from infinity, nothing is taken off, so the turn stays 1 and the
    // angle is the start angle itself.
    const Case cases[] = {
        {720.0f, 3, 0.0f}, {20000.0f, 56, 200.0f}, {-10.0f, 1, -10.0f},
        {1e6f, 1, 1e6f},   {1e30f, 1, 1e30f},      {-1e30f, 1, -1e30f},
        {kInf, 1, kInf},   {-kInf, 1, -kInf},      {kNaN, 1, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "startAngle " << c.startAngle);
        SetUp();
        ASSERT_EQ(MSSTC_Move(&dev_, 1600, c.startAngle), 0);
        EXPECT_EQ(MSSTC_TargetTurn, c.turn);
        // NaN is unequal to itself, so EXPECT_EQ could never pass for this row.
        if (std::isnan(c.angle)) {
            EXPECT_TRUE(std::isnan(MSSTC_TargetAngle));
        } else {
            EXPECT_EQ(MSSTC_TargetAngle, c.angle);
        }
    }
}

// Settings a controller may write but the plan cannot honour: the move is
// planned and played without a fault and every delay stays 2 or more at the
// passes that set it.
TEST_F(MsstcTest, ExtremeSettingsPlanAndRunSafely) {
    using Dev = MOTOR_STEP_SPEED_T_C_ZYP_Dev;
    struct Case {
        const char* name;
        uint32_t steps;
        float k;
        void (*setup)(Dev&);
    };
    // In the row that wraps to 1, (2^32 - 1) * (2^32 - 1) leaves 1 in 32 bits, so one step is a
    // whole turn. The NaN and infinite K rows reach the first delay through a floating-point value
    // that has no integer equivalent.
    const Case cases[] = {
        {"all settings at maximum", kU32Max, 0.676f,
         [](Dev& d) {
             d.timerFreq = d.fullSpeed = d.unitDivision = kU32Max;
             d.acceleration = d.deceleration = kU32Max;
             d.fullSteps = 1;
             d.microstepping = kU32Max;
         }},
        {"steps per revolution wraps to 1", 3, 0.676f,
         [](Dev& d) { d.fullSteps = d.microstepping = kU32Max; }},
        {"timerFreq 0", 1600, 0.676f, [](Dev& d) { d.timerFreq = 0; }},
        {"K NaN", 1600, kNaN, [](Dev&) {}},
        {"K infinite", 1600, kInf, [](Dev&) {}},
        {"tiny rates, huge speed", 1600, 0.676f,
         [](Dev& d) {
             d.acceleration = d.deceleration = 1;
             d.fullSpeed = kU32Max;
         }},
        {"speed mode, tiny deceleration", 1600, 0.676f,
         [](Dev& d) {
             d.mode = MSSTC_MODE_SPEED_OPEN;
             d.deceleration = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        K = c.k;
        c.setup(dev_);
        ASSERT_EQ(MSSTC_Move(&dev_, c.steps, 0.0f), 0);
        EXPECT_GE(MSSTC_FastStepDelay, 2u);
        ASSERT_GE(g_log.size(), 2u);
        // The delay handed to the timer and the one kept in the module must agree, since the
        // handler programs the kept one again at the first event.
        EXPECT_EQ(g_log[g_log.size() - 2], Compare(static_cast<uint32_t>(MSSTC_StepDelay)));
        EXPECT_EQ(g_log.back(), kStart);

        for (const Event& e : RunWhileTimerOn(20000)) {
            // The floor is checked on passes because a delay is computed there. The first event of
            // a pair only repeats the stored value.
            if (e.pass) {
                EXPECT_GE(static_cast<uint32_t>(e.delay), 2u) << "event " << e.index;
            }
            EXPECT_LE(e.state, MSSTC_STATE_COMPENSATE);
        }
        MSSTC_Stop(&dev_);
        RunWhileTimerOn(20000);
    }
}

// A live speed change is floored at 2 like a planned full speed.
TEST_F(MsstcTest, UpdateFullSpeedProgramsDelayOfTwoOrMore) {
    struct Case {
        const char* name;
        uint32_t fullSpeed, unitDivision, fullSteps;
        uint32_t expected;
        bool programmed;
    };
    // At 40 rad/s the delay is 500000 * 0.003927 / 40 = 49.08, so 49. At 1000 rad/s it is 1.96,
    // which would become 1 and is raised to 2. An infinite result is held at the largest 32-bit
    // value, and 0/0 lands on the floor. With no steps per revolution the old delay stays and the
    // timer is not programmed.
    const Case cases[] = {
        {"fullSpeed 40", 40, 1, 200, 49, true},
        {"fullSpeed 1000, below the floor", 1000, 1, 200, 2, true},
        {"fullSpeed 0, infinite delay", 0, 1, 200, kU32Max, true},
        {"fullSpeed and unitDivision 0, 0/0", 0, 0, 200, 2, true},
        {"unitDivision 0 not repaired", 20, 0, 200, 2, true},
        {"no steps per revolution", 40, 1, 0, 12345, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dev_.runState = MSSTC_STATE_FULL;
        dev_.fullSpeed = c.fullSpeed;
        dev_.unitDivision = c.unitDivision;
        dev_.fullSteps = c.fullSteps;
        MSSTC_FastStepDelay = 12345;

        MSSTC_UpdateFullSpeed(&dev_);
        EXPECT_EQ(MSSTC_FastStepDelay, c.expected);
        EXPECT_EQ(g_log,
                  c.programmed ? std::vector<Call>{Compare(c.expected)} : std::vector<Call>{});
        // Unlike a move, a live speed change does not replace a zero divisor in the record.
        EXPECT_EQ(dev_.unitDivision, c.unitDivision);
        EXPECT_EQ(dev_.runState, MSSTC_STATE_FULL);
    }
}

TEST_F(MsstcTest, IsRunningUnlessStandby) {
    for (uint8_t state = MSSTC_STATE_STANDBY; state <= MSSTC_STATE_COMPENSATE; ++state) {
        dev_.runState = state;
        EXPECT_EQ(MSSTC_IsRunning(&dev_), state == MSSTC_STATE_STANDBY ? 0 : 1)
            << "state " << int{state};
    }
}

// ---------------------------------------------------------------- step pulses

TEST_F(MsstcTest, TwoStepMoveTakesFiveEvents) {
    struct Case {
        uint8_t mode;
        uint8_t endState;
        std::vector<Call> endCalls;
    };
    const Case cases[] = {
        {MSSTC_MODE_DISTANCE_CLOSE, MSSTC_STATE_COMPENSATE, {Compare(1797), kStop}},
        {MSSTC_MODE_DISTANCE_OPEN, MSSTC_STATE_STANDBY, {Compare(1797), kStop, EnSet(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int{c.mode});
        SetUp();
        events_ = 0;
        dev_.mode = c.mode;
        ASSERT_EQ(MSSTC_Move(&dev_, 2, 0.0f), 0);
        g_log.clear();

        const std::vector<Event> events = RunWhileTimerOn();
        ASSERT_EQ(events.size(), 5u);
        struct Expect {
            bool pass;
            uint32_t programmed;
            int32_t delay;
            uint8_t state;
            uint32_t steps;
        };
        // A step is counted when a pair completes, at events 2 and 3 here. Event 3 completes one
        // by itself because going from acceleration to deceleration leaves the pair open. After
        // the last step one more pair passes in the stop state before the timer is switched off,
        // which gives five events for two steps.
        const Expect expected[] = {
            {false, 2995, 2995, MSSTC_STATE_ACCEL, 0}, {true, 2995, 1797, MSSTC_STATE_DECEL, 1},
            {true, 1797, 1797, MSSTC_STATE_STOP, 2},   {false, 1797, 1797, MSSTC_STATE_STOP, 2},
            {true, 1797, 1797, c.endState, 2},
        };
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(testing::Message() << "event " << i + 1);
            EXPECT_EQ(events[i].pass, expected[i].pass);
            EXPECT_EQ(events[i].programmed, expected[i].programmed);
            EXPECT_EQ(events[i].delay, expected[i].delay);
            EXPECT_EQ(events[i].state, expected[i].state);
            EXPECT_EQ(events[i].steps, expected[i].steps);
        }
        EXPECT_EQ(events[1].cel, -1);
        const std::vector<Call> tail(g_log.end() - static_cast<long>(c.endCalls.size()),
                                     g_log.end());
        EXPECT_EQ(tail, c.endCalls);
    }
}

// The share of 10 steps is 10 * 200 / 300 = 6, so six steps speed up and four slow down. Full
// speed is never reached and the delay turns round at 869.
TEST_F(MsstcTest, TenStepMoveDelays) {
    ASSERT_EQ(MSSTC_Move(&dev_, 10, 0.0f), 0);
    const std::vector<Event> events = RunWhileTimerOn();
    ASSERT_EQ(events.size(), 21u);

    struct Expect {
        int index;
        int32_t delay;
        uint8_t state;
    };
    const uint8_t A = MSSTC_STATE_ACCEL, D = MSSTC_STATE_DECEL;
    // Each ramp step subtracts (2 * delay + rest) / (4n + 1) and keeps the remainder for the next.
    // For n = 1: 2995 - 5990 / 5 = 1797. For n = 2: 3594 / 9 = 399, remainder 3, giving 1398.
    // Slowing down uses negative n, so the same formula adds: with n = -3, 869 + 1744 / 11 = 1027.
    // The passes at 12 and 13 are adjacent because the pair stays open on entering the ramp down.
    const Expect expected[] = {
        {2, 1797, A},
        {4, 1398, A},
        {6, 1183, A},
        {8, 1044, A},
        {10, 945, A},
        {12, 869, D},
        {13, 1027, D},
        {15, 1321, D},
        {17, 2202, D},
        {19, 2202, MSSTC_STATE_STOP},
        {21, 2202, MSSTC_STATE_COMPENSATE},
    };
    const std::vector<Event> passes = Passes(events);
    ASSERT_EQ(passes.size(), std::size(expected));
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "pass " << i);
        EXPECT_EQ(passes[i].index, expected[i].index);
        EXPECT_EQ(passes[i].delay, expected[i].delay);
        EXPECT_EQ(passes[i].state, expected[i].state);
        // The first ten passes count one step each. The eleventh ends the stop state and counts
        // none, so the total stays at 10.
        EXPECT_EQ(passes[i].steps, i + 1 < passes.size() ? i + 1 : 10u);
    }
    EXPECT_EQ(passes[5].cel, -4);
}

// A single step starts in the decelerating state, so there is no change of ramp to leave a pair
// open. It takes one pair for the step and one for the stop state: four events, where a ramped
// move of s steps takes 2s + 1.
TEST_F(MsstcTest, SingleStepMoveTakesFourEvents) {
    ASSERT_EQ(MSSTC_Move(&dev_, 1, 0.0f), 0);
    const std::vector<Event> events = RunWhileTimerOn();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].programmed, 1000u);
    EXPECT_EQ(events[1].state, MSSTC_STATE_STOP);
    EXPECT_EQ(events[1].steps, 1u);
    EXPECT_EQ(events[3].state, MSSTC_STATE_COMPENSATE);
    EXPECT_EQ(g_log.back(), kStop);
}

// The application's first move: one revolution at the start values.
TEST_F(MsstcTest, FullRevolutionRun) {
    ASSERT_EQ(MSSTC_Move(&dev_, 1600, 10.0f), 0);
    g_log.clear();
    const std::vector<Event> events = RunWhileTimerOn();

    // Two events per step plus two for the stop state, less the one saved where the ramp down
    // begins with the pair still open: 3201.
    ASSERT_EQ(events.size(), 2u * 1600u + 1u);
    EXPECT_EQ(events[0].programmed, 2995u);
    for (size_t i = 1; i < events.size(); ++i) {
        ASSERT_EQ(events[i].programmed, static_cast<uint32_t>(events[i - 1].delay))
            << "a computed delay applies from the next event, event " << i + 1;
    }

    const std::vector<Event> passes = Passes(events);
    const int32_t start[] = {1797, 1398, 1183, 1044, 945};
    for (size_t i = 0; i < std::size(start); ++i) {
        EXPECT_EQ(passes[i].delay, start[i]) << "pass " << i;
    }

    const Event* full = FirstInState(events, MSSTC_STATE_FULL);
    ASSERT_NE(full, nullptr);
    // Up to here each step took a full pair, so the event number is twice the step count: 516 * 2
    // = 1032. The plan said 509 steps; the integer ramp needs a few more before its delay reaches
    // 98.
    EXPECT_EQ(full->index, 1032);
    EXPECT_EQ(full->steps, 516u);
    EXPECT_EQ(full->delay, 98);

    const Event* decel = FirstInState(events, MSSTC_STATE_DECEL);
    ASSERT_NE(decel, nullptr);
    EXPECT_EQ(decel->index, 2692);
    EXPECT_EQ(decel->steps, 1346u);
    EXPECT_EQ(decel->delay, 98);
    // The count starts at minus the planned 254 steps and rises to 0, which ends the ramp.
    EXPECT_EQ(decel->cel, -254);
    EXPECT_EQ(decel->rest, 0);
    // Event numbers start at 1 and the vector at 0, so index full->index is the event just after
    // the one that entered full speed. The entry event itself was still programmed with the last
    // accelerating delay.
    for (int i = full->index; i < decel->index; ++i) {
        ASSERT_EQ(events[static_cast<size_t>(i)].programmed, 98u) << "event " << i + 1;
    }

    const size_t p = passes.size();
    EXPECT_EQ(passes[p - 5].delay, 988);
    EXPECT_EQ(passes[p - 4].delay, 1271);
    EXPECT_EQ(passes[p - 3].delay, 2119);
    EXPECT_EQ(passes[p - 2].index, 3199);
    EXPECT_EQ(passes[p - 2].state, MSSTC_STATE_STOP);
    EXPECT_EQ(passes[p - 2].steps, 1600u);
    EXPECT_EQ(passes[p - 2].delay, 2119);
    EXPECT_EQ(passes[p - 1].index, 3201);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);
    EXPECT_EQ(dev_.stepCountCurrent, 1600u);
    EXPECT_EQ(g_log.back(), kStop);
    EXPECT_EQ(dev_.enable, 1) << "mode 0 keeps the motor energised for the check";
}

// Entering full speed keeps the accelerating delay for one more interval, even
// below the full-speed delay; the ramp down later starts from that delay too.
TEST_F(MsstcTest, FullSpeedEntryKeepsLastAcceleratingDelay) {
    // The full-speed delay is 500000 * 0.003927 / 1 = 1963. The first ramp step goes from 2995 to
    // 1797, already below it, so the state changes at the first pass.
    dev_.fullSpeed = 1;  // full-speed delay 1963, above the second ramp delay
    ASSERT_EQ(MSSTC_Move(&dev_, 1600, 0.0f), 0);
    ASSERT_EQ(MSSTC_FastStepDelay, 1963u);
    const std::vector<Event> events = FireN(4);
    EXPECT_EQ(events[1].state, MSSTC_STATE_FULL);
    EXPECT_EQ(events[1].delay, 1797);
    EXPECT_EQ(MSSTC_LastDelay, 1797);
    EXPECT_EQ(events[2].programmed, 1797u);
    EXPECT_EQ(events[3].delay, 1963);

    const std::vector<Event> rest = RunWhileTimerOn();
    const Event* decel = FirstInState(rest, MSSTC_STATE_DECEL);
    ASSERT_NE(decel, nullptr);
    EXPECT_EQ(decel->steps, dev_.decelStart);
    EXPECT_EQ(decel->delay, 1797);
    EXPECT_EQ(decel->rest, 0);
}

TEST_F(MsstcTest, DelayFloorIsTwo) {
    struct Case {
        const char* name;
        uint8_t state;
        int32_t delay, rest;
        uint32_t fast;
        uint32_t expected;
    };
    // The counter starts at 0 and becomes 1, so the ramp divisor is 5. With delay 5 and rest 10
    // the change is 20 / 5 = 4, leaving 1, which is raised to 2. With delay 6 and rest 3 it is 15
    // / 5 = 3, leaving 3, which is above the floor and stays.
    const Case cases[] = {
        {"full speed delay 0", MSSTC_STATE_FULL, 98, 0, 0, 2},
        {"full speed delay 1", MSSTC_STATE_FULL, 98, 0, 1, 2},
        {"ramp gives 1", MSSTC_STATE_ACCEL, 5, 10, 0, 2},
        {"ramp gives 0", MSSTC_STATE_ACCEL, 4, 12, 0, 2},
        {"ramp gives 3", MSSTC_STATE_ACCEL, 6, 3, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dev_.mode = MSSTC_MODE_DISTANCE_OPEN;
        dev_.runState = c.state;
        dev_.decelStart = 1000;
        // Opens the pair, so the very next event is a pass and computes the delay. The second
        // event then shows that the floored value is what reaches the timer.
        MSSTC_PulseToggle = 1;
        MSSTC_StepDelay = c.delay;
        MSSTC_Rest = c.rest;
        MSSTC_FastStepDelay = c.fast;

        Fire();
        EXPECT_EQ(MSSTC_StepDelay, static_cast<int32_t>(c.expected));
        EXPECT_EQ(Fire().programmed, c.expected);
    }
}

// In speed mode full speed holds the step counter at 0 and never ramps down;
// the short plan of 2 steps makes no difference.
TEST_F(MsstcTest, SpeedModeRunsUntilStopped) {
    for (uint32_t steps : {2u, 1600u}) {
        SCOPED_TRACE(testing::Message() << steps << " steps");
        SetUp();
        dev_.mode = MSSTC_MODE_SPEED_OPEN;
        ASSERT_EQ(MSSTC_Move(&dev_, steps, 0.0f), 0);
        FireN(20000);
        EXPECT_EQ(dev_.runState, MSSTC_STATE_FULL);
        EXPECT_EQ(dev_.stepCountCurrent, 0u);
        EXPECT_EQ(MSSTC_StepDelay, 98);
        EXPECT_TRUE(g_timerOn);
    }
}

// The application stops calling the handler once a speed-mode run reaches
// full speed; a speed change programs the timer directly, and the stop ramps
// down from that live speed, over the steps that speed needs.
TEST_F(MsstcTest, SpeedModeStopRampsFromTheLiveSpeed) {
    dev_.mode = MSSTC_MODE_SPEED_OPEN;
    ASSERT_EQ(MSSTC_Move(&dev_, 1600, 0.0f), 0);
    // Stops at the event that enters full speed. One more pass would already hold the step counter
    // at 0, and the step totals checked below build on the 516 counted so far.
    while (dev_.runState != MSSTC_STATE_FULL) {
        Fire();
    }
    ASSERT_EQ(dev_.stepCountCurrent, 516u);

    g_log.clear();
    // Halving the delay from 98 to 49 doubles the speed, and the steps needed to stop grow with
    // its square. That is why the 254 steps planned by the move could not be used for this stop.
    dev_.fullSpeed = 40;
    MSSTC_UpdateFullSpeed(&dev_);
    EXPECT_EQ(g_log, std::vector<Call>{Compare(49)});

    g_log.clear();
    MSSTC_Stop(&dev_);
    EXPECT_EQ(g_log, (std::vector<Call>{kStart, Compare(49)}));
    // 40.07 rad/s down at 200 rad/s^2: 1022 steps, four times the 254 of
    // the planned 20 rad/s.
    EXPECT_EQ(MSSTC_StopRampSteps(49), 1022u);
    const std::vector<Event> events = RunWhileTimerOn();
    ASSERT_FALSE(events.empty());
    uint32_t last = 0;
    for (const Event& e : events) {
        ASSERT_GE(e.programmed, last) << "event " << e.index;
        last = e.programmed;
    }
    EXPECT_EQ(events.front().programmed, 49u);
    EXPECT_GT(last, 1000u);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    EXPECT_EQ(dev_.stepCountCurrent, 516u + 1022u);
    EXPECT_EQ(g_log.back(), EnSet(0));
    EXPECT_EQ(dev_.enable, 0);
}

// A stop ramps down from the speed in force wherever it comes, in every
// mode, over the steps that speed needs at the deceleration setting (the
// rule of the plan's own ramps), and ends at the start speed: the delays
// only grow, and the last is near the first delay a ramp of that
// deceleration would take (2118 at 200 rad/s^2).
TEST_F(MsstcTest, StopRampsFromTheSpeedInForce) {
    struct Case {
        uint8_t mode;
        int events;  // before the stop, of a 100000-step move
        uint32_t deceleration;
    };
    // The counts 26 and 27 differ only in whether the pair is closed or open when the stop comes.
    // 2, 26 and 600 events fall in the acceleration and 3000 at full speed, since about 509 steps,
    // or 1018 events, reach it. The last row has no deceleration to ramp with.
    const Case cases[] = {
        {MSSTC_MODE_DISTANCE_CLOSE, 26, 200}, {MSSTC_MODE_DISTANCE_CLOSE, 27, 200},
        {MSSTC_MODE_DISTANCE_OPEN, 200, 200}, {MSSTC_MODE_SPEED_OPEN, 26, 200},
        {MSSTC_MODE_SPEED_OPEN, 600, 200},    {MSSTC_MODE_DISTANCE_OPEN, 3000, 200},
        {MSSTC_MODE_DISTANCE_OPEN, 3000, 50}, {MSSTC_MODE_SPEED_OPEN, 2, 200},
        {MSSTC_MODE_DISTANCE_CLOSE, 3000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << ", " << c.events
                                        << " events, deceleration " << c.deceleration);
        SetUp();
        dev_.mode = c.mode;
        dev_.deceleration = c.deceleration;
        ASSERT_EQ(MSSTC_Move(&dev_, 100000, 0.0f), 0);
        FireN(c.events);
        ASSERT_NE(dev_.runState, MSSTC_STATE_DECEL);
        // At full speed the stored step delay can be out of date, as after entry or a live speed
        // change, so the full-speed delay is the one in force. This and the step count are read
        // before the stop, because with an open pair the call itself runs the first ramp step and
        // changes them.
        const uint32_t inForce = dev_.runState == MSSTC_STATE_FULL
                                     ? MSSTC_FastStepDelay
                                     : static_cast<uint32_t>(MSSTC_StepDelay);
        const uint32_t atStop = dev_.stepCountCurrent;
        const bool pairOpen = MSSTC_PulseToggle == 1;
        const uint32_t ramp = MSSTC_StopRampSteps(inForce);
        g_log.clear();
        MSSTC_Stop(&dev_);
        ASSERT_GE(g_log.size(), 2u);
        EXPECT_EQ(g_log[1], Compare(inForce));
        const std::vector<Event> events = RunWhileTimerOn(1000000);
        uint32_t last = inForce;
        for (const Event& e : events) {
            ASSERT_GE(e.programmed, last) << "event " << e.index;
            last = e.programmed;
        }
        // The total is the same for an open and a closed pair: the step completed inside the stop
        // call belongs to the ramp and does not come on top of it.
        EXPECT_EQ(dev_.stepCountCurrent, atStop + ramp) << (pairOpen ? "pair open" : "");
        if (c.deceleration == 0) {
            EXPECT_EQ(ramp, 1u) << "no deceleration: the next step is the last";
        } else if (c.deceleration == 200 && ramp > 3) {
            // The window fits a deceleration of 200 only. At 50 the matching first delay is twice
            // as long, about 4236, so that row is left out, as are ramps of three steps or fewer,
            // which are too short to come near the start speed.
            EXPECT_GT(last, 1500u);
            EXPECT_LT(last, 2500u);
        }
    }
}

// Without a deceleration a stop ends the run at the next step.
TEST_F(MsstcTest, SpeedModeWithoutDecelerationStopsAtNextStep) {
    dev_.mode = MSSTC_MODE_SPEED_OPEN;
    dev_.deceleration = 0;
    ASSERT_EQ(MSSTC_Move(&dev_, 1600, 0.0f), 0);
    while (dev_.runState != MSSTC_STATE_FULL) {
        Fire();
    }
    MSSTC_Stop(&dev_);
    EXPECT_EQ(MSSTC_CelCount, -1);
    RunWhileTimerOn(100);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    // Acceleration counted 516 steps, and the one remaining step makes 517.
    EXPECT_EQ(dev_.stepCountCurrent, 517u);
}

// A stop at full speed ramps from the full-speed delay. On the second event
// of a pair the first ramp step is processed inside the call.
TEST_F(MsstcTest, StopAtFullSpeedRampsFromFullSpeed) {
    // After 1500 events the pair is closed; after 1501 it is open, so the stop call completes it
    // and counts a step. Both runs must still end 255 steps after the count read before the stop.
    for (int before : {1500, 1501}) {
        SCOPED_TRACE(testing::Message() << before << " events before the stop");
        SetUp();
        events_ = 0;
        ASSERT_EQ(MSSTC_Move(&dev_, 1600, 0.0f), 0);
        FireN(before);
        ASSERT_EQ(dev_.runState, MSSTC_STATE_FULL);
        const uint32_t atStop = dev_.stepCountCurrent;
        const bool pairOpen = MSSTC_PulseToggle == 1;

        g_log.clear();
        MSSTC_Stop(&dev_);
        ASSERT_GE(g_log.size(), 2u);
        EXPECT_EQ(g_log[0], kStart);
        EXPECT_EQ(g_log[1], Compare(98));
        EXPECT_EQ(dev_.runState, MSSTC_STATE_DECEL);
        EXPECT_EQ(dev_.stepCountCurrent, atStop + (pairOpen ? 1u : 0u));

        // 20.03 rad/s (delay 98) needs 255 steps, one more than the plan's
        // 254 for 20 rad/s.
        RunWhileTimerOn();
        EXPECT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);
        EXPECT_EQ(dev_.stepCountCurrent, atStop + 255u);
    }
}

// A stop while idle restarts pulses for the ramp the last delay needs: at
// the 2202 counts that end a 10-step move, one step. The motor is not
// energised again.
TEST_F(MsstcTest, StopWhileIdleRunsRampFromLastDelay) {
    dev_.mode = MSSTC_MODE_DISTANCE_OPEN;
    ASSERT_EQ(MSSTC_Move(&dev_, 10, 0.0f), 0);
    RunWhileTimerOn();
    ASSERT_EQ(dev_.runState, MSSTC_STATE_STANDBY);

    g_log.clear();
    MSSTC_Stop(&dev_);
    EXPECT_EQ(g_log, (std::vector<Call>{kStart, Compare(2202)}));
    RunWhileTimerOn();
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    // At delay 2202 the speed is 500000 / 2202 * 0.003927 = 0.89 rad/s, which needs 0.89 * 0.89 /
    // (2 * 0.003927 * 200), about 0.5 steps. That would truncate to 0, but a stop runs at least
    // one step, so the count goes from 10 to 11.
    EXPECT_EQ(dev_.stepCountCurrent, 11u);
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), EnSet(1)), 0);
    EXPECT_EQ(g_log.back(), EnSet(0));
}

TEST_F(MsstcTest, ScramHaltsInAnyState) {
    struct Case {
        const char* name;
        // The full move takes 3201 events, so that count leaves it waiting in the position check,
        // while 3000 falls inside the ramp down that begins at event 2692.
        int events;  // of a 1600-step move; -1: no move
        uint8_t powerOnlyRun;
    };
    const Case cases[] = {
        {"idle", -1, 1},
        {"accelerating", 100, 1},
        {"full speed", 1500, 1},
        {"decelerating", 3000, 1},
        {"position check", 3201, 1},
        {"full speed, stays powered", 1500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dev_.powerOnlyRun = c.powerOnlyRun;
        if (c.events >= 0) {
            ASSERT_EQ(MSSTC_Move(&dev_, 1600, 0.0f), 0);
            FireN(c.events);
        }
        const ModuleVars before = CaptureModule();

        g_log.clear();
        MSSTC_Scram(&dev_);
        EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
        EXPECT_EQ(g_log, c.powerOnlyRun == 1 ? (std::vector<Call>{EnSet(0), kStop})
                                             : std::vector<Call>{kStop});
        // The halt leaves counters, delays and the pulse toggle as they were. It is the next move
        // that resets them, which the end of this loop relies on.
        EXPECT_EQ(CaptureModule(), before);

        // A compare event already pending changes no state.
        g_log.clear();
        // Two events always hold exactly one pass, whether the pair was open or closed at the
        // halt. In standby that pass releases the motor once more when powerOnlyRun is 1, hence
        // the single enable call expected below.
        FireN(2);
        EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
        EXPECT_EQ(std::count(g_log.begin(), g_log.end(), EnSet(0)), c.powerOnlyRun == 1 ? 1 : 0);

        EXPECT_EQ(MSSTC_Move(&dev_, 1600, 0.0f), 0);
        EXPECT_NE(dev_.runState, MSSTC_STATE_STANDBY);
    }
}

// Counters and delays a controller could have driven anywhere: the handler
// still programs the timer with the current delay on every event and stays
// within its states; the sanitizer builds catch any overflow.
TEST_F(MsstcTest, HandlerDefinedForAnyCounterValues) {
    struct Case {
        const char* name;
        uint8_t state;
        int32_t delay, rest, cel;
        uint32_t decelSteps, decelStart;
        int32_t stepDiff;
    };
    // In the row that wraps, the counter goes from 0x3FFFFFFF to 0x40000000; four times that is
    // 2^32, which leaves 0 in 32 bits, and adding 1 gives a divisor of 1. The other rows put sums,
    // doublings and negations at the ends of the signed range.
    const Case cases[] = {
        {"accelerating, all at maximum", MSSTC_STATE_ACCEL, kI32Max, kI32Max, kI32Max, kU32Max,
         kU32Max, 0},
        {"accelerating, all at minimum", MSSTC_STATE_ACCEL, kI32Min, kI32Min, kI32Min, 0, kU32Max,
         0},
        {"4n + 1 wraps to 1", MSSTC_STATE_ACCEL, 1000, 0, 0x3FFFFFFF, 5, kU32Max, 0},
        {"decelerating from the most negative counter", MSSTC_STATE_DECEL, kI32Max, -1, kI32Min, 0,
         0, 0},
        {"decelerating, 2d wraps to the minimum", MSSTC_STATE_DECEL, 0x40000000, 0, -2, 0, 0, 0},
        {"ramp of 2^31 steps from full speed", MSSTC_STATE_FULL, 98, 0, 0, 0x80000000u, 0, 0},
        {"correction from the most negative counter", MSSTC_STATE_DECEL, 2119, 0, kI32Min, 0, 0,
         kI32Min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dev_.runState = c.state;
        dev_.decelSteps = c.decelSteps;
        dev_.decelStart = c.decelStart;
        // Close enough to the top that the fourth counted step wraps the counter to 0.
        dev_.stepCountCurrent = kU32Max - 3;
        MSSTC_StepDelay = c.delay;
        MSSTC_Rest = c.rest;
        MSSTC_CelCount = c.cel;
        MSSTC_StepDiff = c.stepDiff;
        MSSTC_LastDelay = kI32Min;
        MSSTC_FastStepDelay = 2;
        g_timerOn = true;

        for (int i = 0; i < 12; ++i) {
            // Read before the event, since the handler must program the delay it found and only
            // afterwards compute the next one.
            const uint32_t current = static_cast<uint32_t>(MSSTC_StepDelay);
            const Event e = Fire();
            EXPECT_EQ(e.programmed, current);
            EXPECT_LE(e.state, MSSTC_STATE_COMPENSATE);
        }
        // The longest ramp a stop can ask for: 2^32 - 1 steps, which the
        // 32-bit counter holds as 1.
        MSSTC_StopRampScale = kInf;
        dev_.runState = MSSTC_STATE_ACCEL;
        MSSTC_StepDelay = 2;
        MSSTC_PulseToggle = 0;
        MSSTC_Stop(&dev_);
        // The counter gets the negated ramp length, and -(2^32 - 1) modulo 2^32 is 1.
        EXPECT_EQ(MSSTC_CelCount, 1);
        FireN(4);
    }
}

// ---------------------------------------------------------------- position check

TEST_F(MsstcTest, PositionCheckOutcomes) {
    // Accept and end look the same from outside: standby, motor released, no correction counted.
    // They are kept apart so that the table says whether the position was good or the check gave
    // up.
    enum Outcome { kAccept, kForward, kBack, kEnd };
    struct Case {
        const char* name;
        uint32_t targetTurn;
        float targetAngle;
        uint32_t turn;
        float angle;
        uint8_t turnBack;
        int32_t stepDiff;
        Outcome outcome;
        uint32_t moveSteps = 1600;  // the move being checked
    };
    // The difference is ((target turn - turn) * 360 + target angle - angle) / 0.225, cut toward
    // zero. "Short across the turn boundary" is (360 + 0.1 - 359.5) / 0.225 = 2.67, so 2. A
    // difference of 0 or 1 is accepted and 2 is corrected. The limit is the smaller of one
    // revolution and the move's length plus one: 21 for a 20-step move. For the largest move that
    // sum must not wrap to 0.
    const Case cases[] = {
        {"0.89 steps short", 1, 10.0f, 1, 9.8f, 1, 0, kAccept},
        {"just under 2 steps short", 1, 10.0f, 1, 9.55f, 1, 1, kAccept},
        {"2.2 steps short", 1, 10.0f, 1, 9.5f, 1, 2, kForward},
        {"2.7 steps past, turning back", 1, 10.0f, 1, 10.6f, 1, -2, kBack},
        {"2.7 steps past, no turning back", 1, 10.0f, 1, 10.6f, 0, -2, kEnd},
        {"short across the turn boundary", 1, 0.1f, 0, 359.5f, 1, 2, kForward},
        {"a turn short", 2, 10.0f, 1, 365.0f, 1, 22, kForward},
        {"a turn past, turning back", 1, 10.0f, 2, 5.0f, 1, -1577, kBack},
        {"a turn past, no turning back", 1, 10.0f, 2, 5.0f, 0, -1577, kEnd},
        {"1.99 steps short", 0, 0.9f, 0, 0.9f - 1.99f * 0.225f, 1, 1, kAccept},
        {"exactly 2.0 steps short", 0, 0.9f, 0, 0.45f, 1, 2, kForward},
        {"NaN measurement", 1, 10.0f, 1, kNaN, 1, 0, kAccept},
        // Past one revolution (1600 steps) the correction is not run.
        {"exactly a revolution short", 2, 10.0f, 1, 10.0f, 1, 1600, kForward},
        {"a revolution and a step short", 2, 10.0f, 1, 9.775f, 1, 1601, kEnd},
        {"a revolution and a step past", 1, 10.0f, 2, 10.225f, 1, -1601, kEnd},
        // Nor past the move's own length and the step the check accepts.
        {"a 20-step move 21 steps short", 1, 10.0f, 1, 5.1625f, 1, 21, kForward, 20},
        {"a 20-step move 22 steps short", 1, 10.0f, 1, 4.9375f, 1, 22, kEnd, 20},
        {"a 20-step move 21 steps past", 1, 10.0f, 1, 14.8375f, 1, -21, kBack, 20},
        {"a 20-step move 22 steps past", 1, 10.0f, 1, 15.0625f, 1, -22, kEnd, 20},
        {"the largest move", 2, 10.0f, 1, 10.0f, 1, 1600, kForward, 0xFFFFFFFFu},
        {"measurement -infinity", 1, 10.0f, 1, -kInf, 1, kI32Max, kEnd},
        {"measurement +infinity", 1, 10.0f, 1, kInf, 1, kI32Min, kEnd},
        {"measured turn at maximum", 1, 10.0f, kU32Max, 0.0f, 1, kI32Min, kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dev_.direction = 1;
        dev_.enable = 1;
        dev_.turnBackAllowed = c.turnBack;
        WaitForCheck(c.targetTurn, c.targetAngle);
        MSSTC_MoveSteps = c.moveSteps;
        MSSTC_CelCount = 99;

        MSSTC_UpdateAngle(&dev_, c.turn, c.angle);
        EXPECT_EQ(MSSTC_CurrentTurn, c.turn);
        EXPECT_EQ(MSSTC_StepDiff, c.stepDiff);
        // Turning back sends the opposite direction to the driver but leaves the record's own
        // setting, so the next move still runs the way the caller asked.
        EXPECT_EQ(dev_.direction, 1);
        switch (c.outcome) {
            case kAccept:
            case kEnd:
                EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
                EXPECT_EQ(g_log, std::vector<Call>{EnSet(0)});
                EXPECT_EQ(dev_.enable, 0);
                EXPECT_EQ(MSSTC_CelCountErrCount, 0);
                EXPECT_EQ(MSSTC_CelCount, 99);
                break;
            case kForward:
                EXPECT_EQ(dev_.runState, MSSTC_STATE_DECEL);
                EXPECT_EQ(g_log, (std::vector<Call>{DirSet(1), kStart}));
                // The run counts up to 0, so it is loaded with a negative number in both
                // directions: minus the difference when short, and the difference itself, already
                // negative, when past.
                EXPECT_EQ(MSSTC_CelCount, -c.stepDiff);
                EXPECT_EQ(MSSTC_CelCountErrCount, 1);
                break;
            case kBack:
                EXPECT_EQ(dev_.runState, MSSTC_STATE_DECEL);
                EXPECT_EQ(g_log, (std::vector<Call>{DirSet(0), kStart}));
                EXPECT_EQ(MSSTC_CelCount, c.stepDiff);
                EXPECT_EQ(MSSTC_CelCountErrCount, 1);
                break;
        }
        // A started correction is an ordinary constant-delay pass sequence.
        FireN(6);
    }
}

// Outside the check a new angle may change just the two measured values. In particular a reading
// that arrives during a run must neither start a correction nor release the motor.
TEST_F(MsstcTest, AngleUpdateOutsideCheckOnlyRecords) {
    for (uint8_t state : {MSSTC_STATE_STANDBY, MSSTC_STATE_STOP, MSSTC_STATE_ACCEL,
                          MSSTC_STATE_DECEL, MSSTC_STATE_FULL}) {
        SCOPED_TRACE(testing::Message() << "state " << int{state});
        SetUp();
        RestoreModule(kDirtyModule);
        dev_.runState = state;
        dev_.enable = 1;

        MSSTC_UpdateAngle(&dev_, 7, 123.0f);
        ModuleVars expected = kDirtyModule;
        expected.currentTurn = 7;
        expected.currentAngle = 123.0f;
        EXPECT_EQ(CaptureModule(), expected);
        EXPECT_EQ(dev_.runState, state);
        EXPECT_EQ(dev_.enable, 1);
        EXPECT_TRUE(g_log.empty());
    }
}

// Before any planned move there is no step angle; the check accepts instead
// of dividing by it.
TEST_F(MsstcTest, CheckWithoutStepAngleAccepts) {
    // A decelerating stop before any move ends in the check with no plan.
    MSSTC_Stop(&dev_);
    RunWhileTimerOn();
    ASSERT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);
    ASSERT_EQ(MSSTC_AnglePerStep, 0.0f);

    g_log.clear();
    MSSTC_UpdateAngle(&dev_, 3, 200.0f);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    EXPECT_EQ(MSSTC_StepDiff, 0);
    EXPECT_EQ(g_log, std::vector<Call>{EnSet(0)});
}

// After a real move: a correction of k steps runs at the last ramp delay,
// takes 2k + 2 events and returns to the check.
TEST_F(MsstcTest, CorrectionRunsAtConstantLastDelay) {
    ASSERT_EQ(MSSTC_Move(&dev_, 1600, 10.0f), 0);
    RunWhileTimerOn();
    ASSERT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);

    for (int32_t k : {22, 2}) {
        SCOPED_TRACE(testing::Message() << k << " steps");
        const uint32_t stepsBefore = dev_.stepCountCurrent;
        g_log.clear();
        // Aiming half a step beyond k keeps the quotient away from a whole number, so float
        // rounding cannot tip it: 22.5 * 0.225 / 0.225 is cut to 22 with room on both sides.
        MSSTC_UpdateAngle(&dev_, 1, 10.0f - (static_cast<float>(k) + 0.5f) * 0.225f);
        ASSERT_EQ(MSSTC_StepDiff, k);
        ASSERT_EQ(dev_.runState, MSSTC_STATE_DECEL);

        const std::vector<Event> events = RunWhileTimerOn();
        EXPECT_EQ(events.size(), static_cast<size_t>(2 * k + 2));
        for (const Event& e : events) {
            EXPECT_EQ(e.programmed, 2119u) << "event " << e.index;
        }
        EXPECT_EQ(dev_.stepCountCurrent, stepsBefore + static_cast<uint32_t>(k));
        EXPECT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);
    }

    g_log.clear();
    MSSTC_UpdateAngle(&dev_, 1, 10.0f);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    EXPECT_EQ(g_log, std::vector<Call>{EnSet(0)});
    // Accepting the position does not clear the number of corrections made. It stays readable
    // until the next move restarts it.
    EXPECT_EQ(MSSTC_CelCountErrCount, 2);
}

// A shaft that never gets there: five corrections, then the sixth check ends
// the move without starting the timer.
TEST_F(MsstcTest, GivesUpAfterFiveCorrections) {
    ASSERT_EQ(MSSTC_Move(&dev_, 1600, 10.0f), 0);
    RunWhileTimerOn();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(testing::Message() << "correction " << attempt);
        ASSERT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);
        // An angle of 9.0 is 1 / 0.225 = 4.4 steps short, so each round asks for 4 steps. The
        // reading never improves, whatever the corrections do.
        MSSTC_UpdateAngle(&dev_, 1, 9.0f);
        EXPECT_EQ(dev_.runState, MSSTC_STATE_DECEL);
        EXPECT_EQ(MSSTC_CelCountErrCount, attempt);
        RunWhileTimerOn();
    }

    g_log.clear();
    MSSTC_UpdateAngle(&dev_, 1, 9.0f);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_STANDBY);
    EXPECT_EQ(MSSTC_CelCountErrCount, 6);
    EXPECT_EQ(MSSTC_StepDiff, 4);
    // The direction is still sent to the driver before the attempt count ends the move, so a
    // direction call appears with no timer start after it. It is 0 because the record's direction
    // is 0 and the shaft is short of the target.
    EXPECT_EQ(g_log, (std::vector<Call>{DirSet(0), EnSet(0)}));
}

// A stop during a correction replaces its remainder by the ramp its speed
// needs, still at the constant correction delay: at the 2119 counts of a
// correction, the start speed already, one step.
TEST_F(MsstcTest, StopDuringCorrectionHoldsDelay) {
    ASSERT_EQ(MSSTC_Move(&dev_, 1600, 10.0f), 0);
    RunWhileTimerOn();
    MSSTC_UpdateAngle(&dev_, 1, 5.0f);
    ASSERT_EQ(MSSTC_StepDiff, 22);
    FireN(10);
    const uint32_t atStop = dev_.stepCountCurrent;

    MSSTC_Stop(&dev_);
    for (const Event& e : RunWhileTimerOn()) {
        EXPECT_EQ(e.programmed, 2119u) << "event " << e.index;
    }
    // Ten events ran 5 of the 22 correction steps with the pair closed. The 17 left over are
    // dropped and a single step takes their place.
    EXPECT_EQ(dev_.stepCountCurrent, atStop + 1u);
    EXPECT_EQ(dev_.runState, MSSTC_STATE_COMPENSATE);
}

}  // namespace

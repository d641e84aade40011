#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "MOTOR_CLOSE_PWM_SPEED_T_ZYP.h"
#include "MOTOR_STEP_SPEED_T_C_ZYP.h"

// The older speed-profile module on its own (worked cases), then against the
// current module: the same random settings, moves and encoder readings driven
// through both, compare event by compare event.

namespace {

enum class Op { EnSet, DirSet, Start, Stop, Compare, GetCount };

struct Call {
    Op op;
    uint32_t arg;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    static const char* const kNames[] = {"enSet", "dirSet",          "start",
                                         "stop",  "setTimerCompare", "getTimerCount"};
    return os << kNames[static_cast<int>(c.op)] << "(" << c.arg << ")";
}

// One recorder per module: its operations append to its own log, and its
// fake timer runs from `start` to `stop`.
template <int kModule>
struct Board {
    static inline std::vector<Call> log;
    static inline bool timerOn = false;
    static uint8_t EnSet(uint8_t v) {
        log.push_back({Op::EnSet, v});
        return 0;
    }
    static uint8_t DirSet(uint8_t v) {
        log.push_back({Op::DirSet, v});
        return 0;
    }
    static void Start() {
        log.push_back({Op::Start, 0});
        timerOn = true;
    }
    static void Stop() {
        log.push_back({Op::Stop, 0});
        timerOn = false;
    }
    static void Compare(uint32_t d) { log.push_back({Op::Compare, d}); }
    static uint32_t GetCount() {
        log.push_back({Op::GetCount, 0});
        return 0;
    }
    static void Clear() {
        log.clear();
        timerOn = false;
    }
};
using OldBoard = Board<0>;
using NewBoard = Board<1>;

using OldDev = MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev;
using NewDev = MOTOR_STEP_SPEED_T_C_ZYP_Dev;

struct Settings {
    uint32_t timerFreq = 500000;
    uint16_t fullSteps = 200;
    uint16_t microstepping = 8;
    uint32_t fullSpeed = 20;
    uint8_t unitDivision = 1;
    uint32_t acceleration = 100;
    uint32_t deceleration = 200;
    uint8_t powerOnlyRun = 1;
    uint8_t enable = 0;
    uint8_t direction = 0;
};

OldDev OldRecord(const Settings& s) {
    OldDev d{};
    d.enSet = OldBoard::EnSet;
    d.dirSet = OldBoard::DirSet;
    d.start = OldBoard::Start;
    d.stop = OldBoard::Stop;
    d.getTimerCount = OldBoard::GetCount;
    d.setTimerCompare = OldBoard::Compare;
    d.fullSteps = s.fullSteps;
    d.microstepping = s.microstepping;
    d.timerFreq = s.timerFreq;
    d.enable = s.enable;
    d.direction = s.direction;
    d.runState = SPEED_T_STATE_STANDBY;
    d.powerOnlyRun = s.powerOnlyRun;
    d.unitDivision = s.unitDivision;
    d.acceleration = s.acceleration;
    d.deceleration = s.deceleration;
    d.fullSpeed = s.fullSpeed;
    d.lock = __ZYP_UNLOCKED;
    return d;
}

NewDev NewRecord(const Settings& s) {
    NewDev d{};
    d.enSet = NewBoard::EnSet;
    d.dirSet = NewBoard::DirSet;
    d.start = NewBoard::Start;
    d.stop = NewBoard::Stop;
    d.setTimerCompare = NewBoard::Compare;
    d.timerFreq = s.timerFreq;
    d.fullSteps = s.fullSteps;
    d.microstepping = s.microstepping;
    d.enable = s.enable;
    d.direction = s.direction;
    d.fullSpeed = s.fullSpeed;
    d.unitDivision = s.unitDivision;
    d.acceleration = s.acceleration;
    d.deceleration = s.deceleration;
    d.mode = MSSTC_MODE_DISTANCE_CLOSE;
    d.powerOnlyRun = s.powerOnlyRun;
    d.turnBackAllowed = 1;
    d.runState = MSSTC_STATE_STANDBY;
    d.lock = __ZYP_UNLOCKED;
    return d;
}

// Both modules' variables as a previous move may have left them.
void ResetModules(uint32_t lastNewDelay) {
    newStepDelay = lastNewDelay;
    stepDiff = 0;
    angleDiff = 0.0f;
    Motor_SpeedT_CurrentTurn = 0;
    Motor_SpeedT_CurrentAngle = 0.0f;
    MSSTC_NewStepDelay = lastNewDelay;
    MSSTC_StepDiff = 0;
    MSSTC_CelCountErrCount = 0;
    OldBoard::Clear();
    NewBoard::Clear();
}

// ------------------------------------------------------------ worked cases

class OldModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetModules(0);
        dev_ = OldRecord(Settings{});
    }
    // Compare events until the fake timer stops.
    int Run(int limit = 1000000) {
        int events = 0;
        while (OldBoard::timerOn && events < limit) {
            Motor_SpeedT_IRQHandler(&dev_);
            ++events;
        }
        return events;
    }
    OldDev dev_{};
};

TEST_F(OldModuleTest, PlansAsTheCurrentModuleWithItsOwnArithmetic) {
    struct Row {
        const char* what;
        uint32_t fullSpeed, acceleration, deceleration, steps;
        uint32_t fast;
        int32_t first;
        uint32_t accelSteps, accelLimit, decelSteps, decelStart;
        uint8_t state;
    };
    const Row rows[] = {
        {"defaults", 20, 100, 200, 1600, 98, 2995, 509, 1066, 254, 1346, SPEED_T_STATE_ACCEL},
        // The full-speed delay is not raised to 2: the move starts at 1.
        {"fast", 1000, 100, 200, 1600, 1, 2995, 1066, 1066, 534, 1066, SPEED_T_STATE_ACCEL},
        {"no acceleration", 20, 0, 200, 100, 98, 98, 1, 1, 99, 1, SPEED_T_STATE_FULL},
        {"no deceleration", 20, 100, 0, 1600, 98, 2995, 509, 1599, 1, 1599, SPEED_T_STATE_ACCEL},
        // The square of 65536 wraps to 0: no acceleration ramp is planned.
        {"wrapped square", 65536, 100, 200, 1600, 0, 2995, 1, 1066, 1, 1599, SPEED_T_STATE_ACCEL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        dev_.fullSpeed = r.fullSpeed;
        dev_.acceleration = r.acceleration;
        dev_.deceleration = r.deceleration;
        ASSERT_EQ(Motor_SpeedT_Move(&dev_, r.steps, 10.0f), 0);
        EXPECT_EQ(dev_.fastStepDelay, r.fast);
        EXPECT_EQ(dev_.stepDelay, r.first);
        EXPECT_EQ(dev_.accelSteps, r.accelSteps);
        EXPECT_EQ(dev_.accelLimit, r.accelLimit);
        EXPECT_EQ(dev_.decelSteps, r.decelSteps);
        EXPECT_EQ(dev_.decelStart, r.decelStart);
        EXPECT_EQ(dev_.runState, r.state);
        EXPECT_EQ(dev_.lastDelay, static_cast<int16_t>(r.first));
        const std::vector<Call> expected = {{Op::EnSet, 1},
                                            {Op::DirSet, 0},
                                            {Op::Compare, static_cast<uint32_t>(r.first)},
                                            {Op::Start, 0}};
        EXPECT_EQ(OldBoard::log, expected);
    }
}

TEST_F(OldModuleTest, TargetIsReducedByOneTurnAtMost) {
    struct Row {
        uint32_t steps;
        float start;
        uint32_t turn;
        float angle;
    };
    const Row rows[] = {
        {1600, 10.0f, 1, 10.0f},
        {3100, 300.0f, 2, 277.5f},
        {20, 358.0f, 1, 2.5f},
        // 700 + 180 = 880: one turn off, the angle stays above 360.
        {800, 700.0f, 1, 520.0f},
    };
    for (const Row& r : rows) {
        SetUp();
        ASSERT_EQ(Motor_SpeedT_Move(&dev_, r.steps, r.start), 0);
        EXPECT_EQ(Motor_SpeedT_TargetTurn, r.turn) << r.steps << " from " << r.start;
        EXPECT_FLOAT_EQ(Motor_SpeedT_TargetAngle, r.angle) << r.steps << " from " << r.start;
        EXPECT_EQ(Motor_SpeedT_StartAngle, r.start);
        EXPECT_FLOAT_EQ(Motor_SpeedT_AnglePerStep, 0.225f);
    }
}

TEST_F(OldModuleTest, RefusesWhileRunningAndStopsOnEmptyMoves) {
    dev_.runState = SPEED_T_STATE_COMPENSATE;
    EXPECT_EQ(Motor_SpeedT_Move(&dev_, 1600, 0.0f), 1);
    EXPECT_TRUE(OldBoard::log.empty());

    const struct {
        uint32_t steps, fullSpeed;
        uint16_t fullSteps;
    } empties[] = {{0, 20, 200}, {1600, 0, 200}, {1600, 20, 0}};
    for (const auto& e : empties) {
        SetUp();
        dev_.fullSpeed = e.fullSpeed;
        dev_.fullSteps = e.fullSteps;
        EXPECT_EQ(Motor_SpeedT_Move(&dev_, e.steps, 0.0f), 0);
        EXPECT_EQ(OldBoard::log, (std::vector<Call>{{Op::Stop, 0}}));
        EXPECT_EQ(dev_.runState, SPEED_T_STATE_STANDBY);
    }
}

TEST_F(OldModuleTest, MoveEndsInTheCheckWithTheMotorStillEnergised) {
    ASSERT_EQ(Motor_SpeedT_Move(&dev_, 1600, 0.0f), 0);
    EXPECT_EQ(Run(), 3201);
    EXPECT_EQ(dev_.stepCountCurrent, 1600U);
    EXPECT_EQ(dev_.runState, SPEED_T_STATE_COMPENSATE);
    EXPECT_EQ(dev_.enable, 1);
    for (const Call& c : OldBoard::log) {
        EXPECT_NE(c.op, Op::GetCount);
        EXPECT_FALSE(c.op == Op::EnSet && c.arg == 0) << "released before the check";
    }
    // Accepted within a step: standby and released.
    Motor_SpeedT_UpdateAngle(&dev_, 1, 0.1f);
    EXPECT_EQ(stepDiff, 0);
    EXPECT_EQ(dev_.runState, SPEED_T_STATE_STANDBY);
    EXPECT_EQ(OldBoard::log.back(), (Call{Op::EnSet, 0}));
    EXPECT_EQ(dev_.enable, 0);
}

TEST_F(OldModuleTest, PositionCheckOutcomes) {
    struct Row {
        const char* what;
        uint32_t steps;
        float start;
        uint32_t turn;
        float angle;
        float angleDiff;
        int32_t stepDiff;
        std::vector<Call> calls;  // after the check
    };
    const Row rows[] = {
        // Turns count from the start angle, angles from the encoder's zero: a
        // shaft 0.2 degrees short of a whole turn from 10 reads turn 0, 9.8.
        {"accepted", 1600, 10.0f, 0, 9.8f, 0.2f, 0, {{Op::EnSet, 0}}},
        {"short by two steps", 1600, 10.0f, 0, 9.5f, 0.5f, 2, {{Op::DirSet, 0}, {Op::Start, 0}}},
        // A turn up and below the start angle: the measured turn count is one
        // short of the target's.
        {"past the start of the turn", 20, 358.0f, 0, 2.5f, 0.0f, 0, {{Op::EnSet, 0}}},
        // Target turn 1, angle 10 from 0: the shaft a whole turn on is
        // 355 degrees past it, corrected backwards.
        {"a turn too far", 1600, 0.0f, 2, 5.0f, -355.0f, -1577, {{Op::DirSet, 1}, {Op::Start, 0}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        ASSERT_EQ(Motor_SpeedT_Move(&dev_, r.steps, r.start), 0);
        Run();
        ASSERT_EQ(dev_.runState, SPEED_T_STATE_COMPENSATE);
        if (r.start == 0.0f) {
            Motor_SpeedT_TargetAngle = 10.0f;
        }
        OldBoard::log.clear();
        Motor_SpeedT_UpdateAngle(&dev_, r.turn, r.angle);
        EXPECT_NEAR(angleDiff, r.angleDiff, 1e-4);
        EXPECT_EQ(stepDiff, r.stepDiff);
        EXPECT_EQ(OldBoard::log, r.calls);
        if (r.stepDiff < -1) {
            EXPECT_EQ(dev_.celCount, r.stepDiff);
        } else if (r.stepDiff > 1) {
            EXPECT_EQ(dev_.celCount, -r.stepDiff);
        }
    }
}

TEST_F(OldModuleTest, CorrectionsNeverGiveUp) {
    ASSERT_EQ(Motor_SpeedT_Move(&dev_, 1600, 10.0f), 0);
    Run();
    const int32_t lastDelay = dev_.stepDelay;
    // A blocked shaft: every check finds it 3 steps short.
    for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(dev_.runState, SPEED_T_STATE_COMPENSATE) << k;
        OldBoard::log.clear();
        Motor_SpeedT_UpdateAngle(&dev_, 0, 10.0f - 3.5f * 0.225f);
        EXPECT_EQ(stepDiff, 3);
        EXPECT_EQ(OldBoard::log, (std::vector<Call>{{Op::DirSet, 0}, {Op::Start, 0}}));
        // Three steps at the last delay, 2k + 2 events.
        const uint32_t before = dev_.stepCountCurrent;
        EXPECT_EQ(Run(), 8);
        EXPECT_EQ(dev_.stepCountCurrent, before + 3);
        EXPECT_EQ(dev_.stepDelay, lastDelay);
    }
    Motor_SpeedT_Stop(&dev_);
    EXPECT_EQ(dev_.runState, SPEED_T_STATE_STANDBY);
    EXPECT_EQ(OldBoard::log.back(), (Call{Op::Stop, 0}));
}

TEST_F(OldModuleTest, StopReleasesOnlyWithPowerOnlyRun) {
    for (uint8_t por : {uint8_t{1}, uint8_t{0}}) {
        SetUp();
        dev_.powerOnlyRun = por;
        dev_.enable = 1;
        ASSERT_EQ(Motor_SpeedT_Move(&dev_, 1600, 0.0f), 0);
        OldBoard::log.clear();
        Motor_SpeedT_Stop(&dev_);
        EXPECT_EQ(dev_.runState, SPEED_T_STATE_STANDBY);
        const std::vector<Call> expected = por == 1
                                               ? std::vector<Call>{{Op::EnSet, 0}, {Op::Stop, 0}}
                                               : std::vector<Call>{{Op::Stop, 0}};
        EXPECT_EQ(OldBoard::log, expected);
        EXPECT_EQ(dev_.enable, por == 1 ? 0 : 1);
        // A late compare event changes nothing but releases once more.
        OldBoard::log.clear();
        dev_.pulseToggle = 1;
        Motor_SpeedT_IRQHandler(&dev_);
        EXPECT_EQ(dev_.runState, SPEED_T_STATE_STANDBY);
        EXPECT_EQ(OldBoard::log.size(), por == 1 ? 2U : 1U);
    }
}

TEST_F(OldModuleTest, SingleStepMoveIsAMoveOfItsOwn) {
    ASSERT_EQ(Motor_SpeedT_Move(&dev_, 1600, 10.0f), 0);
    Run();
    Motor_SpeedT_UpdateAngle(&dev_, 1, 10.0f);
    ASSERT_EQ(dev_.runState, SPEED_T_STATE_STANDBY);

    // Two single steps, each checked: neither is undone towards the
    // previous move's target.
    float angle = 10.0f;
    for (int k = 0; k < 2; ++k) {
        OldBoard::log.clear();
        ASSERT_EQ(Motor_SpeedT_Move(&dev_, 1, angle), 0);
        EXPECT_EQ(OldBoard::log,
                  (std::vector<Call>{{Op::EnSet, 1}, {Op::DirSet, 0}, {Op::Start, 0}}));
        EXPECT_EQ(dev_.stepDelay, 1000);
        EXPECT_EQ(Run(), 4);
        EXPECT_EQ(dev_.stepCountCurrent, 1U);
        angle += 0.225f;
        Motor_SpeedT_UpdateAngle(&dev_, 0, angle);
        EXPECT_EQ(stepDiff, 0);
        EXPECT_EQ(dev_.runState, SPEED_T_STATE_STANDBY);
    }
}

// -------------------------------------------------------- differential test

// Which listed difference a scenario can show; Same when none applies.
enum class Kind { Same, NoFloor, Delay16, WrappedSquare };

const char* KindName(Kind k) {
    static const char* const kNames[] = {"same", "no floor", "16-bit last delay", "wrapped square"};
    return kNames[static_cast<int>(k)];
}

// The full-speed delay as both modules compute it before the current one
// raises it to 2.
uint32_t RawFullSpeedDelay(const Settings& s) {
    const uint32_t n = static_cast<uint32_t>(s.fullSteps) * s.microstepping;
    const float alpha = static_cast<float>(6.28318530718 / static_cast<double>(n));
    const uint32_t unit = s.unitDivision == 0 ? 1 : s.unitDivision;  // 0 is planned as 1
    const float v = (static_cast<float>(s.timerFreq) * alpha) * static_cast<float>(unit) /
                    static_cast<float>(s.fullSpeed);
    return v >= 4294967296.0f ? 0xFFFFFFFFU : static_cast<uint32_t>(v);
}

class Differential {
  public:
    explicit Differential(uint32_t seed) : rng_(seed) {}

    uint32_t Uniform(uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_);
    }

    // Random settings of one of the kinds: most in the range where both
    // modules must agree, the rest where a listed difference can show.
    Settings Draw(Kind kind) {
        Settings s;
        static const uint32_t kFreqs[] = {500000, 1000000, 250000, 72000};
        static const uint16_t kFull[] = {200, 400, 48, 100};
        static const uint16_t kMicro[] = {1, 2, 4, 8, 16, 32, 64};
        s.timerFreq = Uniform(0, 4) == 4 ? Uniform(50000, 2000000) : kFreqs[Uniform(0, 3)];
        s.fullSteps =
            Uniform(0, 4) == 4 ? static_cast<uint16_t>(Uniform(1, 1000)) : kFull[Uniform(0, 3)];
        s.microstepping = kMicro[Uniform(0, 6)];
        s.unitDivision = static_cast<uint8_t>(Uniform(0, 3) == 0 ? Uniform(0, 20) : 1);
        s.acceleration = Uniform(0, 9) == 0 ? 0 : Uniform(1, 2000);
        s.deceleration = Uniform(0, 9) == 0 ? 0 : Uniform(1, 2000);
        s.powerOnlyRun = static_cast<uint8_t>(Uniform(0, 3) == 0 ? 0 : 1);
        s.enable = static_cast<uint8_t>(Uniform(0, 1));
        s.direction = static_cast<uint8_t>(Uniform(0, 1));
        s.fullSpeed = Uniform(1, 200);
        switch (kind) {
            case Kind::Same:
                break;
            case Kind::NoFloor:
                s.fullSpeed = Uniform(2000, 60000);
                break;
            case Kind::Delay16:
                // Slow enough that full speed lies above 32767 counts.
                s.timerFreq = 2000000;
                s.fullSteps = 48;
                s.microstepping = 1;
                s.unitDivision = 100;
                s.fullSpeed = Uniform(1, 50);
                s.acceleration = Uniform(0, 1) == 0 ? 0 : Uniform(1, 20);
                break;
            case Kind::WrappedSquare:
                s.fullSpeed = Uniform(65536, 400000);
                s.acceleration = Uniform(1, 2000);
                break;
        }
        return s;
    }

    // The kind a drawn scenario really is (the draw only aims at it).
    static Kind Classify(const Settings& s) {
        if (s.fullSpeed >= 65536) {
            return Kind::WrappedSquare;
        }
        const uint32_t fast = RawFullSpeedDelay(s);
        if (fast < 2) {
            return Kind::NoFloor;
        }
        // A delay above 32767 at full speed, or a first delay above it that
        // a move without acceleration ramp starts from.
        if (fast > 32767) {
            return Kind::Delay16;
        }
        return Kind::Same;
    }

    struct Outcome {
        int events = 0;
        int checks = 0;
        int corrections = 0;
        bool diverged = false;  // by the scenario's listed difference
    };

    // One scenario: plan, run and position checks through both modules.
    Outcome Scenario(const Settings& s, Kind kind) {
        Outcome out;
        ResetModules(Uniform(2, 5000));
        OldDev o = OldRecord(s);
        NewDev m = NewRecord(s);
        const uint32_t n = static_cast<uint32_t>(s.fullSteps) * s.microstepping;
        const uint32_t steps =
            Uniform(0, 19) == 0 ? 1 : Uniform(2, kind == Kind::Same ? 6000 : 800);
        const float startAngle = static_cast<float>(Uniform(0, 359999)) / 1000.0f;

        EXPECT_EQ(Motor_SpeedT_Move(&o, steps, startAngle), MSSTC_Move(&m, steps, startAngle));
        ComparePlan(o, m, s, kind, steps);
        if (::testing::Test::HasFailure()) {
            return out;
        }
        if (kind == Kind::WrappedSquare) {
            out.diverged = true;  // a different plan: nothing more in common
            return out;
        }
        if (!RunBoth(o, m, kind, out)) {
            return out;
        }

        // Position checks: the shaft short of or past the target by a few
        // steps (half a step off the grid, so that truncation cannot tip),
        // then on target. The current module takes the measurement from the
        // move's start, the older one as turns since the start and the
        // encoder's own angle.
        const uint32_t targetTurnOld = Motor_SpeedT_TargetTurn;
        for (int round = 0; round < 3; ++round) {
            const int32_t limit = static_cast<int32_t>(std::min<uint32_t>(n / 4, 40));
            int32_t error = round == 2 ? 0 : static_cast<int32_t>(Uniform(0, 2 * limit)) - limit;
            // With a target inside the first turn the older module reads an
            // angle below the start as a shaft gone backwards: no overshoot
            // across the encoder's zero there.
            if (targetTurnOld == 0 && error < 0) {
                error = -error;
            }
            // Not short by the whole move: the shaft went forwards.
            error = std::min(error, static_cast<int32_t>(steps) - 1);
            const double offGrid = error > 0 ? 0.5 : (error < 0 ? -0.5 : 0.0);
            const double degrees = (static_cast<double>(steps) - error - offGrid) * 360.0 / n;
            const double turns = std::floor(degrees / 360.0);
            const double partial = degrees - turns * 360.0;
            const uint32_t turn = static_cast<uint32_t>(turns);
            const float angleNew = static_cast<float>(static_cast<double>(startAngle) + partial);
            const float angleOld =
                static_cast<float>(std::fmod(static_cast<double>(startAngle) + partial, 360.0));
            OldBoard::log.clear();
            NewBoard::log.clear();
            Motor_SpeedT_UpdateAngle(&o, turn, angleOld);
            MSSTC_UpdateAngle(&m, turn, angleNew);
            ++out.checks;
            EXPECT_EQ(stepDiff, MSSTC_StepDiff) << "round " << round << ", error " << error;
            EXPECT_EQ(OldBoard::log, NewBoard::log) << "round " << round;
            EXPECT_EQ(o.runState, m.runState);
            EXPECT_EQ(o.celCount, MSSTC_CelCount);
            if (::testing::Test::HasFailure() || o.runState == SPEED_T_STATE_STANDBY) {
                return out;
            }
            ++out.corrections;
            if (!RunBoth(o, m, kind, out)) {
                return out;
            }
        }
        EXPECT_EQ(o.runState, SPEED_T_STATE_STANDBY)
            << "the check on target must end the move; steps " << steps << " start " << startAngle
            << " checks " << out.checks;
        return out;
    }

  private:
    void ComparePlan(const OldDev& o, const NewDev& m, const Settings& s, Kind kind,
                     uint32_t steps) {
        if (steps == 1) {
            EXPECT_EQ(o.stepDelay, MSSTC_StepDelay);
            EXPECT_EQ(OldBoard::log, NewBoard::log);
            return;
        }
        const uint32_t raw = RawFullSpeedDelay(s);
        EXPECT_EQ(o.fastStepDelay, raw);
        EXPECT_EQ(MSSTC_FastStepDelay, raw < 2 ? 2 : raw);
        if (kind == Kind::WrappedSquare) {
            // The acceleration length from the square taken modulo 2^32.
            const uint32_t n = static_cast<uint32_t>(s.fullSteps) * s.microstepping;
            const double alpha = static_cast<float>(6.28318530718 / static_cast<double>(n));
            const uint32_t square = s.fullSpeed * s.fullSpeed;
            const double len =
                static_cast<double>(square) /
                (2.0 * alpha * s.acceleration * (s.unitDivision ? s.unitDivision : 1));
            // Above the acceleration limit the length is cut there anyway.
            if (len < static_cast<double>(o.accelLimit)) {
                EXPECT_EQ(o.accelSteps, len < 1.0 ? 1U : static_cast<uint32_t>(len));
            }
            return;
        }
        EXPECT_EQ(o.accelSteps, m.accelSteps);
        EXPECT_EQ(o.accelLimit, m.accelLimit);
        EXPECT_EQ(o.decelSteps, m.decelSteps);
        EXPECT_EQ(o.decelStart, m.decelStart);
        EXPECT_EQ(o.unitDivision, m.unitDivision);
        EXPECT_EQ(o.enable, m.enable);
        if (kind == Kind::Same) {
            EXPECT_EQ(o.stepDelay, MSSTC_StepDelay);
            EXPECT_EQ(o.runState, m.runState);
            EXPECT_EQ(OldBoard::log, NewBoard::log);
        }
    }

    // Compare events into both modules until their timers stop, comparing
    // what each event did. A difference must be the scenario's listed one.
    bool RunBoth(OldDev& o, NewDev& m, Kind kind, Outcome& out) {
        for (int guard = 0; guard < 200000 && (OldBoard::timerOn || NewBoard::timerOn); ++guard) {
            if (OldBoard::timerOn != NewBoard::timerOn) {
                ADD_FAILURE() << "one timer stopped first at event " << out.events;
                return false;
            }
            const size_t ob = OldBoard::log.size();
            const size_t nb = NewBoard::log.size();
            Motor_SpeedT_IRQHandler(&o);
            MSSTC_IRQHandler(&m);
            ++out.events;
            const std::vector<Call> oc(OldBoard::log.begin() + static_cast<long>(ob),
                                       OldBoard::log.end());
            const std::vector<Call> nc(NewBoard::log.begin() + static_cast<long>(nb),
                                       NewBoard::log.end());
            if (oc == nc && o.stepDelay == MSSTC_StepDelay) {
                continue;
            }
            // The delay the pass left for the next event.
            const uint32_t od = static_cast<uint32_t>(o.stepDelay);
            const uint32_t nd = static_cast<uint32_t>(MSSTC_StepDelay);
            // The current module's full-speed delay is raised to 2 and every
            // delay it programs is 2 or more: the two part where it is at 2.
            if (kind == Kind::NoFloor && nd == 2 && (od <= 1 || MSSTC_FastStepDelay == 2)) {
                out.diverged = true;
                return false;
            }
            if (kind == Kind::Delay16 && nd > 32767 &&
                od == static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(nd)))) {
                out.diverged = true;
                return false;
            }
            ADD_FAILURE() << KindName(kind) << ": event " << out.events << " differs: older "
                          << ::testing::PrintToString(oc) << " delay " << od << ", current "
                          << ::testing::PrintToString(nc) << " delay " << nd;
            return false;
        }
        EXPECT_EQ(o.stepCountCurrent, m.stepCountCurrent);
        EXPECT_EQ(o.runState, SPEED_T_STATE_COMPENSATE);
        EXPECT_EQ(m.runState, MSSTC_STATE_COMPENSATE);
        return !::testing::Test::HasFailure();
    }

    std::mt19937 rng_;
};

TEST(SpeedProfileModules, AgreeWhereNoDifferenceIsListed) {
    Differential diff(20261215);
    constexpr int kScenarios = 1200;
    int byKind[4] = {}, divergedByKind[4] = {};
    int events = 0, checks = 0, corrections = 0;
    for (int i = 0; i < kScenarios; ++i) {
        const Kind aim = (i % 10 < 7) ? Kind::Same : static_cast<Kind>(i % 10 - 6);
        const Settings s = diff.Draw(aim);
        const Kind kind = Differential::Classify(s);
        SCOPED_TRACE("scenario " + std::to_string(i) + " (" + KindName(kind) + ")");
        const Differential::Outcome r = diff.Scenario(s, kind);
        ++byKind[static_cast<int>(kind)];
        divergedByKind[static_cast<int>(kind)] += r.diverged ? 1 : 0;
        events += r.events;
        checks += r.checks;
        corrections += r.corrections;
        if (HasFailure()) {
            return;
        }
    }
    // The common ground was covered widely, and each listed difference
    // was not only drawn but seen.
    EXPECT_GE(byKind[0], 700);
    EXPECT_EQ(divergedByKind[0], 0);
    for (int k = 1; k < 4; ++k) {
        EXPECT_GT(divergedByKind[k], 10) << KindName(static_cast<Kind>(k));
    }
    EXPECT_GT(corrections, 500);
    std::printf(
        "%d scenarios: %d common (%d compare events, %d checks, %d corrections); "
        "no floor %d/%d, 16-bit last delay %d/%d, wrapped square %d/%d shown\n",
        kScenarios, byKind[0], events, checks, corrections, divergedByKind[1], byKind[1],
        divergedByKind[2], byKind[2], divergedByKind[3], byKind[3]);
}

}  // namespace

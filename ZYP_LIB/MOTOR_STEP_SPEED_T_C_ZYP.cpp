#include "MOTOR_STEP_SPEED_T_C_ZYP.h"

#include <cmath>

uint8_t MSSTC_PulseToggle = 0U;
uint8_t MSSTC_CelCountErrCount = 0U;
int32_t MSSTC_CelCount = 0;
uint32_t MSSTC_FastStepDelay = 0U;
// The floor of 2 counts holds from reset: a stop or a stray compare event
// before the first plan hands this delay to the timer.
int32_t MSSTC_StepDelay = 2;
uint32_t MSSTC_NewStepDelay = 0U;
int32_t MSSTC_Rest = 0;
int32_t MSSTC_LastDelay = 0;
uint32_t MSSTC_CurrentTurn = 0U;
float MSSTC_CurrentAngle = 0.0f;
uint32_t MSSTC_TargetTurn = 0U;
float MSSTC_TargetAngle = 0.0f;
float MSSTC_AnglePerStep = 0.0f;
int32_t MSSTC_StepDiff = 0;
uint32_t MSSTC_MoveSteps = 0U;
float K = 0.676f;
uint32_t MSSTC_EventLatency = 0U;
float MSSTC_StopRampScale = 0.0f;

namespace {

constexpr uint32_t kUint32Max = 0xFFFFFFFFU;

// One full turn in radians; the planner divides it by the steps per revolution
// in double precision.
constexpr double kTwoPi = 6.28318530718;

// Delay of the single-step move, in timer counts.
constexpr int32_t kSingleStepDelay = 1000;

// Smallest delay the interrupt programs: the compare events must not catch up
// with the counter.
constexpr uint32_t kMinDelay = 2U;

// Corrections allowed after one move before the position is given up.
constexpr uint8_t kMaxCorrections = MSSTC_MAX_CORRECTIONS;

// Largest correction the check runs: one below the saturated step
// differences (2^31 - 1 and -2^31), which stand for any larger error.
constexpr uint32_t kMaxCorrectionSteps = 0x7FFFFFFEU;

// Target angles are reduced below 360 only when they start below this bound.
// The start angle comes from the encoder (below 360), so the reduction runs at
// most twice in practice; below the bound every subtraction of 360 is exact and
// the loop ends after at most 64 passes. A larger, infinite or NaN angle stays
// unreduced: the position check only uses turn * 360 + angle, which is then
// still the target.
constexpr float kTargetReduceBound = 360.0f * 64.0f;

// Two's-complement arithmetic through uint32_t: the controller can write any
// setting, so the ramp counters and delays may take any 32-bit value and the
// signed operations must not overflow.
inline int32_t Wrap(uint32_t value) {
    return static_cast<int32_t>(value);
}
inline int32_t NegateWrap(uint32_t value) {
    return Wrap(0U - value);
}

uint32_t StepsPerRev(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    return dev->fullSteps * dev->microstepping;
}

float StepAngle(uint32_t n) {
    return static_cast<float>(kTwoPi / static_cast<double>(n));
}

// Full-speed delay in single precision. A zero fullSpeed is the IEEE quotient
// x / 0: infinity (saturating to the largest delay) for x > 0, NaN (giving 0)
// for x == 0; it is produced here without dividing by zero.
uint32_t FullSpeedDelay(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev, float alpha) {
    const float num =
        (static_cast<float>(dev->timerFreq) * alpha) * static_cast<float>(dev->unitDivision);
    if (dev->fullSpeed == 0U) {
        return (num > 0.0f) ? kUint32Max : 0U;
    }
    return ZYP_FloatToInt<uint32_t>(num / static_cast<float>(dev->fullSpeed));
}

// Steps to reach (or lose) fullSpeed at the given rate: w^2 / (2 alpha a), in
// double precision. Called with a non-zero fullSpeed and unitDivision; a zero
// rate gives an infinite distance, i.e. the largest count.
uint32_t RampSteps(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev, float alpha, uint32_t rate) {
    if (rate == 0U) {
        return kUint32Max;
    }
    const double speed = static_cast<double>(dev->fullSpeed);
    const double denom = 2.0 * static_cast<double>(alpha) * static_cast<double>(rate) *
                         static_cast<double>(dev->unitDivision);
    return ZYP_FloatToInt<uint32_t>(speed / denom * speed);
}

// Inlined so that the interrupt handler calls nothing but the record's
// operations.
[[gnu::always_inline]] inline void Release(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    if (dev->powerOnlyRun == 1U) {
        dev->enable = 0U;
        dev->enSet(0U);
    }
}

[[gnu::always_inline]] inline void EndMove(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    dev->runState = MSSTC_STATE_STANDBY;
    Release(dev);
}

// One step of the integer ramp from delay d at ramp counter n with remainder
// r: d' = d - (2d + r) / (4n + 1), the new remainder kept in `rest`. 4n + 1 is
// odd, so it is neither 0 nor -1 and the signed division is always defined;
// the other operations wrap.
[[gnu::always_inline]] inline uint32_t RampStep(uint32_t delay, uint32_t cel, int32_t& rest) {
    const int32_t num = Wrap(delay * 2U + static_cast<uint32_t>(rest));
    const int32_t den = Wrap(cel * 4U + 1U);
    const int32_t quot = num / den;
    rest = num % den;
    return delay - static_cast<uint32_t>(quot);
}

// Position target of a move of `steps` from `startAngle`, as whole turns plus
// an angle below 360 in the encoder's frame, and the step angle of the check.
void SetTarget(uint32_t steps, uint32_t n, float startAngle) {
    MSSTC_CurrentTurn = 0U;
    MSSTC_CurrentAngle = startAngle;
    MSSTC_TargetTurn = steps / n;
    MSSTC_TargetAngle =
        static_cast<float>(static_cast<double>(steps % n) * 360.0 / static_cast<double>(n) +
                           static_cast<double>(startAngle));
    if (MSSTC_TargetAngle < kTargetReduceBound) {
        while (MSSTC_TargetAngle >= 360.0f) {
            MSSTC_TargetAngle = MSSTC_TargetAngle - 360.0f;
            MSSTC_TargetTurn = MSSTC_TargetTurn + 1U;
        }
    }
    MSSTC_AnglePerStep = static_cast<float>(360.0 / static_cast<double>(n));
    MSSTC_StepDiff = 0;
    MSSTC_MoveSteps = steps;
}

}  // namespace

uint8_t MSSTC_Move(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev, uint32_t steps, float startAngle) {
    if (dev->runState != MSSTC_STATE_STANDBY) {
        return 1U;
    }
    // A product of zero steps per revolution cannot be planned (it divides
    // every angle); it is treated like an empty move.
    const uint32_t n = StepsPerRev(dev);
    if (steps == 0U || dev->fullSpeed == 0U || n == 0U) {
        dev->stop();
        return 0U;
    }
    if (dev->unitDivision == 0U) {
        dev->unitDivision = 1U;
    }
    // What a stop's ramp length takes from the plan (see MSSTC_StopRampSteps).
    MSSTC_StopRampScale = 0.0f;
    if (dev->deceleration != 0U) {
        const double f = static_cast<double>(dev->timerFreq);
        MSSTC_StopRampScale = static_cast<float>(f * f * static_cast<double>(StepAngle(n)) *
                                                 static_cast<double>(dev->unitDivision) /
                                                 (2.0 * static_cast<double>(dev->deceleration)));
    }
    if (dev->powerOnlyRun == 1U) {
        dev->enable = 1U;
    }
    dev->enSet(dev->enable);
    dev->dirSet(dev->direction);

    // A single step runs as the last step of a deceleration, at the delay
    // the timer holds and then 1000 counts. It is a move of its own: its
    // step and pair counters, its correction count and its target start
    // afresh, or the check would correct towards the previous move's target.
    if (steps == 1U) {
        dev->runState = MSSTC_STATE_DECEL;
        MSSTC_CelCount = -1;
        MSSTC_StepDelay = kSingleStepDelay;
        dev->stepCountCurrent = 0U;
        MSSTC_PulseToggle = 0U;
        MSSTC_CelCountErrCount = 0U;
        SetTarget(steps, n, startAngle);
        dev->start();
        return 0U;
    }

    const float alpha = StepAngle(n);
    const uint32_t acc = dev->acceleration;
    const uint32_t dec = dev->deceleration;

    MSSTC_FastStepDelay = FullSpeedDelay(dev, alpha);
    if (MSSTC_FastStepDelay < kMinDelay) {
        MSSTC_FastStepDelay = kMinDelay;
    }

    // First delay of the ramp: K * f * sqrt(2 alpha / angular acceleration).
    if (acc != 0U) {
        const double root =
            std::sqrt(2.0 * static_cast<double>(alpha) * static_cast<double>(dev->unitDivision) /
                      static_cast<double>(acc));
        const float fk = static_cast<float>(dev->timerFreq) * K;
        MSSTC_StepDelay = Wrap(ZYP_FloatToInt<uint32_t>(static_cast<double>(fk) * root));
    } else {
        MSSTC_StepDelay = Wrap(MSSTC_FastStepDelay);
    }

    dev->accelSteps = 1U;
    if (acc != 0U) {
        dev->accelSteps = RampSteps(dev, alpha, acc);
        if (dev->accelSteps == 0U) {
            dev->accelSteps = 1U;
        }
    }

    // Split of the move in the ratio deceleration : acceleration, in 64 bits:
    // the sum of two rates and the product of steps and rate need up to 33
    // and 64 bits. The quotient is at most `steps`.
    dev->accelLimit = 1U;
    if (acc != 0U && dec != 0U) {
        dev->accelLimit = static_cast<uint32_t>(static_cast<uint64_t>(steps) * dec /
                                                (static_cast<uint64_t>(acc) + dec));
    } else if (dec == 0U) {
        dev->accelLimit = steps - 1U;
    }
    if (dev->accelLimit == 0U || acc == 0U) {
        dev->accelLimit = 1U;
    }

    uint32_t decelSteps = 1U;
    if (acc != 0U && dec != 0U) {
        if (dev->accelLimit <= dev->accelSteps) {
            // Too short for full speed: accelerate to the split, then ramp down.
            decelSteps = steps - dev->accelLimit;
            dev->accelSteps = dev->accelLimit;
        } else {
            // Below steps - accelLimit, since accelSteps < accelLimit; the
            // product needs 64 bits.
            decelSteps = static_cast<uint32_t>(static_cast<uint64_t>(dev->accelSteps) * acc / dec);
        }
        if (decelSteps == 0U) {
            decelSteps = 1U;
        }
    } else if (acc == 0U && dec != 0U) {
        const uint32_t d = RampSteps(dev, alpha, dec);
        if (d >= steps - 1U) {
            decelSteps = steps - 1U;
        } else {
            decelSteps = (d == 0U) ? 1U : d;
        }
    }
    dev->decelSteps = decelSteps;
    dev->decelStart = steps - decelSteps;

    // A speed-mode run ramps down only on a stop request, from full speed and
    // over the whole distance, whatever the move length.
    if (dev->mode == MSSTC_MODE_SPEED_OPEN) {
        dev->decelSteps = RampSteps(dev, alpha, dec);
    }

    if (static_cast<uint32_t>(MSSTC_StepDelay) <= MSSTC_FastStepDelay) {
        MSSTC_StepDelay = Wrap(MSSTC_FastStepDelay);
        dev->runState = MSSTC_STATE_FULL;
    } else {
        dev->runState = MSSTC_STATE_ACCEL;
    }

    dev->stepCountCurrent = 0U;
    MSSTC_PulseToggle = 0U;
    MSSTC_CelCount = 0;
    MSSTC_NewStepDelay = 0U;
    MSSTC_Rest = 0;
    MSSTC_LastDelay = MSSTC_StepDelay;
    MSSTC_CelCountErrCount = 0U;

    SetTarget(steps, n, startAngle);

    // The plan is complete before the interrupt can run.
    dev->setTimerCompare(static_cast<uint32_t>(MSSTC_StepDelay));
    dev->start();
    return 0U;
}

void MSSTC_UpdateFullSpeed(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    const uint32_t n = StepsPerRev(dev);
    if (n == 0U) {
        return;  // no step angle: keep the running delay
    }
    MSSTC_FastStepDelay = FullSpeedDelay(dev, StepAngle(n));
    if (MSSTC_FastStepDelay < kMinDelay) {
        MSSTC_FastStepDelay = kMinDelay;
    }
    dev->setTimerCompare(MSSTC_FastStepDelay);
}

uint8_t MSSTC_IsRunning(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    return (dev->runState != MSSTC_STATE_STANDBY) ? 1U : 0U;
}

// Runs at every compare event, so it reads each variable it needs once and
// writes each once. The record's operations touch none of the module's
// variables, so the delay read before the timer call is still current after
// it.
void MSSTC_IRQHandler(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    // The interval after this event is the delay current now; a delay computed
    // below applies from the next event.
    const uint32_t stepDelay = static_cast<uint32_t>(MSSTC_StepDelay);
    dev->setTimerCompare(stepDelay);

    // The output toggles at every event, so a step is a pair of events: the
    // 8-bit pair counter, one up, below 2 means no step is complete yet.
    const uint32_t toggle = MSSTC_PulseToggle + 1U;
    if ((toggle & 0xFEU) == 0U) {
        MSSTC_PulseToggle = static_cast<uint8_t>(toggle);
        return;
    }
    MSSTC_PulseToggle = 0U;

    uint32_t newDelay;
    const uint32_t state = dev->runState;
    if (state == MSSTC_STATE_FULL) {
        uint32_t count = 0U;
        if (dev->mode != MSSTC_MODE_SPEED_OPEN) {
            count = dev->stepCountCurrent + 1U;
        }
        dev->stepCountCurrent = count;
        newDelay = MSSTC_FastStepDelay;
        if (count >= dev->decelStart) {
            MSSTC_PulseToggle = 1U;
            MSSTC_Rest = 0;
            MSSTC_CelCount = NegateWrap(dev->decelSteps);
            newDelay = static_cast<uint32_t>(MSSTC_LastDelay);
            dev->runState = MSSTC_STATE_DECEL;
        }
    } else if (state == MSSTC_STATE_ACCEL) {
        const uint32_t count = dev->stepCountCurrent + 1U;
        dev->stepCountCurrent = count;
        const uint32_t cel = static_cast<uint32_t>(MSSTC_CelCount) + 1U;
        int32_t rest = MSSTC_Rest;
        newDelay = RampStep(stepDelay, cel, rest);
        MSSTC_Rest = rest;
        if (dev->mode != MSSTC_MODE_SPEED_OPEN && count >= dev->decelStart) {
            // Ramp down from here; the pair counter at 1 puts the first
            // deceleration step on the very next event.
            MSSTC_PulseToggle = 1U;
            MSSTC_CelCount = NegateWrap(dev->decelSteps);
            dev->runState = MSSTC_STATE_DECEL;
        } else if (newDelay <= MSSTC_FastStepDelay) {
            MSSTC_LastDelay = Wrap(newDelay);
            MSSTC_CelCount = NegateWrap(dev->decelSteps);
            dev->runState = MSSTC_STATE_FULL;
        } else {
            MSSTC_CelCount = Wrap(cel);
        }
    } else if (state == MSSTC_STATE_DECEL) {
        dev->stepCountCurrent = dev->stepCountCurrent + 1U;
        const int32_t cel = Wrap(static_cast<uint32_t>(MSSTC_CelCount) + 1U);
        MSSTC_CelCount = cel;
        newDelay = MSSTC_NewStepDelay;
        if (cel >= 0) {
            dev->runState = MSSTC_STATE_STOP;
        } else if (MSSTC_StepDiff == 0) {
            int32_t rest = MSSTC_Rest;
            newDelay = RampStep(stepDelay, static_cast<uint32_t>(cel), rest);
            MSSTC_Rest = rest;
            MSSTC_LastDelay = Wrap(newDelay);
        }
        // A correction move (StepDiff not 0) keeps its delay.
    } else if (state == MSSTC_STATE_STOP) {
        dev->stop();
        if (dev->mode == MSSTC_MODE_DISTANCE_CLOSE) {
            dev->runState = MSSTC_STATE_COMPENSATE;
        } else {
            EndMove(dev);
        }
        newDelay = MSSTC_NewStepDelay;
    } else {
        // A late event after the move ended.
        Release(dev);
        newDelay = MSSTC_NewStepDelay;
    }

    if (newDelay <= 1U) {
        newDelay = kMinDelay;
    }
    MSSTC_NewStepDelay = newDelay;
    MSSTC_StepDelay = Wrap(newDelay);
}

// Steps a ramp needs to come down from the speed of an interval to the start
// speed: w^2 / (2 alpha a) with w = f alpha u / interval, that is the plan's
// f^2 alpha u / (2 a) over the interval squared. The quotient in single
// precision keeps the stop short where it runs in an interrupt; no
// deceleration (a scale of 0) stops at the next step.
uint32_t MSSTC_StopRampSteps(uint32_t interval) {
    // Squared in 32 bits below 2^16, else in single precision.
    const float square = (interval < 0x10000U)
                             ? static_cast<float>(interval * interval)
                             : static_cast<float>(interval) * static_cast<float>(interval);
    const uint32_t ramp = ZYP_FloatToInt<uint32_t>(MSSTC_StopRampScale / square);
    return (ramp == 0U) ? 1U : ramp;
}

void MSSTC_Stop(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    // The ramp starts from the interval in force: at full speed the
    // full-speed delay (live in speed mode, where the handler is not called
    // at full speed), else the delay of the last processed step; and it is
    // as long as that speed needs, not the length planned from full speed.
    // The speed is the output's: each event comes the binding's latency
    // later than its delay.
    // The remainder is the old ramp's, carried for a divisor of another size
    // and sign: the new ramp starts without it.
    if (dev->runState == MSSTC_STATE_FULL) {
        MSSTC_StepDelay = Wrap(MSSTC_FastStepDelay);
    }
    MSSTC_Rest = 0;
    const uint32_t delay = static_cast<uint32_t>(MSSTC_StepDelay);
    const uint32_t interval =
        (delay > kUint32Max - MSSTC_EventLatency) ? kUint32Max : delay + MSSTC_EventLatency;
    MSSTC_CelCount = NegateWrap(MSSTC_StopRampSteps(interval));
    dev->runState = MSSTC_STATE_DECEL;
    dev->start();
    // Counts as a compare event: with the pair counter at 1 the first
    // deceleration step is processed here.
    MSSTC_IRQHandler(dev);
}

void MSSTC_Scram(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    // The state is idle before the timer stops, so a pending event finds
    // nothing to do.
    EndMove(dev);
    dev->stop();
}

void MSSTC_UpdateAngle(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev, uint32_t turn, float angle) {
    MSSTC_CurrentTurn = turn;
    MSSTC_CurrentAngle = angle;
    MSSTC_Compensate(dev);
}

void MSSTC_Compensate(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev) {
    if (dev->runState != MSSTC_STATE_COMPENSATE) {
        return;
    }
    // Whole turns common to target and measurement are dropped first, so the
    // float sums stay small however long the move.
    const uint32_t publicTurns =
        (MSSTC_TargetTurn < MSSTC_CurrentTurn) ? MSSTC_TargetTurn : MSSTC_CurrentTurn;
    const float targetAngleTotal =
        static_cast<float>(static_cast<double>(MSSTC_TargetTurn - publicTurns) * 360.0 +
                           static_cast<double>(MSSTC_TargetAngle));
    const float currentAngleTotal =
        static_cast<float>(static_cast<double>(MSSTC_CurrentTurn - publicTurns) * 360.0 +
                           static_cast<double>(MSSTC_CurrentAngle));

    // Without a planned move there is no step angle to measure the error in;
    // the position is then accepted.
    if (MSSTC_AnglePerStep == 0.0f) {
        MSSTC_StepDiff = 0;
    } else {
        MSSTC_StepDiff =
            ZYP_FloatToInt<int32_t>((targetAngleTotal - currentAngleTotal) / MSSTC_AnglePerStep);
    }

    if (MSSTC_StepDiff >= -1 && MSSTC_StepDiff <= 1) {
        EndMove(dev);
        return;
    }
    // Farther off than the move itself (plus the step the check accepts), or
    // than a revolution, is no lost step but a position lost (a stalled or
    // turned shaft, or a steps-per-revolution setting that is not the
    // motor's): the move gives up instead of running a correction against
    // it. A saturated difference is refused whatever the bounds.
    const uint32_t size = (MSSTC_StepDiff < 0) ? 0U - static_cast<uint32_t>(MSSTC_StepDiff)
                                               : static_cast<uint32_t>(MSSTC_StepDiff);
    const uint32_t n = StepsPerRev(dev);
    if (size > n || size > kMaxCorrectionSteps || size - 1U > MSSTC_MoveSteps) {
        EndMove(dev);
        return;
    }
    if (MSSTC_StepDiff >= 2) {
        dev->dirSet(dev->direction);
        MSSTC_CelCount = NegateWrap(static_cast<uint32_t>(MSSTC_StepDiff));
    } else if (dev->turnBackAllowed == 1U) {
        // Past the target: run back by the excess, the record's direction kept.
        MSSTC_CelCount = MSSTC_StepDiff;
        dev->dirSet(static_cast<uint8_t>(dev->direction ^ 1U));
    } else {
        EndMove(dev);
        return;
    }

    dev->runState = MSSTC_STATE_DECEL;
    MSSTC_CelCountErrCount = static_cast<uint8_t>(MSSTC_CelCountErrCount + 1U);
    if (MSSTC_CelCountErrCount <= kMaxCorrections) {
        dev->start();
    } else {
        EndMove(dev);
    }
}

#include "MOTOR_CLOSE_PWM_SPEED_T_ZYP.h"

#include <cmath>

float Motor_SpeedT_StartAngle = 0.0f;
uint32_t Motor_SpeedT_CurrentTurn = 0U;
float Motor_SpeedT_CurrentAngle = 0.0f;
uint32_t Motor_SpeedT_TargetTurn = 0U;
float Motor_SpeedT_TargetAngle = 0.0f;
float Motor_SpeedT_AnglePerStep = 0.0f;
uint32_t newStepDelay = 0U;
float angleDiff = 0.0f;
int32_t stepDiff = 0;

namespace {

constexpr double kTwoPi = 6.28318530718;
constexpr float kFirstDelayFactor = 0.676f;
constexpr int32_t kSingleStepDelay = 1000;
constexpr uint32_t kUint32Max = 0xFFFFFFFFU;

// Signed arithmetic of the ramp through uint32_t, so that any setting wraps
// instead of overflowing.
inline int32_t Wrap(uint32_t value) {
    return static_cast<int32_t>(value);
}
inline int32_t NegateWrap(uint32_t value) {
    return Wrap(0U - value);
}

// The last delay keeps its low 16 bits as a signed value.
inline int16_t Keep16(uint32_t delay) {
    return static_cast<int16_t>(static_cast<uint16_t>(delay));
}

// Ramp length w^2 / (2 alpha a): the square is a 32-bit product (it wraps
// for a full speed of 65536 or more), the quotient double. A zero rate gives
// the largest count.
uint32_t RampSteps(const MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev, float alpha, uint32_t rate) {
    if (rate == 0U) {
        return kUint32Max;
    }
    const uint32_t square = dev->fullSpeed * dev->fullSpeed;
    const double denom = 2.0 * static_cast<double>(alpha) * static_cast<double>(rate) *
                         static_cast<double>(dev->unitDivision);
    return ZYP_FloatToInt<uint32_t>(static_cast<double>(square) / denom);
}

// d' = d - (2d + r) / (4n + 1) with the remainder carried in `rest`; 4n + 1
// is odd, so the division is always defined.
inline uint32_t RampStep(uint32_t delay, uint32_t cel, int32_t& rest) {
    const int32_t num = Wrap(delay * 2U + static_cast<uint32_t>(rest));
    const int32_t den = Wrap(cel * 4U + 1U);
    const int32_t quot = num / den;
    rest = num % den;
    return delay - static_cast<uint32_t>(quot);
}

inline void Release(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev) {
    if (dev->powerOnlyRun == 1U) {
        dev->enable = 0U;
        dev->enSet(0U);
    }
}

// Target of a move from startAngle: whole turns plus an angle, reduced by at
// most one turn. nSigned is the steps per revolution as the planner divides
// by it.
void SetTarget(uint32_t steps, uint32_t n, double nSigned, float startAngle) {
    Motor_SpeedT_StartAngle = startAngle;
    Motor_SpeedT_TargetTurn = steps / n;
    Motor_SpeedT_TargetAngle = static_cast<float>(static_cast<double>(steps % n) * 360.0 / nSigned +
                                                  static_cast<double>(startAngle));
    if (static_cast<double>(Motor_SpeedT_TargetAngle) >= 360.0) {
        Motor_SpeedT_TargetAngle =
            static_cast<float>(static_cast<double>(Motor_SpeedT_TargetAngle) - 360.0);
        Motor_SpeedT_TargetTurn = Motor_SpeedT_TargetTurn + 1U;
    }
    Motor_SpeedT_AnglePerStep = static_cast<float>(360.0 / nSigned);
    stepDiff = 0;
}

}  // namespace

uint8_t Motor_SpeedT_Move(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev, uint32_t steps, float startAngle) {
    if (Motor_SpeedT_IsRunning(dev) == 1U) {
        return 1U;
    }
    // Zero steps per revolution divides every angle: treated as an empty move.
    const uint32_t n = static_cast<uint32_t>(dev->fullSteps) * dev->microstepping;
    if (steps == 0U || dev->fullSpeed == 0U || n == 0U) {
        dev->stop();
        return 0U;
    }
    if (dev->unitDivision == 0U) {
        dev->unitDivision = 1U;
    }
    if (dev->powerOnlyRun == 1U) {
        dev->enable = 1U;
    }
    dev->enSet(dev->enable);
    dev->dirSet(dev->direction);
    const double nSigned = static_cast<double>(Wrap(n));

    // A single step is the last step of a deceleration at 1000 counts. Its
    // counters and its target start afresh, or the check would correct
    // towards the previous move's target and undo the step.
    if (steps == 1U) {
        dev->runState = SPEED_T_STATE_DECEL;
        dev->celCount = -1;
        dev->stepDelay = kSingleStepDelay;
        dev->stepCountCurrent = 0U;
        dev->pulseToggle = 0U;
        SetTarget(steps, n, nSigned, startAngle);
        dev->start();
        return 0U;
    }

    const float alpha = static_cast<float>(kTwoPi / nSigned);
    const uint32_t acc = dev->acceleration;
    const uint32_t dec = dev->deceleration;

    dev->fastStepDelay = ZYP_FloatToInt<uint32_t>((static_cast<float>(dev->timerFreq) * alpha) *
                                                  static_cast<float>(dev->unitDivision) /
                                                  static_cast<float>(dev->fullSpeed));

    if (acc != 0U) {
        const double root =
            std::sqrt(2.0 * static_cast<double>(alpha) * static_cast<double>(dev->unitDivision) /
                      static_cast<double>(acc));
        const float fk = static_cast<float>(dev->timerFreq) * kFirstDelayFactor;
        dev->stepDelay = Wrap(ZYP_FloatToInt<uint32_t>(static_cast<double>(fk) * root));
    } else {
        dev->stepDelay = Wrap(dev->fastStepDelay);
    }

    dev->accelSteps = 1U;
    if (acc != 0U) {
        dev->accelSteps = RampSteps(dev, alpha, acc);
        if (dev->accelSteps == 0U) {
            dev->accelSteps = 1U;
        }
    }

    // Split in the ratio deceleration : acceleration, in 64 bits so that no
    // product or sum wraps.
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
            decelSteps = steps - dev->accelLimit;
            dev->accelSteps = dev->accelLimit;
        } else {
            decelSteps = static_cast<uint32_t>(static_cast<uint64_t>(dev->accelSteps) * acc / dec);
        }
        if (decelSteps == 0U) {
            decelSteps = 1U;
        }
    } else if (acc == 0U && dec != 0U) {
        const uint32_t d = RampSteps(dev, alpha, dec);
        decelSteps = (d >= steps - 1U) ? steps - 1U : d;
        if (decelSteps == 0U) {
            decelSteps = 1U;
        }
    }
    dev->decelSteps = decelSteps;
    dev->decelStart = steps - decelSteps;

    if (static_cast<uint32_t>(dev->stepDelay) <= dev->fastStepDelay) {
        dev->stepDelay = Wrap(dev->fastStepDelay);
        dev->runState = SPEED_T_STATE_FULL;
    } else {
        dev->runState = SPEED_T_STATE_ACCEL;
    }

    dev->pulseToggle = 0U;
    dev->stepCountCurrent = 0U;
    dev->celCount = 0;
    dev->rest = 0;
    dev->lastDelay = Keep16(static_cast<uint32_t>(dev->stepDelay));

    SetTarget(steps, n, nSigned, startAngle);

    dev->setTimerCompare(static_cast<uint32_t>(dev->stepDelay));
    dev->start();
    return 0U;
}

void Motor_SpeedT_IRQHandler(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev) {
    const uint32_t delay = static_cast<uint32_t>(dev->stepDelay);
    dev->setTimerCompare(delay);

    // A step is a pair of compare events; the first of each pair only
    // reprograms the timer.
    const uint32_t toggle = dev->pulseToggle + 1U;
    if ((toggle & 0xFEU) == 0U) {
        dev->pulseToggle = static_cast<uint8_t>(toggle);
        return;
    }
    dev->pulseToggle = 0U;

    uint32_t next = newStepDelay;
    switch (dev->runState) {
        case SPEED_T_STATE_FULL: {
            const uint32_t count = dev->stepCountCurrent + 1U;
            dev->stepCountCurrent = count;
            next = dev->fastStepDelay;
            if (count >= dev->decelStart) {
                dev->pulseToggle = 1U;
                dev->rest = 0;
                dev->celCount = NegateWrap(dev->decelSteps);
                next = static_cast<uint32_t>(static_cast<int32_t>(dev->lastDelay));
                dev->runState = SPEED_T_STATE_DECEL;
            }
            break;
        }
        case SPEED_T_STATE_ACCEL: {
            const uint32_t count = dev->stepCountCurrent + 1U;
            dev->stepCountCurrent = count;
            const uint32_t cel = static_cast<uint32_t>(dev->celCount) + 1U;
            dev->celCount = Wrap(cel);
            int32_t rest = dev->rest;
            next = RampStep(delay, cel, rest);
            dev->rest = rest;
            if (count >= dev->decelStart) {
                dev->pulseToggle = 1U;
                dev->celCount = NegateWrap(dev->decelSteps);
                dev->runState = SPEED_T_STATE_DECEL;
            } else if (next <= dev->fastStepDelay) {
                dev->lastDelay = Keep16(next);
                dev->runState = SPEED_T_STATE_FULL;
            }
            break;
        }
        case SPEED_T_STATE_DECEL: {
            dev->stepCountCurrent = dev->stepCountCurrent + 1U;
            const int32_t cel = Wrap(static_cast<uint32_t>(dev->celCount) + 1U);
            dev->celCount = cel;
            if (cel >= 0) {
                dev->runState = SPEED_T_STATE_STOP;
            } else if (stepDiff == 0) {
                int32_t rest = dev->rest;
                next = RampStep(delay, static_cast<uint32_t>(cel), rest);
                dev->rest = rest;
                dev->lastDelay = Keep16(next);
            }
            break;
        }
        case SPEED_T_STATE_STOP:
            // The motor stays energised until the check accepts the position.
            dev->stop();
            dev->runState = SPEED_T_STATE_COMPENSATE;
            break;
        default:
            Release(dev);
            break;
    }
    // No floor: a delay of 0 or 1 is programmed as it is.
    newStepDelay = next;
    dev->stepDelay = Wrap(next);
}

void Motor_SpeedT_Stop(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev) {
    dev->runState = SPEED_T_STATE_STANDBY;
    Release(dev);
    dev->stop();
}

uint8_t Motor_SpeedT_IsRunning(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev) {
    return (dev->runState != SPEED_T_STATE_STANDBY) ? 1U : 0U;
}

void Motor_SpeedT_UpdateAngle(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev, uint32_t turn, float angle) {
    Motor_SpeedT_CurrentTurn = turn;
    Motor_SpeedT_CurrentAngle = angle;
    Motor_SpeedT_Compensate(dev);
}

void Motor_SpeedT_Compensate(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev) {
    if (dev->runState != SPEED_T_STATE_COMPENSATE) {
        return;
    }
    // The measured turns count from the move's start and the angle from the
    // encoder's zero: an angle below the start angle lies one turn further
    // when the target is a turn or more up.
    uint32_t turns = Motor_SpeedT_TargetTurn - Motor_SpeedT_CurrentTurn;
    if (Motor_SpeedT_CurrentAngle < Motor_SpeedT_StartAngle && Motor_SpeedT_TargetTurn != 0U) {
        turns = turns - 1U;
    }
    angleDiff = static_cast<float>(static_cast<double>(Wrap(turns)) * 360.0 +
                                   static_cast<double>(Motor_SpeedT_TargetAngle) -
                                   static_cast<double>(Motor_SpeedT_CurrentAngle));
    // Without a planned move there is no step angle: the position is accepted.
    stepDiff = (Motor_SpeedT_AnglePerStep == 0.0f)
                   ? 0
                   : ZYP_FloatToInt<int32_t>(angleDiff / Motor_SpeedT_AnglePerStep);

    if (stepDiff >= -1 && stepDiff <= 1) {
        dev->runState = SPEED_T_STATE_STANDBY;
        Release(dev);
        return;
    }
    if (stepDiff < 0) {
        dev->celCount = stepDiff;
        dev->dirSet(static_cast<uint8_t>(dev->direction ^ 1U));
    } else {
        dev->dirSet(dev->direction);
        dev->celCount = -stepDiff;
    }
    dev->runState = SPEED_T_STATE_DECEL;
    dev->start();
}

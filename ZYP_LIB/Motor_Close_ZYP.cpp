#include "Motor_Close_ZYP.h"

#include <cmath>
#include <limits>

namespace {

constexpr float kTurn = 360.0f;
constexpr float kHalfTurn = 180.0f;

// Whole turns are subtracted one at a time below this bound (at most 63
// passes). Up to 2^27 every subtraction of 360 is exact, so the exact
// remainder taken above the bound is what the subtraction would end with; far
// above, where 360 is lost in the rounding, the loop would never end.
constexpr float kReduceLoopBound = kTurn * 64.0f;

// The hold counter stops here instead of wrapping to 0, which would end the
// hold with the target not reached.
constexpr uint8_t kHoldCountMax = 0xFFU;

// Angle brought into [0, 360). An infinite or NaN angle names no position and
// gives NaN, which no position check corrects towards.
float ReduceAngle(float angle) {
    if (!std::isfinite(angle)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (angle >= kTurn && angle < kReduceLoopBound) {
        while (angle >= kTurn) {
            angle = angle - kTurn;
        }
        return angle;
    }
    if (angle >= 0.0f && angle < kTurn) {
        return angle;
    }
    float rest = std::fmod(angle, kTurn);  // exact, with the sign of the angle
    if (rest <= 0.0f) {
        rest = rest + kTurn;
        if (rest >= kTurn) {
            rest = 0.0f;  // a tiny negative rest rounds up to a whole turn
        }
    }
    return rest;
}

uint32_t StepsPerRevolution(const Motor_Close_ZYP_Dev* dev) {
    return static_cast<uint32_t>(dev->fullSteps) * dev->microstepping;
}

void RaiseHold(Motor_Close_ZYP_Dev* dev) {
    if (dev->positionFixFlag != kHoldCountMax) {
        dev->positionFixFlag = static_cast<uint8_t>(dev->positionFixFlag + 1U);
    }
}

// Takes over changed pulse settings; true when one changed. Without steps per
// revolution the speed of a frequency setting is 0.
bool TakePulseSettings(Motor_Close_ZYP_Dev* dev, uint32_t n, float frequency, float dutyCycle,
                       float speed) {
    if (speed != dev->speed) {
        dev->speed = speed;
        dev->frequency = static_cast<float>(n) * speed / 60.0f;
        dev->dutyCycle = 50.0f;
        return true;
    }
    if (frequency != dev->frequency || dutyCycle != dev->dutyCycle) {
        dev->frequency = frequency;
        dev->dutyCycle = dutyCycle;
        if (dev->dutyCycle < 0.0f) {
            dev->dutyCycle = 0.0f;
        } else if (dev->dutyCycle > 100.0f) {
            dev->dutyCycle = 100.0f;
        }
        dev->speed = (n == 0U) ? 0.0f
                               : static_cast<float>(static_cast<double>(dev->frequency) * 60.0 /
                                                    static_cast<double>(n));
        return true;
    }
    return false;
}

// Target of a counted move: the part turn of `steps` added to the start
// angle; whole turns do not count.
float CountedMoveTarget(uint16_t steps, uint32_t n, float startAngle) {
    const double partTurn =
        (n == 0U) ? 0.0 : static_cast<double>(steps % n) * 360.0 / static_cast<double>(n);
    return ReduceAngle(static_cast<float>(partTurn + static_cast<double>(startAngle)));
}

}  // namespace

uint8_t Motor_Close_Cycle(Motor_Close_ZYP_Dev* dev, uint8_t mode, uint8_t enable, uint8_t direction,
                          uint16_t stepCount, float frequency, float dutyCycle, float speed,
                          float currentAngle, uint8_t angleLock, float targetAngle) {
    const uint32_t n = StepsPerRevolution(dev);
    uint8_t result = 0U;

    if (mode != dev->mode) {
        dev->mode = mode;
        result = 1U;
    }
    if (enable != dev->enable) {
        dev->enable = enable;
        if (dev->autoPower == 0U) {
            (void)dev->enSet(enable);
        }
    }
    if (direction != dev->direction) {
        dev->direction = direction;
        (void)dev->dirSet(direction);
    }
    if (angleLock != dev->angleLock) {
        dev->angleLock = angleLock;
    }
    // Compared before reduction: a target of 360 or more is a change every time.
    if (targetAngle != dev->targetAngle) {
        dev->targetAngle = ReduceAngle(targetAngle);
        if (result == 0U) {
            result = 2U;
        }
    }
    if (stepCount != dev->stepCount) {
        dev->stepCount = stepCount;
        if (dev->mode == MOTOR_CLOSE_MODE_POST_MOTION) {
            result = 1U;
        }
    }
    if (TakePulseSettings(dev, n, frequency, dutyCycle, speed)) {
        if (dev->mode == MOTOR_CLOSE_MODE_NOCOUNT) {
            result = 1U;
        } else if (result != 1U) {
            result = 2U;
        }
    }

    // Position hold once the counted move's steps are taken over as 0.
    if (dev->mode == MOTOR_CLOSE_MODE_POST_MOTION && dev->stepCount == 0U) {
        if (dev->angleLock == 1U) {
            RaiseHold(dev);
        }
        if (dev->positionFixFlag != 0U) {
            if (Motor_MoveToAngleSteps(dev, dev->targetAngle, currentAngle) == 1U) {
                RaiseHold(dev);
            } else {
                dev->positionFixFlag = 0U;
            }
        }
    }

    if (dev->autoPower != 1U) {
        (void)dev->enSet(dev->enable);
    } else if (result == 0U && dev->stepCount == 0U && dev->positionFixFlag == 0U &&
               dev->mode != MOTOR_CLOSE_MODE_NOCOUNT) {
        (void)dev->enSet(0U);
        return 0U;
    } else {
        (void)dev->enSet(1U);
    }

    if (result != 1U) {
        return result;
    }
    switch (dev->mode) {
        case MOTOR_CLOSE_MODE_POST_MOTION:
            if (dev->positionFixFlag != 0U) {
                return 1U;  // a counted move or hold is already under way
            }
            dev->startAngle = currentAngle;
            dev->targetAngle = CountedMoveTarget(dev->stepCount, n, currentAngle);
            dev->pwmSetCount(dev->frequency, dev->dutyCycle, dev->stepCount);
            RaiseHold(dev);
            return 1U;
        case MOTOR_CLOSE_MODE_NOCOUNT:
            dev->pwmSet(dev->frequency, dev->dutyCycle);
            return 1U;
        default:
            return 1U;
    }
}

uint8_t Motor_MoveToAngleSteps(Motor_Close_ZYP_Dev* dev, float targetAngle, float currentAngle) {
    if (dev->fullSteps == 0U || dev->microstepping == 0U) {
        return 0U;  // no step angle: nothing to correct with
    }
    const float angleSpace = static_cast<float>(360.0 / static_cast<double>(dev->fullSteps) /
                                                static_cast<double>(dev->microstepping));
    uint8_t dir = 0U;
    uint16_t steps = 0U;
    if (currentAngle > targetAngle + angleSpace) {
        const float diff = currentAngle - targetAngle;
        if (diff <= kHalfTurn) {
            dir = 1U;
            steps = ZYP_FloatToInt<uint16_t>(diff / angleSpace);
        } else {
            dir = 0U;
            steps = ZYP_FloatToInt<uint16_t>(
                (static_cast<double>(targetAngle) + 360.0 - static_cast<double>(currentAngle)) /
                static_cast<double>(angleSpace));
        }
    } else if (targetAngle > currentAngle + angleSpace) {
        const float diff = targetAngle - currentAngle;
        if (diff <= kHalfTurn) {
            dir = 0U;
            steps = ZYP_FloatToInt<uint16_t>(diff / angleSpace);
        } else {
            dir = 1U;
            steps = ZYP_FloatToInt<uint16_t>(
                (static_cast<double>(currentAngle) + 360.0 - static_cast<double>(targetAngle)) /
                static_cast<double>(angleSpace));
        }
    }
    // Within one step (the way across 0/360 included, where the far-side
    // difference comes to less than one step): no correction.
    if (steps == 0U) {
        return 0U;
    }
    dev->stepCount = steps;
    (void)dev->dirSet(dir);
    dev->pwmSetCount(dev->frequency, dev->dutyCycle, dev->stepCount);
    return 1U;
}

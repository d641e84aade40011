#include "Motor_Open_ZYP.h"

uint8_t Motor_Open_Cycle(Motor_Open_ZYP_Dev* dev, uint8_t mode, uint8_t enable, uint8_t direction,
                         uint16_t stepCount, float frequency, float dutyCycle, float speed) {
    const uint32_t n = static_cast<uint32_t>(dev->fullSteps) * dev->microstepping;
    uint8_t result = 0U;

    if (mode != dev->mode) {
        dev->mode = mode;
        result = 1U;
    }
    if (enable != dev->enable) {
        dev->enable = enable;
        (void)dev->enSet(enable);
    }
    if (direction != dev->direction) {
        dev->direction = direction;
        (void)dev->dirSet(direction);
    }
    if (stepCount != dev->stepCount) {
        dev->stepCount = stepCount;
        if (dev->mode == MOTOR_OPEN_MODE_COUNT) {
            result = 1U;
        }
    }

    bool pulseChanged = false;
    if (speed != dev->speed) {
        dev->speed = speed;
        dev->frequency = static_cast<float>(n) * speed / 60.0f;
        dev->dutyCycle = 50.0f;
        pulseChanged = true;
    } else if (frequency != dev->frequency || dutyCycle != dev->dutyCycle) {
        dev->frequency = frequency;
        dev->dutyCycle = dutyCycle;
        if (dev->dutyCycle < 0.0f) {
            dev->dutyCycle = 0.0f;
        } else if (dev->dutyCycle > 100.0f) {
            dev->dutyCycle = 100.0f;
        }
        // Without steps per revolution there is no speed to a frequency.
        dev->speed = (n == 0U) ? 0.0f
                               : static_cast<float>(static_cast<double>(dev->frequency) * 60.0 /
                                                    static_cast<double>(n));
        pulseChanged = true;
    }
    // A pulse change restarts a counted run only when it is a single pulse.
    if (pulseChanged) {
        if (dev->mode == MOTOR_OPEN_MODE_NOCOUNT ||
            (dev->mode == MOTOR_OPEN_MODE_COUNT && dev->stepCount == 1U)) {
            result = 1U;
        }
    }

    if (result == 0U) {
        return 0U;
    }
    if (dev->mode == MOTOR_OPEN_MODE_COUNT) {
        dev->pwmSetCount(dev->frequency, dev->dutyCycle, dev->stepCount);
    } else if (dev->mode == MOTOR_OPEN_MODE_NOCOUNT) {
        dev->pwmSet(dev->frequency, dev->dutyCycle);
    }
    return 1U;
}

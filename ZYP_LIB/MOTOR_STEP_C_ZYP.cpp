#include "MOTOR_STEP_C_ZYP.h"

uint8_t MSC_Cycle(MOTOR_STEP_C_ZYP_Dev* dev, uint8_t mode, uint8_t enable, uint8_t direction,
                  uint16_t stepCount, float frequency, float dutyCycle, float speed,
                  float currentAngle, float targetAngle) {
    // The record's own angle lock as the argument is never a change; the hold
    // reads it from the record. The angle-lock mode, like every mode above 1,
    // starts nothing.
    return Motor_Close_Cycle(dev, mode, enable, direction, stepCount, frequency, dutyCycle, speed,
                             currentAngle, dev->angleLock, targetAngle);
}

uint8_t MSC_MoveToAngleSteps(MOTOR_STEP_C_ZYP_Dev* dev, float targetAngle, float currentAngle) {
    return Motor_MoveToAngleSteps(dev, targetAngle, currentAngle);
}

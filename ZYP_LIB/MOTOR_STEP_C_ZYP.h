// Second angle-target position loop: the loop of Motor_Close_ZYP with the
// angle lock set only by the record's owner (no cycle argument for it) and an
// angle-lock mode that starts nothing. Built on Motor_Close_ZYP.
#ifndef MOTOR_STEP_C_ZYP_H
#define MOTOR_STEP_C_ZYP_H

#include "INCLUDE_ZYP.h"
#include "Motor_Close_ZYP.h"

// Modes.
#define MOTOR_STEP_C_MODE_POST_MOTION 0x00  // counted moves of stepCount, then position hold
#define MOTOR_STEP_C_MODE_NOCOUNT 0x01      // continuous running
#define MOTOR_STEP_C_MODE_POSITION_CC 0x02  // settings taken over, nothing started
#define MOTOR_STEP_C_MODE_ANGLE_LOCK 0x03   // as MOTOR_STEP_C_MODE_POSITION_CC

// The record is the first loop's: the same fields in the same order.
typedef Motor_Close_ZYP_Dev MOTOR_STEP_C_ZYP_Dev;

// One control cycle with the current settings and the encoder angle (degrees,
// 0 to below 360); the position hold reads the record's angleLock, which only
// its owner sets. Returns 0 when nothing changed, 1 for a change that starts
// motion in the current mode, 2 for another change.
//
// Angles are brought into [0, 360): values of 360 or more lose whole turns
// (subtracted one at a time in single precision below 23040 degrees, as an
// exact remainder above), negative values gain them; an infinite or NaN angle
// is stored as NaN, a target the position hold never corrects towards.
uint8_t MSC_Cycle(MOTOR_STEP_C_ZYP_Dev* dev, uint8_t mode, uint8_t enable, uint8_t direction,
                  uint16_t stepCount, float frequency, float dutyCycle, float speed,
                  float currentAngle, float targetAngle);

// Starts a correction towards targetAngle along the shorter way round, of at
// most 65535 steps. Returns 1 when a correction was started, 0 when the shaft
// is within one step's angle of the target (also across 0/360) or the record
// has no steps per revolution.
uint8_t MSC_MoveToAngleSteps(MOTOR_STEP_C_ZYP_Dev* dev, float targetAngle, float currentAngle);

#endif

// Angle-target position loop on a pulse-width-modulated step output: a cycle
// takes over changed motor settings, starts continuous running or a counted
// move, switches the driver's power, and after a counted move holds the target
// angle with short counted corrections along the shorter way round.
#ifndef MOTOR_CLOSE_ZYP_H
#define MOTOR_CLOSE_ZYP_H

#include "INCLUDE_ZYP.h"

// Modes.
#define MOTOR_CLOSE_MODE_POST_MOTION 0x00  // counted moves of stepCount, then position hold
#define MOTOR_CLOSE_MODE_NOCOUNT 0x01      // continuous running
#define MOTOR_CLOSE_MODE_POSITION_CC 0x02  // settings taken over, nothing started

struct Motor_Close_ZYP_Dev {
    uint8_t (*enSet)(uint8_t en);                               // 1 energises, 0 releases
    uint8_t (*dirSet)(uint8_t dir);                             // direction input 0 or 1
    void (*pwmSet)(float freq, float duty);                     // continuous pulses, Hz and %
    void (*pwmSetCount)(float freq, float duty, uint16_t num);  // `num` pulses, then stop
    uint8_t mode;                                               // MOTOR_CLOSE_MODE_...
    uint8_t enable;                                             // enable setting last taken over
    uint8_t direction;                                          // direction setting last taken over
    uint16_t stepCount;               // steps of the counted move, or of the last correction
    float frequency;                  // step frequency, Hz
    float dutyCycle;                  // duty cycle of the step output, 0 to 100 %
    float speed;                      // revolutions per minute
    uint8_t autoPower;                // 1: power on only while there is something to do
    uint8_t forbidReverseCorrection;  // kept for the owner, unused here
    uint8_t positionFixFlag;          // 0 idle, else counted move or hold under way (to 255)
    float startAngle;                 // encoder angle at the start of the last counted move
    float targetAngle;                // target angle, degrees in [0, 360) or NaN for none
    uint8_t angleLock;                // 1: hold the target angle permanently
    uint16_t cycleSpace;              // kept for the owner, unused here
    uint16_t fullSteps;               // full steps per revolution
    uint8_t microstepping;            // microsteps per full step
    uint8_t lock;                     // library lock byte, unused here
};

// One control cycle with the current settings and the encoder angle (degrees,
// 0 to below 360). Returns 0 when nothing changed, 1 for a change that starts
// motion in the current mode, 2 for another change.
//
// Angles are brought into [0, 360): values of 360 or more lose whole turns
// (subtracted one at a time in single precision below 23040 degrees, as an
// exact remainder above), negative values gain them; an infinite or NaN angle
// is stored as NaN, a target the position hold never corrects towards.
uint8_t Motor_Close_Cycle(Motor_Close_ZYP_Dev* dev, uint8_t mode, uint8_t enable, uint8_t direction,
                          uint16_t stepCount, float frequency, float dutyCycle, float speed,
                          float currentAngle, uint8_t angleLock, float targetAngle);

// Starts a correction towards targetAngle along the shorter way round, of at
// most 65535 steps. Returns 1 when a correction was started, 0 when the shaft
// is within one step's angle of the target (also across 0/360) or the record
// has no steps per revolution.
uint8_t Motor_MoveToAngleSteps(Motor_Close_ZYP_Dev* dev, float targetAngle, float currentAngle);

#endif

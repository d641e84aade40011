// Open-loop step counter on a pulse-width-modulated step output: a cycle takes
// over changed motor settings and, on a relevant change, emits a counted
// number of step pulses or starts continuous pulses.
#ifndef MOTOR_OPEN_ZYP_H
#define MOTOR_OPEN_ZYP_H

#include "INCLUDE_ZYP.h"

// Modes; other values start nothing.
#define MOTOR_OPEN_MODE_COUNT 0x00    // counted pulses
#define MOTOR_OPEN_MODE_NOCOUNT 0x01  // continuous pulses

struct Motor_Open_ZYP_Dev {
    uint8_t (*enSet)(uint8_t en);                               // 1 energises, 0 releases
    uint8_t (*dirSet)(uint8_t dir);                             // direction input 0 or 1
    void (*pwmSet)(float freq, float duty);                     // continuous pulses, Hz and %
    void (*pwmSetCount)(float freq, float duty, uint16_t num);  // `num` pulses, then stop
    uint8_t mode;                                               // MOTOR_OPEN_MODE_...
    uint8_t enable;                                             // enable setting last taken over
    uint8_t direction;                                          // direction setting last taken over
    uint16_t stepCount;                                         // pulses of a counted run
    float frequency;                                            // step frequency, Hz
    float dutyCycle;        // duty cycle of the step output, 0 to 100 %
    float speed;            // revolutions per minute
    uint16_t fullSteps;     // full steps per revolution
    uint8_t microstepping;  // microsteps per full step
    uint8_t lock;           // library lock byte, unused here
};

// One control cycle with the current settings. Returns 1 when a change calls
// for a restart of the pulses (carried out in the counted and continuous
// modes), else 0.
uint8_t Motor_Open_Cycle(Motor_Open_ZYP_Dev* dev, uint8_t mode, uint8_t enable, uint8_t direction,
                         uint16_t stepCount, float frequency, float dutyCycle, float speed);

#endif

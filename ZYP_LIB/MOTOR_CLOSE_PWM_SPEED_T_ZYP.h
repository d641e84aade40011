// Older stepper speed-profile module: the same trapezoidal plan and integer
// step recursion as MOTOR_STEP_SPEED_T_C_ZYP, played out from a toggling
// compare timer, with the profile state in the record and an end-position
// check against the encoder after every move. No modes, no decelerating
// stop, no limit on corrections, and a 16-bit last delay.
#ifndef MOTOR_CLOSE_PWM_SPEED_T_ZYP_H
#define MOTOR_CLOSE_PWM_SPEED_T_ZYP_H

#include "INCLUDE_ZYP.h"

#define SPEED_T_STATE_STANDBY 0
#define SPEED_T_STATE_STOP 1
#define SPEED_T_STATE_ACCEL 2
#define SPEED_T_STATE_DECEL 3
#define SPEED_T_STATE_FULL 4
#define SPEED_T_STATE_COMPENSATE 5

struct MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev {
    uint8_t (*enSet)(uint8_t en);             // 1 energises the driver, 0 releases it
    uint8_t (*dirSet)(uint8_t dir);           // direction input from direction 0 or 1
    void (*start)(void);                      // step timer from a zero count, events on
    void (*stop)(void);                       // step timer off
    uint32_t (*getTimerCount)(void);          // step timer's count; not called here
    void (*setTimerCompare)(uint32_t delay);  // interval to the next compare event and on
    uint16_t fullSteps;                       // full steps per revolution
    uint16_t microstepping;                   // microsteps per full step
    uint32_t timerFreq;                       // step-rate base, Hz
    uint8_t mode;                             // not read here
    uint8_t enable;                           // enable state last requested
    uint8_t direction;                        // direction of the next move
    volatile uint8_t runState;                // SPEED_T_STATE_...
    uint8_t powerOnlyRun;                     // 1: energised only while running
    uint8_t unitDivision;                     // divisor of the speed and acceleration units
    uint32_t acceleration;                    // 1/unitDivision rad/s^2; 0 starts at full speed
    uint32_t deceleration;                    // 1/unitDivision rad/s^2; 0 no ramp down
    uint32_t fullSpeed;                       // 1/unitDivision rad/s; its square must fit 32 bits
    uint8_t pulseToggle;                      // compare events since the last step pass
    volatile uint32_t stepCountCurrent;       // steps counted in the current move
    int32_t celCount;                         // ramp step counter
    uint32_t fastStepDelay;                   // full-speed delay (no floor)
    int32_t stepDelay;                        // delay programmed at the next compare event
    uint32_t accelSteps;                      // planned steps to full speed
    uint32_t accelLimit;                      // step at which acceleration must end
    uint32_t decelSteps;                      // steps of the deceleration ramp
    uint32_t decelStart;                      // step count at which deceleration begins
    int32_t rest;                             // remainder of the integer recursion
    int16_t lastDelay;                        // delay where deceleration starts; 16 bits
    uint8_t lock;                             // library lock byte, unused here
};

// Position target and check state: one motor at a time.
extern float Motor_SpeedT_StartAngle;
extern uint32_t Motor_SpeedT_CurrentTurn;
extern float Motor_SpeedT_CurrentAngle;
extern uint32_t Motor_SpeedT_TargetTurn;
extern float Motor_SpeedT_TargetAngle;
extern float Motor_SpeedT_AnglePerStep;
extern uint32_t newStepDelay;
extern float angleDiff;
extern int32_t stepDiff;

uint8_t Motor_SpeedT_Move(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev, uint32_t steps, float startAngle);
void Motor_SpeedT_IRQHandler(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev);
void Motor_SpeedT_Stop(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev);
uint8_t Motor_SpeedT_IsRunning(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev);
void Motor_SpeedT_UpdateAngle(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev, uint32_t turn, float angle);
void Motor_SpeedT_Compensate(MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev* dev);

#endif

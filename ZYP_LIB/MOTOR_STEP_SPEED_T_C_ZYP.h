// Stepper speed-profile module: plans trapezoidal moves as integer step
// delays, plays them out from the step timer's compare interrupt, and in the
// closed distance mode checks and corrects the end position from an encoder.
#ifndef MOTOR_STEP_SPEED_T_C_ZYP_H
#define MOTOR_STEP_SPEED_T_C_ZYP_H

#include "INCLUDE_ZYP.h"

// Modes.
#define MSSTC_MODE_DISTANCE_CLOSE 0
#define MSSTC_MODE_DISTANCE_OPEN 1
#define MSSTC_MODE_SPEED_OPEN 2

// Corrections the position check runs after one move; the next check that
// still finds the shaft two or more steps off ends the move with
// MSSTC_CelCountErrCount at MSSTC_MAX_CORRECTIONS + 1. A correction larger
// than the move itself plus the step the check accepts, or than one
// revolution of steps, is not run: the position is lost, and the move ends at
// once, the count unchanged and MSSTC_StepDiff holding the difference.
#define MSSTC_MAX_CORRECTIONS 5

// States of the step pulse state machine.
#define MSSTC_STATE_STANDBY 0
#define MSSTC_STATE_STOP 1
#define MSSTC_STATE_ACCEL 2
#define MSSTC_STATE_DECEL 3
#define MSSTC_STATE_FULL 4
#define MSSTC_STATE_COMPENSATE 5

struct MOTOR_STEP_SPEED_T_C_ZYP_Dev {
    uint8_t (*enSet)(uint8_t en);             // 1 energises the driver, 0 releases it
    uint8_t (*dirSet)(uint8_t dir);           // direction input from direction 0 or 1
    void (*start)(void);                      // step timer from a zero count, compare events on
    void (*stop)(void);                       // step timer off
    void (*setTimerCompare)(uint32_t delay);  // interval to the next compare event and on
    uint32_t timerFreq;                  // step-rate base, Hz: delay d gives timerFreq/d steps/s
    uint32_t fullSteps;                  // full steps per revolution
    uint32_t microstepping;              // microsteps per full step
    uint8_t enable;                      // enable state last requested
    uint8_t direction;                   // direction of the next move
    uint32_t fullSpeed;                  // full speed, 1/unitDivision rad/s
    uint32_t unitDivision;               // divisor of the speed and acceleration units
    uint32_t acceleration;               // 1/unitDivision rad/s^2; 0 starts at full speed
    uint32_t deceleration;               // 1/unitDivision rad/s^2; 0 no ramp down
    uint8_t mode;                        // MSSTC_MODE_...
    float angleLock;                     // stored by the application, unused here
    uint8_t powerOnlyRun;                // 1: energised only while running
    uint8_t turnBackAllowed;             // 1: a correction may run backwards
    volatile uint8_t runState;           // MSSTC_STATE_...
    volatile uint32_t stepCountCurrent;  // steps counted in the current move
    uint32_t accelSteps;                 // planned steps to full speed
    uint32_t accelLimit;                 // step at which acceleration must end
    uint32_t decelSteps;                 // steps of the deceleration ramp
    uint32_t decelStart;                 // step count at which deceleration begins
    uint8_t lock;                        // library lock byte, unused here
};

// Module state: one motor per firmware.
extern uint8_t MSSTC_PulseToggle;
extern uint8_t MSSTC_CelCountErrCount;
extern int32_t MSSTC_CelCount;
extern uint32_t MSSTC_FastStepDelay;
extern int32_t MSSTC_StepDelay;
extern uint32_t MSSTC_NewStepDelay;
extern int32_t MSSTC_Rest;
extern int32_t MSSTC_LastDelay;
extern uint32_t MSSTC_CurrentTurn;
extern float MSSTC_CurrentAngle;
extern uint32_t MSSTC_TargetTurn;
extern float MSSTC_TargetAngle;
extern float MSSTC_AnglePerStep;
extern int32_t MSSTC_StepDiff;
extern uint32_t MSSTC_MoveSteps;  // steps of the move the check corrects
extern float K;                   // correction factor of the first step delay
// Timer counts each compare event comes later than its delay asks (the
// binding's restart of the count after the match); the stop's ramp length is
// taken from the interval the output really runs at. 0 by default.
extern uint32_t MSSTC_EventLatency;
// f^2 alpha u / (2 a) of the last plan: a stop's ramp steps are this over the
// interval squared. 0 without a deceleration.
extern float MSSTC_StopRampScale;

uint8_t MSSTC_Move(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev, uint32_t steps, float startAngle);
void MSSTC_UpdateFullSpeed(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev);
uint8_t MSSTC_IsRunning(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev);
void MSSTC_IRQHandler(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev);
// Decelerating stop: a ramp from the speed in force down to the start speed.
void MSSTC_Stop(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev);
// Steps of the ramp from the speed of an interval (timer counts between two
// compare events) to the start speed, at the deceleration setting of the
// last plan; 1 without a deceleration.
uint32_t MSSTC_StopRampSteps(uint32_t interval);
void MSSTC_Scram(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev);
void MSSTC_UpdateAngle(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev, uint32_t turn, float angle);
void MSSTC_Compensate(MOTOR_STEP_SPEED_T_C_ZYP_Dev* dev);

#endif

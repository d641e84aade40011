// Temperature monitoring and fan control: the internal reference and sensor,
// the board thermistor, and the fan PWM in one of four modes.
#ifndef FAN_H
#define FAN_H

#include "main.h"

// Compare value of a fully driven fan: the whole 10000-count PWM period.
#define FAN_PWM_FULL 10000

extern uint8_t fanLevel;      // 0 off, 0xFF full, 1..254 a step of mode 1
extern uint8_t fanLevelLast;  // level last applied to the PWM output
extern float currentPwm;      // compare value of the present mode-1 step

void FAN_Init(void);
void MCU_CoreAdcGet(void);
void BoardTempGet(void);
void FAN_ControlCycle(void);

#endif

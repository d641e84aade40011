// Status LED blinker: plays a blink pattern on one LED, one step per call.
#ifndef LED_ZYP_H
#define LED_ZYP_H

#include "INCLUDE_ZYP.h"

// Blink types written into ledBlinkType.
#define LED_ZYP_TYPE_ON 0U           // constantly on
#define LED_ZYP_TYPE_TOGGLE 1U       // off, on, repeating
#define LED_ZYP_TYPE_SLOW 16U        // 9 steps off, 11 steps on
#define LED_ZYP_TYPE_2PULSE 2U       // two dark pulses, then on until longSteps
#define LED_ZYP_TYPE_2PULSE_INV 32U  // two light pulses, then off until longSteps
#define LED_ZYP_TYPE_3PULSE 3U       // three dark pulses, then on until longSteps
#define LED_ZYP_TYPE_3PULSE_INV 48U  // three light pulses, then off until longSteps

struct LED_ZYP_Dev {
    uint32_t ledBlinkStep;   // position within the present pattern
    uint8_t ledBlinkType;    // selected pattern
    void (*ioSet)(uint8_t);  // drives the LED output to level 0 or 1
    uint8_t longSteps;       // step at which the multi-pulse patterns restart
    uint8_t lock;            // __ZYP_LOCKED during a call, else __ZYP_UNLOCKED
};

// Plays one step of the selected pattern. Returns __ZYP_OK, or __ZYP_BUSY when
// the record is locked.
uint8_t SysLedBlink(LED_ZYP_Dev* dev);

#endif

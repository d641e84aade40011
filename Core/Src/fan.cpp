#include "fan.h"

#include <cmath>

#include "ALGO_Temperature_ZYP.h"
#include "HW_ADC_ZYP.h"
#include "adc.h"
#include "rgf.h"
#include "tim.h"

uint8_t fanLevel = 0;
uint8_t fanLevelLast = 0;
float currentPwm = 0.0f;

void FAN_Init(void) {
    RGF_MOTOR_FAN_EN = 2.0f;
    RGF_MOTOR_FAN_BASE = 0.0f;
    RGF_MOTOR_FAN_LOW_T = 40.0f;
    RGF_MOTOR_FAN_HIGH_T = 80.0f;
    RGF_MOTOR_FAN_T_SPACE = 5.0f;
}

// The internal reference (taken as 1200 mV) gives the millivolts per count;
// with it the reference itself and the internal temperature sensor (1430 mV
// at 25 °C, falling 4.3 mV per °C) are measured.
void MCU_CoreAdcGet(void) {
    const uint16_t ref = ADC_Get(&hadc1, ADC_CHANNEL_VREFINT);
    const uint16_t ref2 = ADC_Get(&hadc1, ADC_CHANNEL_VREFINT);
    const uint16_t sensor = ADC_Get(&hadc1, ADC_CHANNEL_TEMPSENSOR);
    if (ref == 0U) {
        // No reference reading (a failed conversion): there is no scale, so the
        // three registers keep their last values rather than take infinities.
        return;
    }
    const float k = static_cast<float>(1200.0 / static_cast<double>(ref));
    const float base = static_cast<float>(ref2) * k;
    const float vs = static_cast<float>(sensor) * k;
    const float temp = static_cast<float>((1430.0 - static_cast<double>(vs)) / 4.3 + 25.0);
    RGF_VOL_PER_AD = k;
    RGF_MCU_BASE_VOL = base;
    RGF_MCU_TEMP = temp;
}

// Thermistor divider: 10 kΩ from 3300 mV to the input, the NTC (10 kΩ at
// 25 °C, B 3950) to ground; counts scaled by a fixed 1000/1200 mV.
void BoardTempGet(void) {
    const uint16_t n = ADC_Get(&hadc1, ADC_CHANNEL_9);
    const double v = static_cast<double>(n) * 1000.0 / 1200.0;
    RGF_BOARD_TEMP = static_cast<float>(ALGO_VolToKelvinTemp(v, 3300.0, 10.0, 10.0, 3950.0, 1));
}

namespace {

// Mode 1: the step of the temperature between L and H in steps of S, and
// the compare value of that step above the base duty. The thresholds decide
// first, whatever the settings: from H - S on full, up to L off (with H not
// above L and S positive nothing lies between them). Only between them is
// there a step to compute; settings that give no step there (S not a positive
// finite number, a threshold not a number) run the fan full, the safe side,
// rather than divide by them.
void SteppedLevel(float t, float low, float high, float space) {
    if (t >= high - space) {
        fanLevel = 0xFF;
        return;
    }
    if (t <= low) {
        fanLevel = 0;
        return;
    }
    if (!(space > 0.0f) || !std::isfinite(space)) {
        fanLevel = 0xFF;
        return;
    }
    const float k = (t - low) / space;
    if (static_cast<uint8_t>(RGF_ToU8(k) + 1U) == fanLevel) {
        return;  // same step as before
    }
    fanLevel = static_cast<uint8_t>(RGF_ToU8(k) + 1U);
    const float n = (high - low) / space;
    if (!(n > 0.0f)) {
        fanLevel = 0xFF;  // no count of steps from L to H (a threshold not a number)
        return;
    }
    const float b = RGF_MOTOR_FAN_BASE / 100.0f * static_cast<float>(FAN_PWM_FULL);
    currentPwm = static_cast<float>(static_cast<double>(b) +
                                    (FAN_PWM_FULL - static_cast<double>(b)) *
                                        static_cast<double>(fanLevel) / static_cast<double>(n));
    if (currentPwm >= static_cast<float>(FAN_PWM_FULL)) {
        currentPwm = static_cast<float>(FAN_PWM_FULL);
        fanLevel = static_cast<uint8_t>(RGF_ToU8(n) + 1U);
    }
}

}  // namespace

void FAN_ControlCycle(void) {
    const float t = RGF_BOARD_TEMP;
    const float low = RGF_MOTOR_FAN_LOW_T;
    const float high = RGF_MOTOR_FAN_HIGH_T;
    const float space = RGF_MOTOR_FAN_T_SPACE;

    switch (RGF_ToU8(RGF_MOTOR_FAN_EN)) {
        case 2:  // on/off with hysteresis
            if (t > low) {
                fanLevel = 0xFF;
            } else if (t < low - space) {
                fanLevel = 0;
            }
            break;
        case 10:
            fanLevel = 0xFF;
            break;
        case 1:
            SteppedLevel(t, low, high, space);
            break;
        default:
            fanLevel = 0;
            break;
    }

    if (fanLevel == fanLevelLast) {
        return;  // the output is touched only when the level changes
    }
    fanLevelLast = fanLevel;
    if (fanLevel == 0xFF) {
        HAL_TIM_PWM_Stop(&htim3, TIM_CHANNEL_1);
        __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_1, FAN_PWM_FULL);
        HAL_TIM_PWM_Start(&htim3, TIM_CHANNEL_1);
    } else if (fanLevel == 0) {
        __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_1, 0);
        HAL_TIM_PWM_Stop(&htim3, TIM_CHANNEL_1);
    } else {
        HAL_TIM_PWM_Stop(&htim3, TIM_CHANNEL_1);
        __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_1, RGF_ToU32(currentPwm));
        HAL_TIM_PWM_Start(&htim3, TIM_CHANNEL_1);
    }
}

// One blocking single conversion of a regular ADC channel.
#ifndef HW_ADC_ZYP_H
#define HW_ADC_ZYP_H

#include "INCLUDE_ZYP.h"
#include "stm32f1xx_hal.h"

// Sampling time of every channel ADC_Get selects: the longest the ADC offers.
#define SAMPETIME ADC_SAMPLETIME_239CYCLES_5

// Selects `channel` (0 keeps the present one), converts once and returns the
// 12-bit result, or 0 when no result came within 1000 ms.
uint16_t ADC_Get(ADC_HandleTypeDef* adc, uint32_t channel);

#endif

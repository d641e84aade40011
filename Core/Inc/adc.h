// ADC1: board thermistor, internal temperature sensor and reference.
#ifndef ADC_H
#define ADC_H

#include "main.h"

extern ADC_HandleTypeDef hadc1;

void MX_ADC1_Init(void);

#endif

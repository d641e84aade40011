// ADC: handle and set-up.
#ifndef STM32F1XX_HAL_ADC_H
#define STM32F1XX_HAL_ADC_H

#include "stm32f1xx_hal_def.h"

struct ADC_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern ADC_TypeDef* const ADC1;
}

typedef struct {
    ADC_TypeDef* Instance;
} ADC_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* handle);
void HAL_ADC_MspInit(ADC_HandleTypeDef* handle);
}

#endif

// Real-time clock: handle and set-up.
#ifndef STM32F1XX_HAL_RTC_H
#define STM32F1XX_HAL_RTC_H

#include "stm32f1xx_hal_def.h"

struct RTC_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern RTC_TypeDef* const RTC;
}

typedef struct {
    RTC_TypeDef* Instance;
} RTC_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* handle);
void HAL_RTC_MspInit(RTC_HandleTypeDef* handle);
}

#endif

// CAN controller: handle and set-up.
#ifndef STM32F1XX_HAL_CAN_H
#define STM32F1XX_HAL_CAN_H

#include "stm32f1xx_hal_def.h"

struct CAN_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern CAN_TypeDef* const CAN1;
}

typedef struct {
    CAN_TypeDef* Instance;
} CAN_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef* handle);
void HAL_CAN_MspInit(CAN_HandleTypeDef* handle);
}

#endif

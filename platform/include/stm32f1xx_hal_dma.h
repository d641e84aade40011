// DMA channels: handle and set-up.
#ifndef STM32F1XX_HAL_DMA_H
#define STM32F1XX_HAL_DMA_H

#include "stm32f1xx_hal_def.h"

struct DMA_Channel_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern DMA_Channel_TypeDef* const DMA1_Channel6;
}

typedef struct {
    DMA_Channel_TypeDef* Instance;
} DMA_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* handle);
}

#endif

// SPI master: handle and set-up.
#ifndef STM32F1XX_HAL_SPI_H
#define STM32F1XX_HAL_SPI_H

#include "stm32f1xx_hal_def.h"

struct SPI_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern SPI_TypeDef* const SPI1;
}

typedef struct {
    SPI_TypeDef* Instance;
} SPI_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* handle);
void HAL_SPI_MspInit(SPI_HandleTypeDef* handle);
}

#endif

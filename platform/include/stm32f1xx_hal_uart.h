// UART: handle and set-up.
#ifndef STM32F1XX_HAL_UART_H
#define STM32F1XX_HAL_UART_H

#include "stm32f1xx_hal_def.h"

struct USART_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern USART_TypeDef* const USART2;
}

typedef struct {
    USART_TypeDef* Instance;
} UART_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* handle);
void HAL_UART_MspInit(UART_HandleTypeDef* handle);
}

#endif

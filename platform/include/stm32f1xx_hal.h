// Our own declarations of the peripheral and core operations the firmware uses.
// Two backends implement them: the simulated microcontroller and the real chip.
#ifndef STM32F1XX_HAL_H
#define STM32F1XX_HAL_H

#include "stm32f1xx_hal_def.h"
#include "stm32f1xx_hal_cortex.h"
#include "stm32f1xx_hal_rcc.h"
#include "stm32f1xx_hal_gpio.h"
#include "stm32f1xx_hal_tim.h"
#include "stm32f1xx_hal_dma.h"
#include "stm32f1xx_hal_spi.h"
#include "stm32f1xx_hal_uart.h"
#include "stm32f1xx_hal_adc.h"
#include "stm32f1xx_hal_can.h"
#include "stm32f1xx_hal_rtc.h"
#include "stm32f1xx_hal_flash.h"

extern "C" {
// Prefetch on, 4 bits of pre-emption priority, 1 ms SysTick at TICK_INT_PRIORITY,
// then HAL_MspInit.
HAL_StatusTypeDef HAL_Init(void);
// Every peripheral on the two peripheral buses back to its reset state, by
// their reset registers; their clock gates stay as they are.
HAL_StatusTypeDef HAL_DeInit(void);
void HAL_MspInit(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
// Waits at least Delay milliseconds, counted by the SysTick interrupt.
void HAL_Delay(uint32_t Delay);
}

#endif

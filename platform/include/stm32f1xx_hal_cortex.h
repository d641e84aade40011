// Core operations: interrupt numbers, priorities, enables and masking.
#ifndef STM32F1XX_HAL_CORTEX_H
#define STM32F1XX_HAL_CORTEX_H

#include "stm32f1xx_hal_def.h"

// Interrupt numbers of the vectors this board uses; core exceptions are negative.
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    DMA1_Channel6_IRQn = 16,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    EXTI9_5_IRQn = 23,
    TIM1_UP_IRQn = 25,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    USART2_IRQn = 38,
    EXTI15_10_IRQn = 40,
} IRQn_Type;

#define NVIC_PRIORITYGROUP_4 0x00000003U  // 4 bits pre-emption, 0 bits sub-priority
#define TICK_INT_PRIORITY 15U

extern "C" {
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);
uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn);
void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn);
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);

void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_PRIMASK(void);

// Stops the processor for good; interrupts are already masked. Never returns.
// `where` names the place that gave up, for a debugger or the simulator.
[[noreturn]] void PLATFORM_Halt(const char* where);
}

#endif

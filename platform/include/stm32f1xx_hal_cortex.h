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

// Table offset field of the vector table base register (bits 28:7): a vector
// table starts on a 128-byte boundary.
#define SCB_VTOR_TBLOFF_Msk 0x1FFFFF80U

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
void __set_BASEPRI(uint32_t basePri);
void __set_FAULTMASK(uint32_t faultMask);
// Stack selection and privilege of thread mode; 0 is privileged on the main
// stack.
void __set_CONTROL(uint32_t control);
// Data and instruction synchronisation barriers.
void __DSB(void);
void __ISB(void);

// Hand-off to another image.
// SysTick stopped: control, reload and current value 0.
void PLATFORM_SysTickStop(void);
// Every interrupt line disabled and its pending request dropped: all ones to
// each of the 8 clear-enable and clear-pending words.
void PLATFORM_NVIC_ClearAll(void);
// Vector table base register; `base` already on a 128-byte boundary.
void PLATFORM_SetVectorTable(uint32_t base);
// The 32-bit word at `address` (an image's vector words in flash).
uint32_t PLATFORM_ReadWord(uint32_t address);
// Loads the main stack pointer and branches to `entry` (with its Thumb bit),
// as one step: nothing runs on the stack in between. Never returns.
[[noreturn]] void PLATFORM_StartImage(uint32_t stackPointer, uint32_t entry);

// Requests a system reset (AIRCR.SYSRESETREQ) with interrupts masked and
// waits for it. The core starts again from the reset entry, which sets up
// RAM afresh, with the peripherals at their reset values; flash and the
// backup domain (its data registers, the RTC) keep what they hold. Never
// returns.
[[noreturn]] void PLATFORM_SystemReset(void);

// Stops the processor for good; interrupts are already masked. Never returns.
// `where` names the place that gave up, for a debugger or the simulator.
[[noreturn]] void PLATFORM_Halt(const char* where);
}

#endif

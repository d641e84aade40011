#include "stm32f1xx_it.h"

#include "can.h"
#include "motor.h"
#include "tim.h"
#include "usart.h"

// Faults stop the processor; the debugger finds it here.
void NMI_Handler(void) {
    PLATFORM_Halt("NMI_Handler");
}
void HardFault_Handler(void) {
    PLATFORM_Halt("HardFault_Handler");
}
void MemManage_Handler(void) {
    PLATFORM_Halt("MemManage_Handler");
}
void BusFault_Handler(void) {
    PLATFORM_Halt("BusFault_Handler");
}
void UsageFault_Handler(void) {
    PLATFORM_Halt("UsageFault_Handler");
}
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) {
    HAL_IncTick();
}

// Step timer: of TIM1's compare events only channel 1's interrupt is ever on.
// Its flag is read and cleared in one platform operation.
void TIM1_CC_IRQHandler(void) {
    if (PLATFORM_TIM_TakeITFlags(MS_1_TIM_INSTANCE, MS_1_TIM_IT_CC) != 0U) {
        MSSTC_1_CompareEvent();
    }
}
void TIM2_IRQHandler(void) {
    HAL_TIM_IRQHandler(&htim2);
}
// The 1 ms tick: of TIM4's interrupts only the update is ever on.
void TIM4_IRQHandler(void) {
    __HAL_TIM_CLEAR_IT(&htim4, TIM_IT_UPDATE);
    Tick_1ms();
}

void EXTI9_5_IRQHandler(void) {
    HAL_GPIO_EXTI_IRQHandler(MS_INDEX_Pin);
}
void EXTI15_10_IRQHandler(void) {
    HAL_GPIO_EXTI_IRQHandler(MS_DIAG_Pin);
}

void DMA1_Channel6_IRQHandler(void) {
    Uart_1_DmaIRQHandler();
}
void USART2_IRQHandler(void) {
    Uart_1_IRQHandler();
}

// Each receive FIFO has its vector, and only its message-pending interrupt
// is on: the vector takes one frame of its FIFO; while more wait, the
// interrupt stays pending and the vector runs again.
void USB_LP_CAN1_RX0_IRQHandler(void) {
    CAN_1_RxProcess(&hcan, CAN_RX_FIFO0);
}
void CAN1_RX1_IRQHandler(void) {
    CAN_1_RxProcess(&hcan, CAN_RX_FIFO1);
}

// Application core: board pin names, the records the application owns, and
// the start-up, loop and task functions.
#ifndef MAIN_H
#define MAIN_H

#include "stm32f1xx_hal.h"

#include "HW_TIMER_ZYP.h"
#include "LED_ZYP.h"

// Pins of the board.
#define SYSLED_Pin GPIO_PIN_0
#define SYSLED_GPIO_Port GPIOA
#define RS485_EN_Pin GPIO_PIN_1
#define RS485_EN_GPIO_Port GPIOA
#define FAN_Pin GPIO_PIN_6
#define FAN_GPIO_Port GPIOA
#define MS_STEP_Pin GPIO_PIN_8
#define MS_STEP_GPIO_Port GPIOA
#define MS_INDEX_Pin GPIO_PIN_9
#define MS_INDEX_GPIO_Port GPIOA
#define MS_DIAG_Pin GPIO_PIN_10
#define MS_DIAG_GPIO_Port GPIOA
#define MS_MS2_Pin GPIO_PIN_11
#define MS_MS2_GPIO_Port GPIOA
#define MS_MS1_Pin GPIO_PIN_12
#define MS_MS1_GPIO_Port GPIOA
#define SPI1_NSS_Pin GPIO_PIN_15
#define SPI1_NSS_GPIO_Port GPIOA
#define MS_DIR_Pin GPIO_PIN_0
#define MS_DIR_GPIO_Port GPIOB
#define NTC_Pin GPIO_PIN_1
#define NTC_GPIO_Port GPIOB
#define MS_SP_Pin GPIO_PIN_6
#define MS_SP_GPIO_Port GPIOB
#define MS_EN_Pin GPIO_PIN_7
#define MS_EN_GPIO_Port GPIOB
#define SEL_D_Pin GPIO_PIN_12
#define SEL_D_GPIO_Port GPIOB
#define SEL_C_Pin GPIO_PIN_13
#define SEL_C_GPIO_Port GPIOB
#define SEL_B_Pin GPIO_PIN_14
#define SEL_B_GPIO_Port GPIOB
#define SEL_A_Pin GPIO_PIN_15
#define SEL_A_GPIO_Port GPIOB

// Step timer of motor 1.
#define MS_1_TIM htim1
#define MS_1_TIM_INSTANCE TIM1  // its registers, without a load through the handle
#define MS_1_TIM_CHANNEL TIM_CHANNEL_1
#define MS_1_TIM_ACTIVE_CHANNEL HAL_TIM_ACTIVE_CHANNEL_1
#define MS_1_TIM_IT_CC TIM_IT_CC1

extern LED_ZYP_Dev LED_ZYP_t_1;
extern HW_TIMER_ZYP_Dev HW_TIMER_ZYP_Dev_4;

// Start-up up to the main loop: HAL, clock, peripherals, MainInit. The chip's
// main and the virtual node both call it, then MainLoopPass forever.
void MainBoot(void);
// One pass of the super-loop.
void MainLoopPass(void);

void MainInit(void);
uint8_t ADDR_KEY_Scan(void);
uint8_t KEY_Filter(GPIO_TypeDef* port, uint16_t pin);
void TimerLoopProcess_User_4(void);
void TimerInit_4(void);
// What differs between the node's own image and the pair's application (one
// of image_node.cpp and image_app.cpp is linked): the first thing at start-up,
// and a step of the 100 ms cycle that acts on the reset registers.
void NodeImage_Start(void);
void NodeImage_Cycle(void);
void Tick_1ms(void);
void SysLed_1_IO_SET(uint8_t level);
void SystemClock_Config(void);

extern "C" {
[[noreturn]] void Error_Handler(void);
}

#endif

// Clock tree: oscillators, PLL, bus dividers, peripheral clocks and remapping.
#ifndef STM32F1XX_HAL_RCC_H
#define STM32F1XX_HAL_RCC_H

#include "stm32f1xx_hal_def.h"

#define RCC_OSCILLATORTYPE_NONE 0x00U
#define RCC_OSCILLATORTYPE_HSE 0x01U
#define RCC_OSCILLATORTYPE_HSI 0x02U
#define RCC_OSCILLATORTYPE_LSE 0x04U
#define RCC_OSCILLATORTYPE_LSI 0x08U

#define RCC_HSE_OFF 0x00U
#define RCC_HSE_ON 0x01U
#define RCC_HSE_PREDIV_DIV1 0x00U
#define RCC_HSE_PREDIV_DIV2 0x01U
#define RCC_HSI_OFF 0x00U
#define RCC_HSI_ON 0x01U
#define RCC_HSICALIBRATION_DEFAULT 0x10U
#define RCC_LSI_OFF 0x00U
#define RCC_LSI_ON 0x01U

#define RCC_PLL_NONE 0x00U
#define RCC_PLL_OFF 0x01U
#define RCC_PLL_ON 0x02U
#define RCC_PLLSOURCE_HSI_DIV2 0x00U
#define RCC_PLLSOURCE_HSE 0x01U
// PLL multiplication factors 2 to 16, by their factor.
#define RCC_PLL_MUL2 2U
#define RCC_PLL_MUL3 3U
#define RCC_PLL_MUL4 4U
#define RCC_PLL_MUL5 5U
#define RCC_PLL_MUL6 6U
#define RCC_PLL_MUL7 7U
#define RCC_PLL_MUL8 8U
#define RCC_PLL_MUL9 9U
#define RCC_PLL_MUL10 10U
#define RCC_PLL_MUL11 11U
#define RCC_PLL_MUL12 12U
#define RCC_PLL_MUL13 13U
#define RCC_PLL_MUL14 14U
#define RCC_PLL_MUL15 15U
#define RCC_PLL_MUL16 16U

typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t HSEPredivValue;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

#define RCC_CLOCKTYPE_SYSCLK 0x01U
#define RCC_CLOCKTYPE_HCLK 0x02U
#define RCC_CLOCKTYPE_PCLK1 0x04U
#define RCC_CLOCKTYPE_PCLK2 0x08U

#define RCC_SYSCLKSOURCE_HSI 0x00U
#define RCC_SYSCLKSOURCE_HSE 0x01U
#define RCC_SYSCLKSOURCE_PLLCLK 0x02U

// Bus dividers, by their divisor.
#define RCC_SYSCLK_DIV1 1U
#define RCC_SYSCLK_DIV2 2U
#define RCC_SYSCLK_DIV4 4U
#define RCC_HCLK_DIV1 1U
#define RCC_HCLK_DIV2 2U
#define RCC_HCLK_DIV4 4U
#define RCC_HCLK_DIV8 8U
#define RCC_HCLK_DIV16 16U

#define FLASH_LATENCY_0 0U
#define FLASH_LATENCY_1 1U
#define FLASH_LATENCY_2 2U

typedef struct {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
    uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

#define RCC_PERIPHCLK_RTC 0x01U
#define RCC_PERIPHCLK_ADC 0x02U
#define RCC_RTCCLKSOURCE_NO_CLK 0x00U
#define RCC_RTCCLKSOURCE_LSE 0x01U
#define RCC_RTCCLKSOURCE_LSI 0x02U
#define RCC_RTCCLKSOURCE_HSE_DIV128 0x03U
// ADC prescalers, by their divisor.
#define RCC_ADCPCLK2_DIV2 2U
#define RCC_ADCPCLK2_DIV4 4U
#define RCC_ADCPCLK2_DIV6 6U
#define RCC_ADCPCLK2_DIV8 8U

typedef struct {
    uint32_t PeriphClockSelection;
    uint32_t RTCClockSelection;
    uint32_t AdcClockSelection;
} RCC_PeriphCLKInitTypeDef;

// Peripheral clock gates and pin remapping.
typedef enum {
    RCC_GATE_AFIO,
    RCC_GATE_PWR,
    RCC_GATE_BKP,
    RCC_GATE_GPIOA,
    RCC_GATE_GPIOB,
    RCC_GATE_GPIOD,
    RCC_GATE_DMA1,
    RCC_GATE_TIM1,
    RCC_GATE_TIM2,
    RCC_GATE_TIM3,
    RCC_GATE_TIM4,
    RCC_GATE_SPI1,
    RCC_GATE_USART2,
    RCC_GATE_ADC1,
    RCC_GATE_CAN1,
    RCC_GATE_RTC,
    RCC_GATE_GPIOC,
    RCC_GATE_GPIOE,
    RCC_GATE_COUNT
} RCC_Gate;

typedef enum {
    AFIO_REMAP_SWJ_NOJTAG,
    AFIO_REMAP_SPI1_ENABLE,
    AFIO_REMAP_CAN1_2,
    AFIO_REMAP_COUNT
} AFIO_Remap;

extern "C" {
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
// Clock system back to its reset configuration: the internal 8 MHz oscillator
// on and driving the system, crystal and PLL off, every divider at 1 (the ADC
// prescaler at 2), clock interrupts off and their flags cleared. A running
// SysTick keeps its 1 ms at the new clock; a stopped one stays stopped.
HAL_StatusTypeDef HAL_RCC_DeInit(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);
void PLATFORM_ClockGate(RCC_Gate gate, uint32_t on);
void PLATFORM_Remap(AFIO_Remap remap);
extern uint32_t SystemCoreClock;
}

#define __HAL_RCC_AFIO_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_AFIO, 1U)
#define __HAL_RCC_PWR_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_PWR, 1U)
#define __HAL_RCC_BKP_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_BKP, 1U)
#define __HAL_RCC_GPIOA_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_GPIOA, 1U)
#define __HAL_RCC_GPIOB_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_GPIOB, 1U)
#define __HAL_RCC_GPIOC_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_GPIOC, 1U)
#define __HAL_RCC_GPIOD_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_GPIOD, 1U)
#define __HAL_RCC_GPIOE_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_GPIOE, 1U)
#define __HAL_RCC_GPIOA_CLK_DISABLE() PLATFORM_ClockGate(RCC_GATE_GPIOA, 0U)
#define __HAL_RCC_GPIOB_CLK_DISABLE() PLATFORM_ClockGate(RCC_GATE_GPIOB, 0U)
#define __HAL_RCC_GPIOC_CLK_DISABLE() PLATFORM_ClockGate(RCC_GATE_GPIOC, 0U)
#define __HAL_RCC_GPIOD_CLK_DISABLE() PLATFORM_ClockGate(RCC_GATE_GPIOD, 0U)
#define __HAL_RCC_GPIOE_CLK_DISABLE() PLATFORM_ClockGate(RCC_GATE_GPIOE, 0U)
#define __HAL_RCC_DMA1_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_DMA1, 1U)
#define __HAL_RCC_TIM1_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_TIM1, 1U)
#define __HAL_RCC_TIM2_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_TIM2, 1U)
#define __HAL_RCC_TIM3_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_TIM3, 1U)
#define __HAL_RCC_TIM4_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_TIM4, 1U)
#define __HAL_RCC_SPI1_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_SPI1, 1U)
#define __HAL_RCC_USART2_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_USART2, 1U)
#define __HAL_RCC_ADC1_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_ADC1, 1U)
#define __HAL_RCC_CAN1_CLK_ENABLE() PLATFORM_ClockGate(RCC_GATE_CAN1, 1U)
#define __HAL_RCC_RTC_ENABLE() PLATFORM_ClockGate(RCC_GATE_RTC, 1U)
#define __HAL_AFIO_REMAP_SWJ_NOJTAG() PLATFORM_Remap(AFIO_REMAP_SWJ_NOJTAG)
#define __HAL_AFIO_REMAP_SPI1_ENABLE() PLATFORM_Remap(AFIO_REMAP_SPI1_ENABLE)
#define __HAL_AFIO_REMAP_CAN1_2() PLATFORM_Remap(AFIO_REMAP_CAN1_2)

#endif

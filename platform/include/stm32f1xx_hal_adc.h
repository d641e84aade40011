// ADC: handle, set-up, regular channel selection, software-started single
// conversions and their state.
#ifndef STM32F1XX_HAL_ADC_H
#define STM32F1XX_HAL_ADC_H

#include "stm32f1xx_hal_def.h"

struct ADC_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern ADC_TypeDef* const ADC1;
}

#define ADC_DATAALIGN_RIGHT 0x00U
#define ADC_DATAALIGN_LEFT 0x01U
#define ADC_SCAN_DISABLE 0x00U
#define ADC_SCAN_ENABLE 0x01U
#define ADC_SOFTWARE_START 0x00U

// Channels by number; 16 is the internal temperature sensor, 17 the internal reference.
#define ADC_CHANNEL_0 0U
#define ADC_CHANNEL_1 1U
#define ADC_CHANNEL_2 2U
#define ADC_CHANNEL_3 3U
#define ADC_CHANNEL_4 4U
#define ADC_CHANNEL_5 5U
#define ADC_CHANNEL_6 6U
#define ADC_CHANNEL_7 7U
#define ADC_CHANNEL_8 8U
#define ADC_CHANNEL_9 9U
#define ADC_CHANNEL_10 10U
#define ADC_CHANNEL_11 11U
#define ADC_CHANNEL_12 12U
#define ADC_CHANNEL_13 13U
#define ADC_CHANNEL_14 14U
#define ADC_CHANNEL_15 15U
#define ADC_CHANNEL_16 16U
#define ADC_CHANNEL_17 17U
#define ADC_CHANNEL_TEMPSENSOR ADC_CHANNEL_16
#define ADC_CHANNEL_VREFINT ADC_CHANNEL_17

#define ADC_REGULAR_RANK_1 1U

// Sampling times, in half ADC clock cycles (1.5 cycles is 3).
#define ADC_SAMPLETIME_1CYCLE_5 3U
#define ADC_SAMPLETIME_7CYCLES_5 15U
#define ADC_SAMPLETIME_13CYCLES_5 27U
#define ADC_SAMPLETIME_28CYCLES_5 57U
#define ADC_SAMPLETIME_41CYCLES_5 83U
#define ADC_SAMPLETIME_55CYCLES_5 111U
#define ADC_SAMPLETIME_71CYCLES_5 143U
#define ADC_SAMPLETIME_239CYCLES_5 479U

// State bits.
#define HAL_ADC_STATE_RESET 0x00U
#define HAL_ADC_STATE_READY 0x01U
#define HAL_ADC_STATE_BUSY_INTERNAL 0x02U
#define HAL_ADC_STATE_TIMEOUT 0x04U
#define HAL_ADC_STATE_ERROR_CONFIG 0x10U
#define HAL_ADC_STATE_REG_BUSY 0x100U
#define HAL_ADC_STATE_REG_EOC 0x200U

typedef struct {
    uint32_t DataAlign;
    uint32_t ScanConvMode;
    FunctionalState ContinuousConvMode;
    uint32_t NbrOfConversion;
    FunctionalState DiscontinuousConvMode;
    uint32_t NbrOfDiscConversion;
    uint32_t ExternalTrigConv;
} ADC_InitTypeDef;

typedef struct {
    ADC_TypeDef* Instance;
    ADC_InitTypeDef Init;
    uint32_t State;
} ADC_HandleTypeDef;

typedef struct {
    uint32_t Channel;
    uint32_t Rank;
    uint32_t SamplingTime;
} ADC_ChannelConfTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig);
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout);
uint32_t HAL_ADC_GetState(ADC_HandleTypeDef* hadc);
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc);
}

#endif

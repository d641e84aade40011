#include "adc.h"

ADC_HandleTypeDef hadc1;

// Single right-aligned conversions of one regular channel, started by
// software; channel 9 (the thermistor) selected first.
void MX_ADC1_Init(void) {
    hadc1.Instance = ADC1;
    hadc1.Init.ScanConvMode = ADC_SCAN_DISABLE;
    hadc1.Init.ContinuousConvMode = DISABLE;
    hadc1.Init.DiscontinuousConvMode = DISABLE;
    hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc1.Init.NbrOfConversion = 1;
    if (HAL_ADC_Init(&hadc1) != HAL_OK) {
        Error_Handler();
    }
    ADC_ChannelConfTypeDef config = {};
    config.Channel = ADC_CHANNEL_9;
    config.Rank = ADC_REGULAR_RANK_1;
    config.SamplingTime = ADC_SAMPLETIME_1CYCLE_5;
    if (HAL_ADC_ConfigChannel(&hadc1, &config) != HAL_OK) {
        Error_Handler();
    }
}

// PB1 is the thermistor's analog input (channel 9).
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) {
    if (hadc->Instance != ADC1) {
        return;
    }
    __HAL_RCC_ADC1_CLK_ENABLE();
    GPIO_InitTypeDef init = {};
    init.Pin = NTC_Pin;
    init.Mode = GPIO_MODE_ANALOG;
    HAL_GPIO_Init(NTC_GPIO_Port, &init);
}

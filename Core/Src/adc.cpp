#include "adc.h"

ADC_HandleTypeDef hadc1;

void MX_ADC1_Init(void) {
    hadc1.Instance = ADC1;
    if (HAL_ADC_Init(&hadc1) != HAL_OK) {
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

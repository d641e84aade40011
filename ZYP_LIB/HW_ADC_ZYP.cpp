#include "HW_ADC_ZYP.h"

extern "C" [[noreturn]] void Error_Handler(void);

uint16_t ADC_Get(ADC_HandleTypeDef* adc, uint32_t channel) {
    if (channel != 0U) {
        ADC_ChannelConfTypeDef config = {};
        config.Channel = channel;
        config.Rank = ADC_REGULAR_RANK_1;
        config.SamplingTime = SAMPETIME;
        if (HAL_ADC_ConfigChannel(adc, &config) != HAL_OK) {
            Error_Handler();
        }
    }
    HAL_ADC_Start(adc);
    HAL_ADC_PollForConversion(adc, 1000);
    if ((HAL_ADC_GetState(adc) & HAL_ADC_STATE_REG_EOC) != 0U) {
        return static_cast<uint16_t>(HAL_ADC_GetValue(adc));
    }
    return 0;
}

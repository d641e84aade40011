// Platform operations the firmware links against but no handler path uses
// (the 1 s task's ADC readings, the encoder's SPI transfers, the fan's PWM).
// The bench never calls them; if one runs anyway, the bench stops with its name.
#include "stm32f1xx_hal.h"

#define OFF_PATH(name) PLATFORM_Halt("off-path stub " name)

extern "C" {

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef*, ADC_ChannelConfTypeDef*) {
    OFF_PATH("HAL_ADC_ConfigChannel");
}
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef*) {
    OFF_PATH("HAL_ADC_Start");
}
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef*, uint32_t) {
    OFF_PATH("HAL_ADC_PollForConversion");
}
uint32_t HAL_ADC_GetState(ADC_HandleTypeDef*) {
    OFF_PATH("HAL_ADC_GetState");
}
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef*) {
    OFF_PATH("HAL_ADC_GetValue");
}
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef*, uint8_t*, uint16_t, uint32_t) {
    OFF_PATH("HAL_SPI_Transmit");
}
HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef*, uint8_t*, uint16_t, uint32_t) {
    OFF_PATH("HAL_SPI_Receive");
}
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef*, uint32_t) {
    OFF_PATH("HAL_TIM_PWM_Start");
}
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef*, uint32_t) {
    OFF_PATH("HAL_TIM_PWM_Stop");
}
}

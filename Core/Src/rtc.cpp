#include "rtc.h"

RTC_HandleTypeDef hrtc;

// Clocked by the LSI with a 1 s tick, the alarm signal on the tamper pin;
// configured, never read.
void MX_RTC_Init(void) {
    hrtc.Instance = RTC;
    hrtc.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
    hrtc.Init.OutPut = RTC_OUTPUTSOURCE_ALARM;
    if (HAL_RTC_Init(&hrtc) != HAL_OK) {
        Error_Handler();
    }
}

void HAL_RTC_MspInit(RTC_HandleTypeDef* rtc) {
    if (rtc->Instance != RTC) {
        return;
    }
    __HAL_RCC_PWR_CLK_ENABLE();
    __HAL_RCC_BKP_CLK_ENABLE();
    __HAL_RCC_RTC_ENABLE();
}

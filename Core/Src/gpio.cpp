#include "gpio.h"

// Outputs start low; the address switch inputs have pull-ups; the driver's
// index and diagnostic lines interrupt on a rising edge.
void MX_GPIO_Init(void) {
    GPIO_InitTypeDef init = {};

    __HAL_RCC_GPIOD_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    HAL_GPIO_WritePin(GPIOA, SYSLED_Pin | RS485_EN_Pin | MS_MS2_Pin | MS_MS1_Pin | SPI1_NSS_Pin,
                      GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOB, MS_DIR_Pin | MS_SP_Pin | MS_EN_Pin, GPIO_PIN_RESET);

    init.Pin = SYSLED_Pin | RS485_EN_Pin | MS_MS2_Pin | MS_MS1_Pin | SPI1_NSS_Pin;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOA, &init);

    init.Pin = MS_DIR_Pin | MS_SP_Pin | MS_EN_Pin;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOB, &init);

    init.Pin = SEL_D_Pin | SEL_C_Pin | SEL_B_Pin | SEL_A_Pin;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_PULLUP;
    HAL_GPIO_Init(GPIOB, &init);

    init.Pin = MS_INDEX_Pin | MS_DIAG_Pin;
    init.Mode = GPIO_MODE_IT_RISING;
    init.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &init);

    HAL_NVIC_SetPriority(EXTI9_5_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(EXTI9_5_IRQn);
    HAL_NVIC_SetPriority(EXTI15_10_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(EXTI15_10_IRQn);
}

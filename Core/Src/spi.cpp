#include "spi.h"

SPI_HandleTypeDef hspi1;

void MX_SPI1_Init(void) {
    hspi1.Instance = SPI1;
    if (HAL_SPI_Init(&hspi1) != HAL_OK) {
        Error_Handler();
    }
}

// SPI1 remapped to PB3 (clock), PB4 (data in) and PB5 (data out).
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
    if (hspi->Instance != SPI1) {
        return;
    }
    __HAL_RCC_SPI1_CLK_ENABLE();
    GPIO_InitTypeDef init = {};
    init.Pin = GPIO_PIN_3 | GPIO_PIN_5;
    init.Mode = GPIO_MODE_AF_PP;
    init.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &init);
    init.Pin = GPIO_PIN_4;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOB, &init);
    __HAL_AFIO_REMAP_SPI1_ENABLE();
}

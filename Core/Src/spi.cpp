#include "spi.h"

SPI_HandleTypeDef hspi1;

// Encoder bus: master, mode 3 (clock idle high, second edge), 8-bit frames,
// most significant bit first, 72 MHz / 16 = 4.5 MHz, chip select by software.
void MX_SPI1_Init(void) {
    hspi1.Instance = SPI1;
    hspi1.Init.Mode = SPI_MODE_MASTER;
    hspi1.Init.Direction = SPI_DIRECTION_2LINES;
    hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
    hspi1.Init.CLKPolarity = SPI_POLARITY_HIGH;
    hspi1.Init.CLKPhase = SPI_PHASE_2EDGE;
    hspi1.Init.NSS = SPI_NSS_SOFT;
    hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_16;
    hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
    hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
    hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    hspi1.Init.CRCPolynomial = 10;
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

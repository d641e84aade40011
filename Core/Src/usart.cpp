#include "usart.h"

UART_HandleTypeDef huart2;
DMA_HandleTypeDef hdma_usart2_rx;

void MX_USART2_UART_Init(void) {
    huart2.Instance = USART2;
    if (HAL_UART_Init(&huart2) != HAL_OK) {
        Error_Handler();
    }
}

// PA2 transmits, PA3 receives; reception by DMA1 channel 6.
void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2) {
        return;
    }
    __HAL_RCC_USART2_CLK_ENABLE();
    GPIO_InitTypeDef init = {};
    init.Pin = GPIO_PIN_2;
    init.Mode = GPIO_MODE_AF_PP;
    init.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOA, &init);
    init.Pin = GPIO_PIN_3;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &init);

    hdma_usart2_rx.Instance = DMA1_Channel6;
    if (HAL_DMA_Init(&hdma_usart2_rx) != HAL_OK) {
        Error_Handler();
    }
    HAL_NVIC_SetPriority(USART2_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(USART2_IRQn);
}

// The serial channel, the Modbus mirror and the poll frame's transmission
// join here with the serial link; until then these do nothing.
void UART_1_ReceivePoll(void) {}
void MODBUS1_UART(uint8_t* buf, uint16_t len) {
    (void)buf;
    (void)len;
}
void MODBUS_1_MirrorRefresh(void) {}

#include "can.h"

CAN_HandleTypeDef hcan;

void MX_CAN_Init(void) {
    hcan.Instance = CAN1;
    if (HAL_CAN_Init(&hcan) != HAL_OK) {
        Error_Handler();
    }
}

// CAN remapped to PB8 (receive, pulled up) and PB9 (transmit); both receive
// FIFO interrupts enabled.
void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan_) {
    if (hcan_->Instance != CAN1) {
        return;
    }
    __HAL_RCC_CAN1_CLK_ENABLE();
    GPIO_InitTypeDef init = {};
    init.Pin = GPIO_PIN_8;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_PULLUP;
    HAL_GPIO_Init(GPIOB, &init);
    init.Pin = GPIO_PIN_9;
    init.Mode = GPIO_MODE_AF_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &init);
    __HAL_AFIO_REMAP_CAN1_2();
    HAL_NVIC_SetPriority(USB_LP_CAN1_RX0_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(USB_LP_CAN1_RX0_IRQn);
    HAL_NVIC_SetPriority(CAN1_RX1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN1_RX1_IRQn);
}

// The CAN node's filters, start and address follow-up join here with the CAN
// link; until then the node has no CAN.
uint8_t CAN_1_InitConfigStart(void) {
    return 1;
}
void CAN_1_UpdateFilter(uint8_t addr, uint8_t groupId) {
    (void)addr;
    (void)groupId;
}

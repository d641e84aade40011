#include "usart.h"

#include "rgf.h"

UART_HandleTypeDef huart2;
DMA_HandleTypeDef hdma_usart2_rx;

HW_UART_ZYP_Dev HW_UART_ZYP_Dev_1 = {
    .rx = {},
    .tx = nullptr,
    .rxCount = 0,
    .txCount = 0,
    .rcvOverTimeOutCountNum = 1,
    .rcvOverTimeOutCount = 0,
    .rcvOverFlag = 0,
    .uartInitFlag = 0,
    .uartInit = UartInit_1,
    .uartSendByte = UartSendByte_1,
    .uartReceiveProcess_User = UartReceiveProcess_User_1,
    .lock = __ZYP_UNLOCKED,
};

MODBUS_S_LOW_ZYP_Dev MODBUS_S_LOW_ZYP_Dev_1 = {
    .addr = MODBUS_ADDR,
    .mbRegs = {},
    .bigEndian = 0,
    .uartSendBytes = MODBUS1_UART,
    .setFlag = 0,
    .setFloats = 0,
    .lock = __ZYP_UNLOCKED,
};

// 115200 bit/s, 8N1, both directions, no flow control.
void MX_USART2_UART_Init(void) {
    huart2.Instance = USART2;
    huart2.Init.BaudRate = 115200;
    huart2.Init.WordLength = UART_WORDLENGTH_8B;
    huart2.Init.StopBits = UART_STOPBITS_1;
    huart2.Init.Parity = UART_PARITY_NONE;
    huart2.Init.Mode = UART_MODE_TX_RX;
    huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart2.Init.OverSampling = UART_OVERSAMPLING_16;
    if (HAL_UART_Init(&huart2) != HAL_OK) {
        Error_Handler();
    }
}

// PA2 transmits, PA3 receives; reception by DMA1 channel 6, byte by byte into
// an incrementing memory address, normal mode.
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
    hdma_usart2_rx.Init.Direction = DMA_PERIPH_TO_MEMORY;
    hdma_usart2_rx.Init.PeriphInc = DMA_PINC_DISABLE;
    hdma_usart2_rx.Init.MemInc = DMA_MINC_ENABLE;
    hdma_usart2_rx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
    hdma_usart2_rx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
    hdma_usart2_rx.Init.Mode = DMA_NORMAL;
    hdma_usart2_rx.Init.Priority = DMA_PRIORITY_LOW;
    if (HAL_DMA_Init(&hdma_usart2_rx) != HAL_OK) {
        Error_Handler();
    }
    __HAL_LINKDMA(huart, hdmarx, hdma_usart2_rx);

    HAL_NVIC_SetPriority(USART2_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(USART2_IRQn);
}

// ---------------------------------------------------------------- serial channel

// Reception until the line goes idle or the buffer is full; without the
// half-transfer interrupt a long frame is reported once, not at its middle.
void UartInit_1(uint8_t* rx) {
    HAL_UARTEx_ReceiveToIdle_DMA(&huart2, rx, UART_RX_MAX_LEN);
    __HAL_DMA_DISABLE_IT(&hdma_usart2_rx, DMA_IT_HT);
}

void UartSendByte_1(uint8_t byte) {
    HAL_UART_Transmit(&huart2, &byte, 1, 0xFFFF);
}

void UartReceiveProcess_User_1(void) {
    if (HW_UART_ZYP_Dev_1.rxCount == 0U) {
        return;
    }
    Modbus_Process(HW_UART_ZYP_Dev_1.rx, HW_UART_ZYP_Dev_1.rxCount, &MODBUS_S_LOW_ZYP_Dev_1);
    if (MODBUS_S_LOW_ZYP_Dev_1.setFlag == 1U) {
        MODBUS_S_LOW_ZYP_Dev_1.setFlag = 0;
        // Only the written floats: the others may have changed since the
        // last refresh of the registers (CAN writes, the node's own values).
        TransSetMbRegsToFloat(rgf, &MODBUS_S_LOW_ZYP_Dev_1);
    }
}

uint8_t MODBUS1_UART(uint8_t* buf, uint8_t len) {
    HAL_GPIO_WritePin(RS485_EN_GPIO_Port, RS485_EN_Pin, GPIO_PIN_SET);
    UartSendBytes(buf, len, &HW_UART_ZYP_Dev_1);
    HAL_GPIO_WritePin(RS485_EN_GPIO_Port, RS485_EN_Pin, GPIO_PIN_RESET);
    return 0;
}

namespace {

// A reception that fills the buffer is longer than any request: it is
// dropped, and so is the rest of it up to the idle line that ends it, as a
// slave drops a frame it cannot take (answering it would talk over it). A
// frame that fills the buffer exactly has no rest: the line's silence after
// it ends the dropping (Uart_1_OverlongCheck).
volatile uint8_t overlong = 0U;
volatile uint32_t overlongSince = 0U;

// A frame of `received` bytes ended (idle line or full buffer): its length
// goes to the channel, unless it is (the rest of) an over-long one.
void FrameEnded(uint32_t received) {
    HW_UART_ZYP_Dev_1.rcvOverTimeOutCount = 0;
    if (received >= UART_RX_MAX_LEN) {
        overlong = 1U;
        overlongSince = HAL_GetTick();
    } else if (overlong != 0U) {
        overlong = 0U;  // the end of the long frame
    } else {
        HW_UART_ZYP_Dev_1.rxCount = static_cast<uint8_t>(received);
        HW_UART_ZYP_Dev_1.rcvOverFlag = 0;
    }
}

}  // namespace

// USART2's interrupt. Reception is armed whenever its interrupts are on, and
// the receive channel restarts on the same buffer without stopping the
// serial port: an idle line after data ends a frame; a parity, noise,
// framing or overrun error drops the frame's bytes, so the node does not go
// deaf (a frame already waiting for the main loop is kept).
void Uart_1_IRQHandler(void) {
    const uint32_t status = PLATFORM_UART_TakeRxStatus();
    if ((status & (UART_FLAG_PE | UART_FLAG_FE | UART_FLAG_NE | UART_FLAG_ORE)) != 0U) {
        PLATFORM_DMA_RestartRx(UART_RX_MAX_LEN);
        return;
    }
    if ((status & UART_FLAG_IDLE) == 0U) {
        return;
    }
    const uint32_t received = UART_RX_MAX_LEN - __HAL_DMA_GET_COUNTER(&hdma_usart2_rx);
    if (received != 0U) {
        PLATFORM_DMA_RestartRx(UART_RX_MAX_LEN);
        FrameEnded(received);
    }
}

// DMA1 channel 6's interrupt: the buffer is full (only transfer complete is
// on).
void Uart_1_DmaIRQHandler(void) {
    if (PLATFORM_DMA_TakeRxComplete() != 0U) {
        PLATFORM_DMA_RestartRx(UART_RX_MAX_LEN);
        FrameEnded(UART_RX_MAX_LEN);
    }
}

// Every millisecond: a long frame that filled the buffer exactly is over
// once no byte has come for 2 ms after it (more than three character times).
void Uart_1_OverlongCheck(void) {
    if (overlong == 0U) {
        return;
    }
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    if (overlong != 0U && HAL_GetTick() - overlongSince >= 2U &&
        __HAL_DMA_GET_COUNTER(&hdma_usart2_rx) == UART_RX_MAX_LEN) {
        overlong = 0U;
    }
    if (primask == 0U) {
        __enable_irq();
    }
}

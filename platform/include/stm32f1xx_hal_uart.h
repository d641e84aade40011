// UART: handle, set-up, blocking transmission, reception to idle line by DMA,
// interrupts and callbacks.
#ifndef STM32F1XX_HAL_UART_H
#define STM32F1XX_HAL_UART_H

#include "stm32f1xx_hal_def.h"
#include "stm32f1xx_hal_dma.h"

struct USART_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern USART_TypeDef* const USART2;
}

#define UART_WORDLENGTH_8B 0x00U
#define UART_WORDLENGTH_9B 0x01U
#define UART_STOPBITS_1 0x00U
#define UART_STOPBITS_2 0x01U
#define UART_PARITY_NONE 0x00U
#define UART_PARITY_EVEN 0x01U
#define UART_PARITY_ODD 0x02U
#define UART_MODE_RX 0x01U
#define UART_MODE_TX 0x02U
#define UART_MODE_TX_RX 0x03U
#define UART_HWCONTROL_NONE 0x00U
#define UART_OVERSAMPLING_16 0x00U

// Receive errors reported to HAL_UART_ErrorCallback.
#define HAL_UART_ERROR_NONE 0x00U
#define HAL_UART_ERROR_PE 0x01U   // parity
#define HAL_UART_ERROR_NE 0x02U   // noise
#define HAL_UART_ERROR_FE 0x04U   // framing
#define HAL_UART_ERROR_ORE 0x08U  // overrun
#define HAL_UART_ERROR_DMA 0x10U

// Bits of the status PLATFORM_UART_TakeRxStatus returns.
#define UART_FLAG_PE 0x01U
#define UART_FLAG_FE 0x02U
#define UART_FLAG_NE 0x04U
#define UART_FLAG_ORE 0x08U
#define UART_FLAG_IDLE 0x10U

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
} UART_InitTypeDef;

typedef struct {
    USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    DMA_HandleTypeDef* hdmarx;
    uint32_t ErrorCode;
} UART_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
// Sends Size bytes and returns once the last has fully left the transmitter.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout);
// Receives by DMA into pData until the line goes idle after at least one byte
// or Size bytes have arrived; then HAL_UARTEx_RxEventCallback reports it.
HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_DMA(UART_HandleTypeDef* huart, uint8_t* pData,
                                               uint16_t Size);
HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);
void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef* huart, uint16_t Size);
// A receive error ended the reception; huart->ErrorCode says which.
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);

// For interrupt paths that count every instruction (a frame ended by the
// idle line). USART2's status register, read once; when it flags the idle
// line or a receive error, the data register is read after it, which clears
// them (the byte it holds, if any, is dropped).
uint32_t PLATFORM_UART_TakeRxStatus(void);
}

#endif

// UART and DMA operations of the simulated microcontroller.
#include "mcu.h"

using vsim::mcu;

struct USART_TypeDef {
    int id;
};
struct DMA_Channel_TypeDef {
    int id;
};
namespace {
USART_TypeDef g_usart2{2};
DMA_Channel_TypeDef g_dma1ch6{6};

// The handle whose reception runs, so the DMA handler can report to it.
UART_HandleTypeDef* g_rxHandle = nullptr;
}  // namespace
USART_TypeDef* const USART2 = &g_usart2;
DMA_Channel_TypeDef* const DMA1_Channel6 = &g_dma1ch6;

namespace {
vsim::Uart* uartOf(UART_HandleTypeDef* h) {
    return h != nullptr && h->Instance == USART2 ? &mcu().usart2 : nullptr;
}
}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    vsim::Uart* u = uartOf(huart);
    // 8N1 with both directions is the only framing modelled.
    if (u == nullptr || huart->Init.BaudRate == 0U ||
        huart->Init.WordLength != UART_WORDLENGTH_8B || huart->Init.StopBits != UART_STOPBITS_1 ||
        huart->Init.Parity != UART_PARITY_NONE) {
        return HAL_ERROR;
    }
    HAL_UART_MspInit(huart);
    u->configured = true;
    u->baud = huart->Init.BaudRate;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    mcu().note("USART2 init");
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr || hdma->Instance != DMA1_Channel6 ||
        hdma->Init.Direction != DMA_PERIPH_TO_MEMORY || hdma->Init.MemInc != DMA_MINC_ENABLE ||
        hdma->Init.Mode != DMA_NORMAL) {
        return HAL_ERROR;  // only the receive channel as the board uses it is modelled
    }
    mcu().note("DMA1 channel 6 init");
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
    vsim::Uart* u = uartOf(huart);
    if (u == nullptr || !u->configured || (Size > 0U && pData == nullptr)) {
        return HAL_ERROR;
    }
    vsim::Mcu& m = mcu();
    if (static_cast<uint64_t>(Size) * u->charNs() > static_cast<uint64_t>(Timeout) * 1000000ULL) {
        m.advance(static_cast<uint64_t>(Timeout) * 1000000ULL);
        return HAL_TIMEOUT;
    }
    for (uint16_t i = 0; i < Size; ++i) {
        if (u->onTxStart) {
            u->onTxStart(pData[i]);
        }
        m.advance(u->charNs());  // interrupts run while the byte shifts out
        if (u->onTransmit) {
            u->onTransmit(pData[i]);
        }
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_DMA(UART_HandleTypeDef* huart, uint8_t* pData,
                                               uint16_t Size) {
    vsim::Uart* u = uartOf(huart);
    if (u == nullptr || !u->configured || pData == nullptr || Size == 0U ||
        huart->hdmarx == nullptr) {
        return HAL_ERROR;
    }
    if (u->rxArmed()) {
        return HAL_BUSY;
    }
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    u->clearIdle();
    u->clearError();
    g_rxHandle = huart;
    u->arm(pData, Size);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart) {
    vsim::Uart* u = uartOf(huart);
    if (u == nullptr) {
        return HAL_ERROR;
    }
    u->stopDma();
    return HAL_OK;
}

// Receive errors end the reception and go to the error hook; an idle line
// after data ends it and reports the bytes received.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
    vsim::Uart* u = uartOf(huart);
    if (u == nullptr) {
        return;
    }
    if (u->errorPending != 0U && u->errorIt) {
        huart->ErrorCode |= u->errorPending;
        u->clearError();
        u->stopDma();
        HAL_UART_ErrorCallback(huart);
        return;
    }
    if (u->idlePending && u->idleIt) {
        u->clearIdle();
        const uint16_t received = static_cast<uint16_t>(u->rxSize() - u->remaining());
        if (u->rxArmed() && received > 0U) {
            u->stopDma();
            HAL_UARTEx_RxEventCallback(huart, received);
        }
    }
}

// Buffer full or half full: reported to the reception's owner.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    vsim::Uart& u = mcu().usart2;
    if (hdma == nullptr || hdma->Instance != DMA1_Channel6 || g_rxHandle == nullptr) {
        return;
    }
    if (u.tcPending) {
        u.clearDma(true, true);
        u.stopDma();
        HAL_UARTEx_RxEventCallback(g_rxHandle, u.rxSize());
    } else if (u.htPending) {
        u.clearDma(false, true);
        HAL_UARTEx_RxEventCallback(g_rxHandle, static_cast<uint16_t>(u.rxSize() / 2U));
    }
}

void PLATFORM_DMA_DisableIT(DMA_Channel_TypeDef* ch, uint32_t it) {
    if (ch == DMA1_Channel6 && (it & DMA_IT_HT) != 0U) {
        mcu().usart2.setHalfTransferIt(false);
    }
}

uint32_t PLATFORM_DMA_GetCounter(DMA_Channel_TypeDef* ch) {
    return ch == DMA1_Channel6 ? mcu().usart2.remaining() : 0U;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    (void)huart;
}
__attribute__((weak)) void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef* huart, uint16_t Size) {
    (void)huart;
    (void)Size;
}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
    (void)huart;
}

}  // extern "C"

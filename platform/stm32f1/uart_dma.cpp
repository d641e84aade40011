// USART2 and its receive channel, DMA1 channel 6, at register level:
// blocking transmission and reception into a buffer until the line goes idle.
#include <cstdint>

#include "registers.h"

USART_TypeDef* const USART2 = &periph_usart2;
DMA_Channel_TypeDef* const DMA1_Channel6 = &periph_dma1.CH[5];

namespace {

// The board runs APB1, which clocks USART2, at 36 MHz.
constexpr uint32_t kPclk1Hz = 36000000U;

// USART SR
constexpr uint32_t kSrPe = 1U << 0;
constexpr uint32_t kSrFe = 1U << 1;
constexpr uint32_t kSrNe = 1U << 2;
constexpr uint32_t kSrOre = 1U << 3;
constexpr uint32_t kSrIdle = 1U << 4;
constexpr uint32_t kSrTc = 1U << 6;
constexpr uint32_t kSrTxe = 1U << 7;
// USART CR1
constexpr uint32_t kCr1Re = 1U << 2;
constexpr uint32_t kCr1Te = 1U << 3;
constexpr uint32_t kCr1IdleIe = 1U << 4;
constexpr uint32_t kCr1PeIe = 1U << 8;
constexpr uint32_t kCr1Ue = 1U << 13;
// USART CR3
constexpr uint32_t kCr3Eie = 1U << 0;
constexpr uint32_t kCr3Dmar = 1U << 6;

// DMA CCR
constexpr uint32_t kCcrEn = 1U << 0;
constexpr uint32_t kCcrTcie = 1U << 1;
constexpr uint32_t kCcrHtie = 1U << 2;
constexpr uint32_t kCcrTeie = 1U << 3;
constexpr uint32_t kCcrPinc = 1U << 6;
constexpr uint32_t kCcrMinc = 1U << 7;
constexpr uint32_t kCcrPsizeShift = 8;
constexpr uint32_t kCcrMsizeShift = 10;
constexpr uint32_t kCcrPlShift = 12;
// DMA ISR and IFCR: four flags a channel, channel 6 from bit 20.
constexpr uint32_t kCh6Shift = 4U * (6U - 1U);
constexpr uint32_t kIsrGif6 = 1U << (kCh6Shift + 0U);
constexpr uint32_t kIsrTcif6 = 1U << (kCh6Shift + 1U);
constexpr uint32_t kIsrHtif6 = 1U << (kCh6Shift + 2U);
constexpr uint32_t kIsrTeif6 = 1U << (kCh6Shift + 3U);
constexpr uint32_t kIsrAll6 = kIsrGif6 | kIsrTcif6 | kIsrHtif6 | kIsrTeif6;

bool g_uartReady = false;
// The reception running, so the handlers can report to its owner.
UART_HandleTypeDef* g_rxHandle = nullptr;
uint16_t g_rxSize = 0;
bool g_rxArmed = false;

uint32_t Address(const volatile void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A reception runs until it is stopped or the channel has filled the buffer.
bool RxArmed() {
    return g_rxArmed && (DMA1_Channel6->CNDTR & 0xFFFFU) != 0U;
}

// Ends the reception: DMA requests and the receive interrupts off, channel off.
void StopRx() {
    USART2->CR3 = USART2->CR3 & ~(kCr3Dmar | kCr3Eie);
    USART2->CR1 = USART2->CR1 & ~(kCr1IdleIe | kCr1PeIe);
    DMA1_Channel6->CCR = DMA1_Channel6->CCR & ~kCcrEn;
    g_rxArmed = false;
}

// Milliseconds left of a call's time-out that began at `start`.
uint32_t TimeLeft(uint32_t start, uint32_t timeoutMs) {
    if (timeoutMs == HAL_MAX_DELAY) {
        return HAL_MAX_DELAY;
    }
    const uint32_t spent = HAL_GetTick() - start;
    return spent < timeoutMs ? timeoutMs - spent : 0U;
}

uint32_t ErrorCodeOf(uint32_t sr) {
    uint32_t code = 0U;
    if ((sr & kSrPe) != 0U) {
        code |= HAL_UART_ERROR_PE;
    }
    if ((sr & kSrNe) != 0U) {
        code |= HAL_UART_ERROR_NE;
    }
    if ((sr & kSrFe) != 0U) {
        code |= HAL_UART_ERROR_FE;
    }
    if ((sr & kSrOre) != 0U) {
        code |= HAL_UART_ERROR_ORE;
    }
    return code;
}

uint32_t CcrInterrupts(uint32_t it) {
    uint32_t bits = 0U;
    if ((it & DMA_IT_TC) != 0U) {
        bits |= kCcrTcie;
    }
    if ((it & DMA_IT_HT) != 0U) {
        bits |= kCcrHtie;
    }
    if ((it & DMA_IT_TE) != 0U) {
        bits |= kCcrTeie;
    }
    return bits;
}

}  // namespace

extern "C" {

// 8N1, 16 times oversampling, no flow control; only that framing is offered,
// as on the simulated chip.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->Instance != USART2 || huart->Init.BaudRate == 0U ||
        huart->Init.WordLength != UART_WORDLENGTH_8B || huart->Init.StopBits != UART_STOPBITS_1 ||
        huart->Init.Parity != UART_PARITY_NONE || huart->Init.HwFlowCtl != UART_HWCONTROL_NONE ||
        huart->Init.OverSampling != UART_OVERSAMPLING_16) {
        return HAL_ERROR;
    }
    // BRR holds PCLK1 / baud in 1/16ths of the 16-sample bit: mantissa in
    // bits 15..4, fraction in 3..0. Rounded to nearest, a tie downwards.
    const uint32_t baud = huart->Init.BaudRate;
    const uint32_t brr = (kPclk1Hz + (baud - 1U) / 2U) / baud;
    if (brr < 16U || brr > 0xFFFFU) {
        return HAL_ERROR;
    }
    HAL_UART_MspInit(huart);
    USART_TypeDef& u = *USART2;
    u.CR1 = 0U;  // disabled while it is set up
    u.CR2 = 0U;  // one stop bit
    u.CR3 = 0U;  // no flow control, no DMA yet
    u.BRR = brr;
    uint32_t cr1 = kCr1Ue;
    if ((huart->Init.Mode & UART_MODE_TX) != 0U) {
        cr1 |= kCr1Te;
    }
    if ((huart->Init.Mode & UART_MODE_RX) != 0U) {
        cr1 |= kCr1Re;
    }
    u.CR1 = cr1;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    g_uartReady = true;
    g_rxHandle = nullptr;
    g_rxArmed = false;
    return HAL_OK;
}

// Channel 6 as USART2's receive channel: peripheral to memory, normal mode.
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr || hdma->Instance != DMA1_Channel6 ||
        hdma->Init.Direction != DMA_PERIPH_TO_MEMORY || hdma->Init.MemInc != DMA_MINC_ENABLE ||
        hdma->Init.Mode != DMA_NORMAL || hdma->Init.PeriphDataAlignment > 2U ||
        hdma->Init.MemDataAlignment > 2U || hdma->Init.Priority > 3U) {
        return HAL_ERROR;
    }
    DMA_Channel_TypeDef& ch = *DMA1_Channel6;
    ch.CCR = 0U;  // CNDTR, CPAR and CMAR are writable only while it is off
    periph_dma1.IFCR = kIsrAll6;
    uint32_t ccr = kCcrMinc | (hdma->Init.PeriphDataAlignment << kCcrPsizeShift) |
                   (hdma->Init.MemDataAlignment << kCcrMsizeShift) |
                   (hdma->Init.Priority << kCcrPlShift);
    if (hdma->Init.PeriphInc != DMA_PINC_DISABLE) {
        ccr |= kCcrPinc;
    }
    ch.CCR = ccr;  // DIR and CIRC clear: from the peripheral, normal mode
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
    if (huart == nullptr || huart->Instance != USART2 || !g_uartReady ||
        (Size > 0U && pData == nullptr)) {
        return HAL_ERROR;
    }
    USART_TypeDef& u = *USART2;
    const uint32_t start = HAL_GetTick();
    for (uint16_t i = 0; i < Size; ++i) {
        if (Stm32WaitFlag(u.SR, kSrTxe, kSrTxe, TimeLeft(start, Timeout)) != HAL_OK) {
            return HAL_TIMEOUT;
        }
        u.DR = pData[i];  // after the status read, this also clears TC
    }
    // Returns once the last stop bit has left the pin.
    return Stm32WaitFlag(u.SR, kSrTc, kSrTc, TimeLeft(start, Timeout));
}

HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_DMA(UART_HandleTypeDef* huart, uint8_t* pData,
                                               uint16_t Size) {
    if (huart == nullptr || huart->Instance != USART2 || !g_uartReady || pData == nullptr ||
        Size == 0U || huart->hdmarx == nullptr || huart->hdmarx->Instance != DMA1_Channel6) {
        return HAL_ERROR;
    }
    if (RxArmed()) {
        return HAL_BUSY;
    }
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    USART_TypeDef& u = *USART2;
    // A stale idle line or receive error is cleared by reading SR, then DR;
    // done before DMA requests are on, so no byte is taken from the channel.
    ReadAndDrop(u.SR);
    ReadAndDrop(u.DR);

    DMA_Channel_TypeDef& ch = *DMA1_Channel6;
    ch.CCR = ch.CCR & ~kCcrEn;
    periph_dma1.IFCR = kIsrAll6;
    ch.CPAR = Address(&u.DR);
    ch.CMAR = Address(pData);
    ch.CNDTR = Size;
    g_rxHandle = huart;
    g_rxSize = Size;
    g_rxArmed = true;
    // A reception starts with all the channel's interrupts on.
    ch.CCR = ch.CCR | (kCcrTcie | kCcrHtie | kCcrTeie);
    ch.CCR = ch.CCR | kCcrEn;

    u.CR3 = u.CR3 | (kCr3Dmar | kCr3Eie);
    u.CR1 = u.CR1 | (kCr1IdleIe | kCr1PeIe);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->Instance != USART2) {
        return HAL_ERROR;
    }
    StopRx();
    return HAL_OK;
}

// A receive error ends the reception and goes to the error hook; an idle line
// after data ends it and reports the bytes received.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->Instance != USART2) {
        return;
    }
    USART_TypeDef& u = *USART2;
    const uint32_t sr = u.SR;
    const uint32_t cr1 = u.CR1;
    const uint32_t cr3 = u.CR3;
    uint32_t errors = sr & (kSrFe | kSrNe | kSrOre);
    if ((cr3 & kCr3Eie) == 0U) {
        errors = 0U;
    }
    if ((sr & kSrPe) != 0U && (cr1 & kCr1PeIe) != 0U) {
        errors |= kSrPe;
    }
    if (errors != 0U) {
        StopRx();
        ReadAndDrop(u.DR);  // completes the clear begun by the status read
        huart->ErrorCode |= ErrorCodeOf(errors);
        HAL_UART_ErrorCallback(huart);
        return;
    }
    if ((sr & kSrIdle) != 0U && (cr1 & kCr1IdleIe) != 0U) {
        ReadAndDrop(u.DR);
        const uint32_t left = PLATFORM_DMA_GetCounter(DMA1_Channel6);
        const uint16_t received = static_cast<uint16_t>(g_rxSize - left);
        if (RxArmed() && received > 0U) {
            StopRx();
            HAL_UARTEx_RxEventCallback(huart, received);
        }
    }
}

// Buffer full or half full, or a bus error of the channel: reported to the
// reception's owner.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr || hdma->Instance != DMA1_Channel6 || g_rxHandle == nullptr) {
        return;
    }
    const uint32_t isr = periph_dma1.ISR;
    const uint32_t ccr = DMA1_Channel6->CCR;
    UART_HandleTypeDef* const owner = g_rxHandle;
    if ((isr & kIsrTeif6) != 0U && (ccr & kCcrTeie) != 0U) {
        // The channel has already turned itself off.
        periph_dma1.IFCR = kIsrAll6;
        StopRx();
        owner->ErrorCode |= HAL_UART_ERROR_DMA;
        HAL_UART_ErrorCallback(owner);
    } else if ((isr & kIsrTcif6) != 0U && (ccr & kCcrTcie) != 0U) {
        periph_dma1.IFCR = kIsrGif6 | kIsrTcif6 | kIsrHtif6;
        StopRx();
        HAL_UARTEx_RxEventCallback(owner, g_rxSize);
    } else if ((isr & kIsrHtif6) != 0U && (ccr & kCcrHtie) != 0U) {
        periph_dma1.IFCR = kIsrHtif6;
        HAL_UARTEx_RxEventCallback(owner, static_cast<uint16_t>(g_rxSize / 2U));
    }
}

uint32_t PLATFORM_UART_TakeRxStatus(void) {
    USART_TypeDef& u = *USART2;
    const uint32_t sr = u.SR;
    if ((sr & (kSrIdle | kSrPe | kSrFe | kSrNe | kSrOre)) != 0U) {
        ReadAndDrop(u.DR);
    }
    return sr;
}

uint32_t PLATFORM_DMA_TakeRxComplete(void) {
    if ((periph_dma1.ISR & kIsrTcif6) == 0U || (DMA1_Channel6->CCR & kCcrTcie) == 0U) {
        return 0U;
    }
    periph_dma1.IFCR = kIsrAll6;
    return 1U;
}

void PLATFORM_DMA_RestartRx(uint32_t count) {
    DMA_Channel_TypeDef& ch = *DMA1_Channel6;
    const uint32_t ccr = ch.CCR & ~kCcrEn;
    ch.CCR = ccr;  // CNDTR is writable only while the channel is off
    periph_dma1.IFCR = kIsrAll6;
    ch.CNDTR = count;
    ch.CCR = ccr | kCcrEn;
    g_rxArmed = true;
}

void PLATFORM_DMA_DisableIT(DMA_Channel_TypeDef* ch, uint32_t it) {
    if (ch != nullptr) {
        ch->CCR = ch->CCR & ~CcrInterrupts(it);
    }
}

uint32_t PLATFORM_DMA_GetCounter(DMA_Channel_TypeDef* ch) {
    return ch != nullptr ? (ch->CNDTR & 0xFFFFU) : 0U;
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

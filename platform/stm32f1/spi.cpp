// SPI1 as a blocking full-duplex master, driven at register level.
#include "registers.h"

SPI_TypeDef* const SPI1 = &periph_spi1;

namespace {

// CR1
constexpr uint32_t kCr1Cpha = 1U << 0;
constexpr uint32_t kCr1Cpol = 1U << 1;
constexpr uint32_t kCr1Mstr = 1U << 2;
constexpr uint32_t kCr1BrShift = 3;  // BR[2:0]: PCLK2 / 2^(BR + 1)
constexpr uint32_t kCr1Spe = 1U << 6;
constexpr uint32_t kCr1LsbFirst = 1U << 7;
constexpr uint32_t kCr1Ssi = 1U << 8;
constexpr uint32_t kCr1Ssm = 1U << 9;
// CR2
constexpr uint32_t kCr2Ssoe = 1U << 2;
// SR
constexpr uint32_t kSrRxne = 1U << 0;
constexpr uint32_t kSrTxe = 1U << 1;
constexpr uint32_t kSrBsy = 1U << 7;

bool g_ready = false;  // set up by HAL_SPI_Init

// Milliseconds left of a call's time-out that began at `start`.
uint32_t TimeLeft(uint32_t start, uint32_t timeoutMs) {
    if (timeoutMs == HAL_MAX_DELAY) {
        return HAL_MAX_DELAY;
    }
    const uint32_t spent = HAL_GetTick() - start;
    return spent < timeoutMs ? timeoutMs - spent : 0U;
}

// Clocks `size` bytes out of `tx`; the answers go to `rx` if given (the same
// buffer for a receive, whose own bytes are clocked out). The whole call is
// bounded by `timeoutMs`.
HAL_StatusTypeDef Transfer(SPI_HandleTypeDef* h, const uint8_t* tx, uint8_t* rx, uint16_t size,
                           uint32_t timeoutMs) {
    if (h == nullptr || h->Instance != SPI1 || !g_ready || (size > 0U && tx == nullptr)) {
        return HAL_ERROR;
    }
    SPI_TypeDef& spi = *SPI1;
    if ((spi.SR & kSrRxne) != 0U) {
        ReadAndDrop(spi.DR);  // a stale answer, left by a transfer that timed out
    }
    const uint32_t start = HAL_GetTick();
    for (uint16_t i = 0; i < size; ++i) {
        if (Stm32WaitFlag(spi.SR, kSrTxe, kSrTxe, TimeLeft(start, timeoutMs)) != HAL_OK) {
            return HAL_TIMEOUT;
        }
        spi.DR = tx[i];
        if (Stm32WaitFlag(spi.SR, kSrRxne, kSrRxne, TimeLeft(start, timeoutMs)) != HAL_OK) {
            return HAL_TIMEOUT;
        }
        const uint8_t answer = static_cast<uint8_t>(spi.DR);
        if (rx != nullptr) {
            rx[i] = answer;
        }
    }
    // The last byte has been clocked once the bus is no longer busy.
    return Stm32WaitFlag(spi.SR, kSrBsy, 0U, TimeLeft(start, timeoutMs));
}

// BR field for a divisor of PCLK2 (a power of two from 2 to 256), or -1.
int BaudField(uint32_t divisor) {
    for (int br = 0; br < 8; ++br) {
        if (divisor == (2U << br)) {
            return br;
        }
    }
    return -1;
}

}  // namespace

extern "C" {

// Master, 8-bit frames, both lines; clock polarity and phase, bit order,
// divisor and slave-select handling as the handle asks.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    if (hspi == nullptr || hspi->Instance != SPI1) {
        return HAL_ERROR;
    }
    const SPI_InitTypeDef& in = hspi->Init;
    const int br = BaudField(in.BaudRatePrescaler);
    if (br < 0 || in.Direction != SPI_DIRECTION_2LINES || in.Mode != SPI_MODE_MASTER ||
        in.DataSize != SPI_DATASIZE_8BIT) {
        return HAL_ERROR;
    }
    HAL_SPI_MspInit(hspi);
    SPI_TypeDef& spi = *SPI1;
    spi.CR1 = 0U;  // disabled while it is set up
    uint32_t cr1 = kCr1Mstr | (static_cast<uint32_t>(br) << kCr1BrShift);
    if (in.CLKPolarity == SPI_POLARITY_HIGH) {
        cr1 |= kCr1Cpol;
    }
    if (in.CLKPhase == SPI_PHASE_2EDGE) {
        cr1 |= kCr1Cpha;
    }
    if (in.FirstBit == SPI_FIRSTBIT_LSB) {
        cr1 |= kCr1LsbFirst;
    }
    uint32_t cr2 = 0U;
    if (in.NSS == SPI_NSS_SOFT) {
        cr1 |= kCr1Ssm | kCr1Ssi;  // internal slave select held high: stays master
    } else if (in.NSS == SPI_NSS_HARD_OUTPUT) {
        cr2 |= kCr2Ssoe;
    }
    spi.CR2 = cr2;
    spi.CR1 = cr1;
    spi.CR1 = cr1 | kCr1Spe;
    g_ready = true;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
    return Transfer(hspi, pData, nullptr, Size, Timeout);
}

HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                  uint32_t Timeout) {
    return Transfer(hspi, pData, pData, Size, Timeout);
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
    (void)hspi;
}

}  // extern "C"

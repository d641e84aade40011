// SPI master operations of the simulated microcontroller.
#include "mcu.h"

using vsim::mcu;

struct SPI_TypeDef {
    int id;
};
namespace {
SPI_TypeDef g_spi1{1};
}
SPI_TypeDef* const SPI1 = &g_spi1;

namespace vsim {

uint8_t SpiBus::exchange(uint8_t mosi) const {
    uint8_t miso = 0xFF;
    for (Device* d : devices) {
        if (d->selected()) {
            miso = static_cast<uint8_t>(miso & d->exchange(mosi, mode3, msbFirst));
        }
    }
    return miso;
}

}  // namespace vsim

namespace {

// Clocks `size` bytes: each takes its bus time, during which interrupts run.
// Sent bytes come from `tx` (the receive buffer itself for a receive, as the
// master must clock something out); answers go to `rx` if given.
HAL_StatusTypeDef transfer(SPI_HandleTypeDef* h, const uint8_t* tx, uint8_t* rx, uint16_t size,
                           uint32_t timeoutMs) {
    vsim::Mcu& m = mcu();
    vsim::SpiBus& bus = m.spi1;
    if (h == nullptr || h->Instance != SPI1 || !bus.configured || (size > 0U && tx == nullptr)) {
        return HAL_ERROR;
    }
    const vsim::Time byteNs = 8ULL * bus.prescaler * 1000000000ULL / m.pclk2;
    if (static_cast<uint64_t>(size) * byteNs > static_cast<uint64_t>(timeoutMs) * 1000000ULL) {
        m.advance(static_cast<uint64_t>(timeoutMs) * 1000000ULL);
        return HAL_TIMEOUT;
    }
    for (uint16_t i = 0; i < size; ++i) {
        m.advance(byteNs);
        const uint8_t answer = bus.exchange(tx[i]);
        if (rx != nullptr) {
            rx[i] = answer;
        }
    }
    return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    vsim::Mcu& m = mcu();
    if (hspi == nullptr || hspi->Instance != SPI1) {
        return HAL_ERROR;
    }
    const uint32_t p = hspi->Init.BaudRatePrescaler;
    if (p < 2U || p > 256U || (p & (p - 1U)) != 0U ||
        hspi->Init.Direction != SPI_DIRECTION_2LINES) {
        return HAL_ERROR;  // only full-duplex transfers are modelled
    }
    HAL_SPI_MspInit(hspi);
    vsim::SpiBus& bus = m.spi1;
    bus.configured = true;
    bus.master = hspi->Init.Mode == SPI_MODE_MASTER;
    bus.mode3 =
        hspi->Init.CLKPolarity == SPI_POLARITY_HIGH && hspi->Init.CLKPhase == SPI_PHASE_2EDGE;
    bus.msbFirst = hspi->Init.FirstBit == SPI_FIRSTBIT_MSB;
    bus.eightBit = hspi->Init.DataSize == SPI_DATASIZE_8BIT;
    bus.prescaler = p;
    m.note("SPI1 init");
    return bus.master && bus.eightBit ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
    return transfer(hspi, pData, nullptr, Size, Timeout);
}

HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                  uint32_t Timeout) {
    return transfer(hspi, pData, pData, Size, Timeout);
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
    (void)hspi;
}

}  // extern "C"

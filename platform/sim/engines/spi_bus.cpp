// One byte on the SPI bus.
#include "spi_bus.h"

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

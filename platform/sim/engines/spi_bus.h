// The SPI bus and the devices on it.
#ifndef VSIM_SPI_BUS_H
#define VSIM_SPI_BUS_H

#include <cstdint>
#include <vector>

namespace vsim {

// SPI master with the devices on its bus. A transfer clocks whole bytes; each
// byte takes 8 bus clocks at PCLK2 / prescaler, and the selected device sees
// it and answers when its last bit has been clocked.
class SpiBus {
  public:
    struct Device {
        virtual ~Device() = default;
        virtual bool selected() const = 0;  // its chip-select line is active
        // One byte each way; mode3 and msbFirst tell whether the master's
        // framing is the one the device expects.
        virtual uint8_t exchange(uint8_t mosi, bool mode3, bool msbFirst) = 0;
    };
    bool configured = false;
    bool master = false;
    bool mode3 = false;  // clock idle high, data captured on the second edge
    bool msbFirst = true;
    bool eightBit = true;
    uint32_t prescaler = 2;
    std::vector<Device*> devices;  // not owned

    // One byte on the bus; a bus without a selected device reads 0xFF.
    uint8_t exchange(uint8_t mosi) const;
};

}  // namespace vsim

#endif

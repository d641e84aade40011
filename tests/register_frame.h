// A register frame of the CAN protocol as a machine's station sends it.
#pragma once

#include <cstdint>
#include <cstring>

#include "node_unit.h"

// Command (1 read, 2 write), register, float LSB first.
inline VelkorCanFrame Frame(uint32_t id, uint8_t cmd, uint8_t reg, float value = 0.0f) {
    VelkorCanFrame f{};
    f.id = id;
    f.dlc = 8;
    f.data[0] = cmd;
    f.data[1] = reg;
    std::memcpy(&f.data[2], &value, 4);  // little-endian host, as on the bus
    return f;
}

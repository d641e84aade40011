#include "ALGO_CRC_ZYP.h"

#include "ALGO_AlgorithmBase_ZYP.h"

// Most-significant-bit-first shift register with explicit reflection of each
// input byte and of the result; slower than a table but small.
uint16_t GenCrc16Modbus(uint8_t* buf, uint8_t size) {
    uint16_t crc = 0xFFFFU;
    for (uint8_t n = 0U; n < size; ++n) {
        uint8_t byte = buf[n];  // reflected in a copy: the caller's frame stays intact
        ALGO_InvertUint8_Group(&byte, &byte);
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(byte) << 8));
        for (uint8_t bit = 0U; bit < 8U; ++bit) {
            if ((crc & 0x8000U) != 0U) {
                crc = static_cast<uint16_t>((crc << 1) ^ 0x8005U);
            } else {
                crc = static_cast<uint16_t>(crc << 1);
            }
        }
    }
    ALGO_InvertUint16_Group(&crc, &crc);
    return crc;
}

uint8_t GenCrc16ModbusHL(uint8_t* buf, uint8_t size, uint8_t highLow) {
    const uint16_t crc = GenCrc16Modbus(buf, size);
    return static_cast<uint8_t>((highLow != 0U) ? (crc >> 8) : (crc & 0xFFU));
}

uint8_t CheckCrc16Modbus(uint8_t* buf, uint8_t size) {
    if (size < 2U) {
        return 1U;  // no room for a checksum: a mismatch, and nothing is read
    }
    const uint8_t covered = static_cast<uint8_t>(size - 2U);
    const uint16_t crc = GenCrc16Modbus(buf, covered);
    if (buf[covered] != static_cast<uint8_t>(crc & 0xFFU)) {
        return 1U;
    }
    if (buf[covered + 1U] != static_cast<uint8_t>(crc >> 8)) {
        return 1U;
    }
    return 0U;
}

#include "CAN_ZYP.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint8_t kFrameLen = 8U;
static_assert(std::endian::native == std::endian::little, "frame bytes are taken as words");

// The value travels as its IEEE 754 bit pattern, least significant byte
// first (the byte order of the Cortex-M3, whose loads take any alignment).
// Only copied: no floating-point operation touches it on the way.
float ValueFromBytes(const uint8_t* bytes) {
    uint32_t raw = 0U;
    std::memcpy(&raw, bytes, sizeof raw);
    return std::bit_cast<float>(raw);
}

// Eight-byte frame: b0, b1, the value in bytes 2 to 5, byte 6 zero, b7; built
// as two words, first byte lowest.
void SendFrame(CAN_ZYP_Dev* dev, uint32_t id, uint8_t b0, uint8_t b1, float value, uint8_t b7) {
    const uint32_t raw = std::bit_cast<uint32_t>(value);
    const uint32_t words[2] = {b0 | (static_cast<uint32_t>(b1) << 8) | (raw << 16),
                               (raw >> 16) | (static_cast<uint32_t>(b7) << 24)};
    uint8_t frame[kFrameLen];
    std::memcpy(frame, words, kFrameLen);
    (void)dev->addTxMessage(id, frame, kFrameLen);
}

}  // namespace

void CAN_RX_Callback(CAN_ZYP_Dev* dev, uint32_t stdId, float* data, uint8_t* rxData) {
    const uint8_t cmd = rxData[0];
    const uint8_t regAddr = rxData[1];
    const float value = ValueFromBytes(&rxData[2]);
    // Register numbers past the file are never read or written: broadcast and
    // group frames carrying one are dropped, a point-to-point frame is
    // answered with CAN_ERR_PARAM and 0.0.
    const bool regValid = regAddr < CAN_ZYP_REG_COUNT;

    if (stdId == CAN_STD_ID_BROADCAST ||
        stdId == static_cast<uint32_t>(CAN_STD_ID_MULTICAST) + dev->groupId) {
        if (regValid) {
            data[regAddr] = value;
        }
    } else if (stdId == static_cast<uint32_t>(CAN_STD_ID_P2P) + dev->addr) {
        if (!regValid) {
            CAN_Response(dev, cmd, regAddr, 0.0F, CAN_ERR_PARAM);
        } else if (cmd == CAN_CMD_READ) {
            CAN_Response(dev, cmd, regAddr, data[regAddr], CAN_ERR_NONE);
        } else if (cmd == CAN_CMD_WRITE) {
            data[regAddr] = value;
            CAN_Response(dev, cmd, regAddr, value, CAN_ERR_NONE);
        } else {
            CAN_Response(dev, cmd, regAddr, data[regAddr], CAN_ERR_CMD);
        }
    }
}

void CAN_Response(CAN_ZYP_Dev* dev, uint8_t cmd, uint8_t regAddr, float value, uint8_t error) {
    SendFrame(dev, static_cast<uint32_t>(CAN_STD_ID_RESPONSE) + dev->addr, cmd, regAddr, value,
              error);
}

void CAN_RegRW(CAN_ZYP_Dev* dev, uint32_t frameId, uint8_t cmd, uint8_t regAddr, float value) {
    SendFrame(dev, frameId, cmd, regAddr, value, 0U);
}

void CAN_FaultReport(CAN_ZYP_Dev* dev, uint8_t faultCode, uint8_t severity, float faultValue) {
    SendFrame(dev, static_cast<uint32_t>(CAN_STD_ID_FAULT) + dev->addr, faultCode, severity,
              faultValue, 0U);
}

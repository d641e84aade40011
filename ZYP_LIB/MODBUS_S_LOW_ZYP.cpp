#include "MODBUS_S_LOW_ZYP.h"

#include <bit>

#include "ALGO_CRC_ZYP.h"

// Floats are carried as their IEEE 754 single-precision bit pattern.
static_assert(sizeof(float) == sizeof(uint32_t) && std::numeric_limits<float>::is_iec559);

namespace {

constexpr uint8_t kExcIllegalFunction = 0x01U;
constexpr uint8_t kExcIllegalAddress = 0x02U;
constexpr uint8_t kExcIllegalValue = 0x03U;
constexpr uint8_t kExcCrcMismatch = 0x08U;

// Longest reply: a read of every register.
constexpr uint32_t kSendBufSize = 2U * MODBUS_REG_HOLDING_SIZE + 5U;

// Shortest frames the served functions can be taken from (header and CRC).
constexpr uint8_t kReadFrameLen = 8U;
constexpr uint8_t kWriteSingleFrameLen = 8U;
constexpr uint32_t kWriteMultiFrameLen = 9U;  // plus two bytes per register

// Most registers one request may carry, as on any Modbus slave.
constexpr uint32_t kReadMaxCount = 125U;
constexpr uint32_t kWriteMultiMaxCount = 123U;

// Register addresses and counts are always high byte first.
uint16_t AddrFromFrame(const uint8_t* p) {
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}

void AddrToFrame(uint16_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFFU);
}

// Register values follow the record's byte order: 0 means high byte first.
uint16_t ValueFromFrame(const uint8_t* p, uint8_t bigEndian) {
    const uint8_t high = (bigEndian == 0U) ? p[0] : p[1];
    const uint8_t low = (bigEndian == 0U) ? p[1] : p[0];
    return static_cast<uint16_t>((static_cast<uint16_t>(high) << 8) | low);
}

void ValueToFrame(uint16_t v, uint8_t* p, uint8_t bigEndian) {
    const uint8_t high = static_cast<uint8_t>(v >> 8);
    const uint8_t low = static_cast<uint8_t>(v & 0xFFU);
    p[0] = (bigEndian == 0U) ? high : low;
    p[1] = (bigEndian == 0U) ? low : high;
}

// Marks the float that holding register `reg` is half of as written.
void MarkSet(uint32_t reg, MODBUS_S_LOW_ZYP_Dev* dev) {
    dev->setFloats |= uint64_t{1} << (reg / 2U);
}

// Each handler below fills the reply from byte 2 on and sets its length, or
// returns an exception code and leaves the registers untouched. A frame
// shorter than its function needs is refused with 0x02 rather than read past
// its end: the frame's length, not the receive buffer's, bounds every read.

uint8_t ReadHolding(const uint8_t* buf, uint8_t len, const MODBUS_S_LOW_ZYP_Dev* dev,
                    uint8_t* reply, uint8_t& replyLen) {
    if (len < kReadFrameLen) {  // too short: refused, not read past its end
        return kExcIllegalAddress;
    }
    const uint32_t start = AddrFromFrame(&buf[2]);
    const uint32_t count = AddrFromFrame(&buf[4]);
    if ((count == 0U) || (count > kReadMaxCount)) {
        return kExcIllegalValue;
    }
    if (start + count > MODBUS_REG_HOLDING_SIZE) {
        return kExcIllegalAddress;
    }
    reply[2] = static_cast<uint8_t>(2U * count);
    for (uint32_t i = 0U; i < count; ++i) {
        ValueToFrame(dev->mbRegs[start + i], &reply[3U + 2U * i], dev->bigEndian);
    }
    replyLen = static_cast<uint8_t>(5U + 2U * count);
    return 0U;
}

uint8_t WriteSingle(const uint8_t* buf, uint8_t len, MODBUS_S_LOW_ZYP_Dev* dev, uint8_t* reply,
                    uint8_t& replyLen) {
    if (len < kWriteSingleFrameLen) {  // too short: refused, not read past its end
        return kExcIllegalAddress;
    }
    const uint16_t reg = AddrFromFrame(&buf[2]);
    if (reg >= MODBUS_REG_HOLDING_SIZE) {
        return kExcIllegalAddress;
    }
    dev->mbRegs[reg] = ValueFromFrame(&buf[4], dev->bigEndian);
    MarkSet(reg, dev);
    AddrToFrame(reg, &reply[2]);
    ValueToFrame(dev->mbRegs[reg], &reply[4], dev->bigEndian);
    replyLen = 8U;
    dev->setFlag = 1U;
    return 0U;
}

// The byte count in byte 6 must be twice the register count. A frame too
// short for its register count is refused with 0x02 before that is looked at.
uint8_t WriteMultiple(const uint8_t* buf, uint8_t len, MODBUS_S_LOW_ZYP_Dev* dev, uint8_t* reply,
                      uint8_t& replyLen) {
    if (len < kWriteMultiFrameLen) {  // too short: refused, not read past its end
        return kExcIllegalAddress;
    }
    const uint16_t start = AddrFromFrame(&buf[2]);
    const uint16_t count = AddrFromFrame(&buf[4]);
    if ((count == 0U) || (count > kWriteMultiMaxCount)) {
        return kExcIllegalValue;
    }
    if (static_cast<uint32_t>(start) + count > MODBUS_REG_HOLDING_SIZE) {
        return kExcIllegalAddress;
    }
    if (len < kWriteMultiFrameLen +
                  2U * static_cast<uint32_t>(count)) {  // too short: refused, not read past its end
        return kExcIllegalAddress;
    }
    if (buf[6] != 2U * count) {
        return kExcIllegalValue;
    }
    for (uint32_t i = 0U; i < count; ++i) {
        dev->mbRegs[start + i] = ValueFromFrame(&buf[7U + 2U * i], dev->bigEndian);
        MarkSet(start + i, dev);
    }
    AddrToFrame(start, &reply[2]);
    AddrToFrame(count, &reply[4]);
    replyLen = 8U;
    dev->setFlag = 1U;
    return 0U;
}

}  // namespace

uint8_t Modbus_Process(uint8_t* buf, uint8_t len, MODBUS_S_LOW_ZYP_Dev* dev) {
    uint8_t sendBuf[kSendBufSize] = {};
    uint8_t sendBufSize = 0U;

    if (dev->lock == __ZYP_LOCKED) {
        return __ZYP_BUSY;
    }
    dev->lock = __ZYP_LOCKED;

    // No broadcast: address 0 is answered only by a node whose address is 0.
    // An empty frame carries no address and is addressed to no one.
    if ((len == 0U) || (buf[0] != dev->addr)) {
        dev->lock = __ZYP_UNLOCKED;
        return __ZYP_OK;
    }
    // A one-byte frame has no function code; its exception reply carries 0x80.
    const uint8_t func = (len >= 2U) ? buf[1] : 0U;
    sendBuf[0] = buf[0];
    sendBuf[1] = func;

    uint8_t exception = 0U;
    if (len < 4U) {
        exception = kExcIllegalAddress;
    } else if (CheckCrc16Modbus(buf, len) != 0U) {
        exception = kExcCrcMismatch;  // a damaged request to this node is answered
    } else {
        switch (func) {
            case MODBUS_FUNC_READ_HOLDING_REGISTERS:
                exception = ReadHolding(buf, len, dev, sendBuf, sendBufSize);
                break;
            case MODBUS_FUNC_WRITE_SINGLE_HOLDING_REGISTERS:
                exception = WriteSingle(buf, len, dev, sendBuf, sendBufSize);
                break;
            case MODBUS_FUNC_WRITE_MULTY_HOLDING_REGISTERS:
                exception = WriteMultiple(buf, len, dev, sendBuf, sendBufSize);
                break;
            default:
                exception = kExcIllegalFunction;
                break;
        }
    }
    if (exception != 0U) {
        // Six bytes: a zero byte follows the code and is covered by the CRC.
        // The flag is or-ed in, so a function code with bit 7 already set
        // comes back as received and still reads as an exception.
        sendBuf[1] = static_cast<uint8_t>(func | 0x80U);
        sendBuf[2] = exception;
        sendBuf[3] = 0x00U;
        sendBufSize = 6U;
    }

    const uint8_t covered = static_cast<uint8_t>(sendBufSize - 2U);
    sendBuf[covered] = GenCrc16ModbusHL(sendBuf, covered, 0U);
    sendBuf[covered + 1U] = GenCrc16ModbusHL(sendBuf, covered, 1U);
    static_cast<void>(dev->uartSendBytes(sendBuf, sendBufSize));

    dev->lock = __ZYP_UNLOCKED;
    return __ZYP_OK;
}

// Register 2i holds the upper half of float i's bit pattern, register 2i + 1
// the lower half; the record's byte order plays no part here.
void UpdateMbRegsFromFloat(float* floatBuf, MODBUS_S_LOW_ZYP_Dev* dev) {
    for (uint32_t i = 0U; i < MODBUS_REG_HOLDING_SIZE / 2U; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(floatBuf[i]);
        dev->mbRegs[2U * i] = static_cast<uint16_t>(bits >> 16);
        dev->mbRegs[2U * i + 1U] = static_cast<uint16_t>(bits & 0xFFFFU);
    }
}

// All fifty floats are rewritten, whether or not their registers were written.
void TransMbRegsToFloat(float* floatBuf, MODBUS_S_LOW_ZYP_Dev* dev) {
    for (uint32_t i = 0U; i < MODBUS_REG_HOLDING_SIZE / 2U; ++i) {
        const uint32_t bits =
            (static_cast<uint32_t>(dev->mbRegs[2U * i]) << 16) | dev->mbRegs[2U * i + 1U];
        floatBuf[i] = std::bit_cast<float>(bits);
    }
}

// Floats no write touched keep their value in floatBuf, which may be newer
// than the registers' copy of the last refresh.
void TransSetMbRegsToFloat(float* floatBuf, MODBUS_S_LOW_ZYP_Dev* dev) {
    for (uint32_t i = 0U; i < MODBUS_REG_HOLDING_SIZE / 2U; ++i) {
        if ((dev->setFloats & (uint64_t{1} << i)) != 0U) {
            const uint32_t bits =
                (static_cast<uint32_t>(dev->mbRegs[2U * i]) << 16) | dev->mbRegs[2U * i + 1U];
            floatBuf[i] = std::bit_cast<float>(bits);
        }
    }
    dev->setFloats = 0U;
}

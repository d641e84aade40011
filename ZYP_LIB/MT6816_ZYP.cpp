#include "MT6816_ZYP.h"

// Transfer buffer shared by every record: command byte out, register bytes in.
// Reads of two encoders must therefore never overlap.
static uint8_t wrData[3] = {0U, 0U, 0U};

namespace {

constexpr uint8_t kReadCommand = 0x80U;
constexpr uint16_t kCountsPerTurn = 16384U;

// One chip-select cycle: send the read command for `reg`, then receive `len`
// consecutive registers into wrData.
void ReadRegisters(MT6816_ZYP_Dev* dev, uint8_t reg, uint16_t len) {
    wrData[0] = static_cast<uint8_t>(kReadCommand | reg);
    dev->nssSet(0U);
    (void)dev->spiProcess(wrData, 1U, __ZYP_RW_W);
    (void)dev->spiProcess(wrData, len, __ZYP_RW_R);
    dev->nssSet(1U);
}

uint16_t RawAngle(const MT6816_ZYP_Dev* dev) {
    return static_cast<uint16_t>(dev->angleValue >> 2);
}

}  // namespace

uint8_t MT6816_ReadAngleFull(MT6816_ZYP_Dev* dev) {
    if (dev->lock == __ZYP_LOCKED) {
        return __ZYP_BUSY;
    }
    dev->lock = __ZYP_LOCKED;

    // Registers 0x03, 0x04 and 0x05 in one cycle.
    ReadRegisters(dev, MT6816_REG_ANGLE_13_6, 3U);
    dev->angleValue = static_cast<uint16_t>((wrData[0] << 8) | wrData[1]);
    (void)MT6816_ErrorCheck(dev, wrData);
    (void)MT6816_CalculateAngleReal(dev, 0U);

    dev->lock = __ZYP_UNLOCKED;
    return __ZYP_OK;
}

uint8_t MT6816_ReadAngleBase(MT6816_ZYP_Dev* dev) {
    if (dev->lock == __ZYP_LOCKED) {
        return __ZYP_BUSY;
    }
    dev->lock = __ZYP_LOCKED;

    ReadRegisters(dev, MT6816_REG_ANGLE_13_6, 1U);
    dev->angleValue = static_cast<uint16_t>(wrData[0] << 8);
    ReadRegisters(dev, MT6816_REG_ANGLE_5_0, 1U);
    dev->angleValue = static_cast<uint16_t>(dev->angleValue | wrData[0]);

    // Only the parity bit of `error` is refreshed by this read.
    (void)MT6816_ParityCheck(dev, 0U);
    (void)MT6816_CalculateAngleReal(dev, 0U);

    dev->lock = __ZYP_UNLOCKED;
    return __ZYP_OK;
}

uint8_t MT6816_ParityCheck(MT6816_ZYP_Dev* dev, uint16_t word) {
    const uint16_t checked = (word == 0U) ? dev->angleValue : word;
    dev->error = static_cast<uint8_t>(dev->error & ~MT6816_PARITY_CHECK_MASK);

    uint16_t parity = 0U;
    for (uint16_t bit = 1U; bit < 16U; ++bit) {
        parity = static_cast<uint16_t>(parity ^ ((checked >> bit) & 1U));
    }
    // The received parity bit is taken from the stored word.
    if (parity != (dev->angleValue & MT6816_PARITY_CHECK_MASK)) {
        dev->error = static_cast<uint8_t>(dev->error | MT6816_PARITY_CHECK_MASK);
    }
    return dev->error;
}

uint8_t MT6816_ErrorCheck(MT6816_ZYP_Dev* dev, uint8_t* data) {
    dev->error = 0U;
    (void)MT6816_ParityCheck(dev, static_cast<uint16_t>((data[0] << 8) | data[1]));
    if ((data[1] & MT6816_NO_MAG_WARNING_MASK) != 0U) {
        dev->error = static_cast<uint8_t>(dev->error | MT6816_NO_MAG_WARNING_MASK);
    }
    if ((data[2] & MT6816_OVER_SPEED_MASK) != 0U) {
        dev->error = static_cast<uint8_t>(dev->error | MT6816_OVER_SPEED_MASK);
    }
    return dev->error;
}

float MT6816_CalculateAngle(MT6816_ZYP_Dev* dev, uint16_t count) {
    const uint16_t counts = (count == 0U) ? RawAngle(dev) : count;
    dev->angle = static_cast<float>(static_cast<double>(counts) * 360.0 / kCountsPerTurn);
    if (dev->angleReverseDir == 1U) {
        dev->angle = 360.0F - dev->angle;
    }
    return dev->angle;
}

float MT6816_CalculateAngleReal(MT6816_ZYP_Dev* dev, uint16_t raw) {
    const uint16_t rawAngle = (raw == 0U) ? RawAngle(dev) : raw;
    if (rawAngle == dev->zeroPoint) {
        dev->angle = 0.0F;
        return 0.0F;
    }
    // Counts from the zero point in the counting direction of the chip,
    // 1 to 16383 for 14-bit values; kept to 16 bits for any other input.
    uint16_t relative = static_cast<uint16_t>(rawAngle - dev->zeroPoint + kCountsPerTurn);
    if (relative > kCountsPerTurn) {
        relative = static_cast<uint16_t>(relative - kCountsPerTurn);
    }
    return MT6816_CalculateAngle(dev, relative);
}

uint16_t MT6816_SetZeroPoint(MT6816_ZYP_Dev* dev) {
    (void)MT6816_ReadAngleFull(dev);
    // `angle` still refers to the old zero point until the next read.
    dev->zeroPoint = RawAngle(dev);
    return dev->zeroPoint;
}

uint32_t MT6816_TurnCount(MT6816_ZYP_Dev* dev) {
    if (dev->angle - dev->angleLast < -180.0F) {
        dev->turnCount = dev->turnCount + 1U;
    }
    dev->angleLast = dev->angle;
    return dev->turnCount;
}

uint32_t MT6816_TurnCountOffset(MT6816_ZYP_Dev* dev) {
    const float delta = dev->angle - dev->angleLast;
    if (delta < -180.0F) {
        // Forward wrap through 0 degrees.
        dev->angleTotal = static_cast<float>(
            static_cast<double>(dev->angleTotal) +
            (static_cast<double>(dev->angle) + 360.0 - static_cast<double>(dev->angleLast)));
    } else {
        dev->angleTotal = dev->angleTotal + delta;
    }
    // While tracking, one turn stays in angleTotal as a reserve.
    if (dev->angleTotal >= 720.0F) {
        dev->turnCount = dev->turnCount + 1U;
        dev->angleTotal = dev->angleTotal - 360.0F;
    }
    dev->angleLast = dev->angle;
    if (dev->start == 0U && dev->angleTotal >= 360.0F) {
        dev->turnCount = dev->turnCount + 1U;
        dev->angleTotal = dev->angleTotal - 360.0F;
    }
    return dev->turnCount;
}

void MT6816_TurnCountOffsetStart(MT6816_ZYP_Dev* dev, uint8_t dir) {
    dev->start = 1U;
    dev->turnCount = 0U;
    dev->angleStart = dev->angle;
    dev->angleLast = dev->angle;
    dev->angleTotal = 0.0F;
    // The new counting direction takes effect at the next read.
    dev->angleReverseDir = static_cast<uint8_t>(dir ^ 1U);
    (void)MT6816_TurnCountOffset(dev);
}

void MT6816_TurnCountOffsetStop(MT6816_ZYP_Dev* dev) {
    dev->start = 0U;
    (void)MT6816_TurnCountOffset(dev);
}

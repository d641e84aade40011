// MT6816 14-bit magnetic angle encoder on SPI: raw angle with parity,
// no-magnet and over-speed checks, zero point, counting direction and
// whole-turn tracking.
#ifndef MT6816_ZYP_H
#define MT6816_ZYP_H

#include "INCLUDE_ZYP.h"

#define MT6816_REG_ANGLE_13_6 0x03
#define MT6816_REG_ANGLE_5_0 0x04
#define MT6816_REG_ANGLE_OVER_SPEED 0x05
#define MT6816_PARITY_CHECK_MASK 0x01
#define MT6816_NO_MAG_WARNING_MASK 0x02
#define MT6816_OVER_SPEED_MASK 0x08

struct MT6816_ZYP_Dev {
    void (*nssSet)(uint8_t level);                                   // 0 selects the chip
    uint8_t (*spiProcess)(uint8_t* data, uint16_t len, uint8_t rw);  // rw 0 send, 1 receive
    uint16_t angleValue;      // last raw word: angle in bits 15..2, no magnet bit 1, parity bit 0
    float angle;              // degrees from zeroPoint, 0 to 360, after the direction rule
    float angleLast;          // angle at the previous tracking update
    float angleStart;         // angle when tracking last started
    float angleTotal;         // degrees travelled and not yet counted as turns
    uint32_t turnCount;       // whole turns since tracking started
    uint8_t start;            // 1 while tracking
    uint8_t error;            // 0x01 parity, 0x02 no magnet, 0x08 over-speed
    uint16_t zeroPoint;       // raw 14-bit angle that reads as 0 degrees
    uint8_t angleReverseDir;  // 1: the angle counts the other way
    uint8_t lock;             // __ZYP_LOCKED during a read
};

uint8_t MT6816_ReadAngleFull(MT6816_ZYP_Dev* dev);
uint8_t MT6816_ReadAngleBase(MT6816_ZYP_Dev* dev);
uint8_t MT6816_ParityCheck(MT6816_ZYP_Dev* dev, uint16_t word);
uint8_t MT6816_ErrorCheck(MT6816_ZYP_Dev* dev, uint8_t* data);
float MT6816_CalculateAngle(MT6816_ZYP_Dev* dev, uint16_t count);
float MT6816_CalculateAngleReal(MT6816_ZYP_Dev* dev, uint16_t raw);
uint16_t MT6816_SetZeroPoint(MT6816_ZYP_Dev* dev);
uint32_t MT6816_TurnCount(MT6816_ZYP_Dev* dev);
uint32_t MT6816_TurnCountOffset(MT6816_ZYP_Dev* dev);
void MT6816_TurnCountOffsetStart(MT6816_ZYP_Dev* dev, uint8_t dir);
void MT6816_TurnCountOffsetStop(MT6816_ZYP_Dev* dev);

#endif

/*
 * Checks the MT6816 encoder driver against a simulated chip instead of real hardware. Each test
 * builds a device record whose chip-select and SPI operations point at the fake, loads register
 * values or sets record fields, calls the driver, then compares the record and the logged bus
 * traffic with expected results. The fake lives in one global object, which the fixture resets
 * before each test, so tests that loop over cases clear the log themselves where they compare it.
 * Reads come first, then parity and angle arithmetic, then turn counting, which works from angles
 * already in the record and needs no bus traffic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "MT6816_ZYP.h"

namespace {

// Fake MT6816 behind the record's operations: a send latches the register
// address of the read command, a receive answers consecutive registers. Every
// call is logged so the tests can check the chip-select cycles.
struct FakeChip {
    // Indexed modulo 8, so a long receive wraps round instead of running off the array.
    uint8_t regs[8];
    bool selected;
    uint8_t addr;
    std::vector<std::string> log;
    std::vector<const uint8_t*> buffers;  // data pointer of every transfer
    // One-shot: FakeSpi sets it back to null before the nested read starts.
    MT6816_ZYP_Dev* reenter;              // read this record again from inside a transfer
    uint8_t reenterResult;
    uint8_t lockDuringTransfer;
};

// The record's operations are plain functions with no context argument, so they reach the fake's
// state through this global.
FakeChip g_chip;

// Chip select is active low: level 0 selects the chip, any other level releases it.
void FakeNss(uint8_t level) {
    g_chip.selected = (level == 0U);
    g_chip.log.push_back("nss " + std::to_string(level));
}

uint8_t FakeSpi(uint8_t* data, uint16_t len, uint8_t rw) {
    g_chip.buffers.push_back(data);
    // A transfer outside a chip-select cycle gets a prefix in the log, so comparing the log with
    // an expected cycle fails.
    std::string entry = g_chip.selected ? "" : "unselected ";
    if (rw == __ZYP_RW_W) {
        entry += "send";
        for (uint16_t i = 0; i < len; ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, " %02X", data[i]);
            entry += hex;
        }
        // Dropping the top bit of the command leaves the register address: 0x83 latches 3 and 0x84
        // latches 4.
        g_chip.addr = static_cast<uint8_t>(data[0] & 0x7FU);
    } else {
        entry += "recv " + std::to_string(len);
        for (uint16_t i = 0; i < len; ++i) {
            // An unselected chip yields filler instead of register contents, so a read without
            // chip select does not pick up the prepared angle.
            data[i] = g_chip.selected ? g_chip.regs[(g_chip.addr + i) & 7U] : 0xEEU;
        }
    }
    // Logged before the nested read below, so any traffic that read caused would appear after this
    // entry.
    g_chip.log.push_back(entry);
    if (g_chip.reenter != nullptr) {
        g_chip.lockDuringTransfer = g_chip.reenter->lock;
        MT6816_ZYP_Dev* dev = g_chip.reenter;
        // Cleared before the call. If the driver let the nested read through, its transfers would
        // otherwise start further reads without end.
        g_chip.reenter = nullptr;
        g_chip.reenterResult = MT6816_ReadAngleFull(dev);
    }
    return __ZYP_OK;
}

// Raw word for a 14-bit angle with even parity over all 16 bits, unless
// `badParity` flips the parity bit.
uint16_t Word(uint16_t raw14, bool noMagnet = false, bool badParity = false) {
    // The angle occupies bits 2 to 15 and the no-magnet flag bit 1. Angles above 16383 would lose
    // their top bits in the cast.
    uint16_t w = static_cast<uint16_t>((raw14 << 2) | (noMagnet ? 0x02U : 0U));
    unsigned ones = 0;
    // Starts at bit 1 because bit 0 is the parity bit being worked out.
    for (int b = 1; b < 16; ++b) {
        ones += (w >> b) & 1U;
    }
    // Makes the total number of 1 bits even. For 4096 the shifted word is 0x4000 with a single 1,
    // so parity is 1 and the result 0x4001.
    const unsigned parity = (ones & 1U) ^ (badParity ? 1U : 0U);
    return static_cast<uint16_t>(w | parity);
}

// Splits the word over the two angle registers, high byte first. Leaving out reg5 means no
// over-speed is reported.
void ChipAnswers(uint16_t word, uint8_t reg5 = 0) {
    g_chip.regs[MT6816_REG_ANGLE_13_6] = static_cast<uint8_t>(word >> 8);
    g_chip.regs[MT6816_REG_ANGLE_5_0] = static_cast<uint8_t>(word & 0xFFU);
    g_chip.regs[MT6816_REG_ANGLE_OVER_SPEED] = reg5;
}

// The values are matched to the record's fields by position, so this list must follow any change
// in the field order. By default the record is unlocked, counts forward and has zero point 0.
MT6816_ZYP_Dev MakeEncoder(uint8_t reverse = 0, uint16_t zeroPoint = 0) {
    return MT6816_ZYP_Dev{FakeNss, FakeSpi, 0, 0.0F,      0.0F,    0.0F,          0.0F,
                          0,       0,       0, zeroPoint, reverse, __ZYP_UNLOCKED};
}

// One chip-select cycle: the read command for register 3, then registers 3, 4 and 5 in a single
// receive.
const std::vector<std::string> kFullReadCycle = {"nss 0", "send 83", "recv 3", "nss 1"};

class Mt6816Test : public ::testing::Test {
  protected:
    void SetUp() override {
        g_chip = FakeChip{};
        g_chip.selected = false;
    }
};

TEST_F(Mt6816Test, FullReadIsOneCycleThroughTheSharedBuffer) {
    MT6816_ZYP_Dev a = MakeEncoder();
    MT6816_ZYP_Dev b = MakeEncoder();

    ChipAnswers(Word(4096));
    EXPECT_EQ(MT6816_ReadAngleFull(&a), __ZYP_OK);
    EXPECT_EQ(g_chip.log, kFullReadCycle);
    EXPECT_EQ(a.angleValue, Word(4096));
    EXPECT_EQ(a.angle, 90.0F);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.lock, __ZYP_UNLOCKED);

    // A second record reads another angle, which must leave the first record's result at 90
    // degrees.
    ChipAnswers(Word(8192));
    EXPECT_EQ(MT6816_ReadAngleFull(&b), __ZYP_OK);
    EXPECT_EQ(b.angle, 180.0F);
    EXPECT_EQ(a.angle, 90.0F);

    // Every transfer of both records used one buffer outside the records.
    ASSERT_EQ(g_chip.buffers.size(), 4u);
    // Two reads of one send and one receive each give four pointers. They are only compared, never
    // dereferenced.
    for (const uint8_t* p : g_chip.buffers) {
        EXPECT_EQ(p, g_chip.buffers[0]);
    }
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    EXPECT_FALSE(g_chip.buffers[0] >= pa && g_chip.buffers[0] < pa + sizeof a);
    EXPECT_FALSE(g_chip.buffers[0] >= pb && g_chip.buffers[0] < pb + sizeof b);
}

TEST_F(Mt6816Test, FullReadSetsErrorBitsAndStillComputesTheAngle) {
    struct Case {
        uint8_t reg3, reg4, reg5, error;
    };
    // The error bits are 0x01 for parity, 0x02 for no magnet and 0x08 for over-speed. In the sixth
    // row 0x4102 has three 1 bits, so all three faults add up to 0x0B.
    const Case cases[] = {
        {0x41, 0x00, 0x00, 0x00},  // good reading
        {0x41, 0x01, 0x00, 0x01},  // odd number of 1 bits
        {0x41, 0x03, 0x00, 0x02},  // no magnet, parity still even
        {0x41, 0x00, 0x08, 0x08},  // over-speed
        {0x41, 0x00, 0xF7, 0x00},  // other bits of register 0x05 ignored
        {0x41, 0x02, 0x08, 0x0B},  // no magnet, over-speed and bad parity
        {0xFF, 0xFF, 0x00, 0x02},  // 0xFFFF has even parity
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reg4 " << int(c.reg4) << " reg5 " << int(c.reg5));
        MT6816_ZYP_Dev dev = MakeEncoder();
        // Starting with all bits set shows that a full read replaces the old error value rather
        // than adding to it.
        dev.error = 0xFF;
        g_chip.regs[3] = c.reg3;
        g_chip.regs[4] = c.reg4;
        g_chip.regs[5] = c.reg5;
        EXPECT_EQ(MT6816_ReadAngleFull(&dev), __ZYP_OK);
        EXPECT_EQ(dev.error, c.error);
        const uint16_t word = static_cast<uint16_t>((c.reg3 << 8) | c.reg4);
        // Exact comparison works because a count times 360 / 16384 fits a float without rounding.
        // The shift drops the two status bits: 0x4100 becomes 4160 counts, or 91.40625 degrees.
        EXPECT_EQ(dev.angle, static_cast<float>((word >> 2) * 360.0 / 16384));
    }
}

TEST_F(Mt6816Test, ParityComparesBitsOneToFifteenWithStoredParityBit) {
    struct Case {
        uint16_t angleValue, word;
        uint8_t errorBefore, error;
    };
    // In the sixth row word 0x0002 has one 1 bit above bit 0, giving parity 1, which matches bit 0
    // of angleValue. In the last row the same parity meets a stored 0 and is an error.
    const Case cases[] = {
        {0x0001, 0, 0x00, 0x01},       // word 0 checks angleValue: odd
        {0x0003, 0, 0x01, 0x00},       // even, stale parity bit cleared
        {0xFFFF, 0, 0x00, 0x00},       // all ones: even
        {0x8000, 0, 0x0A, 0x0B},       // other bits kept
        {0x8001, 0, 0x0B, 0x0A},       // other bits kept
        {0x0001, 0x0002, 0x00, 0x00},  // bits 1..15 of the word, bit 0 of angleValue
        {0x0000, 0x0003, 0x00, 0x01},  // the word's own bit 0 is not used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "angleValue " << c.angleValue << " word " << c.word);
        MT6816_ZYP_Dev dev = MakeEncoder();
        dev.angleValue = c.angleValue;
        dev.error = c.errorBefore;
        // The return value is the whole updated error field, including bits the check did not
        // touch.
        EXPECT_EQ(MT6816_ParityCheck(&dev, c.word), c.error);
        EXPECT_EQ(dev.error, c.error);
        EXPECT_EQ(dev.angleValue, c.angleValue);
    }
}

TEST_F(Mt6816Test, BaseReadUsesTwoCyclesAndChecksOnlyParity) {
    struct Case {
        uint16_t word;
        uint8_t reg5, errorBefore, error;
    };
    // The starting error values show what is left alone: 0x08 gains only the parity bit, and 0x0B
    // loses only that bit although the word reports no magnet.
    const Case cases[] = {
        {Word(5000, true, true), 0x08, 0x08, 0x09},   // no magnet not added, parity set
        {Word(5000, true, false), 0x00, 0x0B, 0x0A},  // only the parity bit cleared
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "word " << c.word);
        g_chip.log.clear();
        MT6816_ZYP_Dev dev = MakeEncoder();
        dev.error = c.errorBefore;
        ChipAnswers(c.word, c.reg5);
        EXPECT_EQ(MT6816_ReadAngleBase(&dev), __ZYP_OK);
        // Each angle byte has its own command and chip-select cycle, and register 5 is not read.
        const std::vector<std::string> cycles = {"nss 0", "send 83", "recv 1", "nss 1",
                                                 "nss 0", "send 84", "recv 1", "nss 1"};
        EXPECT_EQ(g_chip.log, cycles);
        EXPECT_EQ(dev.angleValue, c.word);
        EXPECT_EQ(dev.error, c.error);
        EXPECT_EQ(dev.angle, static_cast<float>(5000 * 360.0 / 16384));
        EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
    }
}

TEST_F(Mt6816Test, LockedRecordIsTurnedAwayWithoutTransfer) {
    ChipAnswers(Word(4096));
    // Both read functions share one signature, so the same checks run on each. The odd field
    // values make any write by a refused read visible.
    for (auto read : {MT6816_ReadAngleFull, MT6816_ReadAngleBase}) {
        MT6816_ZYP_Dev dev = MakeEncoder();
        dev.angleValue = 0x1234;
        dev.angle = 12.5F;
        dev.error = 0x08;
        dev.lock = __ZYP_LOCKED;
        g_chip.log.clear();
        EXPECT_EQ(read(&dev), __ZYP_BUSY);
        EXPECT_TRUE(g_chip.log.empty());
        EXPECT_EQ(dev.angleValue, 0x1234);
        EXPECT_EQ(dev.angle, 12.5F);
        EXPECT_EQ(dev.error, 0x08);
        EXPECT_EQ(dev.lock, __ZYP_LOCKED);
    }

    // A read started from inside a transfer of the same record.
    MT6816_ZYP_Dev dev = MakeEncoder();
    g_chip.log.clear();
    // The nested read fires during the first transfer, the send, while the outer read holds the
    // lock.
    g_chip.reenter = &dev;
    EXPECT_EQ(MT6816_ReadAngleFull(&dev), __ZYP_OK);
    EXPECT_EQ(g_chip.lockDuringTransfer, __ZYP_LOCKED);
    EXPECT_EQ(g_chip.reenterResult, __ZYP_BUSY);
    // The log shows a single cycle, so the refused nested read caused no traffic, and the outer
    // read still finishes and unlocks.
    EXPECT_EQ(g_chip.log, kFullReadCycle);
    EXPECT_EQ(dev.angle, 90.0F);
    EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
}

TEST_F(Mt6816Test, AngleIsMeasuredFromZeroPointInCountingDirection) {
    struct Case {
        uint16_t zeroPoint, raw;
        uint8_t reverse;
        float angle;
    };
    // Differences wrap at 16384 counts. From zero point 16000 to raw 100 is 100 - 16000 + 16384 =
    // 484 counts, or 10.634765625 degrees; in reverse it is 16384 - 484 = 15900 counts, or
    // 349.365234375.
    const Case cases[] = {
        {1234, 1234, 0, 0.0F},
        {1234, 1234, 1, 0.0F},  // no 360 in reverse
        {0, 1, 0, 0.02197265625F},
        {0, 1, 1, 359.97802734375F},
        {16000, 100, 0, 10.634765625F},
        {16000, 100, 1, 349.365234375F},
        {100, 16000, 0, 349.365234375F},
        {16383, 0, 0, 0.02197265625F},
        {0, 4096, 2, 90.0F},  // only 1 reverses
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "zero " << c.zeroPoint << " raw " << c.raw << " rev " << int(c.reverse));
        MT6816_ZYP_Dev dev = MakeEncoder(c.reverse, c.zeroPoint);
        ChipAnswers(Word(c.raw));
        EXPECT_EQ(MT6816_ReadAngleFull(&dev), __ZYP_OK);
        EXPECT_EQ(dev.angle, c.angle);
    }
}

// Arguments and zero points beyond 14 bits stay in 16-bit arithmetic; an
// argument of 0 stands for the stored word.
TEST_F(Mt6816Test, AngleArgumentsOutsideFourteenBits) {
    struct Case {
        uint16_t zeroPoint, raw;
        float angle;
    };
    // The expected counts agree with adding 16384 in 16 bits, subtracting the zero point, then
    // taking 16384 off once if that value is reached. 65535 + 16384 wraps to 16383, 20000 comes
    // back unchanged, and 5 + 16384 - 65535 wraps to 16390, leaving 6.
    const Case cases[] = {
        {0, 0xFFFF, 359.97802734375F},  // 16383 counts
        {0, 20000, 439.453125F},        // 20000 counts
        {0xFFFF, 5, 0.1318359375F},     // 6 counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "zero " << c.zeroPoint << " raw " << c.raw);
        MT6816_ZYP_Dev dev = MakeEncoder(0, c.zeroPoint);
        EXPECT_EQ(MT6816_CalculateAngleReal(&dev, c.raw), c.angle);
        EXPECT_EQ(dev.angle, c.angle);
    }

    MT6816_ZYP_Dev dev = MakeEncoder(0, 100);
    dev.angleValue = Word(4196);
    // The stored word holds 4196 counts, and 4196 - 100 = 4096, which is 90 degrees.
    EXPECT_EQ(MT6816_CalculateAngleReal(&dev, 0), 90.0F);
    // Unlike the call above, this one ignores the zero point, and an argument of 65535 is not
    // reduced to one turn.
    EXPECT_EQ(MT6816_CalculateAngle(&dev, 0), static_cast<float>(4196 * 360.0 / 16384));
    EXPECT_EQ(MT6816_CalculateAngle(&dev, 65535), static_cast<float>(65535 * 360.0 / 16384));
}

TEST_F(Mt6816Test, ZeroPointTakesEffectAtNextRead) {
    MT6816_ZYP_Dev dev = MakeEncoder();
    ChipAnswers(Word(1000));
    // Setting the zero point first does a full read and returns the raw count. The angle from that
    // read is worked out before the new zero point is stored.
    EXPECT_EQ(MT6816_SetZeroPoint(&dev), 1000);
    EXPECT_EQ(g_chip.log, kFullReadCycle);
    EXPECT_EQ(dev.zeroPoint, 1000);
    EXPECT_EQ(dev.angle, 21.97265625F);  // still against zero point 0

    EXPECT_EQ(MT6816_ReadAngleFull(&dev), __ZYP_OK);
    EXPECT_EQ(dev.angle, 0.0F);

    // A locked record keeps the stored word and takes it as the zero point.
    dev.lock = __ZYP_LOCKED;
    // The lock makes the inner read refuse, so the count comes from this word and not from the
    // chip, which still answers 1000.
    dev.angleValue = Word(500);
    g_chip.log.clear();
    EXPECT_EQ(MT6816_SetZeroPoint(&dev), 500);
    EXPECT_TRUE(g_chip.log.empty());
}

TEST_F(Mt6816Test, SimpleTurnCountCountsForwardWraps) {
    struct Case {
        float last, angle;
        uint32_t turns;
    };
    // A turn is counted when the angle drops by more than 180: 200 to 19.5 is a drop of 180.5 and
    // counts, 200 to 20 is exactly 180 and does not. A jump up, as in a backward wrap, takes
    // nothing off.
    const Case cases[] = {
        {350.0F, 10.0F, 1},
        {10.0F, 350.0F, 0},
        {200.0F, 19.5F, 1},
        {200.0F, 20.0F, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.last << " -> " << c.angle);
        MT6816_ZYP_Dev dev = MakeEncoder();
        dev.turnCount = 5;
        dev.angleLast = c.last;
        dev.angle = c.angle;
        EXPECT_EQ(MT6816_TurnCount(&dev), 5 + c.turns);
        EXPECT_EQ(dev.angleLast, c.angle);
    }
}

// Moves forward by `degrees` in steps of `step`, one update per step, and
// checks that turns and angleTotal always add up to the distance travelled.
void Travel(MT6816_ZYP_Dev& dev, float degrees, float step) {
    // While tracking runs a full turn is held back in angleTotal, so it may grow to just under
    // 720. Otherwise it stays below 360.
    const float limit = dev.start == 1U ? 720.0F : 360.0F;
    const float base = static_cast<float>(dev.turnCount) * 360.0F + dev.angleTotal;
    float travelled = 0.0F;
    while (travelled < degrees) {
        // Trims the last step to the remaining distance: 720 in steps of 179 ends with a step of
        // 4.
        const float move = std::fmin(step, degrees - travelled);
        travelled += move;
        // Steps must stay below 180, since a wrap is recognised by a drop of more than 180. A step
        // of 179 across 0 shows as a drop of 181.
        dev.angle = std::fmod(dev.angle + move, 360.0F);
        MT6816_TurnCountOffset(&dev);
        EXPECT_EQ(static_cast<float>(dev.turnCount) * 360.0F + dev.angleTotal, base + travelled);
        EXPECT_LT(dev.angleTotal, limit);
    }
}

TEST_F(Mt6816Test, TrackingKeepsOneTurnInReserveUntilStop) {
    struct Case {
        float degrees, step;
        uint32_t turnsBefore;
        float totalBefore;
        uint32_t turnsAfter;
        float totalAfter;
    };
    // After 900 degrees one turn has been counted when the total reached 720, leaving 540.
    // Stopping moves the reserved turn over, giving 2 turns and 180. A total below 360, as in the
    // second row, is unchanged by the stop.
    const Case cases[] = {
        {900.0F, 100.0F, 1, 540.0F, 2, 180.0F},
        {324.0F, 108.0F, 0, 324.0F, 0, 324.0F},
        {360.0F, 90.0F, 0, 360.0F, 1, 0.0F},
        {720.0F, 179.0F, 1, 360.0F, 2, 0.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.degrees << " in steps of " << c.step);
        MT6816_ZYP_Dev dev = MakeEncoder();
        // A start angle other than 0 shows that distance is measured from where tracking began.
        dev.angle = 30.0F;
        MT6816_TurnCountOffsetStart(&dev, 1);
        Travel(dev, c.degrees, c.step);
        EXPECT_EQ(dev.turnCount, c.turnsBefore);
        EXPECT_EQ(dev.angleTotal, c.totalBefore);
        MT6816_TurnCountOffsetStop(&dev);
        EXPECT_EQ(dev.start, 0);
        EXPECT_EQ(dev.turnCount, c.turnsAfter);
        EXPECT_EQ(dev.angleTotal, c.totalAfter);
    }

    // Idle, a turn is counted each time angleTotal reaches 360.
    MT6816_ZYP_Dev dev = MakeEncoder();
    Travel(dev, 800.0F, 100.0F);
    EXPECT_EQ(dev.turnCount, 2u);
    EXPECT_EQ(dev.angleTotal, 80.0F);
}

TEST_F(Mt6816Test, TrackingTakesAnyDropBelowMinus180AsForwardWrap) {
    struct Case {
        float from, to, total;
    };
    // A change below -180 gets 360 added: 350 to 10 is -340, taken as 20 forward. Other changes
    // are taken as they are, so 10 to 350 gives +340.
    const Case cases[] = {
        {350.0F, 10.0F, 20.0F},   // forward wrap through 0
        {50.0F, 40.0F, -10.0F},   // small backward movement
        {100.0F, 40.0F, -60.0F},  // 300 forward through 0 reads as 60 back
        {10.0F, 350.0F, 340.0F},  // 20 back through 0 reads as 340 forward
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        MT6816_ZYP_Dev dev = MakeEncoder();
        dev.angle = c.from;
        MT6816_TurnCountOffsetStart(&dev, 1);
        dev.angle = c.to;
        EXPECT_EQ(MT6816_TurnCountOffset(&dev), 0u);
        EXPECT_EQ(dev.angleTotal, c.total);
        EXPECT_EQ(dev.angleLast, c.to);
    }
}

TEST_F(Mt6816Test, StartResetsTrackingAndSwitchesDirectionFromNextRead) {
    struct Case {
        uint8_t reverseBefore, dir, reverseAfter;
        float angleBefore, angleAfterRead;
    };
    // The rows agree with storing dir with its lowest bit flipped: 1 gives 0, 0 gives 1 and 3
    // gives 2. As only 1 reverses, the last row still counts forward.
    const Case cases[] = {
        {1, 1, 0, 270.0F, 90.0F},
        {0, 0, 1, 90.0F, 270.0F},
        {0, 3, 2, 90.0F, 90.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dir " << int(c.dir));
        MT6816_ZYP_Dev dev = MakeEncoder(c.reverseBefore);
        ChipAnswers(Word(4096));
        ASSERT_EQ(MT6816_ReadAngleFull(&dev), __ZYP_OK);
        ASSERT_EQ(dev.angle, c.angleBefore);
        // Leftovers from an earlier run, so that the reset by the start call can be seen.
        dev.turnCount = 7;
        dev.angleTotal = 500.0F;
        dev.angleLast = 12.0F;
        dev.angleStart = 13.0F;

        MT6816_TurnCountOffsetStart(&dev, c.dir);
        EXPECT_EQ(dev.start, 1);
        EXPECT_EQ(dev.turnCount, 0u);
        EXPECT_EQ(dev.angleTotal, 0.0F);
        EXPECT_EQ(dev.angleStart, c.angleBefore);
        EXPECT_EQ(dev.angleLast, c.angleBefore);
        // Starting changes the direction setting but does not recompute the current angle; that
        // waits for the next read.
        EXPECT_EQ(dev.angle, c.angleBefore);
        EXPECT_EQ(dev.angleReverseDir, c.reverseAfter);

        // The shaft has not moved, yet the new direction shows up as movement.
        ASSERT_EQ(MT6816_ReadAngleFull(&dev), __ZYP_OK);
        EXPECT_EQ(dev.angle, c.angleAfterRead);
        MT6816_TurnCountOffset(&dev);
        // In the first row the change is 90 - 270 = -180. That is not below -180, so it stays
        // negative and is not turned into a forward wrap.
        EXPECT_EQ(dev.angleTotal, c.angleAfterRead - c.angleBefore);
    }
}

TEST_F(Mt6816Test, TrackingWithNonFiniteAnglesReturns) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Subtracting 360 from infinity leaves infinity, so reducing the total in an unbounded loop
    // would never end. All 64 combinations of these values must return.
    const float values[] = {nan, inf, -inf, 0.0F};
    for (float angle : values) {
        for (float last : values) {
            for (float total : values) {
                MT6816_ZYP_Dev dev = MakeEncoder();
                dev.angle = angle;
                dev.angleLast = last;
                dev.angleTotal = total;
                const uint32_t turns = MT6816_TurnCountOffset(&dev);
                EXPECT_LE(turns, 2u);
                MT6816_TurnCount(&dev);
            }
        }
    }

    MT6816_ZYP_Dev dev = MakeEncoder();
    dev.angle = nan;
    // Comparisons with NaN are false, so a NaN angle must not count as a completed turn.
    EXPECT_EQ(MT6816_TurnCountOffset(&dev), 0u);
}

}  // namespace

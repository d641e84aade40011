// ADC1's registers over the engine's converter: power-up and calibration
// handshakes, what starts a conversion and what does not, its timing, the
// result and the flags that follow it.
#include <gtest/gtest.h>

#include "adc.h"
#include "mcu.h"

namespace {

using vsim::Mcu;
using vsim::Time;
using vsim::regs::AdcRegs;

constexpr int kAdcExc = 16 + 18;
constexpr uint32_t kSoftwareTrigger = AdcRegs::kExtSelSwStart | AdcRegs::kExtTrig;
// CR1
constexpr uint32_t kEocie = 1U << 5, kAwdSgl = 1U << 9, kAwdEn = 1U << 23;

// ADC clock 12 MHz; channel n converts to 100 + n.
struct Bench {
    Mcu& m;
    AdcRegs adc;
    Bench() : m(vsim::resetMcu()), adc(m) {
        m.sysclk = m.hclk = m.pclk2 = 72000000;
        m.adcclk = 12000000;
        m.adc1.sample = [](uint32_t ch) { return static_cast<uint16_t>(100 + ch); };
        m.nvic.setPrimask(true);
    }
    uint32_t cr2() { return adc.read(AdcRegs::kCr2); }
    // Powered, software trigger, channel `ch` at 239.5 cycles: 252 ADC
    // clocks, 21 us a conversion.
    void ready(uint32_t ch) {
        adc.write(AdcRegs::kCr2, kSoftwareTrigger);
        adc.write(AdcRegs::kCr2, kSoftwareTrigger | AdcRegs::kAdon);
        adc.write(AdcRegs::kSqr3, ch);
        if (ch < 10) {
            adc.write(AdcRegs::kSmpr2, 7U << (3 * ch));
        } else {
            adc.write(AdcRegs::kSmpr1, 7U << (3 * (ch - 10)));
        }
    }
    void start() { adc.write(AdcRegs::kCr2, cr2() | AdcRegs::kSwStart); }
};
constexpr Time kConversionNs = 21000;

// Reset values and writable bits (RM0008 11.12).
TEST(AdcRegisters, ResetValuesAndWritableBits) {
    struct Fact {
        const char* where;
        uint32_t offset, atReset, afterOnes;
    };
    const Fact facts[] = {
        {"RM0008 11.12.1 SR: flags clear by 0 only", AdcRegs::kSr, 0, 0},
        {"RM0008 11.12.2 CR1: bits 23:22, 19:0", AdcRegs::kCr1, 0, 0x00CFFFFFU},
        {"RM0008 11.12.4 SMPR1: channels 10..17", AdcRegs::kSmpr1, 0, 0x00FFFFFFU},
        {"RM0008 11.12.5 SMPR2: channels 0..9", AdcRegs::kSmpr2, 0, 0x3FFFFFFFU},
        {"RM0008 11.12.6 JOFR1: 12 bits", AdcRegs::kJofr1, 0, 0xFFFU},
        {"RM0008 11.12.7 HTR: reset 0xFFF", AdcRegs::kHtr, 0xFFFU, 0xFFFU},
        {"RM0008 11.12.8 LTR: 12 bits", AdcRegs::kLtr, 0, 0xFFFU},
        {"RM0008 11.12.9 SQR1: 24 bits", AdcRegs::kSqr1, 0, 0x00FFFFFFU},
        {"RM0008 11.12.10 SQR2: 30 bits", AdcRegs::kSqr2, 0, 0x3FFFFFFFU},
        {"RM0008 11.12.11 SQR3: 30 bits", AdcRegs::kSqr3, 0, 0x3FFFFFFFU},
        {"RM0008 11.12.12 JSQR: 22 bits", AdcRegs::kJsqr, 0, 0x003FFFFFU},
        {"RM0008 11.12.13 JDR1: read-only", AdcRegs::kJdr1, 0, 0},
        {"RM0008 11.12.14 DR: read-only", AdcRegs::kDr, 0, 0},
    };
    for (const Fact& f : facts) {
        SCOPED_TRACE(f.where);
        Bench b;
        EXPECT_EQ(b.adc.read(f.offset), f.atReset);
        b.adc.write(f.offset, 0xFFFFFFFFU);
        EXPECT_EQ(b.adc.read(f.offset), f.afterOnes);
    }
}

// The firmware's set-up: power up, reset the calibration, calibrate. Each
// bit clears itself after its time; none of these writes converts, though
// ADON is written as 1 again (another bit changes with it: RM0008 11.12.3).
TEST(Adc, PowerUpAndCalibrationHandshakes) {
    Bench b;
    b.adc.write(AdcRegs::kCr1, 0);
    b.adc.write(AdcRegs::kCr2, kSoftwareTrigger);
    b.adc.write(AdcRegs::kCr2, b.cr2() | AdcRegs::kAdon);
    b.m.advance(2000);
    b.adc.write(AdcRegs::kCr2, b.cr2() | AdcRegs::kRstCal);
    EXPECT_EQ(b.cr2() & AdcRegs::kRstCal, AdcRegs::kRstCal);
    b.m.advance(4 * 1000 / 12 + 1);  // 4 ADC clocks
    EXPECT_EQ(b.cr2() & AdcRegs::kRstCal, 0U);
    b.adc.write(AdcRegs::kCr2, b.cr2() | AdcRegs::kCal);
    b.adc.write(AdcRegs::kCr2, b.cr2() & ~AdcRegs::kCal);  // software cannot clear it
    b.m.advance(83 * 1000 / 12 - 1);
    EXPECT_EQ(b.cr2() & AdcRegs::kCal, AdcRegs::kCal);
    b.m.advance(2);
    EXPECT_EQ(b.cr2(), kSoftwareTrigger | AdcRegs::kAdon);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr), 0U);
    EXPECT_FALSE(b.m.adc1.running);
}

// SWSTART, or ADON written as 1 with nothing else changed, converts the
// first rank with its sampling time; EOC and DR follow at the end, STRT at
// the start (RM0008 11.3.4, 11.6).
TEST(Adc, ConversionStartTimingAndResult) {
    struct Case {
        const char* how;
        bool viaAdon;
    };
    for (const Case c : {Case{"SWSTART", false}, Case{"ADON again", true}}) {
        SCOPED_TRACE(c.how);
        Bench b;
        b.ready(5);
        if (c.viaAdon) {
            b.adc.write(AdcRegs::kCr2, b.cr2());
        } else {
            b.start();
        }
        EXPECT_EQ(b.adc.read(AdcRegs::kSr), AdcRegs::kStrt);
        EXPECT_EQ(b.cr2() & AdcRegs::kSwStart, 0U);  // cleared as it starts
        EXPECT_EQ(b.m.adc1.channel, 5U);
        b.m.advance(kConversionNs - 1);
        EXPECT_EQ(b.adc.read(AdcRegs::kSr), AdcRegs::kStrt);
        b.m.advance(1);
        EXPECT_EQ(b.adc.read(AdcRegs::kSr), AdcRegs::kStrt | AdcRegs::kEoc);
        EXPECT_EQ(b.adc.read(AdcRegs::kDr), 105U);
        EXPECT_EQ(b.adc.read(AdcRegs::kSr), AdcRegs::kStrt);  // the read cleared EOC
    }
}

TEST(Adc, WritesThatDoNotConvert) {
    Bench b;
    b.ready(16);
    // Sensor power changes with ADON written as 1: no conversion.
    b.adc.write(AdcRegs::kCr2, b.cr2() | AdcRegs::kTsVrefE);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr), 0U);
    // SWSTART without the software trigger selected waits.
    b.adc.write(AdcRegs::kCr2, AdcRegs::kAdon | AdcRegs::kTsVrefE | AdcRegs::kSwStart);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr), 0U);
    EXPECT_EQ(b.cr2() & AdcRegs::kSwStart, AdcRegs::kSwStart);
    // Off: the first ADON only wakes the converter.
    b.adc.write(AdcRegs::kCr2, kSoftwareTrigger);
    b.adc.write(AdcRegs::kCr2, kSoftwareTrigger | AdcRegs::kAdon);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr), 0U);
    EXPECT_FALSE(b.m.adc1.running);
}

// The temperature sensor reads 0 unless TSVREFE powers it; EOC clears by a
// write of 0, a 1 leaves it; EOCIE raises the interrupt (RM0008 11.10,
// 11.12.1).
TEST(Adc, SensorChannelEocClearAndInterrupt) {
    Bench b;
    b.ready(16);
    b.adc.write(AdcRegs::kCr1, kEocie);
    b.start();
    b.m.advance(kConversionNs);
    EXPECT_TRUE(b.m.nvic.pending(kAdcExc));
    EXPECT_EQ(b.adc.read(AdcRegs::kDr), 0U);
    b.adc.write(AdcRegs::kCr2, b.cr2() | AdcRegs::kTsVrefE);
    EXPECT_TRUE(b.m.adc1.sensorsOn);
    b.m.nvic.clearPending(kAdcExc);
    b.start();
    b.m.advance(kConversionNs);
    EXPECT_TRUE(b.m.nvic.pending(kAdcExc));
    b.adc.write(AdcRegs::kSr, ~0U);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr), AdcRegs::kStrt | AdcRegs::kEoc);
    b.adc.write(AdcRegs::kSr, ~AdcRegs::kEoc);  // the firmware's clear
    EXPECT_EQ(b.adc.read(AdcRegs::kSr), AdcRegs::kStrt);
    b.m.nvic.clearPending(kAdcExc);
    b.start();
    b.m.advance(kConversionNs);
    EXPECT_TRUE(b.m.nvic.pending(kAdcExc));  // a new rising edge
    EXPECT_EQ(b.adc.read(AdcRegs::kDr), 116U);
}

// Analog watchdog on one or all channels, left alignment, continuous mode,
// power-down, and a converter that never ends (RM0008 11.3.5, 11.3.7, 11.4).
TEST(Adc, WatchdogAlignmentContinuousAndStuck) {
    Bench b;
    b.ready(3);
    b.adc.write(AdcRegs::kHtr, 102);
    b.adc.write(AdcRegs::kCr1, kAwdEn | kAwdSgl | 2U);  // watches channel 2 only
    b.start();
    b.m.advance(kConversionNs);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr) & AdcRegs::kAwd, 0U);
    b.adc.write(AdcRegs::kCr1, kAwdEn);  // every channel
    b.start();
    b.m.advance(kConversionNs);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr) & AdcRegs::kAwd, AdcRegs::kAwd);

    b.adc.write(AdcRegs::kCr2, b.cr2() | AdcRegs::kAlign | AdcRegs::kCont);
    b.start();
    b.m.advance(kConversionNs);
    EXPECT_EQ(b.adc.read(AdcRegs::kDr), 103U << 4);
    b.m.advance(kConversionNs);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr) & AdcRegs::kEoc, AdcRegs::kEoc);  // again
    b.adc.write(AdcRegs::kCr2, 0);                                       // off: stops
    (void)b.adc.read(AdcRegs::kDr);
    b.m.advance(3 * kConversionNs);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr) & AdcRegs::kEoc, 0U);

    b.m.adc1.stuck = true;
    b.ready(3);
    b.start();
    b.m.advance(100 * kConversionNs);
    EXPECT_EQ(b.adc.read(AdcRegs::kSr) & AdcRegs::kEoc, 0U);
    EXPECT_TRUE(b.m.adc1.running);
}

}  // namespace

// SPI1's registers over the engine's bus: timing of a frame, the status
// flags and their clear sequences, and the interrupt line.
#include <gtest/gtest.h>

#include <vector>

#include "mcu.h"
#include "spi.h"

namespace {

using vsim::Mcu;
using vsim::Time;
using vsim::regs::Spi;

constexpr int kSpiExc = 16 + 35;
// CR1 bits the firmware uses.
constexpr uint32_t kCpha = 1U << 0, kCpol = 1U << 1, kMstr = 1U << 2, kSpe = 1U << 6,
                   kLsbFirst = 1U << 7, kSsi = 1U << 8, kSsm = 1U << 9, kDff = 1U << 11;
constexpr uint32_t kBr16 = 3U << 3;  // PCLK2 / 16
// CR2
constexpr uint32_t kErrie = 1U << 5, kRxneie = 1U << 6, kTxeie = 1U << 7;

// A device that answers each byte with its complement and notes the framing.
struct Device : vsim::SpiBus::Device {
    bool select = true;
    std::vector<uint8_t> seen;
    bool mode3 = false, msbFirst = false;
    bool selected() const override { return select; }
    uint8_t exchange(uint8_t mosi, bool m3, bool msb) override {
        seen.push_back(mosi);
        mode3 = m3;
        msbFirst = msb;
        return static_cast<uint8_t>(~mosi);
    }
};

struct Bench {
    Mcu& m;
    Device dev;
    Spi spi;
    Bench() : m(vsim::resetMcu()), spi(m) {
        m.sysclk = m.hclk = m.pclk2 = 72000000;
        m.pclk1 = 36000000;
        m.spi1.devices.push_back(&dev);
        m.nvic.setPrimask(true);  // interrupts stay pending for the checks
    }
    ~Bench() { m.spi1.devices.clear(); }
    // As the firmware sets it up: disabled, then configured, then enabled.
    void masterMode3() {
        spi.write(Spi::kCr1, 0);
        spi.write(Spi::kCr2, 0);
        spi.write(Spi::kCr1, kMstr | kBr16 | kCpol | kCpha | kSsm | kSsi);
        spi.write(Spi::kCr1, kMstr | kBr16 | kCpol | kCpha | kSsm | kSsi | kSpe);
    }
    uint32_t sr() { return spi.read(Spi::kSr); }
};

constexpr Time kFrameNs = 8 * 16 * 1000 / 72;  // 8 bits at 4.5 MHz, in ns (1777)

// Reset values and writable bits (RM0008 25.5).
TEST(SpiRegisters, ResetValuesAndWritableBits) {
    struct Fact {
        const char* where;
        uint32_t offset, atReset, afterOnes;
    };
    const Fact facts[] = {
        {"RM0008 25.5.1 CR1: 16 bits", Spi::kCr1, 0, 0xFFFFU},
        {"RM0008 25.5.2 CR2: bits 7:5, 2:0", Spi::kCr2, 0, 0xE7U},
        {"RM0008 25.5.3 SR: TXE at reset, flags read-only", Spi::kSr, 0x0002U, 0x0002U},
        {"RM0008 25.5.5 CRCPR: reset 7", Spi::kCrcpr, 0x0007U, 0xFFFFU},
        {"RM0008 25.5.6 RXCRCR: read-only", Spi::kRxcrcr, 0, 0},
        {"RM0008 25.5.7 TXCRCR: read-only", Spi::kTxcrcr, 0, 0},
    };
    for (const Fact& f : facts) {
        SCOPED_TRACE(f.where);
        Bench b;
        EXPECT_EQ(b.spi.read(f.offset), f.atReset);
        b.spi.write(f.offset, 0xFFFFFFFFU);
        EXPECT_EQ(b.spi.read(f.offset), f.afterOnes);
    }
}

// A byte written to DR leaves the buffer at once (TXE), keeps the bus busy
// for 8 SPI clocks, and the device's answer arrives then (RM0008 25.3.3, 25.3.5).
TEST(Spi, MasterFrameTakesEightClocksAndBringsTheAnswer) {
    Bench b;
    b.masterMode3();
    EXPECT_TRUE(b.m.spi1.configured);
    EXPECT_EQ(b.m.spi1.prescaler, 16U);
    b.spi.write(Spi::kDr, 0x3C);
    EXPECT_EQ(b.sr(), Spi::kTxe | Spi::kBsy);
    b.m.advance(kFrameNs - 1);
    EXPECT_TRUE(b.dev.seen.empty());
    b.m.advance(1);
    EXPECT_EQ(b.dev.seen, (std::vector<uint8_t>{0x3C}));
    EXPECT_TRUE(b.dev.mode3);
    EXPECT_TRUE(b.dev.msbFirst);
    EXPECT_EQ(b.sr(), Spi::kTxe | Spi::kRxne);
    EXPECT_EQ(b.spi.read(Spi::kDr), 0xC3U);
    EXPECT_EQ(b.sr(), Spi::kTxe);

    // A second byte written while the first is on the bus waits in the
    // buffer (TXE clear) and follows it without a gap.
    b.spi.write(Spi::kDr, 0x01);
    b.spi.write(Spi::kDr, 0x02);
    EXPECT_EQ(b.sr(), Spi::kBsy);
    b.m.advance(kFrameNs);
    EXPECT_EQ(b.sr(), Spi::kTxe | Spi::kRxne | Spi::kBsy);
    EXPECT_EQ(b.spi.read(Spi::kDr), 0xFEU);
    b.m.advance(kFrameNs);
    EXPECT_EQ(b.spi.read(Spi::kDr), 0xFDU);
    EXPECT_EQ(b.sr(), Spi::kTxe);
}

// Framing bits reach the device; a 16-bit frame is two bytes in bit order
// and takes 16 clocks.
TEST(Spi, FramingAndSixteenBitFrames) {
    Bench b;
    b.spi.write(Spi::kCr1, kMstr | kBr16 | kSsm | kSsi | kLsbFirst | kDff | kSpe);
    b.spi.write(Spi::kDr, 0x1234);
    b.m.advance(16 * 16 * 1000 / 72 - 1);
    EXPECT_TRUE(b.dev.seen.empty());
    b.m.advance(1);
    EXPECT_FALSE(b.dev.mode3);
    EXPECT_FALSE(b.dev.msbFirst);
    EXPECT_EQ(b.dev.seen, (std::vector<uint8_t>{0x34, 0x12}));  // low byte first
    EXPECT_EQ(b.spi.read(Spi::kDr), 0xEDCBU);
}

// A frame that arrives while RXNE is set is lost and flags OVR, which only a
// DR read followed by an SR read clears (RM0008 25.3.10).
TEST(Spi, OverrunKeepsTheOldAnswerAndClearsByDrThenSr) {
    Bench b;
    b.masterMode3();
    b.spi.write(Spi::kDr, 0x10);
    b.m.advance(kFrameNs);
    b.spi.write(Spi::kDr, 0x20);
    b.m.advance(kFrameNs);
    EXPECT_EQ(b.sr(), Spi::kTxe | Spi::kRxne | Spi::kOvr);
    EXPECT_EQ(b.sr() & Spi::kOvr, Spi::kOvr);  // SR reads alone leave it
    EXPECT_EQ(b.spi.read(Spi::kDr), 0xEFU);    // the first answer
    EXPECT_EQ(b.sr(), Spi::kTxe | Spi::kOvr);  // this read clears it
    EXPECT_EQ(b.sr(), Spi::kTxe);
}

// A master whose internal slave select goes low flags MODF and leaves master
// mode; an SR access then a CR1 write clear it (RM0008 25.3.10).
TEST(Spi, ModeFaultDropsMasterModeAndClearsBySrThenCr1) {
    Bench b;
    b.masterMode3();
    b.spi.write(Spi::kCr1, kMstr | kBr16 | kSsm | kSpe);  // SSI low
    EXPECT_EQ(b.spi.read(Spi::kCr1) & (kMstr | kSpe), 0U);
    EXPECT_FALSE(b.m.spi1.configured);
    b.spi.write(Spi::kCr1, kMstr | kBr16 | kSsm | kSsi);  // no SR access yet
    EXPECT_EQ(b.sr() & Spi::kModf, Spi::kModf);
    b.spi.write(Spi::kCr1, kMstr | kBr16 | kSsm | kSsi | kSpe);
    EXPECT_EQ(b.sr() & Spi::kModf, 0U);
    EXPECT_TRUE(b.m.spi1.configured);
    // A byte written meanwhile waits for the block to be enabled.
    b.spi.write(Spi::kCr1, kMstr | kBr16 | kSsm | kSsi);
    b.spi.write(Spi::kDr, 0x55);
    b.m.advance(2 * kFrameNs);
    EXPECT_TRUE(b.dev.seen.empty());
    EXPECT_EQ(b.sr(), 0U);
    b.spi.write(Spi::kCr1, kMstr | kBr16 | kSsm | kSsi | kSpe);
    b.m.advance(kFrameNs);
    EXPECT_EQ(b.dev.seen, (std::vector<uint8_t>{0x55}));
}

// The interrupt line is the OR of the enabled flags (RM0008 25.3.11).
TEST(Spi, InterruptLineFollowsEnabledFlags) {
    Bench b;
    b.masterMode3();
    const auto line = [&] { return b.m.nvic.pending(kSpiExc); };
    b.spi.write(Spi::kCr2, kRxneie);
    EXPECT_FALSE(line());
    b.spi.write(Spi::kDr, 0x01);
    b.m.advance(kFrameNs);
    EXPECT_TRUE(line());
    b.m.nvic.clearPending(kSpiExc);
    (void)b.spi.read(Spi::kDr);
    b.spi.write(Spi::kCr2, kTxeie);  // TXE is set: at once
    EXPECT_TRUE(line());
    b.m.nvic.clearPending(kSpiExc);
    b.spi.write(Spi::kCr2, kErrie);
    b.spi.write(Spi::kDr, 0x01);
    b.m.advance(kFrameNs);
    EXPECT_FALSE(line());
    b.spi.write(Spi::kDr, 0x02);
    b.m.advance(kFrameNs);
    EXPECT_TRUE(line());  // overrun
}

}  // namespace

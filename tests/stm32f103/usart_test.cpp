// USART2 register block against RM0008 (Rev 21) chapter 27, over the engine.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dma.h"
#include "mcu.h"
#include "usart.h"

namespace {

using vsim::ExcOf;
using vsim::Mcu;
using vsim::Time;
using vsim::regs::Dma;
using vsim::regs::Usart;

// The board's clocks: APB1, which clocks USART2, at 36 MHz.
Mcu& Fresh() {
    Mcu& m = vsim::resetMcu(Mcu::Config{});
    m.sysclk = m.hclk = m.pclk2 = 72000000;
    m.pclk1 = 36000000;
    return m;
}

constexpr uint32_t kBrr115200 = 312;  // 36 MHz / 115200, as the firmware rounds it
constexpr uint32_t kBrr1M = 36;       // one bit a microsecond

class UsartTest : public ::testing::Test {
  protected:
    UsartTest() : m(Fresh()), dma(m), usart(m, dma) {
        m.usart2.onTxStart = [this](uint8_t b) { started.emplace_back(m.now(), b); };
        m.usart2.onTransmit = [this](uint8_t b) { sent.emplace_back(m.now(), b); };
    }
    uint32_t sr() { return usart.read(Usart::kSr); }
    void enable(uint32_t cr1 = 0, uint32_t brr = kBrr115200) {
        usart.write(Usart::kBrr, brr);
        usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kRe | cr1);
    }
    // The interrupt line rose since the last call.
    bool raised() {
        const int exc = ExcOf(USART2_IRQn);
        const bool p = m.nvic.pending(exc);
        m.nvic.clearPending(exc);
        return p;
    }

    Mcu& m;
    Dma dma;
    Usart usart;
    std::vector<std::pair<Time, uint8_t>> started, sent;
};

struct RegFact {
    const char* section;
    uint32_t offset;
    uint32_t resetValue;
    uint32_t written;
    uint32_t readBack;
};

// Reset values, and what an all-ones write leaves: reserved bits read 0,
// read-only flags keep their value, SBK does not stay set.
constexpr RegFact kRegs[] = {
    {"27.6.1 SR: TXE read-only, TC rc_w0", Usart::kSr, 0x00C0U, 0U, 0x0080U},
    {"27.6.1 SR: writing 1 clears nothing", Usart::kSr, 0x00C0U, 0xFFFFFFFFU, 0x00C0U},
    {"27.6.3 BRR", Usart::kBrr, 0U, 0xFFFFFFFFU, 0xFFFFU},
    {"27.6.4 CR1", Usart::kCr1, 0U, 0xFFFFFFFFU, 0x3FFEU},
    {"27.6.5 CR2", Usart::kCr2, 0U, 0xFFFFFFFFU, 0x7F6FU},
    {"27.6.6 CR3", Usart::kCr3, 0U, 0xFFFFFFFFU, 0x07FFU},
    {"27.6.7 GTPR", Usart::kGtpr, 0U, 0xFFFFFFFFU, 0xFFFFU},
    {"27.6.8 register map: reserved", 0x1CU, 0U, 0xFFFFFFFFU, 0U},
};

TEST_F(UsartTest, RegistersResetAndKeepTheirReservedBits) {
    for (const RegFact& f : kRegs) {
        SCOPED_TRACE(f.section);
        usart.reset();
        EXPECT_EQ(usart.read(f.offset), f.resetValue);
        usart.write(f.offset, f.written);
        EXPECT_EQ(usart.read(f.offset), f.readBack);
        usart.reset();
        EXPECT_EQ(usart.read(f.offset), f.resetValue);
    }
}

struct FrameFact {
    const char* section;
    uint32_t cr1;
    uint32_t stop;  // CR2.STOP
    Time ns;
};

// At 1 Mbit/s: start bit, 8 or 9 data bits, 1, 0.5, 2 or 1.5 stop bits.
constexpr FrameFact kFrames[] = {
    {"27.3.1 8 data bits, 1 stop bit", 0U, 0U, 10000},
    {"27.6.4 M: 9 data bits", Usart::kM, 0U, 11000},
    {"27.6.5 STOP=01: 0.5 stop bit", 0U, 1U, 9500},
    {"27.6.5 STOP=10: 2 stop bits", 0U, 2U, 11000},
    {"27.6.5 STOP=11: 1.5 stop bits", 0U, 3U, 10500},
    {"27.6.4/27.6.5 9 data bits, 2 stop bits", Usart::kM, 2U, 12000},
};

TEST_F(UsartTest, AFrameLastsItsBitsAtTheBaudRate) {
    for (const FrameFact& f : kFrames) {
        SCOPED_TRACE(f.section);
        usart.reset();
        started.clear();
        sent.clear();
        usart.write(Usart::kCr2, f.stop << Usart::kStopShift);
        enable(f.cr1, kBrr1M);
        const Time t0 = m.now();
        usart.write(Usart::kDr, 0x5A);
        m.advance(20000);
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].first - t0, f.ns);
        EXPECT_EQ(sent[0].second, 0x5A);
    }
}

// RM0008 27.3.2: a byte written while the shift register is idle starts at
// once and TXE is set again; the next one waits in DR (TXE 0) until the
// first has left; TC is set when the last has left and nothing waits.
TEST_F(UsartTest, TransmitterDoubleBuffersAndSetsTcAfterTheLastFrame) {
    enable();
    const Time frame = usart.frameNs();
    EXPECT_EQ(frame, 86667U);  // 10 bits of 312 / 36 MHz
    (void)sr();
    usart.write(Usart::kDr, 'a');
    EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);  // TC cleared by SR read, DR write
    usart.write(Usart::kDr, 'b');
    EXPECT_EQ(sr() & Usart::kTxe, 0U);
    ASSERT_EQ(started.size(), 1U);

    m.advance(frame);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0], std::make_pair(frame, uint8_t{'a'}));
    ASSERT_EQ(started.size(), 2U);
    EXPECT_EQ(started[1], std::make_pair(frame, uint8_t{'b'}));
    EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);

    m.advance(frame);
    EXPECT_EQ(sent.size(), 2U);
    EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe | Usart::kTc);
}

// A byte store to DR sends it and does not read DR, which would take the
// received byte; one to SR clears only the flags of that byte written 0.
TEST_F(UsartTest, ByteWritesHaveNoReadSideEffects) {
    enable();
    m.usart2.receive(0x31);
    usart.write8(Usart::kDr, 'z');
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].second, 'z');
    EXPECT_NE(sr() & Usart::kRxne, 0U);
    usart.write8(Usart::kSr + 1, 0);
    EXPECT_NE(sr() & Usart::kRxne, 0U);
    usart.write8(Usart::kSr, static_cast<uint8_t>(~Usart::kRxne));
    EXPECT_EQ(sr() & Usart::kRxne, 0U);
}

// RM0008 27.6.1 TC: cleared by a read of SR followed by a write of DR, or by
// writing 0; a DR write alone leaves it.
TEST_F(UsartTest, TcClearsOnlyBySrReadThenDrWriteOrByZero) {
    enable();
    usart.write(Usart::kDr, 1);  // no SR read before: TC stays
    EXPECT_NE(sr() & Usart::kTc, 0U);
    m.advance(usart.frameNs());
    usart.write(Usart::kSr, ~Usart::kTc);
    EXPECT_EQ(sr(), Usart::kTxe);
}

TEST_F(UsartTest, TransmitWaitsForTheTransmitterAndTurningItOffLosesTheFrame) {
    usart.write(Usart::kBrr, kBrr115200);
    usart.write(Usart::kCr1, Usart::kUe);
    usart.write(Usart::kDr, 'x');  // TE off: the byte waits in DR
    EXPECT_EQ(sr() & Usart::kTxe, 0U);
    EXPECT_TRUE(started.empty());
    usart.write(Usart::kCr1, Usart::kUe | Usart::kTe);
    ASSERT_EQ(started.size(), 1U);
    EXPECT_NE(sr() & Usart::kTxe, 0U);
    usart.write(Usart::kCr1, Usart::kUe);  // off in the middle of the frame
    m.advance(2 * usart.frameNs());
    EXPECT_TRUE(sent.empty());
}

// RM0008 27.4: each flag interrupts with its enable bit; FE, NE and ORE with
// EIE only while DMAR is set.
TEST_F(UsartTest, InterruptLineFollowsFlagsAndTheirEnables) {
    enable();
    EXPECT_FALSE(raised());
    usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kRe | Usart::kTxeie);
    EXPECT_TRUE(raised());  // TXE is set
    enable();
    usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kRe | Usart::kTcie);
    EXPECT_TRUE(raised());  // so is TC
    usart.write(Usart::kSr, 0U);
    usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kRe | Usart::kRxneie);
    EXPECT_FALSE(raised());
    m.usart2.receive(0x41);
    EXPECT_TRUE(raised());

    usart.write(Usart::kCr1, Usart::kUe | Usart::kRe);
    usart.write(Usart::kSr, 0U);
    usart.write(Usart::kCr3, Usart::kEie);
    m.usart2.receive(0x42, HAL_UART_ERROR_FE);
    EXPECT_FALSE(raised());  // EIE without DMAR
    usart.write(Usart::kCr3, Usart::kEie | Usart::kDmar);
    EXPECT_TRUE(raised());
}

// RM0008 27.3.3 / 27.6.1: RXNE set by a received byte, cleared by reading DR
// or writing 0; a byte arriving while RXNE is set is lost and sets ORE.
TEST_F(UsartTest, ReceiverHoldsOneByteAndOverrunsOnTheNext) {
    enable();
    m.usart2.receive(0x31);
    EXPECT_EQ(sr() & (Usart::kRxne | Usart::kOre), Usart::kRxne);
    m.usart2.receive(0x32);
    EXPECT_EQ(sr() & (Usart::kRxne | Usart::kOre), Usart::kRxne | Usart::kOre);
    EXPECT_EQ(usart.read(Usart::kDr), 0x31U);
    EXPECT_EQ(sr() & (Usart::kRxne | Usart::kOre), 0U);

    m.usart2.receive(0x33);
    usart.write(Usart::kSr, ~Usart::kRxne);
    EXPECT_EQ(sr() & Usart::kRxne, 0U);
    EXPECT_EQ(usart.read(Usart::kDr), 0x33U);
}

TEST_F(UsartTest, ReceiverOffHearsNothing) {
    usart.write(Usart::kBrr, kBrr115200);
    usart.write(Usart::kCr1, Usart::kUe | Usart::kTe);
    m.usart2.receive(0x31, HAL_UART_ERROR_FE);
    m.usart2.receive(0x32);
    m.advance(3 * m.usart2.charNs());
    EXPECT_EQ(sr(), Usart::kTxe | Usart::kTc);
}

struct ErrorFact {
    const char* section;
    uint32_t engineError;
    uint32_t flag;
};

constexpr ErrorFact kErrors[] = {
    {"27.6.1 PE", HAL_UART_ERROR_PE, Usart::kPe},
    {"27.6.1 NE", HAL_UART_ERROR_NE, Usart::kNe},
    {"27.6.1 FE", HAL_UART_ERROR_FE, Usart::kFe},
    {"27.6.1 ORE", HAL_UART_ERROR_ORE, Usart::kOre},
};

// Error flags are read-only and cleared by a read of SR followed by a read
// of DR: neither alone clears them, a write of 0 does not either, and a flag
// set after the SR read stays.
TEST_F(UsartTest, ErrorFlagsClearBySrReadThenDrRead) {
    for (const ErrorFact& f : kErrors) {
        SCOPED_TRACE(f.section);
        usart.reset();
        enable();
        m.usart2.receive(0x55, f.engineError);
        (void)usart.read(Usart::kDr);  // no SR read before it
        usart.write(Usart::kSr, 0U);
        EXPECT_NE(sr() & f.flag, 0U);  // this read begins the sequence
        usart.write(Usart::kDr, 0U);
        (void)usart.read(Usart::kDr);
        EXPECT_EQ(sr() & f.flag, 0U);

        m.usart2.receive(0x55, f.engineError);  // after the SR read
        (void)usart.read(Usart::kDr);
        EXPECT_NE(sr() & f.flag, 0U);
    }
}

// RM0008 27.6.1 IDLE: set once the line stays idle after a byte, cleared by
// SR read then DR read, and set again only after another byte.
TEST_F(UsartTest, IdleLineAfterAByteOnlyOnce) {
    enable(Usart::kIdleie);
    m.usart2.receive(0x10);
    (void)usart.read(Usart::kDr);
    m.advance(m.usart2.charNs() - 1);
    EXPECT_EQ(sr() & Usart::kIdle, 0U);
    raised();
    m.advance(1);
    EXPECT_NE(sr() & Usart::kIdle, 0U);
    EXPECT_TRUE(raised());
    (void)usart.read(Usart::kDr);
    EXPECT_EQ(sr() & Usart::kIdle, 0U);
    m.advance(10 * m.usart2.charNs());
    EXPECT_EQ(sr() & Usart::kIdle, 0U);
    EXPECT_FALSE(raised());
}

// The baud rate goes to the engine: its character time, and so the idle
// line, follows BRR at PCLK1.
TEST_F(UsartTest, BaudRateReachesTheEngine) {
    enable(0, kBrr1M);
    EXPECT_TRUE(m.usart2.configured);
    EXPECT_EQ(m.usart2.baud, 1000000U);
    usart.write(Usart::kBrr, kBrr115200);
    EXPECT_EQ(m.usart2.baud, 115385U);
    usart.write(Usart::kCr1, 0U);
    EXPECT_FALSE(m.usart2.configured);
}

}  // namespace

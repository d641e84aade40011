// DMA1 register block against RM0008 (Rev 21) chapter 13, with channel 6
// receiving for USART2 as the firmware runs it.
#include <gtest/gtest.h>

#include <array>

#include "dma.h"
#include "mcu.h"
#include "usart.h"

namespace {

using vsim::ExcOf;
using vsim::Mcu;
using vsim::regs::BusAddress;
using vsim::regs::Dma;
using vsim::regs::Usart;

Mcu& Fresh() {
    Mcu& m = vsim::resetMcu(Mcu::Config{});
    m.sysclk = m.hclk = m.pclk2 = 72000000;
    m.pclk1 = 36000000;
    return m;
}

constexpr int kRx = 6;
constexpr uint32_t kAll6 = Dma::Flags(kRx, 0xFU);

struct RegFact {
    const char* section;
    uint32_t offset;
    uint32_t written;
    uint32_t readBack;
};

// Every register resets to 0; an all-ones write leaves these.
constexpr RegFact kRegs[] = {
    {"13.4.1 ISR read-only", 0x00U, 0xFFFFFFFFU, 0U},
    {"13.4.2 IFCR reads 0", 0x04U, 0xFFFFFFFFU, 0U},
    {"13.4.3 CCR1", 0x08U, 0xFFFFFFFFU, 0x7FFFU},
    {"13.4.4 CNDTR1", 0x0CU, 0xFFFFFFFFU, 0xFFFFU},
    {"13.4.5 CPAR1", 0x10U, 0xFFFFFFFFU, 0xFFFFFFFFU},
    {"13.4.6 CMAR1", 0x14U, 0xFFFFFFFFU, 0xFFFFFFFFU},
    {"13.4.7 map: reserved after channel 1", 0x18U, 0xFFFFFFFFU, 0U},
    {"13.4.3 CCR6", 0x6CU, 0x7FFEU, 0x7FFEU},
    {"13.4.4 CNDTR6", 0x70U, 0x12345U, 0x2345U},
    {"13.4.6 CMAR6", 0x78U, 0x20000100U, 0x20000100U},
    {"13.4.3 CCR7", 0x80U, 0xFFFFFFFFU, 0x7FFFU},
    {"13.4.6 CMAR7", 0x8CU, 0xFFFFFFFFU, 0xFFFFFFFFU},
    {"13.4.7 map: reserved after channel 7", 0x90U, 0xFFFFFFFFU, 0U},
};

TEST(DmaRegisters, ResetToZeroAndKeepTheirReservedBits) {
    Mcu& m = Fresh();
    Dma dma(m);
    for (const RegFact& f : kRegs) {
        SCOPED_TRACE(f.section);
        dma.reset();
        EXPECT_EQ(dma.read(f.offset), 0U);
        dma.write(f.offset, f.written);
        EXPECT_EQ(dma.read(f.offset), f.readBack);
        dma.reset();
        EXPECT_EQ(dma.read(f.offset), 0U);
    }
}

// RM0008 13.4.3-13.4.6: while the channel is on, the count and the
// addresses take no writes, and of CCR only EN and the interrupt enables.
TEST(DmaRegisters, AnEnabledChannelKeepsItsSetUp) {
    Mcu& m = Fresh();
    Dma dma(m);
    const int n = 2;
    dma.write(Dma::Cndtr(n), 10);
    dma.write(Dma::Cpar(n), 0x40013804U);
    dma.write(Dma::Cmar(n), 0x20000000U);
    dma.write(Dma::Ccr(n), Dma::kEn | Dma::kMinc | Dma::kTcie);
    dma.write(Dma::Cndtr(n), 20);
    dma.write(Dma::Cpar(n), 0);
    dma.write(Dma::Cmar(n), 0);
    dma.write(Dma::Ccr(n), Dma::kEn | Dma::kHtie | Dma::kTeie | Dma::kCirc | Dma::kPl);
    EXPECT_EQ(dma.read(Dma::Cndtr(n)), 10U);
    EXPECT_EQ(dma.read(Dma::Cpar(n)), 0x40013804U);
    EXPECT_EQ(dma.read(Dma::Cmar(n)), 0x20000000U);
    EXPECT_EQ(dma.read(Dma::Ccr(n)), Dma::kEn | Dma::kMinc | Dma::kHtie | Dma::kTeie);
    dma.write(Dma::Ccr(n), Dma::kCirc);  // EN and the enables go, the rest stays
    EXPECT_EQ(dma.read(Dma::Ccr(n)), Dma::kMinc);
    dma.write(Dma::Ccr(n), Dma::kCirc);
    dma.write(Dma::Cndtr(n), 20);
    EXPECT_EQ(dma.read(Dma::Ccr(n)), Dma::kCirc);
    EXPECT_EQ(dma.read(Dma::Cndtr(n)), 20U);
}

// USART2 receiving into a buffer through channel 6, set up as the firmware
// does it.
class DmaRxTest : public ::testing::Test {
  protected:
    DmaRxTest() : m(Fresh()), dma(m), usart(m, dma) {
        vsim::regs::SetMemoryWindow(buf.data());
        buf.fill(0xEE);
        usart.write(Usart::kBrr, 312);
        usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kRe);
    }
    void start(uint16_t size, uint32_t ccr = 0) {
        dma.write(Dma::Ccr(kRx), Dma::kMinc | ccr);
        dma.write(Dma::kIfcr, kAll6);
        dma.write(Dma::Cpar(kRx), Usart::kBase + Usart::kDr);
        dma.write(Dma::Cmar(kRx), BusAddress(buf.data()));
        dma.write(Dma::Cndtr(kRx), size);
        dma.write(Dma::Ccr(kRx),
                  dma.read(Dma::Ccr(kRx)) | Dma::kTcie | Dma::kHtie | Dma::kTeie | Dma::kEn);
        usart.write(Usart::kCr3, Usart::kDmar | Usart::kEie);
        usart.write(Usart::kCr1, usart.read(Usart::kCr1) | Usart::kIdleie | Usart::kPeie);
    }
    void receive(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) {
            m.usart2.receive(b);
        }
    }
    uint32_t count() { return dma.read(Dma::Cndtr(kRx)); }
    uint32_t flags() { return dma.read(Dma::kIsr) & kAll6; }
    // The channel's or the USART's interrupt line rose since the last call.
    bool raised(int exc) {
        const bool p = m.nvic.pending(exc);
        m.nvic.clearPending(exc);
        return p;
    }
    const int dmaExc = ExcOf(DMA1_Channel6_IRQn);
    const int usartExc = ExcOf(USART2_IRQn);

    Mcu& m;
    Dma dma;
    Usart usart;
    std::array<uint8_t, 8> buf{};
};

// RM0008 13.3.3 / 13.3.6: each byte goes to the next memory byte and CNDTR
// counts down; HTIF at half, TCIF at the end, each with GIF; the channel
// stays enabled but serves no more requests, so the next byte waits in DR.
TEST_F(DmaRxTest, BytesFillTheBufferAndRaiseHalfAndComplete) {
    start(4);
    receive({1});
    EXPECT_EQ(count(), 3U);
    EXPECT_EQ(usart.read(Usart::kSr) & Usart::kRxne, 0U);
    EXPECT_EQ(flags(), 0U);
    receive({2});
    EXPECT_EQ(flags(), Dma::Flags(kRx, Dma::kGif | Dma::kHtif));
    EXPECT_TRUE(raised(dmaExc));
    dma.write(Dma::kIfcr, Dma::Flags(kRx, Dma::kHtif));
    EXPECT_EQ(flags(), Dma::Flags(kRx, Dma::kGif));  // GIF clears on its own bit only
    receive({3, 4});
    EXPECT_EQ(count(), 0U);
    EXPECT_EQ(flags(), Dma::Flags(kRx, Dma::kGif | Dma::kTcif));
    EXPECT_TRUE(raised(dmaExc));
    EXPECT_NE(dma.read(Dma::Ccr(kRx)) & Dma::kEn, 0U);

    receive({5});
    EXPECT_EQ(buf[4], 0xEE);
    EXPECT_NE(usart.read(Usart::kSr) & Usart::kRxne, 0U);
    EXPECT_EQ(usart.read(Usart::kDr), 5U);
    EXPECT_EQ((std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}),
              (std::array<uint8_t, 4>{1, 2, 3, 4}));

    dma.write(Dma::kIfcr, Dma::Flags(kRx, Dma::kGif));  // CGIF clears all four
    EXPECT_EQ(flags(), 0U);
}

// The firmware turns half-transfer interrupts off while the channel runs:
// the flag is still set, the line stays low.
TEST_F(DmaRxTest, FlagsSetWithoutTheirInterruptEnable) {
    start(4);
    dma.write(Dma::Ccr(kRx), dma.read(Dma::Ccr(kRx)) & ~Dma::kHtie);
    receive({1, 2});
    EXPECT_EQ(flags(), Dma::Flags(kRx, Dma::kGif | Dma::kHtif));
    EXPECT_FALSE(raised(dmaExc));
    receive({3, 4});
    EXPECT_TRUE(raised(dmaExc));
}

// Receive to idle: after two bytes one character of silence sets IDLE; the
// count tells how many came.
TEST_F(DmaRxTest, IdleLineEndsAShortMessage) {
    start(8);
    receive({0x11, 0x22});
    m.advance(m.usart2.charNs());
    EXPECT_TRUE(raised(usartExc));
    EXPECT_NE(usart.read(Usart::kSr) & Usart::kIdle, 0U);
    EXPECT_EQ(count(), 6U);
    (void)usart.read(Usart::kDr);
    EXPECT_EQ(usart.read(Usart::kSr) & Usart::kIdle, 0U);
    EXPECT_FALSE(raised(dmaExc));
}

// A receive error during the reception interrupts through EIE, DMAR being
// set (RM0008 27.4).
TEST_F(DmaRxTest, ReceiveErrorInterruptsThroughEie) {
    start(8);
    receive({1});
    EXPECT_FALSE(raised(usartExc));
    m.usart2.receive(0x77, HAL_UART_ERROR_FE);
    EXPECT_TRUE(raised(usartExc));
    EXPECT_NE(usart.read(Usart::kSr) & Usart::kFe, 0U);
}

// Stopping as the firmware does (DMAR off, EN off): the count stays where it
// was and later bytes go to DR, not to memory.
TEST_F(DmaRxTest, StoppedChannelKeepsItsCountAndMovesNothing) {
    start(8);
    receive({1, 2, 3});
    usart.write(Usart::kCr3, 0U);
    dma.write(Dma::Ccr(kRx), dma.read(Dma::Ccr(kRx)) & ~Dma::kEn);
    EXPECT_FALSE(m.usart2.rxArmed());
    EXPECT_EQ(count(), 5U);
    receive({4});
    EXPECT_EQ(buf[3], 0xEE);
    EXPECT_EQ(usart.read(Usart::kDr), 4U);
    dma.write(Dma::Cndtr(kRx), 2);
    EXPECT_EQ(count(), 2U);
}

// With the request off the channel waits; back on, it goes on at the next
// byte of memory with the count where it stopped.
TEST_F(DmaRxTest, RequestOffPausesTheChannel) {
    start(8);
    receive({1, 2});
    usart.write(Usart::kCr3, Usart::kEie);
    receive({9});
    EXPECT_EQ(count(), 6U);
    EXPECT_EQ(usart.read(Usart::kDr), 9U);
    usart.write(Usart::kCr3, Usart::kEie | Usart::kDmar);
    receive({3});
    EXPECT_EQ(count(), 5U);
    EXPECT_EQ(buf[2], 3);
}

// RM0008 13.3.3 circular mode: at the end the count reloads and memory
// starts over at CMAR.
TEST_F(DmaRxTest, CircularModeStartsOver) {
    start(4, Dma::kCirc);
    receive({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(count(), 2U);
    EXPECT_EQ(flags(), Dma::Flags(kRx, Dma::kGif | Dma::kHtif | Dma::kTcif));
    EXPECT_EQ((std::array<uint8_t, 5>{buf[0], buf[1], buf[2], buf[3], buf[4]}),
              (std::array<uint8_t, 5>{5, 6, 3, 4, 0xEE}));
}

// A reset of the block ends the reception the engine runs.
TEST_F(DmaRxTest, ResetStopsTheReception) {
    start(8);
    receive({1});
    dma.reset();
    EXPECT_FALSE(m.usart2.rxArmed());
    EXPECT_EQ(count(), 0U);
    receive({2});
    EXPECT_EQ(buf[1], 0xEE);
}

}  // namespace

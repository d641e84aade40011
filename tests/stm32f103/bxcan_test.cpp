// The bxCAN register block over the engine: reset values and writable bits,
// the mode handshakes, transmit mailboxes, receive FIFOs, filters and
// interrupt lines, checked against RM0008 chapter 24.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bxcan_regs.h"
#include "can_bus.h"
#include "mcu.h"

namespace {

using vsim::ExcOf;
using vsim::Mcu;
using vsim::Time;
using vsim::regs::BxCanRegs;

constexpr uint32_t kTir(int mb) {
    return BxCanRegs::kTx0 + 16U * static_cast<uint32_t>(mb);
}
constexpr uint32_t kRir(int fifo) {
    return BxCanRegs::kRx0 + 16U * static_cast<uint32_t>(fifo);
}
constexpr uint32_t kFr(int bank, int reg) {
    return BxCanRegs::kBank0 + 8U * static_cast<uint32_t>(bank) + 4U * static_cast<uint32_t>(reg);
}

// 1 Mbit/s from APB1 at 36 MHz: prescaler 3, 1 + 9 + 2 quanta.
constexpr uint32_t kBtr1M = (1U << 20) | (8U << 16) | 2U;
constexpr int kRx0Exc = ExcOf(USB_LP_CAN1_RX0_IRQn);
constexpr int kRx1Exc = ExcOf(CAN1_RX1_IRQn);

// A fresh microcontroller with the board's clocks and the block on top.
struct Can {
    Mcu& m;
    std::unique_ptr<BxCanRegs> r;
    Can() : m(Fresh()), r(std::make_unique<BxCanRegs>(m, m.can1)) {}
    static Mcu& Fresh() {
        Mcu& m = vsim::resetMcu(Mcu::Config{});
        m.sysclk = m.hclk = m.pclk2 = 72000000;
        m.pclk1 = 36000000;
        return m;
    }
    uint32_t rd(uint32_t off) { return r->read(off); }
    void wr(uint32_t off, uint32_t v) { r->write(off, v); }
    // Initialisation mode with the 1 Mbit/s timing.
    void init() {
        wr(BxCanRegs::kMcr, 1U);
        wr(BxCanRegs::kBtr, kBtr1M);
    }
    // Normal mode, synchronised with the bus.
    void run() {
        init();
        wr(BxCanRegs::kMcr, 0U);
        m.advance(11000);
    }
    // The line's rising edge since the last look.
    bool raised(int exc) {
        const bool p = m.nvic.pending(exc);
        m.nvic.clearPending(exc);
        return p;
    }
};

TEST(BxCanRegs, ResetValues) {
    struct Row {
        uint32_t offset;
        uint32_t value;
        const char* what;
    };
    const Row rows[] = {
        {BxCanRegs::kMcr, 0x00010002U, "MCR: sleep, debug freeze (RM0008 24.9.2)"},
        {BxCanRegs::kMsr, 0x00000C02U, "MSR: SLAK, SAMP and RX recessive (RM0008 24.9.2)"},
        {BxCanRegs::kTsr, 0x1C000000U, "TSR: three empty mailboxes, code 0 (RM0008 24.9.2)"},
        {BxCanRegs::kRf0r, 0U, "RF0R (RM0008 24.9.2)"},
        {BxCanRegs::kRf1r, 0U, "RF1R (RM0008 24.9.2)"},
        {BxCanRegs::kIer, 0U, "IER (RM0008 24.9.2)"},
        {BxCanRegs::kEsr, 0U, "ESR (RM0008 24.9.2)"},
        {BxCanRegs::kBtr, 0x01230000U, "BTR (RM0008 24.9.2)"},
        {BxCanRegs::kFmr, 0x2A1C0E01U, "FMR: filters in initialisation (RM0008 24.9.4)"},
        {BxCanRegs::kFm1r, 0U, "FM1R (RM0008 24.9.4)"},
        {BxCanRegs::kFs1r, 0U, "FS1R (RM0008 24.9.4)"},
        {BxCanRegs::kFfa1r, 0U, "FFA1R (RM0008 24.9.4)"},
        {BxCanRegs::kFa1r, 0U, "FA1R (RM0008 24.9.4)"},
    };
    Can c;
    for (const Row& row : rows) {
        EXPECT_EQ(c.rd(row.offset), row.value) << row.what;
    }
    EXPECT_FALSE(c.m.can1.started) << "asleep after reset (RM0008 24.4)";
}

// What a write leaves in a register, by the controller's state: the
// writable bits, read-only and reserved bits, and the registers that only
// change in initialisation mode or with the filters in initialisation.
TEST(BxCanRegs, WritableBitsAndWriteProtection) {
    enum State { Sleep, Init, Running };  // Running: normal mode, FINIT 0, bank 0 active
    struct Row {
        State state;
        uint32_t offset;
        uint32_t write;
        uint32_t read;
        const char* what;
    };
    const Row rows[] = {
        {Init, BxCanRegs::kMcr, 0xFFFF7FFFU, 0x000100FFU, "MCR: DBF, TTCM..INRQ (RM0008 24.9.2)"},
        {Init, BxCanRegs::kMsr, 0xFFFFFFFFU, 0x00000C01U, "MSR: status only (RM0008 24.9.2)"},
        {Init, BxCanRegs::kTsr, 0xFFFFFFFFU, 0x1C000000U, "TSR: no flag to set (RM0008 24.9.2)"},
        {Init, BxCanRegs::kRf0r, 0xFFFFFFFFU, 0U, "RF0R: empty stays empty (RM0008 24.9.2)"},
        {Init, BxCanRegs::kRf1r, 0xFFFFFFFFU, 0U, "RF1R (RM0008 24.9.2)"},
        {Init, BxCanRegs::kIer, 0xFFFFFFFFU, 0x00038F7FU, "IER (RM0008 24.9.2)"},
        {Init, BxCanRegs::kEsr, 0xFFFFFFFFU, 0x00000070U, "ESR: LEC only (RM0008 24.9.2)"},
        {Init, BxCanRegs::kBtr, 0xFFFFFFFFU, 0xC37F03FFU, "BTR in init (RM0008 24.9.2)"},
        {Sleep, BxCanRegs::kBtr, 0U, 0x01230000U, "BTR asleep: ignored (RM0008 24.9.2)"},
        {Running, BxCanRegs::kBtr, 0U, kBtr1M, "BTR running: ignored (RM0008 24.9.2)"},
        {Init, kTir(0), 0xFFFFFFFEU, 0xFFFFFFFEU, "TI0R (RM0008 24.9.3)"},
        {Init, kTir(1) + 4U, 0xFFFFFFFFU, 0x0000010FU, "TDT1R: TGT, DLC (RM0008 24.9.3)"},
        {Init, kTir(2) + 8U, 0xA5A5A5A5U, 0xA5A5A5A5U, "TDL2R (RM0008 24.9.3)"},
        {Init, kTir(2) + 12U, 0x5A5A5A5AU, 0x5A5A5A5AU, "TDH2R (RM0008 24.9.3)"},
        {Init, kRir(0), 0xFFFFFFFFU, 0U, "RI0R read-only (RM0008 24.9.3)"},
        {Init, kRir(1) + 4U, 0xFFFFFFFFU, 0U, "RDT1R read-only (RM0008 24.9.3)"},
        {Init, BxCanRegs::kFmr, 0xFFFFFFFFU, 0x2A1C0E01U, "FMR: FINIT only (RM0008 24.9.4)"},
        {Init, BxCanRegs::kFmr, 0U, 0x2A1C0E00U, "FMR: FINIT cleared (RM0008 24.9.4)"},
        {Sleep, BxCanRegs::kFm1r, 0xFFFFFFFFU, 0x3FFFU, "FM1R, 14 banks (RM0008 24.9.4)"},
        {Running, BxCanRegs::kFm1r, 0x3FFFU, 0U, "FM1R needs FINIT (RM0008 24.9.4)"},
        {Running, BxCanRegs::kFs1r, 0x3FFFU, 0x1U, "FS1R needs FINIT (RM0008 24.9.4)"},
        {Running, BxCanRegs::kFfa1r, 0x3FFFU, 0U, "FFA1R needs FINIT (RM0008 24.9.4)"},
        {Running, BxCanRegs::kFa1r, 0xFFFFFFFFU, 0x3FFFU, "FA1R any time (RM0008 24.9.4)"},
        {Running, kFr(0, 0), 0x12345678U, 0U, "F0R1: bank active (RM0008 24.9.4)"},
        {Running, kFr(1, 1), 0x12345678U, 0x12345678U, "F1R2: bank off (RM0008 24.9.4)"},
        {Sleep, kFr(13, 1), 0x87654321U, 0x87654321U, "F13R2 under FINIT (RM0008 24.9.4)"},
        {Init, 0x020U, 0xFFFFFFFFU, 0U, "reserved after BTR (RM0008 24.9.5)"},
        {Init, 0x1D0U, 0xFFFFFFFFU, 0U, "reserved after the FIFOs (RM0008 24.9.5)"},
        {Init, 0x208U, 0xFFFFFFFFU, 0U, "reserved between FM1R and FS1R (RM0008 24.9.5)"},
        {Init, kFr(14, 0), 0xFFFFFFFFU, 0U, "no bank 14 on this part (RM0008 24.9.5)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Can c;
        if (row.state == Init) {
            c.init();
        } else if (row.state == Running) {
            c.run();
            c.wr(BxCanRegs::kFs1r, 1U);
            c.wr(BxCanRegs::kFmr, 0U);
            c.wr(BxCanRegs::kFa1r, 1U);
        }
        c.wr(row.offset, row.write);
        EXPECT_EQ(c.rd(row.offset), row.read);
    }
}

TEST(BxCanRegs, InitialisationAndSleepHandshakes) {
    Can c;
    const auto msr = [&] { return c.rd(BxCanRegs::kMsr) & 3U; };  // SLAK, INAK
    c.wr(BxCanRegs::kMcr, 1U);                                    // INRQ, SLEEP cleared
    EXPECT_EQ(msr(), 1U) << "INAK follows INRQ out of sleep (RM0008 24.4.1)";
    c.wr(BxCanRegs::kBtr, kBtr1M);
    c.wr(BxCanRegs::kMcr, 0U);
    c.m.advance(10999);
    EXPECT_EQ(msr(), 1U) << "still waiting for 11 recessive bits (RM0008 24.4.2)";
    EXPECT_FALSE(c.m.can1.onBus());
    c.m.advance(1);
    EXPECT_EQ(msr(), 0U) << "normal mode after 11 bits at 1 Mbit/s";
    EXPECT_TRUE(c.m.can1.onBus());

    // A new request during the wait keeps the controller in initialisation.
    c.wr(BxCanRegs::kMcr, 1U);
    EXPECT_EQ(msr(), 1U);
    EXPECT_FALSE(c.m.can1.started);
    c.wr(BxCanRegs::kMcr, 0U);
    c.m.advance(5000);
    c.wr(BxCanRegs::kMcr, 1U);
    c.m.advance(20000);
    EXPECT_EQ(msr(), 1U);

    // Sleep from initialisation; SLAKI only with its interrupt enabled, and
    // on the status-change line.
    c.wr(BxCanRegs::kIer, 1U << 17);  // SLKIE
    c.wr(BxCanRegs::kMcr, 2U);
    EXPECT_EQ(msr(), 2U) << "SLAK (RM0008 24.4.3)";
    EXPECT_EQ(c.rd(BxCanRegs::kMsr) & 0x10U, 0x10U) << "SLAKI (RM0008 24.9.2)";
    EXPECT_TRUE(c.raised(BxCanRegs::kSceExc));
    c.wr(BxCanRegs::kMsr, 0x10U);
    EXPECT_EQ(c.rd(BxCanRegs::kMsr) & 0x10U, 0U) << "SLAKI cleared by writing 1";

    // Out of sleep straight to normal mode: SLAK waits for the bus too.
    c.wr(BxCanRegs::kMcr, 0U);
    c.m.advance(10999);
    EXPECT_EQ(msr(), 2U);
    c.m.advance(1);
    EXPECT_EQ(msr(), 0U);
    EXPECT_TRUE(c.m.can1.onBus());
    c.wr(BxCanRegs::kIer, 0U);
    c.wr(BxCanRegs::kMcr, 2U);
    EXPECT_EQ(c.rd(BxCanRegs::kMsr) & 0x13U, 2U) << "no SLAKI without SLKIE";
    EXPECT_FALSE(c.m.can1.started);
}

// The wait for the bus and the rate the engine gets follow BTR.
TEST(BxCanRegs, BitTimingSetsTheRateAndTheWait) {
    struct Row {
        uint32_t btr;
        uint32_t bitrate;  // 0: not an exact rate of the clock
        Time wait;         // 11 bits, rounded up to the nanosecond
    };
    const Row rows[] = {
        {kBtr1M, 1000000U, 11000},
        {(1U << 20) | (8U << 16) | 5U, 500000U, 22000},
        {(2U << 20) | (10U << 16) | 6U, 0U, 32084},  // 7 x 15 quanta: not exact
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.btr);
        Can c;
        c.wr(BxCanRegs::kMcr, 1U);
        c.wr(BxCanRegs::kBtr, row.btr);
        c.wr(BxCanRegs::kMcr, 0U);
        c.m.advance(row.wait - 1);
        EXPECT_EQ(c.rd(BxCanRegs::kMsr) & 1U, 1U);
        c.m.advance(1);
        EXPECT_EQ(c.rd(BxCanRegs::kMsr) & 1U, 0U);
        EXPECT_EQ(c.m.can1.bitrate, row.bitrate);
    }
}

TEST(BxCanRegs, TransmitMailboxes) {
    Can c;
    c.run();
    c.wr(BxCanRegs::kIer, 1U);  // TMEIE
    // Mailbox 0: extended data frame, 6 bytes.
    c.wr(kTir(0) + 4U, 6U);
    c.wr(kTir(0) + 8U, 0x44332211U);
    c.wr(kTir(0) + 12U, 0x88776655U);
    c.wr(kTir(0), (0x1234567U << 3) | 4U | 1U);
    ASSERT_TRUE(c.m.can1.mailboxBusy[0]);
    const vsim::CanFrame& f = c.m.can1.mailbox[0];
    EXPECT_TRUE(f.ext);
    EXPECT_FALSE(f.rtr);
    EXPECT_EQ(f.id, 0x1234567U);
    EXPECT_EQ(f.dlc, 6);
    const uint8_t want[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_TRUE(std::equal(f.data, f.data + 8, want));
    EXPECT_EQ(c.rd(kTir(0)) & 1U, 1U) << "TXRQ while pending (RM0008 24.9.3)";
    c.wr(kTir(0) + 8U, 0U);
    EXPECT_EQ(c.rd(kTir(0) + 8U), 0x44332211U) << "write-protected while pending";
    EXPECT_EQ(c.rd(BxCanRegs::kTsr), 0x18000000U | 1U << 24) << "TME1, TME2, CODE 1";

    // Standard remote frames in 1 and 2; the highest identifier leaves last.
    c.wr(kTir(1), (0x100U << 21) | 2U | 1U);
    EXPECT_EQ(c.rd(BxCanRegs::kTsr), 0x10000000U | 0x40000000U | 2U << 24)
        << "TME2, LOW1 (base 0x048 of the extended frame wins), CODE 2 (RM0008 24.9.2)";
    c.wr(kTir(2), (0x7FFU << 21) | 1U);
    EXPECT_EQ(c.rd(BxCanRegs::kTsr), 0x80000000U | 2U << 24) << "all pending: LOW2, CODE 2";
    EXPECT_TRUE(c.m.can1.mailbox[1].rtr);
    EXPECT_FALSE(c.raised(BxCanRegs::kTxExc));

    c.m.can1.transmitted(1);
    EXPECT_EQ(c.rd(BxCanRegs::kTsr), 0x08000000U | 0x300U | 0x80000000U | 1U << 24)
        << "RQCP1, TXOK1, TME1, LOW2 (RM0008 24.7.1)";
    EXPECT_EQ(c.rd(kTir(1)) & 1U, 0U) << "TXRQ cleared once empty";
    EXPECT_TRUE(c.raised(BxCanRegs::kTxExc));
    c.wr(BxCanRegs::kTsr, 0x100U);  // RQCP1
    EXPECT_EQ(c.rd(BxCanRegs::kTsr) & 0xFFFFU, 0U) << "RQCP1 clears TXOK1";
    c.m.can1.transmitted(0);
    EXPECT_TRUE(c.raised(BxCanRegs::kTxExc)) << "the line fell with RQCP1 and rose again";
    // A new request clears the outcome of the last one.
    c.wr(kTir(0), (0x001U << 21) | 1U);
    EXPECT_EQ(c.rd(BxCanRegs::kTsr) & 0xFFU, 0U);
}

// A frame written to a mailbox leaves on the bus as written, at its time.
TEST(BxCanRegs, MailboxFrameReachesTheBus) {
    Can c;
    vsim::CanBus bus(c.m);
    std::vector<std::pair<Time, vsim::CanFrame>> seen;
    bus.addStation("tool", [&](const vsim::CanFrame& f) { seen.push_back({c.m.now(), f}); });
    c.init();
    c.wr(kTir(2) + 4U, 2U);
    c.wr(kTir(2) + 8U, 0xBEEFU);
    c.wr(kTir(2), (0x123U << 21) | 1U);  // held until the controller is on the bus
    c.wr(BxCanRegs::kMcr, 0U);
    c.m.advance(1000000);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].second.id, 0x123U);
    EXPECT_EQ(seen[0].second.dlc, 2);
    EXPECT_EQ(seen[0].second.data[0], 0xEF);
    EXPECT_EQ(seen[0].second.data[1], 0xBE);
    EXPECT_EQ(seen[0].first, 11000U + seen[0].second.bits() * 1000U);
    EXPECT_EQ(c.rd(BxCanRegs::kTsr) & 0x1C030000U, 0x1C030000U) << "RQCP2, TXOK2, all empty";
}

TEST(BxCanRegs, AbortOfAMailboxThatNeverLeft) {
    Can c;
    c.init();
    c.wr(kTir(1), (0x55U << 21) | 1U);
    c.wr(BxCanRegs::kTsr, 1U << 15);  // ABRQ1
    EXPECT_FALSE(c.m.can1.mailboxBusy[1]);
    EXPECT_EQ(c.rd(BxCanRegs::kTsr), 0x1C000000U | 0x100U) << "RQCP1 without TXOK1 (RM0008 24.9.2)";
}

// Filters set up through the registers; frames from the bus into FIFO 1.
TEST(BxCanRegs, ReceiveFifoAndFilters) {
    Can c;
    c.run();
    // Bank 0: FIFO 1, 32-bit list (filters 0 and 1), inactive. Bank 1:
    // FIFO 0. Bank 2: FIFO 1, 32-bit mask on standard identifier 0x203.
    c.wr(BxCanRegs::kFm1r, 1U);
    c.wr(BxCanRegs::kFs1r, 7U);
    c.wr(BxCanRegs::kFfa1r, 5U);
    c.wr(kFr(2, 0), 0x203U << 21);
    c.wr(kFr(2, 1), 0xFFE00006U);  // identifier, IDE and RTR must match
    c.wr(BxCanRegs::kFa1r, 4U);    // bank 1 would admit everything
    vsim::CanFrame f;
    f.id = 0x203;
    f.dlc = 3;
    f.data[0] = 0xA1;
    f.data[2] = 0xC3;
    c.m.can1.receive(f);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 0U) << "nothing passes while FINIT is set (RM0008 24.7.4)";
    c.wr(BxCanRegs::kFmr, 0U);
    c.wr(BxCanRegs::kIer, 1U << 4);  // FMPIE1
    c.m.can1.receive(f);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 1U) << "FMP1 (RM0008 24.9.2)";
    EXPECT_EQ(c.rd(kRir(1)), 0x203U << 21);
    EXPECT_EQ(c.rd(kRir(1) + 4U), 3U | 2U << 8) << "DLC, FMI 2 (RM0008 24.7.4 filter match index)";
    EXPECT_EQ(c.rd(kRir(1) + 8U), 0x00C300A1U);
    EXPECT_EQ(c.rd(kRir(1) + 12U), 0U);
    EXPECT_TRUE(c.raised(kRx1Exc));
    EXPECT_FALSE(c.raised(kRx0Exc));

    // Three stored: FULL; a fourth overruns and replaces the newest.
    f.data[0] = 2;
    c.m.can1.receive(f);
    f.data[0] = 3;
    c.m.can1.receive(f);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 3U | 0x8U) << "FULL1 (RM0008 24.7.5)";
    f.data[0] = 4;
    c.m.can1.receive(f);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 3U | 0x8U | 0x10U) << "FOVR1";

    // Releasing the output mailbox: FMP counts down, the next frame shows;
    // FULL and FOVR stay until written 1.
    c.wr(BxCanRegs::kRf1r, 0x20U);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 2U | 0x18U);
    EXPECT_EQ(c.rd(kRir(1) + 8U) & 0xFFU, 2U);
    c.wr(BxCanRegs::kRf1r, 0x20U);
    EXPECT_EQ(c.rd(kRir(1) + 8U) & 0xFFU, 4U) << "the overrun replaced the last frame";
    c.wr(BxCanRegs::kRf1r, 0x18U);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 1U);
    c.wr(BxCanRegs::kRf1r, 0x20U);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 0U);
    c.wr(BxCanRegs::kRf1r, 0x20U);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 0U) << "releasing an empty FIFO does nothing";

    // Locked FIFO: the overrun keeps the stored frames.
    c.wr(BxCanRegs::kMcr, 1U << 3);  // RFLM
    for (uint8_t i = 5; i < 9; ++i) {
        f.data[0] = i;
        c.m.can1.receive(f);
    }
    c.wr(BxCanRegs::kRf1r, 0x20U);
    c.wr(BxCanRegs::kRf1r, 0x20U);
    EXPECT_EQ(c.rd(kRir(1) + 8U) & 0xFFU, 7U) << "RFLM (RM0008 24.7.5)";

    // Other frames: an extended one, one of another identifier.
    c.wr(BxCanRegs::kRf1r, 0x38U);
    f.ext = true;
    c.m.can1.receive(f);
    f.ext = false;
    f.id = 0x204;
    c.m.can1.receive(f);
    EXPECT_EQ(c.rd(BxCanRegs::kRf1r), 0U);
}

// FULL and FOVR interrupts share the FIFO's line with the pending one.
TEST(BxCanRegs, FullAndOverrunInterrupts) {
    Can c;
    c.run();
    c.wr(BxCanRegs::kFs1r, 1U);
    c.wr(kFr(0, 0), 0U);
    c.wr(kFr(0, 1), 0U);  // everything into FIFO 0
    c.wr(BxCanRegs::kFa1r, 1U);
    c.wr(BxCanRegs::kFmr, 0U);
    c.wr(BxCanRegs::kIer, 1U << 3);  // FOVIE0 only
    vsim::CanFrame f;
    for (int i = 0; i < 3; ++i) {
        c.m.can1.receive(f);
    }
    EXPECT_FALSE(c.raised(kRx0Exc)) << "neither FMPIE0 nor FFIE0";
    c.m.can1.receive(f);
    EXPECT_TRUE(c.raised(kRx0Exc)) << "FOVIE0 (RM0008 24.8)";
    c.wr(BxCanRegs::kRf0r, 0x10U);
    c.m.can1.receive(f);
    EXPECT_TRUE(c.raised(kRx0Exc)) << "the line fell with FOVR0 and rose again";
    c.wr(BxCanRegs::kRf0r, 0x10U);
    c.wr(BxCanRegs::kIer, 1U << 2);  // FFIE0, FULL0 still set
    EXPECT_TRUE(c.raised(kRx0Exc));
}

// MCR.RESET: the controller's registers back to reset, the filters kept.
TEST(BxCanRegs, MasterResetKeepsTheFilters) {
    Can c;
    c.run();
    c.wr(BxCanRegs::kFs1r, 1U);
    c.wr(kFr(3, 0), 0xCAFE0000U);
    c.wr(BxCanRegs::kIer, 0x12U);
    c.wr(kTir(0), 1U);
    c.wr(BxCanRegs::kMcr, 1U << 15);
    EXPECT_EQ(c.rd(BxCanRegs::kMcr), 0x00010002U) << "RESET reads 0 (RM0008 24.9.2)";
    EXPECT_EQ(c.rd(BxCanRegs::kMsr), 0x00000C02U);
    EXPECT_EQ(c.rd(BxCanRegs::kTsr), 0x1C000000U);
    EXPECT_EQ(c.rd(BxCanRegs::kIer), 0U);
    EXPECT_EQ(c.rd(BxCanRegs::kBtr), 0x01230000U);
    EXPECT_EQ(c.rd(BxCanRegs::kFs1r), 1U);
    EXPECT_EQ(c.rd(kFr(3, 0)), 0xCAFE0000U);
    EXPECT_FALSE(c.m.can1.started);
}

}  // namespace

// The backup domain: PWR's write access, the BKP registers, and the RTC's
// configuration handshake, counting, flags and interrupt in virtual time.
#include <gtest/gtest.h>

#include "backup.h"
#include "rcc.h"

namespace {

using vsim::Mcu;
using vsim::Time;
using vsim::regs::Bkp;
using vsim::regs::Peripheral;
using vsim::regs::Pwr;
using vsim::regs::Rcc;
using vsim::regs::Rtc;

constexpr Time kSecond = 1000000000ULL;
constexpr uint32_t kPwrEn = 1U << 28, kBkpEn = 1U << 27, kDbp = 1U << 8;
constexpr uint32_t kLseOn = 1U << 0, kRtcSelLse = 1U << 8, kRtcEn = 1U << 15, kBdRst = 1U << 16;
constexpr uint32_t kSecf = 1U << 0, kAlrf = 1U << 1, kOwf = 1U << 2, kRsf = 1U << 3, kCnf = 1U << 4,
                   kRtoff = 1U << 5;

// The chip's backup domain with the interface clocks on and write access
// given, as the firmware sets it up.
struct Board {
    Mcu& m = vsim::resetMcu();
    Pwr pwr{m};
    Rcc rcc{m, pwr};
    Bkp bkp{m, rcc, pwr};
    Rtc rtc{m, rcc, pwr};

    Board() {
        rcc.write(Rcc::kApb1Enr, kPwrEn | kBkpEn);
        pwr.write(Pwr::kCr, kDbp);
    }
    // The RTC on the 32.768 kHz crystal, once it has started.
    void lseClock() {
        rcc.write(Rcc::kBdcr, kLseOn | kRtcSelLse | kRtcEn);
        m.advance(Rcc::kLseStartNs);
    }
    // Configuration mode around the writes, then the wait for RTOFF.
    void configure(std::initializer_list<std::pair<uint32_t, uint32_t>> writes) {
        rtc.write(Rtc::kCrl, rtc.read(Rtc::kCrl) | kCnf);
        for (const auto& [offset, value] : writes) {
            rtc.write(offset, value);
        }
        rtc.write(Rtc::kCrl, rtc.read(Rtc::kCrl) & ~kCnf);
        while ((rtc.read(Rtc::kCrl) & kRtoff) == 0U) {
            m.step();
        }
    }
    uint32_t counter() { return rtc.read(Rtc::kCnth) << 16 | rtc.read(Rtc::kCntl); }
    // Steps until the RTC's interrupt line is pending; the time it took.
    Time untilRtcIrq() {
        const Time from = m.now();
        while (!m.nvic.pending(Rtc::kExc)) {
            m.step();
        }
        return m.now() - from;
    }
};

enum Block { kPwr, kBkp, kRtc };
struct Fact {
    const char* what;
    Block block;
    uint32_t offset;
    uint32_t write;  // kNoWrite: the reset value is checked
    uint32_t expect;
};
constexpr uint32_t kNoWrite = 0xDEADBEEFU;

constexpr Fact kFacts[] = {
    {"RM0008 4.4.1 PWR_CR reset", kPwr, Pwr::kCr, kNoWrite, 0},
    {"RM0008 4.4.1 PWR_CR: CWUF, CSBF read 0", kPwr, Pwr::kCr, 0xFFFFFFFF, 0x1F3},
    {"RM0008 4.4.2 PWR_CSR reset", kPwr, Pwr::kCsr, kNoWrite, 0},
    {"RM0008 4.4.2 PWR_CSR: only EWUP writable", kPwr, Pwr::kCsr, 0xFFFFFFFF, 0x100},
    {"RM0008 5.4.1 BKP_DR1 reset", kBkp, Bkp::kDr1, kNoWrite, 0},
    {"RM0008 5.4.1 BKP_DR10: 16 bits", kBkp, Bkp::kDr1 + 36, 0xFFFFFFFF, 0xFFFF},
    {"RM0008 5.4.1 no BKP_DR11 (0x40) on medium density", kBkp, 0x40, 0xFFFFFFFF, 0},
    {"RM0008 5.4.2 BKP_RTCCR: CAL, CCO, ASOE, ASOS", kBkp, Bkp::kRtccr, 0xFFFFFFFF, 0x3FF},
    {"RM0008 5.4.3 BKP_CR: TPE, TPAL", kBkp, Bkp::kCr, 0xFFFFFFFF, 0x3},
    {"RM0008 5.4.4 BKP_CSR: CTE, CTI read 0, TEF, TIF read-only", kBkp, Bkp::kCsr, 0xFFFFFFFF, 0x4},
    {"RM0008 18.4.1 RTC_CRH reset", kRtc, Rtc::kCrh, kNoWrite, 0},
    {"RM0008 18.4.1 RTC_CRH: SECIE, ALRIE, OWIE", kRtc, Rtc::kCrh, 0xFFFFFFFF, 0x7},
    {"RM0008 18.4.2 RTC_CRL reset: RTOFF", kRtc, Rtc::kCrl, kNoWrite, 0x20},
    {"RM0008 18.4.2 RTC_CRL: flags rc_w0, RTOFF read-only", kRtc, Rtc::kCrl, 0xFFFFFFC0, 0x20},
    {"RM0008 18.4.3 RTC_PRLL write-only", kRtc, Rtc::kPrll, kNoWrite, 0},
    {"RM0008 18.4.4 RTC_DIVL reset", kRtc, Rtc::kDivl, kNoWrite, 0x8000},
    {"RM0008 18.4.5 RTC_CNTL reset", kRtc, Rtc::kCntl, kNoWrite, 0},
    {"RM0008 18.4.5 RTC_CNTL: written only in configuration mode", kRtc, Rtc::kCntl, 0x1234, 0},
    {"RM0008 18.4.6 RTC_ALRL write-only", kRtc, Rtc::kAlrl, 0x1234, 0},
};

TEST(Backup, RegisterFacts) {
    for (const Fact& f : kFacts) {
        Board b;
        Peripheral* blocks[] = {&b.pwr, &b.bkp, &b.rtc};
        Peripheral& p = *blocks[f.block];
        if (f.write != kNoWrite) {
            p.write(f.offset, f.write);
        }
        // DBP was written through PWR_CR: leave it out of that register.
        const uint32_t got = p.read(f.offset) & ~(f.block == kPwr ? kDbp : 0U);
        EXPECT_EQ(got, f.expect & ~(f.block == kPwr ? kDbp : 0U)) << f.what;
    }
}

// RM0008 5.1/4.4.1: the domain takes writes only with its interface clocked
// and DBP set; a system reset leaves it and a backup domain reset clears it.
TEST(Backup, WriteProtectionAndDomainReset) {
    Board b;
    b.bkp.write(Bkp::kDr1, 0xBEEF);
    b.pwr.write(Pwr::kCr, 0);
    b.bkp.write(Bkp::kDr1, 0x1111);
    b.rtc.write(Rtc::kCrh, 1);
    EXPECT_EQ(b.bkp.read(Bkp::kDr1), 0xBEEFU);
    EXPECT_EQ(b.rtc.read(Rtc::kCrh), 0U);
    b.rcc.write(Rcc::kApb1Enr, 0);  // unclocked: reads 0, writes lost
    b.pwr.write(Pwr::kCr, kDbp);
    EXPECT_EQ(b.bkp.read(Bkp::kDr1), 0U);
    b.rcc.write(Rcc::kApb1Enr, kPwrEn | kBkpEn);
    EXPECT_EQ(b.pwr.read(Pwr::kCr), 0U);

    for (Peripheral* p : std::initializer_list<Peripheral*>{&b.pwr, &b.rcc, &b.bkp, &b.rtc}) {
        p->reset();
    }
    b.rcc.write(Rcc::kApb1Enr, kPwrEn | kBkpEn);
    EXPECT_EQ(b.bkp.read(Bkp::kDr1), 0xBEEFU);
    b.pwr.write(Pwr::kCr, kDbp);
    b.rcc.write(Rcc::kBdcr, kBdRst);
    b.rcc.write(Rcc::kBdcr, 0);
    EXPECT_EQ(b.bkp.read(Bkp::kDr1), 0U);
}

// RM0008 18.3.4: values written in configuration mode reach the RTC three
// RTCCLK cycles after CNF is cleared, with RTOFF low meanwhile and every
// write refused.
TEST(Backup, RtcConfigurationHandshake) {
    Board b;
    b.lseClock();
    b.rtc.write(Rtc::kCrl, kCnf);
    b.rtc.write(Rtc::kPrll, 32767);
    b.rtc.write(Rtc::kCnth, 0x0001);
    b.rtc.write(Rtc::kCntl, 0x0002);
    EXPECT_EQ(b.counter(), 0U);  // not yet
    b.rtc.write(Rtc::kCrl, 0);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & kRtoff, 0U);
    b.rtc.write(Rtc::kCrh, 1);  // refused while RTOFF is low
    const Time start = b.m.now();
    while ((b.rtc.read(Rtc::kCrl) & kRtoff) == 0U) {
        b.m.step();
    }
    EXPECT_LE(b.m.now() - start, 3 * kSecond / 32768 + 1);
    EXPECT_GT(b.m.now() - start, 2 * kSecond / 32768);
    EXPECT_EQ(b.counter(), 0x00010002U);
    EXPECT_EQ(b.rtc.read(Rtc::kCrh), 0U);

    // Without an RTC clock the write never ends.
    b.rcc.write(Rcc::kBdcr, kLseOn | kRtcSelLse);
    b.rtc.write(Rtc::kCrl, kCnf);
    b.rtc.write(Rtc::kCrl, 0);
    b.m.advance(kSecond);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & kRtoff, 0U);
}

// RM0008 18.3.5: one second every PRL+1 RTCCLK cycles, SECF each second,
// ALRF when the counter reaches ALR, OWF when it wraps; the interrupt line
// follows the flags and their enables.
TEST(Backup, RtcCountsSecondsAndRaisesItsFlags) {
    Board b;
    b.lseClock();
    b.configure({{Rtc::kPrll, 32767}, {Rtc::kCntl, 10}, {Rtc::kAlrh, 0}, {Rtc::kAlrl, 13}});
    b.rtc.write(Rtc::kCrh, 1);  // SECIE
    b.untilRtcIrq();            // the divider still runs off its reset value here
    EXPECT_EQ(b.counter(), 11U);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & (kSecf | kAlrf), kSecf);
    b.rtc.write(Rtc::kCrl, b.rtc.read(Rtc::kCrl) & ~kSecf);
    b.m.nvic.clearPending(Rtc::kExc);
    EXPECT_EQ(b.untilRtcIrq(), kSecond);
    EXPECT_EQ(b.counter(), 12U);

    b.rtc.write(Rtc::kCrl, 0);
    b.rtc.write(Rtc::kCrh, 2);  // ALRIE only
    b.m.nvic.clearPending(Rtc::kExc);
    EXPECT_EQ(b.untilRtcIrq(), kSecond);
    EXPECT_EQ(b.counter(), 13U);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & (kSecf | kAlrf), kSecf | kAlrf);

    b.configure({{Rtc::kCnth, 0xFFFF}, {Rtc::kCntl, 0xFFFF}});
    b.rtc.write(Rtc::kCrl, 0);
    b.rtc.write(Rtc::kCrh, 4);  // OWIE
    b.m.nvic.clearPending(Rtc::kExc);
    b.untilRtcIrq();
    EXPECT_EQ(b.counter(), 0U);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & (kOwf | kAlrf), kOwf);
}

// RM0008 18.3.3: RSF, cleared by software or by a system reset, is set
// again when the registers are next synchronised (an RTCCLK cycle).
TEST(Backup, RtcRegistersSynchronisedFlag) {
    Board b;
    b.lseClock();
    b.m.advance(kSecond / 32768 + 1);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & kRsf, kRsf);
    b.rtc.reset();
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & kRsf, 0U);
    b.m.advance(kSecond / 32768 + 1);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & kRsf, kRsf);
    b.rtc.write(Rtc::kCrl, b.rtc.read(Rtc::kCrl) & ~kRsf);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & kRsf, 0U);
    b.m.advance(kSecond / 32768 + 1);
    EXPECT_EQ(b.rtc.read(Rtc::kCrl) & kRsf, kRsf);
}

}  // namespace

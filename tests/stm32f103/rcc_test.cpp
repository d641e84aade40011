// The reset and clock control block: register facts, oscillator start-up in
// virtual time, the clock switch and what it does to the Mcu's clocks, the
// gates and resets, the backup domain control and the reset flags.
#include <gtest/gtest.h>

#include "backup.h"
#include "rcc.h"

namespace {

using vsim::Mcu;
using vsim::Time;
using vsim::regs::Pwr;
using vsim::regs::Rcc;

constexpr Time kUs = 1000;
constexpr Time kMs = 1000000;

// CR, CFGR, CIR and BDCR bits used below.
constexpr uint32_t kHsiOn = 1U << 0, kHsiRdy = 1U << 1;
constexpr uint32_t kHseOn = 1U << 16, kHseRdy = 1U << 17, kHseByp = 1U << 18;
constexpr uint32_t kPllOn = 1U << 24, kPllRdy = 1U << 25;
constexpr uint32_t kSwPll = 2U, kSwsPll = 2U << 2, kSwsHse = 1U << 2;
constexpr uint32_t kPllSrcHse = 1U << 16, kPllMul9 = 7U << 18, kPpre1Div2 = 4U << 8;
constexpr uint32_t kAdcpreDiv6 = 2U << 14;
constexpr uint32_t kLseOn = 1U << 0, kLseRdy = 1U << 1, kRtcSelLse = 1U << 8, kRtcSelLsi = 2U << 8;
constexpr uint32_t kRtcEn = 1U << 15, kBdRst = 1U << 16;
constexpr uint32_t kPwrEn = 1U << 28, kDbp = 1U << 8;

struct RccTest : testing::Test {
    Mcu& m = vsim::resetMcu();
    Pwr pwr{m};
    Rcc rcc{m, pwr};

    void backupAccess() {
        rcc.write(Rcc::kApb1Enr, kPwrEn);
        pwr.write(Pwr::kCr, kDbp);
    }
    void setBits(uint32_t offset, uint32_t bits) { rcc.write(offset, rcc.read(offset) | bits); }
    void clearBits(uint32_t offset, uint32_t bits) { rcc.write(offset, rcc.read(offset) & ~bits); }
};

struct Fact {
    const char* what;
    uint32_t offset;
    uint32_t write;  // 0xDEADBEEF: no write, the reset value is checked
    uint32_t expect;
};
constexpr uint32_t kNoWrite = 0xDEADBEEFU;

// Reset values and what a write of all ones leaves (reserved and read-only
// bits, clear bits that read 0, bits that wait for a condition).
constexpr Fact kFacts[] = {
    {"RM0008 7.3.1 CR reset: HSION, HSIRDY, HSITRIM 16", Rcc::kCr, kNoWrite,
     (Rcc::kHsiCal << 8) | 0x83U},
    {"RM0008 7.3.2 CFGR reset", Rcc::kCfgr, kNoWrite, 0},
    {"RM0008 7.3.3 CIR reset", Rcc::kCir, kNoWrite, 0},
    {"RM0008 7.3.6 AHBENR reset: SRAM and FLITF clocked", Rcc::kAhbEnr, kNoWrite, 0x14},
    {"RM0008 7.3.7 APB2ENR reset", Rcc::kApb2Enr, kNoWrite, 0},
    {"RM0008 7.3.8 APB1ENR reset", Rcc::kApb1Enr, kNoWrite, 0},
    {"RM0008 7.3.9 BDCR reset", Rcc::kBdcr, kNoWrite, 0},
    {"RM0008 7.3.10 CSR power-on: PORRSTF, PINRSTF", Rcc::kCsr, kNoWrite, 0x0C000000},
    {"RM0008 7.3.2 CFGR: SWS read-only, SW=11 switches nothing", Rcc::kCfgr, 0xFFFFFFFF,
     0x07FFFFF3},
    {"RM0008 7.3.3 CIR: clear bits read 0, flags are hardware's", Rcc::kCir, 0xFFFFFFFF,
     0x00001F00},
    {"RM0008 7.3.4 APB2RSTR: the medium-density peripherals", Rcc::kApb2Rstr, 0xFFFFFFFF,
     0x00005E7D},
    {"RM0008 7.3.5 APB1RSTR: the medium-density peripherals", Rcc::kApb1Rstr, 0xFFFFFFFF,
     0x1AE64807},
    {"RM0008 7.3.6 AHBENR: DMA1, SRAM, FLITF, CRC", Rcc::kAhbEnr, 0xFFFFFFFF, 0x55},
    {"RM0008 7.3.7 APB2ENR", Rcc::kApb2Enr, 0xFFFFFFFF, 0x00005E7D},
    {"RM0008 7.3.8 APB1ENR", Rcc::kApb1Enr, 0xFFFFFFFF, 0x1AE64807},
    {"RM0008 7.3.9 BDCR write-protected without PWR_CR.DBP", Rcc::kBdcr, 0x00008101, 0},
    {"RM0008 7.3.10 CSR: reset flags read-only, RMVF reads 0", Rcc::kCsr, 0xFC000000, 0x0C000000},
};

TEST(Rcc, RegisterFacts) {
    for (const Fact& f : kFacts) {
        Mcu& m = vsim::resetMcu();
        Pwr pwr{m};
        Rcc rcc{m, pwr};
        if (f.write != kNoWrite) {
            rcc.write(f.offset, f.write);
        }
        EXPECT_EQ(rcc.read(f.offset), f.expect) << f.what;
    }
}

// RM0008 7.3.1: ready flags after the start-up time, and they drop as the
// oscillator stops; a ready interrupt when enabled (7.3.3).
TEST_F(RccTest, OscillatorsBecomeReadyAfterTheirStartUpTime) {
    struct Osc {
        const char* what;
        uint32_t offset, on, rdy;
        Time startNs;
        uint32_t cirEnable;
    };
    const Osc oscs[] = {
        {"HSE", Rcc::kCr, kHseOn, kHseRdy, Rcc::kHseStartNs, 1U << 11},
        {"LSI", Rcc::kCsr, 1U << 0, 1U << 1, Rcc::kLsiStartNs, 1U << 8},
    };
    for (const Osc& o : oscs) {
        rcc.write(Rcc::kCir, o.cirEnable);
        setBits(o.offset, o.on);
        m.advance(o.startNs - 1);
        EXPECT_EQ(rcc.read(o.offset) & o.rdy, 0U) << o.what;
        EXPECT_FALSE(m.nvic.pending(Rcc::kExc)) << o.what;
        m.advance(1);
        EXPECT_EQ(rcc.read(o.offset) & o.rdy, o.rdy) << o.what;
        EXPECT_NE(rcc.read(Rcc::kCir) & (o.cirEnable >> 8), 0U) << o.what;
        EXPECT_TRUE(m.nvic.pending(Rcc::kExc)) << o.what;
        // The clear bit drops the flag (and so the line).
        rcc.write(Rcc::kCir, o.cirEnable | (o.cirEnable << 8));
        EXPECT_EQ(rcc.read(Rcc::kCir), o.cirEnable) << o.what;
        m.nvic.clearPending(Rcc::kExc);
        clearBits(o.offset, o.on);
        EXPECT_EQ(rcc.read(o.offset) & o.rdy, 0U) << o.what;
        rcc.write(Rcc::kCir, 0);
    }
    // The HSI runs the system: it stays on.
    rcc.write(Rcc::kCr, 0);
    EXPECT_EQ(rcc.read(Rcc::kCr) & (kHsiOn | kHsiRdy), kHsiOn | kHsiRdy);
}

// The board's sequence to 72 MHz: HSE, PLL x9 from HSE, APB1 at half, switch.
TEST_F(RccTest, PllFromTheCrystalGivesTheBoardClocks) {
    setBits(Rcc::kCr, kHseOn);
    m.advance(Rcc::kHseStartNs);
    rcc.write(Rcc::kCfgr, kPllSrcHse | kPllMul9 | kAdcpreDiv6);
    setBits(Rcc::kCr, kPllOn);
    m.advance(Rcc::kPllLockNs - 1);
    EXPECT_EQ(rcc.read(Rcc::kCr) & kPllRdy, 0U);
    m.advance(1);
    EXPECT_EQ(rcc.read(Rcc::kCr) & kPllRdy, kPllRdy);
    EXPECT_EQ(m.sysclk, 8000000U);  // still on the HSI
    setBits(Rcc::kCfgr, kPpre1Div2 | kSwPll);
    EXPECT_EQ(rcc.read(Rcc::kCfgr) & (3U << 2), kSwsPll);
    EXPECT_EQ(m.sysclk, 72000000U);
    EXPECT_EQ(m.hclk, 72000000U);
    EXPECT_EQ(m.pclk1, 36000000U);
    EXPECT_EQ(m.pclk2, 72000000U);
    EXPECT_EQ(m.adcclk, 12000000U);
    EXPECT_EQ(m.pllOut, 72000000U);
    EXPECT_EQ(m.apb1TimerClock(), 72000000U);

    // RM0008 7.3.1/7.3.2: what runs the system stays on; the PLL's settings
    // wait until it is off.
    clearBits(Rcc::kCr, kPllOn | kHseOn | kHsiOn);
    EXPECT_EQ(rcc.read(Rcc::kCr) & (kPllOn | kHseOn | kPllRdy | kHseRdy),
              kPllOn | kHseOn | kPllRdy | kHseRdy);
    EXPECT_EQ(rcc.read(Rcc::kCr) & kHsiOn, 0U);  // not used: it may stop
    rcc.write(Rcc::kCfgr, (rcc.read(Rcc::kCfgr) & ~(0xFU << 18)) | (4U << 18));
    EXPECT_EQ(rcc.read(Rcc::kCfgr) & (0xFU << 18), kPllMul9);

    // Back to the HSI, as a reset of the clocks does: the switch waits for it.
    setBits(Rcc::kCr, kHsiOn);
    clearBits(Rcc::kCfgr, 3U);
    EXPECT_EQ(rcc.read(Rcc::kCfgr) & (3U << 2), kSwsPll);
    m.advance(Rcc::kHsiStartNs);
    EXPECT_EQ(rcc.read(Rcc::kCfgr) & (3U << 2), 0U);
    EXPECT_EQ(m.hclk, 8000000U);
    EXPECT_EQ(m.pclk1, 4000000U);
}

// RM0008 7.2.6: a switch to a source that is not ready yet happens when it
// becomes ready.
TEST_F(RccTest, SwitchToAStartingSourceWaitsForIt) {
    setBits(Rcc::kCr, kHseOn);
    rcc.write(Rcc::kCfgr, 1U);  // SW = HSE
    EXPECT_EQ(rcc.read(Rcc::kCfgr) & (3U << 2), 0U);
    EXPECT_EQ(m.sysclk, 8000000U);
    m.advance(Rcc::kHseStartNs);
    EXPECT_EQ(rcc.read(Rcc::kCfgr) & (3U << 2), kSwsHse);
    EXPECT_EQ(m.sysclk, 8000000U);  // the board's crystal

    // A PLL whose input stops while it locks never gets there.
    rcc.write(Rcc::kCfgr, 0);  // back to the HSI, PLL from HSI / 2
    rcc.write(Rcc::kCfgr, kPllSrcHse | kPllMul9);
    setBits(Rcc::kCr, kPllOn);
    clearBits(Rcc::kCr, kHseOn);
    m.advance(Rcc::kPllLockNs);
    EXPECT_EQ(rcc.read(Rcc::kCr) & (kPllRdy | kHseRdy), 0U);
}

// A board without a crystal: HSERDY never comes (the firmware times out).
// HSEBYP is taken only with the crystal off; a bypassed clock is there at
// once.
TEST_F(RccTest, MissingCrystalAndBypass) {
    rcc.hseFitted = false;
    setBits(Rcc::kCr, kHseOn);
    m.advance(100 * kMs);
    EXPECT_EQ(rcc.read(Rcc::kCr) & kHseRdy, 0U);
    setBits(Rcc::kCr, kHseByp);
    EXPECT_EQ(rcc.read(Rcc::kCr) & kHseByp, 0U);
    clearBits(Rcc::kCr, kHseOn);
    setBits(Rcc::kCr, kHseByp);
    setBits(Rcc::kCr, kHseOn);
    m.advance(1);
    EXPECT_EQ(rcc.read(Rcc::kCr) & (kHseRdy | kHseByp), kHseRdy | kHseByp);
}

// RM0008 7.3.4-7.3.8: enable bits drive the Mcu's gates, reset bits reset
// the peripheral on their rising edge.
TEST_F(RccTest, EnableBitsGateAndResetBitsResetThePeripherals) {
    rcc.write(Rcc::kApb1Enr, (1U << 0) | (1U << 17));
    rcc.write(Rcc::kApb2Enr, 1U << 11);
    EXPECT_TRUE(m.gates[RCC_GATE_TIM2]);
    EXPECT_TRUE(m.gates[RCC_GATE_USART2]);
    EXPECT_TRUE(m.gates[RCC_GATE_TIM1]);
    EXPECT_FALSE(m.gates[RCC_GATE_TIM3]);
    EXPECT_FALSE(m.gates[RCC_GATE_DMA1]);
    rcc.write(Rcc::kAhbEnr, 0x15);
    EXPECT_TRUE(m.gates[RCC_GATE_DMA1]);

    std::vector<std::pair<int, int>> resets;
    rcc.onPeripheralReset = [&](int bus, int bit) { resets.emplace_back(bus, bit); };
    m.tim2.init(71, 999);
    rcc.write(Rcc::kApb1Rstr, (1U << 0) | (1U << 17));
    rcc.write(Rcc::kApb1Rstr, (1U << 0) | (1U << 17));  // held: no second reset
    rcc.write(Rcc::kApb1Rstr, 0);
    EXPECT_EQ(m.tim2.autoreload(), 0xFFFFU);
    EXPECT_EQ(m.tim2.prescaler(), 0U);
    EXPECT_EQ(resets, (std::vector<std::pair<int, int>>{{1, 0}, {1, 17}}));
}

// RM0008 7.3.9, 5.1: the backup domain control takes writes with DBP only,
// the RTC clock is chosen once, BDRST clears the domain.
TEST_F(RccTest, BackupDomainControl) {
    int domainResets = 0;
    rcc.onBackupDomainReset.push_back([&] { ++domainResets; });
    backupAccess();
    rcc.write(Rcc::kBdcr, kLseOn | kRtcSelLse | kRtcEn);
    EXPECT_TRUE(m.gates[RCC_GATE_RTC]);
    EXPECT_EQ(rcc.rtcClockHz(), 0U);  // the crystal is still starting
    m.advance(Rcc::kLseStartNs - 1);
    EXPECT_EQ(rcc.read(Rcc::kBdcr) & kLseRdy, 0U);
    m.advance(1);
    EXPECT_EQ(rcc.read(Rcc::kBdcr), kLseOn | kLseRdy | kRtcSelLse | kRtcEn);
    EXPECT_EQ(rcc.rtcClockHz(), 32768U);
    rcc.write(Rcc::kBdcr, kLseOn | kRtcSelLsi | kRtcEn);
    EXPECT_EQ(rcc.read(Rcc::kBdcr) & (3U << 8), kRtcSelLse);

    // A system reset leaves the domain; BDRST clears it while held.
    rcc.reset();
    EXPECT_EQ(rcc.read(Rcc::kBdcr), kLseOn | kLseRdy | kRtcSelLse | kRtcEn);
    backupAccess();
    rcc.write(Rcc::kBdcr, kBdRst);
    EXPECT_EQ(rcc.read(Rcc::kBdcr), kBdRst);
    EXPECT_EQ(domainResets, 1);
    EXPECT_FALSE(m.gates[RCC_GATE_RTC]);
    rcc.write(Rcc::kBdcr, kRtcSelLsi);
    EXPECT_EQ(rcc.read(Rcc::kBdcr), kRtcSelLsi);
    EXPECT_EQ(rcc.rtcClockHz(), 0U);  // RTCEN off
}

// RM0008 7.3.10: RMVF clears the reset flags; a pin reset sets PINRSTF.
TEST_F(RccTest, ResetFlags) {
    rcc.write(Rcc::kCsr, 1U << 24);
    EXPECT_EQ(rcc.read(Rcc::kCsr), 0U);
    rcc.write(Rcc::kCsr, 1U << 0);
    rcc.reset();
    EXPECT_EQ(rcc.read(Rcc::kCsr), 1U << 26);  // LSI off again
    EXPECT_EQ(rcc.read(Rcc::kAhbEnr), 0x14U);
}

}  // namespace

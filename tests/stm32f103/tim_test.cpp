// The timers' register block: TIM1 (advanced-control) and TIM2..4
// (general-purpose) against the reference manual, driven register by
// register over the simulated microcontroller's timer engines.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>

#include "mcu.h"
#include "tim.h"

namespace {

using vsim::Mcu;
using vsim::Time;
using vsim::regs::Tim;

constexpr Time kUs = 1000;
constexpr Time kMs = 1000000;

constexpr int kTim1BrkExc = 16 + 24;
constexpr int kTim1UpExc = 16 + 25;
constexpr int kTim1TrgComExc = 16 + 26;
constexpr int kTim1CcExc = 16 + 27;
constexpr int kTim4Exc = 16 + 30;

// CCMR channel byte: output compare mode, preload; CCER channel nibble.
constexpr uint32_t kOcToggle = 3U << 4, kOcForcedInactive = 4U << 4, kOcForcedActive = 5U << 4,
                   kOcPwm1 = 6U << 4, kOcPreload = 1U << 3;
constexpr uint32_t kCc1E = 1U << 0, kCc1P = 1U << 1;

// The board's clock tree: 72 MHz core and APB2, APB1 at 36 MHz, so every
// timer counts at 72 MHz.
Mcu& Fresh() {
    Mcu::Config cfg;
    cfg.isr = vsim::IsrTiming();
    Mcu& m = vsim::resetMcu(cfg);
    m.sysclk = m.hclk = m.pclk2 = 72000000;
    m.pclk1 = 36000000;
    m.gpioA.configure(8, vsim::PinMode::AltOutput, GPIO_NOPULL, 0);  // TIM1_CH1
    m.gpioA.configure(6, vsim::PinMode::AltOutput, GPIO_NOPULL, 0);  // TIM3_CH1
    return m;
}

std::unique_ptr<Tim> Block(Mcu& m, int n) {
    switch (n) {
        case 1:
            return std::make_unique<Tim>(m, m.tim1, Tim::Kind::Advanced);
        case 2:
            return std::make_unique<Tim>(m, m.tim2, Tim::Kind::General);
        case 3:
            return std::make_unique<Tim>(m, m.tim3, Tim::Kind::General);
        default:
            return std::make_unique<Tim>(m, m.tim4, Tim::Kind::General);
    }
}

// A counter at 1 MHz (72 MHz / 72) with the given reload, flags clear.
void TimeBase(Tim& t, uint32_t arr) {
    t.write(Tim::kPsc, 71);
    t.write(Tim::kArr, arr);
    t.write(Tim::kEgr, 1);  // the prescaler takes its value at an update
    t.write(Tim::kSr, 0);
}

// UIF alone: CCR = 0 matches at every overflow, so CCxIF come along.
bool Updated(Tim& t) {
    return (t.read(Tim::kSr) & Tim::kUif) != 0U;
}

// Reset value, and what reads back after writing all ones (reserved bits
// stay 0; SR cannot be set by software; EGR reads 0; DMAR with DBA = 0
// reaches CR1).
struct RegisterFact {
    int timer;
    uint32_t offset;
    uint32_t reset;
    uint32_t ones;
    const char* section;
};
constexpr RegisterFact kRegisters[] = {
    {1, Tim::kCr1, 0, 0x03FF, "RM0008 14.4.1"},
    {1, Tim::kCr2, 0, 0x7FFD, "RM0008 14.4.2"},
    {1, Tim::kSmcr, 0, 0xFFF7, "RM0008 14.4.3"},
    {1, Tim::kDier, 0, 0x7FFF, "RM0008 14.4.4"},
    {1, Tim::kSr, 0, 0, "RM0008 14.4.5"},
    {1, Tim::kEgr, 0, 0, "RM0008 14.4.6"},
    {1, Tim::kCcmr1, 0, 0xFFFF, "RM0008 14.4.7"},
    {1, Tim::kCcmr2, 0, 0xFFFF, "RM0008 14.4.8"},
    {1, Tim::kCcer, 0, 0x3FFF, "RM0008 14.4.9"},
    {1, Tim::kCnt, 0, 0xFFFF, "RM0008 14.4.10"},
    {1, Tim::kPsc, 0, 0xFFFF, "RM0008 14.4.11"},
    {1, Tim::kArr, 0xFFFF, 0xFFFF, "RM0008 14.4.12"},
    {1, Tim::kRcr, 0, 0x00FF, "RM0008 14.4.13"},
    {1, Tim::kCcr1, 0, 0xFFFF, "RM0008 14.4.14"},
    {1, Tim::kCcr4, 0, 0xFFFF, "RM0008 14.4.17"},
    {1, Tim::kBdtr, 0, 0xFFFF, "RM0008 14.4.18"},
    {1, Tim::kDcr, 0, 0x1F1F, "RM0008 14.4.19"},
    {1, Tim::kDmar, 0, 0x03FF, "RM0008 14.4.20"},
    {1, 0x50, 0, 0, "RM0008 14.4.21"},
    {4, Tim::kCr1, 0, 0x03FF, "RM0008 15.4.1"},
    {4, Tim::kCr2, 0, 0x00F8, "RM0008 15.4.2"},
    {4, Tim::kSmcr, 0, 0xFFF7, "RM0008 15.4.3"},
    {4, Tim::kDier, 0, 0x5F5F, "RM0008 15.4.4"},
    {4, Tim::kSr, 0, 0, "RM0008 15.4.5"},
    {4, Tim::kEgr, 0, 0, "RM0008 15.4.6"},
    {4, Tim::kCcmr1, 0, 0xFFFF, "RM0008 15.4.7"},
    {4, Tim::kCcmr2, 0, 0xFFFF, "RM0008 15.4.8"},
    {4, Tim::kCcer, 0, 0x3333, "RM0008 15.4.9"},
    {4, Tim::kCnt, 0, 0xFFFF, "RM0008 15.4.10"},
    {4, Tim::kPsc, 0, 0xFFFF, "RM0008 15.4.11"},
    {4, Tim::kArr, 0xFFFF, 0xFFFF, "RM0008 15.4.12"},
    {4, Tim::kRcr, 0, 0, "RM0008 15.4.19"},  // reserved on TIM2..5
    {4, Tim::kCcr2, 0, 0xFFFF, "RM0008 15.4.14"},
    {4, Tim::kCcr3, 0, 0xFFFF, "RM0008 15.4.15"},
    {4, Tim::kBdtr, 0, 0, "RM0008 15.4.19"},  // reserved on TIM2..5
    {4, Tim::kDcr, 0, 0x1F1F, "RM0008 15.4.17"},
    {4, Tim::kDmar, 0, 0x03FF, "RM0008 15.4.18"},
};

TEST(TimRegisters, ResetValuesAndWritableBits) {
    for (const RegisterFact& f : kRegisters) {
        SCOPED_TRACE(testing::Message()
                     << f.section << " TIM" << f.timer << " +0x" << std::hex << f.offset);
        Mcu& m = Fresh();
        auto t = Block(m, f.timer);
        EXPECT_EQ(t->read(f.offset), f.reset);
        t->write(f.offset, 0xFFFFFFFFU);
        EXPECT_EQ(t->read(f.offset), f.ones);
    }
}

TEST(TimRegisters, ResetUndoesEveryWriteAndStopsTheCounter) {
    for (int n : {1, 4}) {
        SCOPED_TRACE(n);
        Mcu& m = Fresh();
        auto t = Block(m, n);
        // Backwards, so that the compare registers are written while their
        // channels are outputs.
        for (auto f = std::rbegin(kRegisters); f != std::rend(kRegisters); ++f) {
            if (f->timer == n && f->offset != Tim::kDmar) {
                t->write(f->offset, 0xFFFFFFFFU);
            }
        }
        EXPECT_EQ(t->read(n == 1 ? Tim::kCcr1 : Tim::kCcr2), 0xFFFFU);
        m.advanceTo(10 * kUs);
        t->reset();
        m.advanceTo(20 * kUs);
        for (const RegisterFact& f : kRegisters) {
            if (f.timer == n) {
                EXPECT_EQ(t->read(f.offset), f.reset) << f.section;
            }
        }
        // The lock level of the first BDTR write after reset takes again.
        if (n == 1) {
            t->write(Tim::kBdtr, 0x0300);
            EXPECT_EQ(t->read(Tim::kBdtr), 0x0300U);
        }
    }
}

// EGR event bits set their SR flag; SR flags clear by writing 0 and a
// written 1 leaves them (rc_w0).
struct EventFact {
    int timer;
    uint32_t egr;
    uint32_t sr;
    const char* section;
};
constexpr EventFact kEvents[] = {
    {1, 1U << 0, 1U << 0, "RM0008 14.4.6 UG"},
    {1, 1U << 1, 1U << 1, "RM0008 14.4.6 CC1G"},
    {1, 1U << 4, 1U << 4, "RM0008 14.4.6 CC4G"},
    {1, 1U << 5, 1U << 5, "RM0008 14.4.6 COMG"},
    {1, 1U << 6, 1U << 6, "RM0008 14.4.6 TG"},
    {1, 1U << 7, 1U << 7, "RM0008 14.4.6 BG"},
    {4, 1U << 0, 1U << 0, "RM0008 15.4.6 UG"},
    {4, 1U << 2, 1U << 2, "RM0008 15.4.6 CC2G"},
    {4, 1U << 6, 1U << 6, "RM0008 15.4.6 TG"},
    {4, 1U << 5, 0, "RM0008 15.4.6 bit 5 reserved"},
    {4, 1U << 7, 0, "RM0008 15.4.6 bit 7 reserved"},
};

TEST(TimRegisters, EventGenerationSetsFlagsThatOnlyAZeroClears) {
    for (const EventFact& f : kEvents) {
        SCOPED_TRACE(f.section);
        Mcu& m = Fresh();
        auto t = Block(m, f.timer);
        t->write(Tim::kEgr, f.egr);
        EXPECT_EQ(t->read(Tim::kSr), f.sr);
        t->write(Tim::kSr, 0xFFFFFFFFU);
        EXPECT_EQ(t->read(Tim::kSr), f.sr);
        t->write(Tim::kSr, ~f.sr);
        EXPECT_EQ(t->read(Tim::kSr), 0U);
    }
    // A zero clears its flag alone, whichever part of the block holds it.
    Mcu& m = Fresh();
    auto t = Block(m, 1);
    t->write(Tim::kEgr, 0xFF);
    EXPECT_EQ(t->read(Tim::kSr), 0xFFU);
    t->write(Tim::kSr, ~((1U << 2) | (1U << 7)));
    EXPECT_EQ(t->read(Tim::kSr), 0x7BU);
}

TEST(TimRegisters, InputChannelCapturesAreReadOnlyAndOverrunAnUnreadFlag) {
    Mcu& m = Fresh();
    auto t = Block(m, 3);
    t->write(Tim::kCcr1, 123);
    t->write(Tim::kCcmr1, 0x0001);  // channel 1 an input
    t->write(Tim::kCcr1, 456);
    EXPECT_EQ(t->read(Tim::kCcr1), 123U);
    t->write(Tim::kEgr, 1U << 1);
    EXPECT_EQ(t->read(Tim::kSr), 1U << 1);
    t->write(Tim::kEgr, 1U << 1);
    EXPECT_EQ(t->read(Tim::kSr), (1U << 1) | (1U << 9));  // CC1OF
}

// A flag with its enable raises the timer's vector; clearing the flag drops
// the line so that the next event raises it again.
struct LineFact {
    int timer;
    uint32_t bit;  // DIER enable, EGR event and SR flag
    int exc;
    const char* section;
};
constexpr LineFact kLines[] = {
    {1, 1U << 0, kTim1UpExc, "RM0008 14.4.4 UIE"},
    {1, 1U << 1, kTim1CcExc, "RM0008 14.4.4 CC1IE"},
    {1, 1U << 3, kTim1CcExc, "RM0008 14.4.4 CC3IE"},
    {1, 1U << 5, kTim1TrgComExc, "RM0008 14.4.4 COMIE"},
    {1, 1U << 6, kTim1TrgComExc, "RM0008 14.4.4 TIE"},
    {1, 1U << 7, kTim1BrkExc, "RM0008 14.4.4 BIE"},
    {4, 1U << 0, kTim4Exc, "RM0008 15.4.4 UIE"},
    {4, 1U << 4, kTim4Exc, "RM0008 15.4.4 CC4IE"},
    {4, 1U << 6, kTim4Exc, "RM0008 15.4.4 TIE"},
};

TEST(TimRegisters, FlagAndEnableRaiseTheirVector) {
    for (const LineFact& f : kLines) {
        SCOPED_TRACE(f.section);
        Mcu& m = Fresh();
        auto t = Block(m, f.timer);
        t->write(Tim::kEgr, f.bit);
        EXPECT_FALSE(m.nvic.pending(f.exc));
        t->write(Tim::kDier, f.bit);
        EXPECT_TRUE(m.nvic.pending(f.exc));
        m.nvic.clearPending(f.exc);
        t->write(Tim::kDier, f.bit);  // rewriting the enable is no new edge
        EXPECT_FALSE(m.nvic.pending(f.exc));
        t->write(Tim::kSr, ~f.bit);
        t->write(Tim::kEgr, f.bit);
        EXPECT_TRUE(m.nvic.pending(f.exc));
        for (const LineFact& other : kLines) {
            if (other.timer == f.timer && other.exc != f.exc) {
                EXPECT_FALSE(m.nvic.pending(other.exc)) << other.section;
            }
        }
    }
}

// UG restarts counter and prescaler; unless UDIS, the preloaded prescaler
// becomes active; UIF unless URS or UDIS.
struct UpdateFact {
    uint32_t cr1;
    bool flag;
    bool prescalerTaken;
    const char* section;
};
constexpr UpdateFact kUpdates[] = {
    {0, true, true, "RM0008 15.4.6 UG"},
    {1U << 2, false, true, "RM0008 15.4.1 URS"},
    {1U << 1, false, false, "RM0008 15.4.1 UDIS"},
};

TEST(TimCounter, SoftwareUpdateEvent) {
    for (const UpdateFact& f : kUpdates) {
        SCOPED_TRACE(f.section);
        Mcu& m = Fresh();
        auto t = Block(m, 4);
        TimeBase(*t, 999);
        t->write(Tim::kCr1, f.cr1 | Tim::kCen);
        m.advanceTo(100 * kUs);
        EXPECT_EQ(t->read(Tim::kCnt), 100U);
        t->write(Tim::kPsc, 7);  // 9 MHz once taken
        m.advanceTo(110 * kUs);
        EXPECT_EQ(t->read(Tim::kCnt), 110U);  // not before an update
        t->write(Tim::kEgr, 1);
        EXPECT_EQ(t->read(Tim::kCnt), 0U);
        EXPECT_EQ(t->read(Tim::kSr), f.flag ? 1U : 0U);
        m.advanceTo(120 * kUs);
        EXPECT_EQ(t->read(Tim::kCnt), f.prescalerTaken ? 90U : 10U);
        EXPECT_EQ(t->read(Tim::kPsc), 7U);
    }
}

TEST(TimCounter, PrescalerTakesItsNewValueAtTheOverflow) {
    Mcu& m = Fresh();
    auto t = Block(m, 4);
    TimeBase(*t, 999);
    t->write(Tim::kCr1, Tim::kCen);
    m.advanceTo(100 * kUs);
    t->write(Tim::kPsc, 35);  // 2 MHz
    m.advanceTo(999 * kUs);
    EXPECT_EQ(t->read(Tim::kCnt), 999U);
    EXPECT_FALSE(Updated(*t));
    m.advanceTo(1000 * kUs);
    EXPECT_TRUE(Updated(*t));  // UIF at the overflow
    m.advanceTo(1100 * kUs);
    EXPECT_EQ(t->read(Tim::kCnt), 200U);
}

// ARPE = 0: a new reload value acts at once; ARPE = 1: at the next update.
TEST(TimCounter, AutoReloadPreload) {
    for (bool arpe : {false, true}) {
        SCOPED_TRACE(arpe ? "RM0008 15.4.1 ARPE=1" : "RM0008 15.4.1 ARPE=0");
        Mcu& m = Fresh();
        auto t = Block(m, 4);
        TimeBase(*t, 999);
        t->write(Tim::kCr1, Tim::kCen | (arpe ? Tim::kArpe : 0U));
        m.advanceTo(10 * kUs);
        t->write(Tim::kArr, 99);
        EXPECT_EQ(t->read(Tim::kArr), 99U);
        m.advanceTo(100 * kUs);
        EXPECT_EQ(Updated(*t), !arpe);
        m.advanceTo(1000 * kUs);
        t->write(Tim::kSr, 0);
        m.advanceTo(1099 * kUs);
        EXPECT_FALSE(Updated(*t));
        m.advanceTo(1100 * kUs);
        EXPECT_TRUE(Updated(*t));
    }
}

TEST(TimCounter, OnePulseModeStopsAtTheUpdate) {
    Mcu& m = Fresh();
    auto t = Block(m, 2);
    TimeBase(*t, 99);
    t->write(Tim::kCr1, Tim::kCen | Tim::kOpm);
    m.advanceTo(100 * kUs);
    EXPECT_TRUE(Updated(*t));
    EXPECT_EQ(t->read(Tim::kCr1), Tim::kOpm);
    m.advanceTo(150 * kUs);
    EXPECT_EQ(t->read(Tim::kCnt), 0U);
    EXPECT_FALSE(m.tim2.running());
}

TEST(TimCounter, CounterWritesAndReadsFollowTheRunningCount) {
    Mcu& m = Fresh();
    auto t = Block(m, 3);
    TimeBase(*t, 0xFFFF);
    t->write(Tim::kCnt, 500);
    t->write(Tim::kCr1, Tim::kCen);
    m.advanceTo(250 * kUs);
    EXPECT_EQ(t->read(Tim::kCnt), 750U);
    t->write(Tim::kCr1, 0);
    m.advanceTo(400 * kUs);
    EXPECT_EQ(t->read(Tim::kCnt), 750U);
}

// With RCR = n, every (n + 1)-th overflow is an update event.
TEST(TimCounter, RepetitionCounterThinsOutUpdates) {
    Mcu& m = Fresh();
    auto t = Block(m, 1);
    t->write(Tim::kRcr, 2);
    TimeBase(*t, 99);  // UG loads the repetition counter
    t->write(Tim::kCr1, Tim::kCen);
    m.advanceTo(299 * kUs);
    EXPECT_FALSE(Updated(*t));
    m.advanceTo(300 * kUs);
    EXPECT_TRUE(Updated(*t));
    t->write(Tim::kSr, 0);
    m.advanceTo(599 * kUs);
    EXPECT_FALSE(Updated(*t));
    m.advanceTo(600 * kUs);
    EXPECT_TRUE(Updated(*t));
}

// The step output: TIM1 channel 1 (PA8) toggles each time CNT reaches CCR1
// = ARR, as the backend's interval set-up has it; CC1IF at each match. The pin
// follows the channel only while MOE is set.
TEST(TimCompare, ToggleOnMatchDrivesThePinOnlyWithTheMainOutputEnable) {
    Mcu& m = Fresh();
    auto t = Block(m, 1);
    TimeBase(*t, 0xFFFF);
    t->write(Tim::kCcmr1, kOcToggle);
    t->write(Tim::kCcr1, 499);
    t->write(Tim::kArr, 499);
    t->write(Tim::kCnt, 0);
    t->write(Tim::kDier, 1U << 1);
    t->write(Tim::kCcer, kCc1E);
    t->write(Tim::kCr1, Tim::kCen);
    m.advanceTo(498 * kUs);
    EXPECT_EQ(t->read(Tim::kSr), 0U);
    m.advanceTo(499 * kUs);  // CNT = CCR1
    EXPECT_EQ(t->read(Tim::kSr), 1U << 1);
    EXPECT_TRUE(m.nvic.pending(kTim1CcExc));
    EXPECT_FALSE(m.gpioA.level(8));  // MOE = 0
    t->write(Tim::kBdtr, Tim::kMoe);
    EXPECT_TRUE(m.gpioA.level(8));  // the reference toggled once
    m.advanceTo(1000 * kUs);
    EXPECT_FALSE(m.gpioA.level(8));
    m.advanceTo(1500 * kUs);
    EXPECT_TRUE(m.gpioA.level(8));
    t->write(Tim::kCcer, 0);  // channel off: pin low
    EXPECT_FALSE(m.gpioA.level(8));
}

// Forced levels act at once; CCxP inverts; TIM1 needs MOE.
struct ForcedFact {
    int timer;
    uint32_t mode;
    uint32_t polarity;
    uint32_t bdtr;
    bool level;
    const char* section;
};
constexpr ForcedFact kForced[] = {
    {3, kOcForcedActive, 0, 0, true, "RM0008 15.3.7"},
    {3, kOcForcedActive, kCc1P, 0, false, "RM0008 15.4.9 CC1P"},
    {3, kOcForcedInactive, 0, 0, false, "RM0008 15.3.7"},
    {3, kOcForcedInactive, kCc1P, 0, true, "RM0008 15.4.9 CC1P"},
    {1, kOcForcedActive, 0, Tim::kMoe, true, "RM0008 14.3.8"},
    {1, kOcForcedActive, 0, 0, false, "RM0008 14.4.18 MOE"},
    {1, kOcForcedInactive, kCc1P, Tim::kMoe, true, "RM0008 14.4.9 CC1P"},
};

TEST(TimCompare, ForcedLevelsAndPolarity) {
    for (const ForcedFact& f : kForced) {
        SCOPED_TRACE(f.section);
        Mcu& m = Fresh();
        auto t = Block(m, f.timer);
        const int pin = f.timer == 1 ? 8 : 6;
        t->write(Tim::kBdtr, f.bdtr);
        t->write(Tim::kCcer, kCc1E | f.polarity);
        t->write(Tim::kCcmr1, f.mode);
        EXPECT_EQ(m.gpioA.level(pin), f.level);
    }
}

// The fan output: TIM3 channel 1 (PA6) in PWM mode 1 at 10 kHz, 1 s period.
// With OC1PE a new duty waits for the next period; without it acts at once.
TEST(TimCompare, PwmComparePreload) {
    for (bool preload : {true, false}) {
        SCOPED_TRACE(preload ? "RM0008 15.4.7 OC1PE=1" : "RM0008 15.4.7 OC1PE=0");
        Mcu& m = Fresh();
        auto t = Block(m, 3);
        t->write(Tim::kPsc, 7199);
        t->write(Tim::kArr, 9999);
        t->write(Tim::kCcr1, 2000);
        t->write(Tim::kCcmr1, kOcPwm1 | (preload ? kOcPreload : 0U));
        t->write(Tim::kEgr, 1);
        t->write(Tim::kCcer, kCc1E);
        t->write(Tim::kCr1, Tim::kCen);
        m.advanceTo(100 * kMs);
        EXPECT_TRUE(m.gpioA.level(6));
        m.advanceTo(250 * kMs);
        EXPECT_FALSE(m.gpioA.level(6));
        t->write(Tim::kCcr1, 7500);
        EXPECT_EQ(t->read(Tim::kCcr1), 7500U);
        m.advanceTo(400 * kMs);
        EXPECT_EQ(m.gpioA.level(6), !preload);
        m.advanceTo(1700 * kMs);
        EXPECT_TRUE(m.gpioA.level(6));
        m.advanceTo(1800 * kMs);
        EXPECT_FALSE(m.gpioA.level(6));
    }
}

TEST(TimCompare, ChannelSelectionChangesOnlyWhileTheChannelIsOff) {
    Mcu& m = Fresh();
    auto t = Block(m, 4);
    t->write(Tim::kCcer, kCc1E);
    t->write(Tim::kCcmr1, 0x0101 | kOcToggle);
    EXPECT_EQ(t->read(Tim::kCcmr1), 0x0100U | kOcToggle);  // CC1S kept, CC2S written
    t->write(Tim::kCcer, 0);
    t->write(Tim::kCcmr1, 0x0001);
    EXPECT_EQ(t->read(Tim::kCcmr1), 0x0001U);
}

// A break event clears MOE; with AOE the next update sets it again.
TEST(TimBreak, BreakClearsAndAutomaticOutputRestoresTheMainOutput) {
    Mcu& m = Fresh();
    auto t = Block(m, 1);
    TimeBase(*t, 99);
    t->write(Tim::kBdtr, Tim::kMoe | Tim::kAoe);
    t->write(Tim::kCcmr1, kOcForcedActive);
    t->write(Tim::kCcer, kCc1E);
    EXPECT_TRUE(m.gpioA.level(8));
    t->write(Tim::kEgr, 1U << 7);
    EXPECT_EQ(t->read(Tim::kBdtr), Tim::kAoe);
    EXPECT_FALSE(m.gpioA.level(8));
    t->write(Tim::kCr1, Tim::kCen);
    m.advanceTo(99 * kUs);
    EXPECT_FALSE(m.gpioA.level(8));
    m.advanceTo(100 * kUs);
    EXPECT_EQ(t->read(Tim::kBdtr), Tim::kAoe | Tim::kMoe);
    EXPECT_TRUE(m.gpioA.level(8));
}

// LOCK takes the level of the first BDTR write after reset; each level
// freezes more of the output configuration.
struct LockFact {
    uint32_t level;
    uint32_t offset;
    uint32_t value;
    uint32_t reads;
    const char* section;
};
constexpr LockFact kLocks[] = {
    {0, Tim::kBdtr, 0xFFFF, 0xFCFF, "RM0008 14.4.18 LOCK written once"},
    {1, Tim::kBdtr, 0xFFFF, 0x8D00, "RM0008 14.4.18 level 1: DTG BKE BKP AOE"},
    {2, Tim::kBdtr, 0xFFFF, 0x8200, "RM0008 14.4.18 level 2: OSSR OSSI"},
    {0, Tim::kCr2, 0x7F00, 0x7F00, "RM0008 14.4.2 OISx"},
    {1, Tim::kCr2, 0x7F70, 0x0070, "RM0008 14.4.2 OISx locked"},
    {1, Tim::kCcer, 0x000B, 0x000B, "RM0008 14.4.9"},
    {2, Tim::kCcer, 0x000B, 0x0001, "RM0008 14.4.9 CC1P CC1NP locked"},
    {2, Tim::kCcmr1, 0x0078, 0x0078, "RM0008 14.4.7"},
    {3, Tim::kCcmr1, 0x7878, 0x0000, "RM0008 14.4.7 OCxM OCxPE locked"},
};

TEST(TimBreak, LockLevels) {
    for (const LockFact& f : kLocks) {
        SCOPED_TRACE(f.section);
        Mcu& m = Fresh();
        auto t = Block(m, 1);
        t->write(Tim::kBdtr, f.level << Tim::kLockShift);
        t->write(f.offset, f.value);
        EXPECT_EQ(t->read(f.offset), f.reads);
    }
}

}  // namespace

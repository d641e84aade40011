// The core's register blocks: interrupt controller, system control block and
// SysTick, against the engine behind them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcu.h"
#include "nvic.h"
#include "scb.h"
#include "systick.h"

namespace {

using vsim::ExcOf;
using vsim::Mcu;
using vsim::Time;
using vsim::regs::NvicRegs;
using vsim::regs::ScbRegs;
using vsim::regs::SysTickRegs;

constexpr Time kMs = 1000000;
constexpr int kPendSv = 14;
constexpr int kSysTick = 15;

// A fresh microcontroller at 72 MHz with the three blocks at their reset
// values; handlers record what ran and take no time.
struct Core {
    Mcu& m;
    NvicRegs nvic;
    ScbRegs scb;
    SysTickRegs systick;
    std::vector<int> ran;
    explicit Core(Mcu& fresh) : m(fresh), nvic(m), scb(m), systick(m) {
        m.sysclk = m.hclk = m.pclk2 = 72000000;
        m.pclk1 = 36000000;
        nvic.reset();
        scb.reset();
        for (int exc = 2; exc < vsim::kExceptions; ++exc) {
            m.nvic.setHandler(exc, [this, exc] { ran.push_back(exc); });
        }
    }
    Core() : Core(vsim::resetMcu(UntimedHandlers())) {}
    static Mcu::Config UntimedHandlers() {
        Mcu::Config cfg;
        cfg.isr = vsim::IsrTiming();
        return cfg;
    }
};

// Register facts: what a read gives after reset, and after a write of all
// ones (reserved and read-only bits keep their value).
struct Fact {
    const char* where;  // manual section
    const char* block;
    uint32_t offset;
    uint32_t atReset;
    uint32_t afterOnes;
};

TEST(CoreRegisters, ResetValuesAndWritableBits) {
    const Fact facts[] = {
        {"ARMv7-M B3.2 CPUID: r1p1, read-only", "SCB", ScbRegs::kCpuid, 0x411FC231U, 0x411FC231U},
        {"ARMv7-M B3.2 VTOR: bits 29:7", "SCB", ScbRegs::kVtor, 0, 0x3FFFFF80U},
        {"ARMv7-M B3.2 AIRCR: key reads FA05, write without key ignored", "SCB", ScbRegs::kAircr,
         0xFA050000U, 0xFA050000U},
        {"ARMv7-M B3.2 SCR: SLEEPONEXIT, SLEEPDEEP, SEVONPEND", "SCB", ScbRegs::kScr, 0, 0x16U},
        {"ARMv7-M B3.2 CCR (r1p1: STKALIGN resets 0)", "SCB", ScbRegs::kCcr, 0, 0x31BU},
        {"ARMv7-M B3.2 SHPR1: byte 3 reserved, 4 bits a byte", "SCB", ScbRegs::kShpr1, 0,
         0x00F0F0F0U},
        {"ARMv7-M B3.2 SHPR2: SVCall only", "SCB", ScbRegs::kShpr2, 0, 0xF0000000U},
        {"ARMv7-M B3.2 SHPR3: PendSV and SysTick", "SCB", ScbRegs::kShpr3, 0, 0xF0F00000U},
        {"ARMv7-M B3.2 CFSR: write 1 clears", "SCB", ScbRegs::kCfsr, 0, 0},
        {"ARMv7-M B3.2 HFSR: write 1 clears", "SCB", ScbRegs::kHfsr, 0, 0},
        {"ARMv7-M B3.2 MMFAR", "SCB", ScbRegs::kMmfar, 0, 0xFFFFFFFFU},
        {"ARMv7-M B3.3 SYST_CSR: COUNTFLAG read-only", "SysTick", SysTickRegs::kCtrl, 0, 0x7U},
        {"ARMv7-M B3.3 SYST_RVR: 24 bits", "SysTick", SysTickRegs::kLoad, 0, 0x00FFFFFFU},
        {"ARMv7-M B3.3 SYST_CALIB: read-only, 1 ms at HCLK/8", "SysTick", SysTickRegs::kCalib,
         0x2328U, 0x2328U},
        {"ARMv7-M B3.4 NVIC_ISER1: IRQ 32..42", "NVIC", NvicRegs::kIser + 4, 0, 0x7FFU},
        {"ARMv7-M B3.4 NVIC_ISER2: no interrupts", "NVIC", NvicRegs::kIser + 8, 0, 0},
        {"ARMv7-M B3.4 NVIC_IABR0: read-only", "NVIC", NvicRegs::kIabr, 0, 0},
        {"ARMv7-M B3.4 NVIC_IPR0: upper 4 bits of each byte", "NVIC", NvicRegs::kIpr, 0,
         0xF0F0F0F0U},
        {"ARMv7-M B3.4 NVIC_IPR10: IRQ 40..42, byte 43 absent", "NVIC", NvicRegs::kIpr + 40, 0,
         0x00F0F0F0U},
    };
    for (const Fact& f : facts) {
        SCOPED_TRACE(f.where);
        Core c;
        c.m.nvic.setPrimask(true);  // nothing taken while bits are set
        vsim::regs::Peripheral& p =
            std::string(f.block) == "SCB"    ? static_cast<vsim::regs::Peripheral&>(c.scb)
            : std::string(f.block) == "NVIC" ? static_cast<vsim::regs::Peripheral&>(c.nvic)
                                             : static_cast<vsim::regs::Peripheral&>(c.systick);
        EXPECT_EQ(p.read(f.offset), f.atReset);
        p.write(f.offset, 0xFFFFFFFFU);
        EXPECT_EQ(p.read(f.offset), f.afterOnes);
    }
}

// ISER/ICER and ISPR/ICPR set and clear one bit per 1 written and read the
// state back; IABR shows the handler that runs (ARMv7-M B3.4).
TEST(Nvic, SetClearBanksDriveTheEngine) {
    Core c;
    const int tim2 = ExcOf(TIM2_IRQn), usart2 = ExcOf(USART2_IRQn);
    c.nvic.write(NvicRegs::kIser, 1U << TIM2_IRQn);
    c.nvic.write(NvicRegs::kIser + 4, 1U << (USART2_IRQn - 32));
    EXPECT_TRUE(c.m.nvic.enabled(tim2));
    EXPECT_TRUE(c.m.nvic.enabled(usart2));
    EXPECT_EQ(c.nvic.read(NvicRegs::kIcer), 1U << TIM2_IRQn);
    // A byte write of ICER clears only what its byte has set.
    c.nvic.write8(NvicRegs::kIcer + 4, 0x00);
    EXPECT_TRUE(c.m.nvic.enabled(usart2));
    c.nvic.write8(NvicRegs::kIcer + 4, 1U << (USART2_IRQn - 32));
    EXPECT_FALSE(c.m.nvic.enabled(usart2));
    EXPECT_TRUE(c.m.nvic.enabled(tim2));

    // Pending while masked; ICPR withdraws it, ISPR sets it again.
    c.m.nvic.setPrimask(true);
    c.nvic.write(NvicRegs::kIspr, 1U << TIM2_IRQn);
    EXPECT_TRUE(c.m.nvic.pending(tim2));
    EXPECT_EQ(c.nvic.read(NvicRegs::kIcpr), 1U << TIM2_IRQn);
    c.nvic.write(NvicRegs::kIcpr, 1U << TIM2_IRQn);
    EXPECT_FALSE(c.m.nvic.pending(tim2));
    c.nvic.write(NvicRegs::kIspr, 1U << TIM2_IRQn);

    uint32_t iabrInHandler = 0;
    c.m.nvic.setHandler(tim2, [&] { iabrInHandler = c.nvic.read(NvicRegs::kIabr); });
    c.m.nvic.setPrimask(false);
    EXPECT_EQ(iabrInHandler, 1U << TIM2_IRQn);
    EXPECT_EQ(c.nvic.read(NvicRegs::kIabr), 0U);
    EXPECT_EQ(c.nvic.read(NvicRegs::kIspr), 0U);

    // STIR pends by number.
    c.m.nvic.setPrimask(true);
    c.nvic.write(NvicRegs::kStir, USART2_IRQn);
    EXPECT_TRUE(c.m.nvic.pending(usart2));
}

// Priorities written as bytes order the handlers: lower value first, the
// lower number on a tie (ARMv7-M B1.5.4).
TEST(Nvic, PriorityBytesOrderTheHandlers) {
    Core c;
    const IRQn_Type irqs[] = {TIM2_IRQn, TIM3_IRQn, TIM4_IRQn};
    const uint8_t prios[] = {0x80, 0x4F, 0x80};  // 0x4F: low nibble not implemented
    c.m.nvic.setPrimask(true);
    for (int i = 0; i < 3; ++i) {
        c.nvic.write8(NvicRegs::kIpr + irqs[i], prios[i]);
        c.nvic.write(NvicRegs::kIser, 1U << irqs[i]);
        c.nvic.write(NvicRegs::kIspr, 1U << irqs[i]);
    }
    EXPECT_EQ(c.nvic.read8(NvicRegs::kIpr + TIM3_IRQn), 0x40);
    EXPECT_EQ(c.m.nvic.priority(ExcOf(TIM3_IRQn)), 4);
    c.m.nvic.setPrimask(false);
    EXPECT_EQ(c.ran, (std::vector<int>{ExcOf(TIM3_IRQn), ExcOf(TIM2_IRQn), ExcOf(TIM4_IRQn)}));
}

// ICSR: set and clear of the PendSV and SysTick pending states, and the
// fields that describe the active and pending exceptions (ARMv7-M B3.2, ICSR).
TEST(Scb, InterruptControlAndState) {
    Core c;
    c.m.nvic.setPrimask(true);
    c.scb.write(ScbRegs::kIcsr, 1U << 28 | 1U << 26);  // PENDSVSET, PENDSTSET
    EXPECT_TRUE(c.m.nvic.pending(kPendSv));
    EXPECT_TRUE(c.m.nvic.pending(kSysTick));
    // PendSV at 0xE0, SysTick at 0x10 pending: SysTick is the one to run.
    c.scb.write8(ScbRegs::kShpr3 + 2, 0xE0);
    c.scb.write8(ScbRegs::kShpr3 + 3, 0x10);
    uint32_t icsr = c.scb.read(ScbRegs::kIcsr);
    EXPECT_EQ((icsr >> 12) & 0x3FU, static_cast<uint32_t>(kSysTick));  // VECTPENDING
    EXPECT_EQ(icsr & 0x1FFU, 0U);                                      // VECTACTIVE: thread
    EXPECT_EQ(icsr & (1U << 22), 0U);                                  // ISRPENDING: no IRQ
    EXPECT_EQ(icsr & (1U << 28 | 1U << 26), 1U << 28 | 1U << 26);
    c.scb.write(ScbRegs::kIcsr, 1U << 25);  // PENDSTCLR
    EXPECT_FALSE(c.m.nvic.pending(kSysTick));
    EXPECT_EQ((c.scb.read(ScbRegs::kIcsr) >> 12) & 0x3FU, static_cast<uint32_t>(kPendSv));
    c.scb.write(ScbRegs::kIcsr, 1U << 27);  // PENDSVCLR
    EXPECT_FALSE(c.m.nvic.pending(kPendSv));

    // An interrupt pending but disabled raises ISRPENDING, not VECTPENDING.
    c.nvic.write(NvicRegs::kIspr, 1U << TIM4_IRQn);
    icsr = c.scb.read(ScbRegs::kIcsr);
    EXPECT_NE(icsr & (1U << 22), 0U);
    EXPECT_EQ((icsr >> 12) & 0x3FU, 0U);

    // Inside a handler: VECTACTIVE is its number, RETTOBASE while it is the
    // only one; SHCSR shows the active system handler.
    uint32_t inPendSv = 0, inTim = 0, shcsrInPendSv = 0;
    c.nvic.write8(NvicRegs::kIpr + TIM2_IRQn, 0x00);
    c.nvic.write(NvicRegs::kIser, 1U << TIM2_IRQn);
    c.m.nvic.setHandler(kPendSv, [&] {
        inPendSv = c.scb.read(ScbRegs::kIcsr);
        shcsrInPendSv = c.scb.read(ScbRegs::kShcsr);
        c.nvic.write(NvicRegs::kIspr, 1U << TIM2_IRQn);  // pre-empts
    });
    c.m.nvic.setHandler(ExcOf(TIM2_IRQn), [&] { inTim = c.scb.read(ScbRegs::kIcsr); });
    c.nvic.write(NvicRegs::kIcpr, 1U << TIM4_IRQn);
    c.m.nvic.setPrimask(false);
    c.scb.write(ScbRegs::kIcsr, 1U << 28);
    EXPECT_EQ(inPendSv & 0x1FFU, static_cast<uint32_t>(kPendSv));
    EXPECT_NE(inPendSv & (1U << 11), 0U);
    EXPECT_EQ(shcsrInPendSv & (1U << 10), 1U << 10);  // PENDSVACT
    EXPECT_EQ(inTim & 0x1FFU, static_cast<uint32_t>(ExcOf(TIM2_IRQn)));
    EXPECT_EQ(inTim & (1U << 11), 0U);  // PendSV waits under it
}

// AIRCR takes a write only with its key; the grouping is kept, a reset
// request goes to the hook (ARMv7-M B3.2, AIRCR).
TEST(Scb, ApplicationInterruptAndResetControl) {
    Core c;
    int resets = 0;
    c.scb.onSystemReset = [&] { ++resets; };
    c.scb.write(ScbRegs::kAircr, 0x1234U << 16 | 3U << 8 | 1U << 2);
    EXPECT_EQ(c.scb.read(ScbRegs::kAircr), 0xFA050000U);
    EXPECT_EQ(resets, 0);
    // The firmware's grouping write: key, PRIGROUP 3.
    c.scb.write(ScbRegs::kAircr, 0x05FAU << 16 | 3U << 8);
    EXPECT_EQ(c.scb.read(ScbRegs::kAircr), 0xFA050300U);
    EXPECT_EQ(resets, 0);
    c.scb.write(ScbRegs::kAircr, 0x05FAU << 16 | 3U << 8 | 1U << 2);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(c.scb.resetRequests(), 1);
    // A byte access cannot carry the key.
    c.scb.write8(ScbRegs::kAircr + 1, 0x05);
    EXPECT_EQ(c.scb.read(ScbRegs::kAircr), 0xFA050300U);
}

// Fault status bits stay until a 1 is written to them, also through the byte
// of one fault kind; the vector table base follows into the engine.
TEST(Scb, FaultStatusClearsByOneAndTableBaseReachesTheCore) {
    Core c;
    c.scb.raiseFault(1U << 1 | 1U << 9 | 1U << 25, 1U << 30);  // DACCVIOL, PRECISERR, DIVBYZERO
    EXPECT_EQ(c.scb.read(ScbRegs::kCfsr), 1U << 1 | 1U << 9 | 1U << 25);
    c.scb.write8(ScbRegs::kCfsr + 1, 0x02);  // the bus fault byte: PRECISERR
    EXPECT_EQ(c.scb.read(ScbRegs::kCfsr), 1U << 1 | 1U << 25);
    c.scb.write(ScbRegs::kCfsr, 0);
    EXPECT_EQ(c.scb.read(ScbRegs::kCfsr), 1U << 1 | 1U << 25);
    c.scb.write(ScbRegs::kHfsr, 1U << 30);
    EXPECT_EQ(c.scb.read(ScbRegs::kHfsr), 0U);

    c.scb.write(ScbRegs::kVtor, 0x08004000U | 0x7FU);
    EXPECT_EQ(c.m.vtor, 0x08004000U);
}

// SysTick as the firmware sets it up for the millisecond tick: stop, reload,
// clear, start on the core clock with the interrupt (ARMv7-M B3.3).
TEST(SysTick, MillisecondTickAsTheFirmwareStartsIt) {
    Core c;
    std::vector<Time> ticks;
    c.m.nvic.setHandler(kSysTick, [&] { ticks.push_back(c.m.now()); });
    c.systick.write(SysTickRegs::kCtrl, 0);
    c.systick.write(SysTickRegs::kLoad, 72000 - 1);
    c.systick.write(SysTickRegs::kVal, 0);
    c.systick.write(SysTickRegs::kCtrl, 7);
    c.m.advanceTo(kMs / 2);
    const uint32_t half = c.systick.read(SysTickRegs::kVal);
    EXPECT_NEAR(half, 36000.0, 1.0);  // counts down
    EXPECT_EQ(c.systick.read(SysTickRegs::kCtrl), 7U);
    c.m.advanceTo(3 * kMs);
    EXPECT_EQ(ticks, (std::vector<Time>{kMs, 2 * kMs, 3 * kMs}));
    // COUNTFLAG is set by a wrap and cleared by the read that sees it.
    EXPECT_EQ(c.systick.read(SysTickRegs::kCtrl), SysTickRegs::kCountFlag | 7U);
    EXPECT_EQ(c.systick.read(SysTickRegs::kCtrl), 7U);
    c.m.advanceTo(4 * kMs + kMs / 4);
    c.systick.write(SysTickRegs::kVal, 12345);  // clears COUNTFLAG and the counter
    EXPECT_EQ(c.systick.read(SysTickRegs::kCtrl), 7U);
    c.m.advanceTo(5 * kMs + kMs / 8);
    EXPECT_EQ(ticks.size(), 4U);
    c.m.advanceTo(5 * kMs + kMs / 2);
    EXPECT_EQ(ticks.back(), 5 * kMs + kMs / 4);  // the period restarted at the write
}

// Without TICKINT the counter wraps and flags without an interrupt; on the
// reference clock it runs eight times slower; a new reload value is taken at
// the next wrap; a stopped counter keeps its value and goes on from it.
TEST(SysTick, CountFlagClockSourceReloadAndStop) {
    Core c;
    std::vector<Time> ticks;
    c.m.nvic.setHandler(kSysTick, [&] { ticks.push_back(c.m.now()); });
    c.systick.write(SysTickRegs::kLoad, 9000 - 1);
    c.systick.write(SysTickRegs::kCtrl, SysTickRegs::kEnable);  // HCLK / 8, no interrupt
    c.m.advanceTo(kMs + 1);
    EXPECT_TRUE(ticks.empty());
    EXPECT_FALSE(c.m.nvic.pending(kSysTick));
    EXPECT_EQ(c.systick.read(SysTickRegs::kCtrl), SysTickRegs::kCountFlag | 1U);

    c.systick.write(SysTickRegs::kCtrl, SysTickRegs::kEnable | SysTickRegs::kTickInt);
    c.systick.write(SysTickRegs::kLoad, 4500 - 1);  // from the next wrap on
    c.m.advanceTo(3 * kMs);
    EXPECT_EQ(ticks, (std::vector<Time>{2 * kMs, 2 * kMs + kMs / 2, 3 * kMs}));

    c.m.advanceTo(3 * kMs + kMs / 4);
    c.systick.write(SysTickRegs::kCtrl, SysTickRegs::kTickInt);  // stop
    const uint32_t held = c.systick.read(SysTickRegs::kVal);
    EXPECT_NEAR(held, 2250.0, 1.0);
    c.m.advanceTo(10 * kMs);
    EXPECT_EQ(c.systick.read(SysTickRegs::kVal), held);
    EXPECT_EQ(ticks.size(), 3U);
    c.systick.write(SysTickRegs::kCtrl, SysTickRegs::kEnable | SysTickRegs::kTickInt);
    c.m.advanceTo(10 * kMs + kMs);
    EXPECT_EQ(ticks.size(), 5U);
    EXPECT_NEAR(static_cast<double>(ticks[3]), 10.0 * kMs + kMs / 4.0, 1000.0);
}

}  // namespace

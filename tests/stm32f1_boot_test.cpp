// The chip backend's hand-off operations against register blocks in memory:
// clock system and peripheral reset, SysTick stop, interrupt controller clear
// and the vector table base.
// Memory keeps what was written and changes nothing on its own, so a case
// sets the status bits as the hardware shows them when the wait begins.
#include <gtest/gtest.h>

#include "registers.h"
#include "stm32f1_blocks.h"

namespace {

constexpr uint32_t kHsiOn = 1U << 0, kHsiRdy = 1U << 1, kHsiTrimDefault = 0x10U << 3;
constexpr uint32_t kHseOn = 1U << 16, kHseRdy = 1U << 17, kHseBypass = 1U << 18;
constexpr uint32_t kCssOn = 1U << 19, kPllOn = 1U << 24, kPllRdy = 1U << 25;
constexpr uint32_t kSwsPll = 2U << 2;
// The board's clock settings: SW PLL, PPRE1 /2, ADCPRE /6, PLL x9 from HSE.
constexpr uint32_t kBoardCfgr = 0x001D8402U;

class Stm32Boot : public ::testing::Test {
  protected:
    void SetUp() override {
        Stm32ResetBlocks();
        SystemCoreClock = 72000000U;
        // A 72 MHz system as memory can show it while the clock system goes
        // back to reset: the internal oscillator ready at once, the switch to
        // it reported (SWS reads HSI), the PLL and crystal stopped as soon as
        // asked (their ready flags read 0).
        periph_rcc.CR = kHsiOn | kHsiRdy | (0x13U << 3) | kHseOn | kHseBypass | kCssOn | kPllOn;
        periph_rcc.CFGR = kBoardCfgr;
        periph_rcc.CIR = 0x1FU << 8;  // every ready interrupt enabled
        periph_flash.ACR = 0x12U;     // two wait states, prefetch
    }
};

TEST_F(Stm32Boot, ClockResetRunsTheCoreFromTheInternalOscillator) {
    struct Case {
        const char* what;
        uint32_t systickCtrl;  // as the hand-off left SysTick
        uint32_t wantLoad, wantCtrl;
    };
    const Case cases[] = {
        {"tick running", 7U, 8000U - 1U, 7U},  // keeps 1 ms at 8 MHz
        {"tick stopped", 0U, 0U, 0U},          // stays stopped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        core_systick.CTRL = c.systickCtrl;
        core_systick.LOAD = c.systickCtrl != 0U ? 72000U - 1U : 0U;
        ASSERT_EQ(HAL_RCC_DeInit(), HAL_OK);
        EXPECT_EQ(periph_rcc.CR, kHsiOn | kHsiRdy | kHsiTrimDefault);
        EXPECT_EQ(periph_rcc.CFGR, 0U);
        EXPECT_EQ(periph_rcc.CIR, 0x009F0000U);  // every flag cleared, no enable
        EXPECT_EQ(periph_flash.ACR, 0x10U);      // no wait state, prefetch kept
        EXPECT_EQ(SystemCoreClock, 8000000U);
        EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 8000000U);
        EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 8000000U);
        EXPECT_EQ(core_systick.LOAD, c.wantLoad);
        EXPECT_EQ(core_systick.CTRL, c.wantCtrl);
    }
}

// A step whose flag never comes gives up after its time and leaves the later
// steps undone: the PLL keeps running while the system may still run on it,
// and the clock interrupts are left alone.
TEST_F(Stm32Boot, ClockResetTimesOutWhenAFlagNeverComes) {
    struct Case {
        const char* what;
        uint32_t crSet, cfgrSet;  // flags that stay as the hardware would not
        uint32_t minMs, maxMs;
        uint32_t wantCfgr;
        bool pllOn;
    };
    const Case cases[] = {
        {"internal oscillator never ready", 0U, 0U, 2, 3, kBoardCfgr, true},
        {"switch never reported", kHsiRdy, kSwsPll, 50, 51, (kBoardCfgr & ~3U) | kSwsPll, true},
        {"PLL never stops", kHsiRdy | kPllRdy, 0U, 2, 3, kBoardCfgr & ~3U, false},
        {"crystal never stops", kHsiRdy | kHseRdy, 0U, 100, 101, 0U, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        periph_rcc.CR = (periph_rcc.CR & ~kHsiRdy) | c.crSet;
        periph_rcc.CFGR = kBoardCfgr | c.cfgrSet;
        const uint32_t start = HAL_GetTick();
        EXPECT_EQ(HAL_RCC_DeInit(), HAL_TIMEOUT);
        const uint32_t took = HAL_GetTick() - start;
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        EXPECT_EQ(periph_rcc.CFGR, c.wantCfgr);
        EXPECT_EQ((periph_rcc.CR & kPllOn) != 0U, c.pllOn);
        EXPECT_EQ(periph_rcc.CIR, 0x1FU << 8);
        EXPECT_EQ(SystemCoreClock, 72000000U);
    }

    // With SysTick stopped and interrupts masked no time is counted at all:
    // the number of polls ends the wait.
    SetUp();
    periph_rcc.CR = periph_rcc.CR & ~kHsiRdy;
    core_systick.CTRL = 0U;
    g_stm32TicksFrozen = true;
    const HAL_StatusTypeDef st = HAL_RCC_DeInit();
    g_stm32TicksFrozen = false;
    EXPECT_EQ(st, HAL_TIMEOUT);
}

TEST_F(Stm32Boot, PeripheralResetReleasesEveryResetAndKeepsTheClockGates) {
    periph_rcc.APB1RSTR = 0x00020000U;
    periph_rcc.APB2RSTR = 0x00000004U;
    periph_rcc.APB2ENR = 0x0000107DU;
    periph_rcc.APB1ENR = 0x12020007U;
    ASSERT_EQ(HAL_DeInit(), HAL_OK);
    EXPECT_EQ(periph_rcc.APB1RSTR, 0U);
    EXPECT_EQ(periph_rcc.APB2RSTR, 0U);
    EXPECT_EQ(periph_rcc.APB2ENR, 0x0000107DU);
    EXPECT_EQ(periph_rcc.APB1ENR, 0x12020007U);
}

TEST_F(Stm32Boot, SysTickStopClearsControlReloadAndValue) {
    core_systick.CTRL = 7U;
    core_systick.LOAD = 72000U - 1U;
    core_systick.VAL = 1234U;
    core_systick.CALIB = 9000U;
    PLATFORM_SysTickStop();
    EXPECT_EQ(core_systick.CTRL, 0U);
    EXPECT_EQ(core_systick.LOAD, 0U);
    EXPECT_EQ(core_systick.VAL, 0U);
    EXPECT_EQ(core_systick.CALIB, 9000U);
}

TEST_F(Stm32Boot, InterruptControllerClearWritesAllOnesToEveryClearWord) {
    core_nvic.ISER[0] = 0x50000000U;
    core_nvic.ISPR[1] = 0x40U;
    core_nvic.IP[30] = 0x50U;
    PLATFORM_NVIC_ClearAll();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(core_nvic.ICER[i], 0xFFFFFFFFU) << i;
        EXPECT_EQ(core_nvic.ICPR[i], 0xFFFFFFFFU) << i;
    }
    // The set and priority registers are only written by their own operations.
    EXPECT_EQ(core_nvic.ISER[0], 0x50000000U);
    EXPECT_EQ(core_nvic.ISPR[1], 0x40U);
    EXPECT_EQ(core_nvic.IP[30], 0x50U);
}

TEST_F(Stm32Boot, VectorTableBaseGoesToVtorOnly) {
    core_scb.AIRCR = 0x05FA0300U;
    PLATFORM_SetVectorTable(0x08006000U);
    EXPECT_EQ(core_scb.VTOR, 0x08006000U);
    EXPECT_EQ(core_scb.AIRCR, 0x05FA0300U);
    EXPECT_EQ(core_scb.ICSR, 0U);
}

}  // namespace

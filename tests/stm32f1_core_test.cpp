// The chip backend's core, clock, pin, timer and RTC set-up against register
// blocks in memory: each case runs the board's configuration steps with its
// values and compares the registers with values worked out by hand from the
// reference manual. Memory does not model the hardware's flags, so a case
// sets the ready flags the hardware would set before it calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "registers.h"
#include "stm32f1_blocks.h"

namespace {

// What the callbacks saw, with the status register as each found it.
struct Call {
    char what;  // 'O' compare event, 'P' pulse finished, 'U' update, 'E' line
    uint32_t channel;
    uint32_t sr;
};
std::vector<Call> g_calls;
int g_baseMspInits = 0;

class Stm32Core : public ::testing::Test {
  protected:
    void SetUp() override {
        Stm32ResetBlocks();
        SystemCoreClock = 8000000U;
        g_calls.clear();
        g_baseMspInits = 0;
    }
};

// ---------------------------------------------------------------- clock tree

constexpr uint32_t kHseOn = 1U << 16, kHseRdy = 1U << 17, kPllOn = 1U << 24, kPllRdy = 1U << 25;
constexpr uint32_t kLsiOn = 1U << 0, kLsiRdy = 1U << 1;
constexpr uint32_t kSwsPll = 2U << 2;

RCC_OscInitTypeDef BoardOscillators() {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSI;
    osc.HSEState = RCC_HSE_ON;
    osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    osc.HSIState = RCC_HSI_ON;
    osc.LSIState = RCC_LSI_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = RCC_PLL_MUL9;
    return osc;
}

RCC_ClkInitTypeDef BoardBusClocks() {
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    return clk;
}

RCC_PeriphCLKInitTypeDef BoardPeripheralClocks() {
    RCC_PeriphCLKInitTypeDef p = {};
    p.PeriphClockSelection = RCC_PERIPHCLK_RTC | RCC_PERIPHCLK_ADC;
    p.RTCClockSelection = RCC_RTCCLKSOURCE_LSI;
    p.AdcClockSelection = RCC_ADCPCLK2_DIV6;
    return p;
}

TEST_F(Stm32Core, InitTurnsPrefetchOnGroupsPrioritiesAndStartsTheTickAtLowestPriority) {
    core_scb.AIRCR = 0xFA050000U | (5U << 8);  // key status reads back in the upper half
    ASSERT_EQ(HAL_Init(), HAL_OK);
    EXPECT_EQ(periph_flash.ACR, 0x10U);        // PRFTBE
    EXPECT_EQ(core_scb.AIRCR, 0x05FA0300U);    // key, PRIGROUP 011: 4 bits pre-emption
    EXPECT_EQ(core_systick.LOAD, 8000U - 1U);  // 1 ms at the 8 MHz reset clock
    EXPECT_EQ(core_systick.VAL, 0U);
    EXPECT_EQ(core_systick.CTRL, 7U);    // core clock, interrupt, enable
    EXPECT_EQ(core_scb.SHP[11], 0xF0U);  // SysTick (exception 15) at 15
}

// The board's three clock steps; between them the flags the hardware raises:
// the oscillators ready before the first, the switch to the PLL reported
// before the second.
enum Stage { kFresh, kOscillatorsOn, kBusClocksSet };

void RunBoardClocks(Stage upTo) {
    periph_rcc.CR = kHseRdy | kPllRdy;
    periph_rcc.CSR = kLsiRdy;
    if (upTo == kFresh) {
        return;
    }
    RCC_OscInitTypeDef osc = BoardOscillators();
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    if (upTo == kOscillatorsOn) {
        return;
    }
    periph_rcc.CFGR = periph_rcc.CFGR | kSwsPll;
    RCC_ClkInitTypeDef clk = BoardBusClocks();
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
}

TEST_F(Stm32Core, BoardClockTreeRunsTheCoreAt72MHzFromTheCrystal) {
    RunBoardClocks(kBusClocksSet);
    RCC_PeriphCLKInitTypeDef periph = BoardPeripheralClocks();
    ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_OK);

    EXPECT_EQ(periph_rcc.CR, kHseOn | kHseRdy | kPllOn | kPllRdy);
    // SW=10 (PLL) with SWS=10, HPRE /1, PPRE1 100 (/2), PPRE2 /1, ADCPRE 10
    // (/6), PLLSRC HSE, PLLXTPRE /1, PLLMUL 0111 (x9).
    EXPECT_EQ(periph_rcc.CFGR, 0x2U | kSwsPll | (4U << 8) | (2U << 14) | (1U << 16) | (7U << 18));
    EXPECT_EQ(periph_rcc.CFGR, 0x001D840AU);
    EXPECT_EQ(periph_flash.ACR, 0x12U);  // LATENCY 2, PRFTBE
    EXPECT_EQ(periph_rcc.CSR, kLsiOn | kLsiRdy);
    EXPECT_EQ(periph_rcc.BDCR, 2U << 8);             // RTCSEL 10: LSI
    EXPECT_EQ(periph_pwr.CR, 1U << 8);               // DBP: backup domain writable
    EXPECT_NE(periph_rcc.APB1ENR & (1U << 28), 0U);  // PWR clocked for it

    EXPECT_EQ(SystemCoreClock, 72000000U);
    EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 72000000U);
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 36000000U);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 72000000U);
    EXPECT_EQ(core_systick.LOAD, 72000U - 1U);  // the tick stays at 1 ms
    EXPECT_EQ(core_systick.CTRL, 7U);
}

// Each wait gives up after its own time when the hardware never answers.
TEST_F(Stm32Core, ClockStepsTimeOutWhenAFlagNeverComes) {
    struct Case {
        const char* what;
        uint32_t cr, csr;  // the ready flags the hardware does raise
        bool busStep;      // the bus clock step times out, not the oscillators
        uint32_t minMs, maxMs;
    };
    const Case cases[] = {
        {"crystal never starts", kPllRdy, kLsiRdy, false, 100, 101},
        {"PLL never locks", kHseRdy, kLsiRdy, false, 2, 3},
        {"LSI never starts", kHseRdy | kPllRdy, 0, false, 2, 3},
        {"system clock never switches", kHseRdy | kPllRdy, kLsiRdy, true, 50, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        periph_rcc.CR = c.cr;
        periph_rcc.CSR = c.csr;
        RCC_OscInitTypeDef osc = BoardOscillators();
        RCC_ClkInitTypeDef clk = BoardBusClocks();
        uint32_t start = HAL_GetTick();
        HAL_StatusTypeDef st = HAL_RCC_OscConfig(&osc);
        if (c.busStep) {
            ASSERT_EQ(st, HAL_OK);
            start = HAL_GetTick();
            st = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2);  // SWS stays at HSI
            EXPECT_EQ(SystemCoreClock, 8000000U);             // not taken over
        }
        EXPECT_EQ(st, HAL_TIMEOUT);
        const uint32_t elapsed = HAL_GetTick() - start;
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LE(elapsed, c.maxMs);
    }
}

TEST_F(Stm32Core, CrystalTimeOutLeavesThePllOff) {
    periph_rcc.CR = kPllRdy;
    periph_rcc.CSR = kLsiRdy;
    RCC_OscInitTypeDef osc = BoardOscillators();
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
    EXPECT_EQ(periph_rcc.CR & kPllOn, 0U);
    EXPECT_EQ(periph_rcc.CFGR, 0U);
}

// Requests the chip cannot run are refused before a register changes. Each
// comes at the step of the board's clock set-up where it would be made.
TEST_F(Stm32Core, ImpossibleClockRequestsAreRefusedUntouched) {
    struct Case {
        const char* what;
        Stage stage;
        HAL_StatusTypeDef (*call)();
    };
    const Case cases[] = {
        {"PLL x17", kFresh,
         [] {
             RCC_OscInitTypeDef o = BoardOscillators();
             o.PLL.PLLMUL = 17;
             return HAL_RCC_OscConfig(&o);
         }},
        {"PLL above 72 MHz (x10)", kFresh,
         [] {
             RCC_OscInitTypeDef o = BoardOscillators();
             o.PLL.PLLMUL = RCC_PLL_MUL10;
             return HAL_RCC_OscConfig(&o);
         }},
        {"PLL from a crystal not asked for", kFresh,
         [] {
             RCC_OscInitTypeDef o = BoardOscillators();
             o.OscillatorType = RCC_OSCILLATORTYPE_LSI;
             return HAL_RCC_OscConfig(&o);
         }},
        {"no PLL to switch to", kFresh,
         [] {
             periph_rcc.CR = kHseRdy;
             RCC_ClkInitTypeDef c = BoardBusClocks();
             return HAL_RCC_ClockConfig(&c, FLASH_LATENCY_2);
         }},
        {"one wait state at 72 MHz", kOscillatorsOn,
         [] {
             RCC_ClkInitTypeDef c = BoardBusClocks();
             return HAL_RCC_ClockConfig(&c, FLASH_LATENCY_1);
         }},
        {"APB1 at 72 MHz", kOscillatorsOn,
         [] {
             RCC_ClkInitTypeDef c = BoardBusClocks();
             c.APB1CLKDivider = RCC_HCLK_DIV1;
             return HAL_RCC_ClockConfig(&c, FLASH_LATENCY_2);
         }},
        {"AHB divided by 3", kOscillatorsOn,
         [] {
             RCC_ClkInitTypeDef c = BoardBusClocks();
             c.AHBCLKDivider = 3;
             return HAL_RCC_ClockConfig(&c, FLASH_LATENCY_2);
         }},
        {"PLL changed while it runs the core", kBusClocksSet,
         [] {
             RCC_OscInitTypeDef o = BoardOscillators();
             o.PLL.PLLMUL = RCC_PLL_MUL8;
             return HAL_RCC_OscConfig(&o);
         }},
        {"ADC divider 5", kBusClocksSet,
         [] {
             RCC_PeriphCLKInitTypeDef p = BoardPeripheralClocks();
             p.AdcClockSelection = 5;
             return HAL_RCCEx_PeriphCLKConfig(&p);
         }},
        {"ADC at 72 / 4 = 18 MHz, above its 14", kBusClocksSet,
         [] {
             RCC_PeriphCLKInitTypeDef p = BoardPeripheralClocks();
             p.AdcClockSelection = RCC_ADCPCLK2_DIV4;
             return HAL_RCCEx_PeriphCLKConfig(&p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        RunBoardClocks(c.stage);
        const uint32_t cfgr = periph_rcc.CFGR, acr = periph_flash.ACR;
        const uint32_t cr = periph_rcc.CR & (kHseOn | kPllOn);
        EXPECT_EQ(c.call(), HAL_ERROR);
        EXPECT_EQ(periph_rcc.CR & (kHseOn | kPllOn), cr);
        EXPECT_EQ(periph_rcc.CFGR, cfgr);
        EXPECT_EQ(periph_flash.ACR, acr);
        EXPECT_EQ(periph_rcc.BDCR, 0U);
    }
}

TEST_F(Stm32Core, EachClockGateSetsItsOwnBit) {
    struct Case {
        RCC_Gate gate;
        Reg* reg;
        uint32_t bit;
    };
    const Case cases[] = {
        {RCC_GATE_AFIO, &periph_rcc.APB2ENR, 1U << 0},
        {RCC_GATE_GPIOA, &periph_rcc.APB2ENR, 1U << 2},
        {RCC_GATE_GPIOB, &periph_rcc.APB2ENR, 1U << 3},
        {RCC_GATE_GPIOC, &periph_rcc.APB2ENR, 1U << 4},
        {RCC_GATE_GPIOD, &periph_rcc.APB2ENR, 1U << 5},
        {RCC_GATE_GPIOE, &periph_rcc.APB2ENR, 1U << 6},
        {RCC_GATE_ADC1, &periph_rcc.APB2ENR, 1U << 9},
        {RCC_GATE_TIM1, &periph_rcc.APB2ENR, 1U << 11},
        {RCC_GATE_SPI1, &periph_rcc.APB2ENR, 1U << 12},
        {RCC_GATE_TIM2, &periph_rcc.APB1ENR, 1U << 0},
        {RCC_GATE_TIM3, &periph_rcc.APB1ENR, 1U << 1},
        {RCC_GATE_TIM4, &periph_rcc.APB1ENR, 1U << 2},
        {RCC_GATE_USART2, &periph_rcc.APB1ENR, 1U << 17},
        {RCC_GATE_CAN1, &periph_rcc.APB1ENR, 1U << 25},
        {RCC_GATE_BKP, &periph_rcc.APB1ENR, 1U << 27},
        {RCC_GATE_PWR, &periph_rcc.APB1ENR, 1U << 28},
        {RCC_GATE_DMA1, &periph_rcc.AHBENR, 1U << 0},
        {RCC_GATE_RTC, &periph_rcc.BDCR, 1U << 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gate);
        SetUp();
        periph_rcc.AHBENR = 0x14U;  // reset value: SRAM and flash interface clocked
        PLATFORM_ClockGate(c.gate, 1U);
        EXPECT_EQ(*c.reg, (c.reg == &periph_rcc.AHBENR ? 0x14U : 0U) | c.bit);
        if (c.gate == RCC_GATE_RTC) {
            EXPECT_EQ(periph_pwr.CR, 1U << 8);  // the backup domain opened first
        } else {
            EXPECT_EQ(periph_rcc.BDCR, 0U);
            EXPECT_EQ(periph_rcc.APB2ENR | periph_rcc.APB1ENR | (periph_rcc.AHBENR & ~0x14U),
                      c.bit);  // nothing else
        }
        PLATFORM_ClockGate(c.gate, 0U);
        EXPECT_EQ(*c.reg & c.bit, 0U);
    }
}

// SWJ_CFG reads back undefined; the remaps after releasing JTAG keep it.
TEST_F(Stm32Core, RemapsKeepTheDebugPortSetting) {
    PLATFORM_Remap(AFIO_REMAP_SWJ_NOJTAG);
    PLATFORM_Remap(AFIO_REMAP_SPI1_ENABLE);
    PLATFORM_Remap(AFIO_REMAP_CAN1_2);
    // SWJ_CFG 010, SPI1_REMAP, CAN_REMAP 10 (PB8/PB9).
    EXPECT_EQ(periph_afio.MAPR, (2U << 24) | 1U | (2U << 13));
    periph_afio.MAPR = periph_afio.MAPR & ~(7U << 24) & ~(3U << 13);  // reads as 0
    periph_afio.MAPR = periph_afio.MAPR | (1U << 13);
    PLATFORM_Remap(AFIO_REMAP_CAN1_2);
    EXPECT_EQ(periph_afio.MAPR, 0x02004001U);
}

// ---------------------------------------------------------------- interrupts

TEST_F(Stm32Core, BoardInterruptsGetTopPriorityAndEnables) {
    const IRQn_Type board[] = {DMA1_Channel6_IRQn, USB_LP_CAN1_RX0_IRQn, CAN1_RX1_IRQn,
                               EXTI9_5_IRQn,       TIM1_CC_IRQn,         TIM2_IRQn,
                               TIM4_IRQn,          USART2_IRQn,          EXTI15_10_IRQn};
    for (Reg8& ip : core_nvic.IP) {
        ip = 0xFFU;
    }
    for (IRQn_Type irq : board) {
        HAL_NVIC_SetPriority(irq, 0, 0);
        HAL_NVIC_EnableIRQ(irq);
    }
    for (int n = 0; n < 43; ++n) {
        bool used = false;
        for (IRQn_Type irq : board) {
            used = used || irq == n;
        }
        EXPECT_EQ(core_nvic.IP[n], used ? 0x00U : 0xFFU) << "IRQ " << n;
    }
    // The last write of each word: the highest line of the board there.
    EXPECT_EQ(core_nvic.ISER[0], 1U << 30);
    EXPECT_EQ(core_nvic.ISER[1], 1U << (40 - 32));

    HAL_NVIC_SetPriority(TIM3_IRQn, 5, 3);  // no sub-priority bits
    EXPECT_EQ(core_nvic.IP[29], 0x50U);
    HAL_NVIC_SetPriority(PendSV_IRQn, 15, 0);
    EXPECT_EQ(core_scb.SHP[10], 0xF0U);
    HAL_NVIC_SetPriority(HardFault_IRQn, 3, 0);  // fixed priority: nothing to write
    EXPECT_EQ(core_scb.SHP[0] | core_scb.SHP[1] | core_scb.SHP[2], 0U);

    HAL_NVIC_DisableIRQ(USART2_IRQn);
    EXPECT_EQ(core_nvic.ICER[1], 1U << 6);
    HAL_NVIC_SetPendingIRQ(TIM4_IRQn);
    EXPECT_EQ(core_nvic.ISPR[0], 1U << 30);
    EXPECT_EQ(HAL_NVIC_GetPendingIRQ(TIM4_IRQn), 1U);
    EXPECT_EQ(HAL_NVIC_GetPendingIRQ(TIM3_IRQn), 0U);
    HAL_NVIC_ClearPendingIRQ(TIM4_IRQn);
    EXPECT_EQ(core_nvic.ICPR[0], 1U << 30);
    HAL_NVIC_SetPendingIRQ(SysTick_IRQn);
    EXPECT_EQ(core_scb.ICSR, 1U << 26);  // PENDSTSET
    EXPECT_EQ(HAL_NVIC_GetPendingIRQ(SysTick_IRQn), 1U);
    HAL_NVIC_ClearPendingIRQ(SysTick_IRQn);
    EXPECT_EQ(core_scb.ICSR, 1U << 25);  // PENDSTCLR
}

TEST_F(Stm32Core, SysTickReloadHas24Bits) {
    EXPECT_EQ(HAL_SYSTICK_Config(0U), 1U);
    EXPECT_EQ(HAL_SYSTICK_Config(0x01000001U), 1U);
    EXPECT_EQ(core_systick.CTRL, 0U);
    EXPECT_EQ(HAL_SYSTICK_Config(0x01000000U), 0U);
    EXPECT_EQ(core_systick.LOAD, 0x00FFFFFFU);
}

TEST_F(Stm32Core, DelayWaitsAtLeastTheMillisecondsAsked) {
    const uint32_t start = HAL_GetTick();
    HAL_Delay(5);
    EXPECT_EQ(HAL_GetTick() - start, 6U);  // the running millisecond does not count
}

// A wait also counts SysTick wraps (for where the tick interrupt cannot run);
// a millisecond seen both ways counts once.
TEST_F(Stm32Core, WaitCountsEachMillisecondOnce) {
    Reg never;
    never = 0U;
    core_systick.CTRL = 7U | (1U << 16);  // COUNTFLAG reads set on every poll here
    const uint32_t start = HAL_GetTick();
    EXPECT_EQ(Stm32WaitFlag(never, 1U, 1U, 10U), HAL_TIMEOUT);
    EXPECT_GE(HAL_GetTick() - start, 9U);
    EXPECT_LE(HAL_GetTick() - start, 10U);
    Reg ready;
    ready = 3U;
    EXPECT_EQ(Stm32WaitFlag(ready, 1U, 1U, 0U), HAL_OK);
    EXPECT_EQ(Stm32WaitFlag(ready, 2U, 0U, 0U), HAL_TIMEOUT);
}

// ---------------------------------------------------------------- pins

void InitPins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t speed) {
    GPIO_InitTypeDef init = {pins, mode, pull, speed};
    HAL_GPIO_Init(port, &init);
}

// The board's pin map as the start-up sets it: MX_GPIO_Init, then the pins
// of the timer, serial, encoder, CAN and ADC set-ups.
TEST_F(Stm32Core, BoardPinMap) {
    for (GPIO_TypeDef* p : {GPIOA, GPIOB}) {
        p->CRL = 0x44444444U;  // reset: floating inputs
        p->CRH = 0x44444444U;
    }
    periph_afio.EXTICR[2] = 0x0110U;  // lines 9 and 10 on port B before

    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_11 | GPIO_PIN_12 | GPIO_PIN_15,
                      GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_0 | GPIO_PIN_6 | GPIO_PIN_7, GPIO_PIN_RESET);
    InitPins(GPIOA, GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_11 | GPIO_PIN_12 | GPIO_PIN_15,
             GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
    InitPins(GPIOB, GPIO_PIN_0 | GPIO_PIN_6 | GPIO_PIN_7, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
             GPIO_SPEED_FREQ_LOW);
    InitPins(GPIOB, GPIO_PIN_12 | GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15, GPIO_MODE_INPUT,
             GPIO_PULLUP, 0);
    InitPins(GPIOA, GPIO_PIN_9 | GPIO_PIN_10, GPIO_MODE_IT_RISING, GPIO_NOPULL, 0);
    InitPins(GPIOA, GPIO_PIN_8, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);  // TIM1_CH1
    InitPins(GPIOA, GPIO_PIN_6, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);   // TIM3_CH1
    InitPins(GPIOA, GPIO_PIN_2, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);  // USART2 TX
    InitPins(GPIOA, GPIO_PIN_3, GPIO_MODE_INPUT, GPIO_NOPULL, 0);                     // USART2 RX
    InitPins(GPIOB, GPIO_PIN_3 | GPIO_PIN_5, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
    InitPins(GPIOB, GPIO_PIN_4, GPIO_MODE_INPUT, GPIO_NOPULL, 0);                     // SPI1 MISO
    InitPins(GPIOB, GPIO_PIN_8, GPIO_MODE_INPUT, GPIO_PULLUP, 0);                     // CAN RX
    InitPins(GPIOB, GPIO_PIN_9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);  // CAN TX
    InitPins(GPIOB, GPIO_PIN_1, GPIO_MODE_ANALOG, GPIO_NOPULL, 0);                    // NTC

    // Fields, pin 7 (or 15) first: 2 = push-pull 2 MHz, A = alternate
    // push-pull 2 MHz, B = alternate push-pull 50 MHz, 4 = floating input,
    // 8 = input with pull, 0 = analog.
    EXPECT_EQ(periph_gpioa.CRL, 0x4A444B22U);
    EXPECT_EQ(periph_gpioa.CRH, 0x2442244BU);
    EXPECT_EQ(periph_gpiob.CRL, 0x22B4B402U);
    EXPECT_EQ(periph_gpiob.CRH, 0x888844B8U);
    EXPECT_EQ(periph_gpioa.ODR, 0U);
    EXPECT_EQ(periph_gpiob.ODR, 0xF100U);  // pull-ups on PB8 and PB12 to PB15
    EXPECT_EQ(periph_gpioa.BRR, 0x9803U);  // the outputs written low before
    EXPECT_EQ(periph_gpiob.BRR, 0x00C1U);

    EXPECT_EQ(periph_afio.EXTICR[2], 0x0000U);  // lines 9 and 10 on port A
    EXPECT_EQ(periph_exti.RTSR, 0x0600U);
    EXPECT_EQ(periph_exti.FTSR, 0U);
    EXPECT_EQ(periph_exti.IMR, 0x0600U);
}

TEST_F(Stm32Core, PinLevelsAndLineEvents) {
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_7, GPIO_PIN_SET);
    EXPECT_EQ(periph_gpiob.BSRR, 0x0080U);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_7, GPIO_PIN_RESET);
    EXPECT_EQ(periph_gpiob.BRR, 0x0080U);
    periph_gpioa.ODR = 0x0001U;
    HAL_GPIO_TogglePin(GPIOA, GPIO_PIN_0 | GPIO_PIN_1);
    EXPECT_EQ(periph_gpioa.BSRR, (1U << 16) | 0x0002U);  // reset PA0, set PA1 in one store
    periph_gpiob.IDR = 0x8000U;
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_15), GPIO_PIN_SET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_14), GPIO_PIN_RESET);

    // A line with nothing pending calls nobody; a pending one is cleared
    // (a 1 written) before its callback runs.
    periph_exti.PR = 0U;
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_9);
    EXPECT_TRUE(g_calls.empty());
    periph_exti.PR = 0x0600U;
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_10);
    ASSERT_EQ(g_calls.size(), 1U);
    EXPECT_EQ(g_calls[0].channel, GPIO_PIN_10);
    EXPECT_EQ(g_calls[0].sr, 0x0400U);  // PR as the callback found it
}

// ---------------------------------------------------------------- timers

void BaseInit(TIM_HandleTypeDef* h, TIM_TypeDef* instance, uint32_t psc, uint32_t period) {
    *h = {};
    h->Instance = instance;
    h->Init.Prescaler = psc;
    h->Init.CounterMode = TIM_COUNTERMODE_UP;
    h->Init.Period = period;
    h->Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    h->Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    ASSERT_EQ(HAL_TIM_Base_Init(h), HAL_OK);
}

void Master(TIM_HandleTypeDef* h, uint32_t trigger) {
    TIM_MasterConfigTypeDef m = {trigger, TIM_MASTERSLAVEMODE_DISABLE};
    ASSERT_EQ(HAL_TIMEx_MasterConfigSynchronization(h, &m), HAL_OK);
}

void InternalClock(TIM_HandleTypeDef* h) {
    TIM_ClockConfigTypeDef c = {};
    c.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    ASSERT_EQ(HAL_TIM_ConfigClockSource(h, &c), HAL_OK);
}

TIM_OC_InitTypeDef Channel(uint32_t mode, uint32_t pulse) {
    TIM_OC_InitTypeDef oc = {};
    oc.OCMode = mode;
    oc.Pulse = pulse;
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    return oc;
}

// MX_TIM1_Init's steps, then a move's start and stop.
TEST_F(Stm32Core, StepTimerTogglesChannel1At1MHz) {
    TIM_HandleTypeDef h;
    periph_tim1.SMCR = 0x0007U;  // left from before: must go
    BaseInit(&h, TIM1, 71, 65535);
    EXPECT_EQ(g_baseMspInits, 1);
    InternalClock(&h);
    ASSERT_EQ(HAL_TIM_OC_Init(&h), HAL_OK);
    Master(&h, TIM_TRGO_UPDATE);
    TIM_OC_InitTypeDef oc = Channel(TIM_OCMODE_TOGGLE, 0);
    ASSERT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_OK);
    TIM_BreakDeadTimeConfigTypeDef bdt = {};
    bdt.BreakPolarity = TIM_BREAKPOLARITY_HIGH;
    ASSERT_EQ(HAL_TIMEx_ConfigBreakDeadTime(&h, &bdt), HAL_OK);

    EXPECT_EQ(periph_tim1.PSC, 71U);  // 72 MHz / 72 = 1 MHz
    EXPECT_EQ(periph_tim1.ARR, 65535U);
    EXPECT_EQ(periph_tim1.RCR, 0U);
    EXPECT_EQ(periph_tim1.CR1, 0U);       // stopped, up, no division, no reload preload
    EXPECT_EQ(periph_tim1.EGR, 1U);       // UG loads the prescaler
    EXPECT_EQ(periph_tim1.SR, 0U);        // and its update flag is gone
    EXPECT_EQ(periph_tim1.SMCR, 0U);      // internal clock
    EXPECT_EQ(periph_tim1.CR2, 0x20U);    // MMS 010: update as trigger output, OIS1 0
    EXPECT_EQ(periph_tim1.CCMR1, 0x30U);  // OC1M 011 toggle, no preload, output
    EXPECT_EQ(periph_tim1.CCR1, 0U);
    EXPECT_EQ(periph_tim1.CCER, 0U);       // active high, not yet on
    EXPECT_EQ(periph_tim1.BDTR, 0x2000U);  // BKP high, break off, AOE off, MOE off
    EXPECT_EQ(HAL_TIM_GetChannelState(&h, TIM_CHANNEL_1), HAL_TIM_CHANNEL_STATE_READY);

    ASSERT_EQ(HAL_TIM_OC_Start_IT(&h, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim1.CCER, 1U);       // CC1E
    EXPECT_EQ(periph_tim1.DIER, 2U);       // CC1IE
    EXPECT_EQ(periph_tim1.BDTR, 0xA000U);  // MOE
    EXPECT_EQ(periph_tim1.CR1, 1U);        // CEN
    EXPECT_EQ(HAL_TIM_GetChannelState(&h, TIM_CHANNEL_1), HAL_TIM_CHANNEL_STATE_BUSY);
    EXPECT_EQ(HAL_TIM_OC_Start_IT(&h, TIM_CHANNEL_1), HAL_ERROR);  // already runs

    // Reconfiguring a running channel leaves it running.
    ASSERT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim1.CCER, 1U);

    ASSERT_EQ(HAL_TIM_OC_Stop_IT(&h, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim1.CCER, 0U);
    EXPECT_EQ(periph_tim1.DIER, 0U);
    EXPECT_EQ(periph_tim1.BDTR, 0x2000U);
    EXPECT_EQ(periph_tim1.CR1, 0U);
    EXPECT_EQ(HAL_TIM_GetChannelState(&h, TIM_CHANNEL_1), HAL_TIM_CHANNEL_STATE_READY);

    // A move's start from low: forced inactive, then toggle, keeping the compare.
    PLATFORM_TIM_SetInterval(TIM1, TIM_CHANNEL_1, 500);
    EXPECT_EQ(periph_tim1.CCR1, 500U);
    EXPECT_EQ(periph_tim1.ARR, 500U);
    oc = Channel(TIM_OCMODE_FORCED_INACTIVE, PLATFORM_TIM_GetCompare(TIM1, TIM_CHANNEL_1));
    ASSERT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim1.CCMR1, 0x40U);
    oc.OCMode = TIM_OCMODE_TOGGLE;
    ASSERT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim1.CCMR1, 0x30U);
    EXPECT_EQ(periph_tim1.CCR1, 500U);
}

TEST_F(Stm32Core, FanPwmAndTheOtherTimers) {
    TIM_HandleTypeDef h3, h2, h4;
    BaseInit(&h3, TIM3, 7199, 9999);
    InternalClock(&h3);
    ASSERT_EQ(HAL_TIM_PWM_Init(&h3), HAL_OK);
    Master(&h3, TIM_TRGO_RESET);
    TIM_OC_InitTypeDef oc = Channel(TIM_OCMODE_PWM1, 0);
    ASSERT_EQ(HAL_TIM_PWM_ConfigChannel(&h3, &oc, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim3.PSC, 7199U);    // 10 kHz
    EXPECT_EQ(periph_tim3.ARR, 9999U);    // 1 s
    EXPECT_EQ(periph_tim3.CCMR1, 0x68U);  // OC1M 110 PWM1, OC1PE
    EXPECT_EQ(periph_tim3.CR2, 0U);
    ASSERT_EQ(HAL_TIM_PWM_Start(&h3, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim3.CCER, 1U);
    EXPECT_EQ(periph_tim3.CR1, 1U);
    EXPECT_EQ(periph_tim3.DIER, 0U);
    EXPECT_EQ(periph_tim3.BDTR, 0U);  // TIM3 has no main output enable
    PLATFORM_TIM_SetCompare(TIM3, TIM_CHANNEL_1, 5000);
    EXPECT_EQ(periph_tim3.CCR1, 5000U);
    ASSERT_EQ(HAL_TIM_PWM_Stop(&h3, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(periph_tim3.CCER | periph_tim3.CR1, 0U);

    BaseInit(&h2, TIM2, 0, 65535);
    TIM_SlaveConfigTypeDef slave = {};
    slave.SlaveMode = TIM_SLAVEMODE_GATED;
    slave.InputTrigger = TIM_TS_ITR0;
    ASSERT_EQ(HAL_TIM_SlaveConfigSynchro(&h2, &slave), HAL_OK);
    Master(&h2, TIM_TRGO_RESET);
    EXPECT_EQ(periph_tim2.SMCR, 0x5U);  // SMS 101 gated, TS 000 (TIM1's trigger)
    EXPECT_EQ(periph_tim2.CR1, 0U);     // never started

    BaseInit(&h4, TIM4, 71, 999);
    InternalClock(&h4);
    Master(&h4, TIM_TRGO_OC1);
    EXPECT_EQ(periph_tim4.CR2, 0x30U);  // MMS 011
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&h4), HAL_OK);
    EXPECT_EQ(periph_tim4.DIER, 1U);  // UIE
    EXPECT_EQ(periph_tim4.CR1, 1U);
    EXPECT_EQ(HAL_TIM_Base_Start_IT(&h4), HAL_ERROR);
    ASSERT_EQ(HAL_TIM_Base_Stop_IT(&h4), HAL_OK);
    EXPECT_EQ(periph_tim4.DIER | periph_tim4.CR1, 0U);

    EXPECT_EQ(g_baseMspInits, 3);
}

TEST_F(Stm32Core, TimerSettingsOutOfRangeAreRefused) {
    TIM_HandleTypeDef h = {};
    h.Instance = TIM4;
    h.Init.Period = 0x10000U;
    EXPECT_EQ(HAL_TIM_Base_Init(&h), HAL_ERROR);
    h.Init.Period = 999U;
    h.Init.CounterMode = 0x10U;  // down
    EXPECT_EQ(HAL_TIM_Base_Init(&h), HAL_ERROR);
    EXPECT_EQ(periph_tim4.ARR, 0U);
    h.Init.CounterMode = TIM_COUNTERMODE_UP;
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
    TIM_OC_InitTypeDef oc = Channel(TIM_OCMODE_TOGGLE, 0x10000U);
    EXPECT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_ERROR);
    oc.Pulse = 0;
    EXPECT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, 2U), HAL_ERROR);
    EXPECT_EQ(HAL_TIM_OC_Start_IT(&h, 5U), HAL_ERROR);
    TIM_BreakDeadTimeConfigTypeDef bdt = {};
    EXPECT_EQ(HAL_TIMEx_ConfigBreakDeadTime(&h, &bdt), HAL_ERROR);  // TIM1 only
    EXPECT_EQ(periph_tim4.BDTR, 0U);
}

// Only the channel's mode bits change, in the register and place of its channel.
TEST_F(Stm32Core, OutputCompareModeChangesItsThreeBitsOnly) {
    struct Case {
        uint32_t channel;
        Reg* reg;
        uint32_t shift;
    };
    const Case cases[] = {
        {TIM_CHANNEL_1, &periph_tim1.CCMR1, 4},
        {TIM_CHANNEL_2, &periph_tim1.CCMR1, 12},
        {TIM_CHANNEL_3, &periph_tim1.CCMR2, 4},
        {TIM_CHANNEL_4, &periph_tim1.CCMR2, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        periph_tim1.CCMR1 = 0xFFFFU;
        periph_tim1.CCMR2 = 0xFFFFU;
        PLATFORM_TIM_SetOutputCompareMode(TIM1, c.channel, TIM_OCMODE_INACTIVE);
        EXPECT_EQ(*c.reg, 0xFFFFU & ~(5U << c.shift));  // 111 -> 010
        Reg* other = c.reg == &periph_tim1.CCMR1 ? &periph_tim1.CCMR2 : &periph_tim1.CCMR1;
        EXPECT_EQ(*other, 0xFFFFU);
        PLATFORM_TIM_SetOutputCompareMode(TIM1, c.channel, 8U);  // no such mode
        EXPECT_EQ(*c.reg, 0xFFFFU & ~(5U << c.shift));
    }
}

// The handler serves what is flagged and enabled as read on entry, clears
// each flag by writing 0 to its bit alone, and names the channel.
TEST_F(Stm32Core, TimerInterruptServesFlaggedAndEnabledEvents) {
    TIM_HandleTypeDef h = {};
    h.Instance = TIM1;
    periph_tim1.SR = TIM_FLAG_CC1 | TIM_FLAG_CC2 | TIM_FLAG_CC3 | TIM_FLAG_UPDATE;
    periph_tim1.DIER = TIM_IT_CC1 | TIM_IT_CC3 | TIM_IT_UPDATE;
    HAL_TIM_IRQHandler(&h);
    ASSERT_EQ(g_calls.size(), 5U);
    const Call expected[] = {
        {'O', HAL_TIM_ACTIVE_CHANNEL_1, ~TIM_FLAG_CC1},
        {'P', HAL_TIM_ACTIVE_CHANNEL_1, ~TIM_FLAG_CC1},
        {'O', HAL_TIM_ACTIVE_CHANNEL_3, ~TIM_FLAG_CC3},
        {'P', HAL_TIM_ACTIVE_CHANNEL_3, ~TIM_FLAG_CC3},
        {'U', HAL_TIM_ACTIVE_CHANNEL_CLEARED, ~TIM_FLAG_UPDATE},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_calls[i].what, expected[i].what);
        EXPECT_EQ(g_calls[i].channel, expected[i].channel);
        EXPECT_EQ(g_calls[i].sr, expected[i].sr);
    }
    EXPECT_EQ(h.Channel, HAL_TIM_ACTIVE_CHANNEL_CLEARED);

    // The step path's one-read take: raised and enabled only.
    periph_tim1.SR = TIM_FLAG_CC1 | TIM_FLAG_CC2;
    periph_tim1.DIER = TIM_IT_CC1;
    EXPECT_EQ(PLATFORM_TIM_TakeITFlags(TIM1, TIM_IT_CC1 | TIM_IT_CC2), TIM_IT_CC1);
    EXPECT_EQ(periph_tim1.SR, ~TIM_FLAG_CC1);
    periph_tim1.SR = TIM_FLAG_CC2;
    EXPECT_EQ(PLATFORM_TIM_TakeITFlags(TIM1, TIM_IT_CC1), 0U);
    EXPECT_EQ(periph_tim1.SR, TIM_FLAG_CC2);  // untouched
}

// ---------------------------------------------------------------- RTC

TEST_F(Stm32Core, RtcTicksOncePerSecondFromTheLsiWithTheAlarmOnTheTamperPin) {
    constexpr uint32_t kRtoff = 1U << 5, kCnf = 1U << 4;
    periph_rcc.BDCR = 2U << 8;  // clocked by the LSI
    periph_rtc.CRL = kRtoff;
    periph_bkp.CR = 1U;  // tamper input on before
    RTC_HandleTypeDef h = {};
    h.Instance = RTC;
    h.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
    h.Init.OutPut = RTC_OUTPUTSOURCE_ALARM;
    ASSERT_EQ(HAL_RTC_Init(&h), HAL_OK);
    EXPECT_EQ(periph_rtc.PRLH, 0U);
    EXPECT_EQ(periph_rtc.PRLL, 39999U);    // 40 kHz / 40000
    EXPECT_EQ(periph_rtc.CRL & kCnf, 0U);  // configuration mode left
    EXPECT_EQ(periph_bkp.RTCCR, 1U << 8);  // ASOE, ASOS 0: alarm pulse
    EXPECT_EQ(periph_bkp.CR, 0U);

    h.Init.AsynchPrediv = 0x12345U;
    h.Init.OutPut = RTC_OUTPUTSOURCE_NONE;
    ASSERT_EQ(HAL_RTC_Init(&h), HAL_OK);
    EXPECT_EQ(periph_rtc.PRLH, 0x1U);
    EXPECT_EQ(periph_rtc.PRLL, 0x2345U);
    EXPECT_EQ(periph_bkp.RTCCR, 0U);
}

TEST_F(Stm32Core, RtcRefusesWhatItCannotDoAndTimesOut) {
    RTC_HandleTypeDef h = {};
    h.Instance = RTC;
    h.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
    h.Init.OutPut = RTC_OUTPUTSOURCE_ALARM;
    periph_rtc.CRL = 1U << 5;
    EXPECT_EQ(HAL_RTC_Init(&h), HAL_ERROR);  // no RTC clock chosen
    periph_rcc.BDCR = 2U << 8;
    h.Init.OutPut = 7U;
    EXPECT_EQ(HAL_RTC_Init(&h), HAL_ERROR);
    h.Init.OutPut = RTC_OUTPUTSOURCE_ALARM;
    h.Init.AsynchPrediv = 0x100000U;
    EXPECT_EQ(HAL_RTC_Init(&h), HAL_ERROR);
    EXPECT_EQ(periph_rtc.PRLL, 0U);

    h.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
    periph_rtc.CRL = 0U;  // the previous write never finishes
    const uint32_t start = HAL_GetTick();
    EXPECT_EQ(HAL_RTC_Init(&h), HAL_TIMEOUT);
    EXPECT_GE(HAL_GetTick() - start, 1000U);
    EXPECT_EQ(periph_rtc.PRLL, 0U);
}

}  // namespace

extern "C" {
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    g_calls.push_back({'E', GPIO_Pin, periph_exti.PR});
}
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim) {
    g_calls.push_back({'O', htim->Channel, htim->Instance->SR});
}
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* htim) {
    g_calls.push_back({'P', htim->Channel, htim->Instance->SR});
}
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    g_calls.push_back({'U', htim->Channel, htim->Instance->SR});
}
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
    (void)htim;
    ++g_baseMspInits;
}
}

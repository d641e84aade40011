// Hand-off to another image on the chip, the register steps: clock system and
// peripherals back to reset, SysTick stopped, the interrupt controller cleared
// and the vector table base.
#include "registers.h"

namespace {

// RCC_CR.
constexpr uint32_t kCrHsiOn = 1U << 0;
constexpr uint32_t kCrHsiReady = 1U << 1;
constexpr uint32_t kCrHsiTrimShift = 3;
constexpr uint32_t kCrHsiTrimMask = 0x1FU << kCrHsiTrimShift;
constexpr uint32_t kCrHseOn = 1U << 16;
constexpr uint32_t kCrHseReady = 1U << 17;
constexpr uint32_t kCrHseBypass = 1U << 18;
constexpr uint32_t kCrCssOn = 1U << 19;
constexpr uint32_t kCrPllOn = 1U << 24;
constexpr uint32_t kCrPllReady = 1U << 25;

// RCC_CFGR: system clock switch and its status; HSI is 00 in both.
constexpr uint32_t kCfgrSwMask = 3U;
constexpr uint32_t kCfgrSwsMask = 3U << 2;

// RCC_CIR: the clear bits of the ready and security flags; the interrupt
// enables below them stay 0.
constexpr uint32_t kCirClearAll = (0x1FU << 16) | (1U << 23);

// FLASH_ACR wait states.
constexpr uint32_t kAcrLatencyMask = 7U;

// SysTick control: the counter runs.
constexpr uint32_t kSysTickEnable = 1U << 0;

// Time-outs in milliseconds, as the clock set-up has them.
constexpr uint32_t kHsiTimeoutMs = 2U;
constexpr uint32_t kSwitchTimeoutMs = 50U;
constexpr uint32_t kPllTimeoutMs = 2U;
constexpr uint32_t kHseTimeoutMs = 100U;

constexpr uint32_t kHsiHz = 8000000U;

// The reset bits of the STM32F103 (medium density) peripherals on each bus.
// APB2: AFIO, ports A to E, ADC1, ADC2, TIM1, SPI1, USART1.
constexpr uint32_t kApb2Resets = (1U << 0) | (0x1FU << 2) | (0xFU << 9) | (1U << 14);
// APB1: TIM2 to TIM4, WWDG, SPI2, USART2, USART3, I2C1, I2C2, USB, CAN, BKP, PWR.
constexpr uint32_t kApb1Resets =
    (7U << 0) | (1U << 11) | (1U << 14) | (3U << 17) | (7U << 21) | (1U << 25) | (3U << 27);

constexpr uint32_t kNvicWords = 8;

}  // namespace

extern "C" {

// The system moves to the internal oscillator before the PLL and the crystal
// stop; the flash loses its wait states only once the clock is down. A step
// whose flag never comes ends the reset there.
HAL_StatusTypeDef HAL_RCC_DeInit(void) {
    periph_rcc.CR = periph_rcc.CR | kCrHsiOn;
    HAL_StatusTypeDef st = Stm32WaitFlag(periph_rcc.CR, kCrHsiReady, kCrHsiReady, kHsiTimeoutMs);
    if (st != HAL_OK) {
        return st;
    }
    periph_rcc.CR =
        (periph_rcc.CR & ~kCrHsiTrimMask) | (RCC_HSICALIBRATION_DEFAULT << kCrHsiTrimShift);
    periph_rcc.CFGR = periph_rcc.CFGR & ~kCfgrSwMask;
    st = Stm32WaitFlag(periph_rcc.CFGR, kCfgrSwsMask, 0U, kSwitchTimeoutMs);
    if (st != HAL_OK) {
        return st;
    }
    periph_flash.ACR = periph_flash.ACR & ~kAcrLatencyMask;
    periph_rcc.CR = periph_rcc.CR & ~kCrPllOn;
    st = Stm32WaitFlag(periph_rcc.CR, kCrPllReady, 0U, kPllTimeoutMs);
    if (st != HAL_OK) {
        return st;
    }
    periph_rcc.CFGR = 0U;  // dividers, PLL source and factor, clock output
    periph_rcc.CR = periph_rcc.CR & ~(kCrHseOn | kCrCssOn);
    st = Stm32WaitFlag(periph_rcc.CR, kCrHseReady, 0U, kHseTimeoutMs);
    if (st != HAL_OK) {
        return st;
    }
    periph_rcc.CR = periph_rcc.CR & ~kCrHseBypass;  // writable once the crystal is off
    periph_rcc.CIR = kCirClearAll;

    SystemCoreClock = kHsiHz;
    if ((core_systick.CTRL & kSysTickEnable) != 0U &&
        HAL_SYSTICK_Config(SystemCoreClock / 1000U) != 0U) {
        return HAL_ERROR;
    }
    return HAL_OK;
}

// Each reset is held by setting its bits and released by clearing them.
HAL_StatusTypeDef HAL_DeInit(void) {
    periph_rcc.APB1RSTR = kApb1Resets;
    periph_rcc.APB1RSTR = 0U;
    periph_rcc.APB2RSTR = kApb2Resets;
    periph_rcc.APB2RSTR = 0U;
    return HAL_OK;
}

void PLATFORM_SysTickStop(void) {
    core_systick.CTRL = 0U;
    core_systick.LOAD = 0U;
    core_systick.VAL = 0U;
}

void PLATFORM_NVIC_ClearAll(void) {
    for (uint32_t i = 0; i < kNvicWords; ++i) {
        core_nvic.ICER[i] = 0xFFFFFFFFU;
        core_nvic.ICPR[i] = 0xFFFFFFFFU;
    }
}

void PLATFORM_SetVectorTable(uint32_t base) {
    core_scb.VTOR = base;
}

}  // extern "C"

// Clock tree on the chip: oscillators and PLL, system and bus clocks, the RTC
// and ADC clocks, peripheral clock gates and pin remapping.
#include "registers.h"

namespace {

// RCC_CR.
constexpr uint32_t kCrHsiOn = 1U << 0;
constexpr uint32_t kCrHsiReady = 1U << 1;
constexpr uint32_t kCrHsiTrimShift = 3;
constexpr uint32_t kCrHsiTrimMask = 0x1FU << kCrHsiTrimShift;
constexpr uint32_t kCrHseOn = 1U << 16;
constexpr uint32_t kCrHseReady = 1U << 17;
constexpr uint32_t kCrPllOn = 1U << 24;
constexpr uint32_t kCrPllReady = 1U << 25;

// RCC_CFGR.
constexpr uint32_t kCfgrSwMask = 3U;
constexpr uint32_t kCfgrSwsShift = 2;
constexpr uint32_t kCfgrSwsMask = 3U << kCfgrSwsShift;
constexpr uint32_t kCfgrHpreShift = 4;
constexpr uint32_t kCfgrHpreMask = 0xFU << kCfgrHpreShift;
constexpr uint32_t kCfgrPpre1Shift = 8;
constexpr uint32_t kCfgrPpre1Mask = 7U << kCfgrPpre1Shift;
constexpr uint32_t kCfgrPpre2Shift = 11;
constexpr uint32_t kCfgrPpre2Mask = 7U << kCfgrPpre2Shift;
constexpr uint32_t kCfgrAdcpreShift = 14;
constexpr uint32_t kCfgrAdcpreMask = 3U << kCfgrAdcpreShift;
constexpr uint32_t kCfgrPllSrcHse = 1U << 16;
constexpr uint32_t kCfgrPllXtpre = 1U << 17;  // HSE halved before the PLL
constexpr uint32_t kCfgrPllMulShift = 18;
constexpr uint32_t kCfgrPllMulMask = 0xFU << kCfgrPllMulShift;
constexpr uint32_t kSwHsi = 0U, kSwHse = 1U, kSwPll = 2U;

// RCC_BDCR and RCC_CSR.
constexpr uint32_t kBdcrLseOn = 1U << 0;
constexpr uint32_t kBdcrLseReady = 1U << 1;
constexpr uint32_t kBdcrRtcSelShift = 8;
constexpr uint32_t kBdcrRtcSelMask = 3U << kBdcrRtcSelShift;
constexpr uint32_t kBdcrRtcEnable = 1U << 15;
constexpr uint32_t kBdcrReset = 1U << 16;
constexpr uint32_t kCsrLsiOn = 1U << 0;
constexpr uint32_t kCsrLsiReady = 1U << 1;

// FLASH_ACR.
constexpr uint32_t kAcrLatencyMask = 7U;
constexpr uint32_t kAcrPrefetchEnable = 1U << 4;

// PWR_CR: write access to the backup domain.
constexpr uint32_t kPwrCrDbp = 1U << 8;

// AFIO_MAPR. The debug port bits read back undefined, so every write of the
// register carries the value last chosen for them.
constexpr uint32_t kMaprSpi1Remap = 1U << 0;
constexpr uint32_t kMaprCanRemapMask = 3U << 13;
constexpr uint32_t kMaprCanRemapPb8Pb9 = 2U << 13;
constexpr uint32_t kMaprSwjMask = 7U << 24;
constexpr uint32_t kMaprSwjNoJtag = 2U << 24;  // serial-wire debug only

// Time-outs in milliseconds.
constexpr uint32_t kHseTimeoutMs = 100U;
constexpr uint32_t kHsiTimeoutMs = 2U;
constexpr uint32_t kLsiTimeoutMs = 2U;
constexpr uint32_t kLseTimeoutMs = 5000U;
constexpr uint32_t kPllTimeoutMs = 2U;
constexpr uint32_t kSwitchTimeoutMs = 50U;
constexpr uint32_t kBackupTimeoutMs = 2U;

constexpr uint32_t kHsiHz = 8000000U;
constexpr uint32_t kHseHz = 8000000U;  // the board's crystal
constexpr uint32_t kLimitPllHz = 72000000U;
constexpr uint32_t kLimitPclk1Hz = 36000000U;
constexpr uint32_t kLimitAdcHz = 14000000U;

uint32_t g_swjConfig = 0U;  // debug port setting carried into MAPR writes

uint32_t currentSource() {
    return (periph_rcc.CFGR & kCfgrSwsMask) >> kCfgrSwsShift;
}

uint32_t pllOutputHz(uint32_t cfgr) {
    uint32_t in = kHsiHz / 2U;
    if ((cfgr & kCfgrPllSrcHse) != 0U) {
        in = (cfgr & kCfgrPllXtpre) != 0U ? kHseHz / 2U : kHseHz;
    }
    const uint32_t code = (cfgr & kCfgrPllMulMask) >> kCfgrPllMulShift;
    const uint32_t mul = code >= 14U ? 16U : code + 2U;  // 1110 and 1111 both give 16
    return in * mul;
}

uint32_t sysclkHz(uint32_t source, uint32_t cfgr) {
    switch (source) {
        case kSwHse:
            return kHseHz;
        case kSwPll:
            return pllOutputHz(cfgr);
        default:
            return kHsiHz;
    }
}

// AHB divider code to divisor: 0xxx is 1, then 2, 4, 8, 16, 64, 128, 256, 512.
uint32_t ahbDivisor(uint32_t code) {
    static constexpr uint16_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (code & 8U) == 0U ? 1U : kDiv[code & 7U];
}

// APB divider code to divisor: 0xx is 1, then 2, 4, 8, 16.
uint32_t apbDivisor(uint32_t code) {
    return (code & 4U) == 0U ? 1U : 2U << (code & 3U);
}

// Divisor to divider code; -1 when the bus has no such divider.
int32_t ahbCode(uint32_t div) {
    if (div == 1U) {
        return 0;
    }
    for (uint32_t code = 8U; code < 16U; ++code) {
        if (ahbDivisor(code) == div) {
            return static_cast<int32_t>(code);
        }
    }
    return -1;
}

int32_t apbCode(uint32_t div) {
    switch (div) {
        case 1U:
            return 0;
        case 2U:
            return 4;
        case 4U:
            return 5;
        case 8U:
            return 6;
        case 16U:
            return 7;
        default:
            return -1;
    }
}

uint32_t hclkHz() {
    const uint32_t cfgr = periph_rcc.CFGR;
    return sysclkHz(currentSource(), cfgr) / ahbDivisor((cfgr & kCfgrHpreMask) >> kCfgrHpreShift);
}

// Sets the mask bits of a register and waits for the ready bits to follow.
HAL_StatusTypeDef switchOn(Reg& reg, uint32_t on, uint32_t ready, uint32_t timeoutMs) {
    reg = reg | on;
    return Stm32WaitFlag(reg, ready, ready, timeoutMs);
}

HAL_StatusTypeDef switchOff(Reg& reg, uint32_t on, uint32_t ready, uint32_t timeoutMs) {
    reg = reg & ~on;
    return Stm32WaitFlag(reg, ready, 0U, timeoutMs);
}

// Checks the oscillator request before anything is touched.
bool oscRequestValid(const RCC_OscInitTypeDef* osc) {
    if (osc->PLL.PLLState == RCC_PLL_ON) {
        if (osc->PLL.PLLMUL < 2U || osc->PLL.PLLMUL > 16U) {
            return false;
        }
        uint32_t in = kHsiHz / 2U;
        if (osc->PLL.PLLSource == RCC_PLLSOURCE_HSE) {
            if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) == 0U ||
                osc->HSEState != RCC_HSE_ON) {
                return false;  // the PLL would have no input
            }
            if (osc->HSEPredivValue > RCC_HSE_PREDIV_DIV2) {
                return false;
            }
            in = osc->HSEPredivValue == RCC_HSE_PREDIV_DIV2 ? kHseHz / 2U : kHseHz;
        } else if (osc->PLL.PLLSource != RCC_PLLSOURCE_HSI_DIV2) {
            return false;
        }
        if (in * osc->PLL.PLLMUL > kLimitPllHz) {
            return false;
        }
    } else if (osc->PLL.PLLState > RCC_PLL_ON) {
        return false;
    }
    // The oscillator that runs the system may not be switched off.
    const uint32_t source = currentSource();
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U && osc->HSEState == RCC_HSE_OFF &&
        (source == kSwHse || (source == kSwPll && (periph_rcc.CFGR & kCfgrPllSrcHse) != 0U))) {
        return false;
    }
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U && osc->HSIState == RCC_HSI_OFF &&
        (source == kSwHsi || (source == kSwPll && (periph_rcc.CFGR & kCfgrPllSrcHse) == 0U))) {
        return false;
    }
    if (osc->PLL.PLLState != RCC_PLL_NONE && source == kSwPll) {
        return false;  // the PLL runs the system and cannot be changed
    }
    return true;
}

HAL_StatusTypeDef configPll(const RCC_PLLInitTypeDef& pll, uint32_t hsePrediv) {
    if ((periph_rcc.CR & kCrPllOn) != 0U) {
        const HAL_StatusTypeDef st = switchOff(periph_rcc.CR, kCrPllOn, kCrPllReady, kPllTimeoutMs);
        if (st != HAL_OK) {
            return st;
        }
    }
    if (pll.PLLState != RCC_PLL_ON) {
        return HAL_OK;
    }
    uint32_t cfgr = periph_rcc.CFGR & ~(kCfgrPllSrcHse | kCfgrPllXtpre | kCfgrPllMulMask);
    if (pll.PLLSource == RCC_PLLSOURCE_HSE) {
        cfgr |= kCfgrPllSrcHse;
        if (hsePrediv == RCC_HSE_PREDIV_DIV2) {
            cfgr |= kCfgrPllXtpre;
        }
    }
    cfgr |= (pll.PLLMUL - 2U) << kCfgrPllMulShift;
    periph_rcc.CFGR = cfgr;
    return switchOn(periph_rcc.CR, kCrPllOn, kCrPllReady, kPllTimeoutMs);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
    if (osc == nullptr || !oscRequestValid(osc)) {
        return HAL_ERROR;
    }
    HAL_StatusTypeDef st = HAL_OK;
    const uint32_t type = osc->OscillatorType;
    if ((type & RCC_OSCILLATORTYPE_HSE) != 0U) {
        st = osc->HSEState == RCC_HSE_ON
                 ? switchOn(periph_rcc.CR, kCrHseOn, kCrHseReady, kHseTimeoutMs)
                 : switchOff(periph_rcc.CR, kCrHseOn, kCrHseReady, kHseTimeoutMs);
        if (st != HAL_OK) {
            return st;
        }
    }
    if ((type & RCC_OSCILLATORTYPE_HSI) != 0U) {
        if (osc->HSIState == RCC_HSI_ON) {
            periph_rcc.CR = (periph_rcc.CR & ~kCrHsiTrimMask) |
                            ((osc->HSICalibrationValue << kCrHsiTrimShift) & kCrHsiTrimMask);
            st = switchOn(periph_rcc.CR, kCrHsiOn, kCrHsiReady, kHsiTimeoutMs);
        } else {
            st = switchOff(periph_rcc.CR, kCrHsiOn, kCrHsiReady, kHsiTimeoutMs);
        }
        if (st != HAL_OK) {
            return st;
        }
    }
    if ((type & RCC_OSCILLATORTYPE_LSI) != 0U) {
        st = osc->LSIState == RCC_LSI_ON
                 ? switchOn(periph_rcc.CSR, kCsrLsiOn, kCsrLsiReady, kLsiTimeoutMs)
                 : switchOff(periph_rcc.CSR, kCsrLsiOn, kCsrLsiReady, kLsiTimeoutMs);
        if (st != HAL_OK) {
            return st;
        }
    }
    if ((type & RCC_OSCILLATORTYPE_LSE) != 0U) {
        st = Stm32EnableBackupAccess();
        if (st == HAL_OK) {
            st = osc->LSEState != 0U
                     ? switchOn(periph_rcc.BDCR, kBdcrLseOn, kBdcrLseReady, kLseTimeoutMs)
                     : switchOff(periph_rcc.BDCR, kBdcrLseOn, kBdcrLseReady, kLseTimeoutMs);
        }
        if (st != HAL_OK) {
            return st;
        }
    }
    if (osc->PLL.PLLState != RCC_PLL_NONE) {
        st = configPll(osc->PLL, osc->HSEPredivValue);
    }
    return st;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
    if (clk == nullptr || FLatency > FLASH_LATENCY_2) {
        return HAL_ERROR;
    }
    const uint32_t cfgr = periph_rcc.CFGR;
    const uint32_t type = clk->ClockType;
    uint32_t source = currentSource();
    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        static constexpr uint32_t kReady[3] = {kCrHsiReady, kCrHseReady, kCrPllReady};
        source = clk->SYSCLKSource;
        if (source > kSwPll || (periph_rcc.CR & kReady[source]) == 0U) {
            return HAL_ERROR;  // no such source, or it is not running
        }
    }
    int32_t hpre = static_cast<int32_t>((cfgr & kCfgrHpreMask) >> kCfgrHpreShift);
    int32_t ppre1 = static_cast<int32_t>((cfgr & kCfgrPpre1Mask) >> kCfgrPpre1Shift);
    int32_t ppre2 = static_cast<int32_t>((cfgr & kCfgrPpre2Mask) >> kCfgrPpre2Shift);
    if ((type & RCC_CLOCKTYPE_HCLK) != 0U) {
        hpre = ahbCode(clk->AHBCLKDivider == 0U ? 1U : clk->AHBCLKDivider);
    }
    if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
        ppre1 = apbCode(clk->APB1CLKDivider == 0U ? 1U : clk->APB1CLKDivider);
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
        ppre2 = apbCode(clk->APB2CLKDivider == 0U ? 1U : clk->APB2CLKDivider);
    }
    if (hpre < 0 || ppre1 < 0 || ppre2 < 0) {
        return HAL_ERROR;
    }
    // Flash needs two wait states above 48 MHz, one above 24 MHz; APB1 runs
    // at 36 MHz at most.
    const uint32_t hclk = sysclkHz(source, cfgr) / ahbDivisor(static_cast<uint32_t>(hpre));
    const uint32_t needLatency = hclk > 48000000U ? 2U : (hclk > 24000000U ? 1U : 0U);
    if (FLatency < needLatency || hclk / apbDivisor(static_cast<uint32_t>(ppre1)) > kLimitPclk1Hz) {
        return HAL_ERROR;
    }

    // More wait states before the clock rises.
    const uint32_t latencyNow = periph_flash.ACR & kAcrLatencyMask;
    if (FLatency > latencyNow) {
        periph_flash.ACR = (periph_flash.ACR & ~kAcrLatencyMask) | kAcrPrefetchEnable | FLatency;
        if ((periph_flash.ACR & kAcrLatencyMask) != FLatency) {
            return HAL_ERROR;
        }
    }
    // Both peripheral buses at their slowest while the core clock changes,
    // so neither runs above its limit in between.
    uint32_t v = periph_rcc.CFGR | kCfgrPpre1Mask | kCfgrPpre2Mask;
    v = (v & ~kCfgrHpreMask) | (static_cast<uint32_t>(hpre) << kCfgrHpreShift);
    periph_rcc.CFGR = v;
    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        periph_rcc.CFGR = (periph_rcc.CFGR & ~kCfgrSwMask) | source;
        const HAL_StatusTypeDef st =
            Stm32WaitFlag(periph_rcc.CFGR, kCfgrSwsMask, source << kCfgrSwsShift, kSwitchTimeoutMs);
        if (st != HAL_OK) {
            return st;
        }
    }
    if (FLatency < latencyNow) {
        periph_flash.ACR = (periph_flash.ACR & ~kAcrLatencyMask) | FLatency;
    }
    v = periph_rcc.CFGR & ~(kCfgrPpre1Mask | kCfgrPpre2Mask);
    periph_rcc.CFGR = v | (static_cast<uint32_t>(ppre1) << kCfgrPpre1Shift) |
                      (static_cast<uint32_t>(ppre2) << kCfgrPpre2Shift);

    SystemCoreClock = hclk;
    return HAL_SYSTICK_Config(SystemCoreClock / 1000U) == 0U ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* p) {
    if (p == nullptr) {
        return HAL_ERROR;
    }
    const uint32_t sel = p->PeriphClockSelection;
    uint32_t adcCode = 0U;
    if ((sel & RCC_PERIPHCLK_ADC) != 0U) {
        const uint32_t div = p->AdcClockSelection;
        if (div != 2U && div != 4U && div != 6U && div != 8U) {
            return HAL_ERROR;
        }
        if (HAL_RCC_GetPCLK2Freq() / div > kLimitAdcHz) {
            return HAL_ERROR;  // the ADC runs at 14 MHz at most
        }
        adcCode = div / 2U - 1U;
    }
    if ((sel & RCC_PERIPHCLK_RTC) != 0U && p->RTCClockSelection > RCC_RTCCLKSOURCE_HSE_DIV128) {
        return HAL_ERROR;
    }

    if ((sel & RCC_PERIPHCLK_RTC) != 0U) {
        const HAL_StatusTypeDef st = Stm32EnableBackupAccess();
        if (st != HAL_OK) {
            return st;
        }
        const uint32_t want = p->RTCClockSelection << kBdcrRtcSelShift;
        const uint32_t bdcr = periph_rcc.BDCR;
        if ((bdcr & kBdcrRtcSelMask) != 0U && (bdcr & kBdcrRtcSelMask) != want) {
            // Chosen once per backup domain: only its reset frees the choice.
            // The low-speed crystal setting is kept across it.
            const uint32_t keep = bdcr & ~(kBdcrRtcSelMask | kBdcrRtcEnable);
            periph_rcc.BDCR = bdcr | kBdcrReset;
            periph_rcc.BDCR = keep & ~kBdcrReset;
            if ((keep & kBdcrLseOn) != 0U) {
                const HAL_StatusTypeDef lse =
                    Stm32WaitFlag(periph_rcc.BDCR, kBdcrLseReady, kBdcrLseReady, kLseTimeoutMs);
                if (lse != HAL_OK) {
                    return lse;
                }
            }
        }
        periph_rcc.BDCR = (periph_rcc.BDCR & ~kBdcrRtcSelMask) | want;
    }
    if ((sel & RCC_PERIPHCLK_ADC) != 0U) {
        periph_rcc.CFGR = (periph_rcc.CFGR & ~kCfgrAdcpreMask) | (adcCode << kCfgrAdcpreShift);
    }
    return HAL_OK;
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
    return hclkHz();
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return hclkHz() / apbDivisor((periph_rcc.CFGR & kCfgrPpre1Mask) >> kCfgrPpre1Shift);
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
    return hclkHz() / apbDivisor((periph_rcc.CFGR & kCfgrPpre2Mask) >> kCfgrPpre2Shift);
}

void PLATFORM_ClockGate(RCC_Gate gate, uint32_t on) {
    enum Bus : uint8_t { kAhb, kApb2, kApb1, kBackup };
    // One byte a gate: the bus in the upper two bits, the enable bit's
    // number in the lower five.
    constexpr auto at = [](Bus bus, uint8_t bit) { return static_cast<uint8_t>(bus << 6 | bit); };
    static constexpr uint8_t kGates[] = {
        at(kApb2, 0),     // AFIO
        at(kApb1, 28),    // PWR
        at(kApb1, 27),    // BKP
        at(kApb2, 2),     // GPIOA
        at(kApb2, 3),     // GPIOB
        at(kApb2, 5),     // GPIOD
        at(kAhb, 0),      // DMA1
        at(kApb2, 11),    // TIM1
        at(kApb1, 0),     // TIM2
        at(kApb1, 1),     // TIM3
        at(kApb1, 2),     // TIM4
        at(kApb2, 12),    // SPI1
        at(kApb1, 17),    // USART2
        at(kApb2, 9),     // ADC1
        at(kApb1, 25),    // CAN1
        at(kBackup, 15),  // RTC, in the backup domain
        at(kApb2, 4),     // GPIOC
        at(kApb2, 6),     // GPIOE
    };
    static_assert(sizeof kGates == RCC_GATE_COUNT, "one entry per gate");
    if (gate >= RCC_GATE_COUNT) {
        return;
    }
    const uint8_t g = kGates[gate];
    Reg* reg = &periph_rcc.AHBENR;
    switch (static_cast<Bus>(g >> 6)) {
        case kApb2:
            reg = &periph_rcc.APB2ENR;
            break;
        case kApb1:
            reg = &periph_rcc.APB1ENR;
            break;
        case kBackup:
            if (Stm32EnableBackupAccess() != HAL_OK) {
                return;
            }
            reg = &periph_rcc.BDCR;
            break;
        default:
            break;
    }
    const uint32_t bit = 1U << (g & 0x1FU);
    *reg = on != 0U ? (*reg | bit) : (*reg & ~bit);
    (void)*reg;  // the read-back gives the clock time to reach the peripheral
}

void PLATFORM_Remap(AFIO_Remap remap) {
    uint32_t v = periph_afio.MAPR & ~kMaprSwjMask;
    switch (remap) {
        case AFIO_REMAP_SWJ_NOJTAG:
            g_swjConfig = kMaprSwjNoJtag;
            break;
        case AFIO_REMAP_SPI1_ENABLE:
            v |= kMaprSpi1Remap;
            break;
        case AFIO_REMAP_CAN1_2:
            v = (v & ~kMaprCanRemapMask) | kMaprCanRemapPb8Pb9;
            break;
        default:
            return;
    }
    periph_afio.MAPR = v | g_swjConfig;
}

}  // extern "C"

HAL_StatusTypeDef Stm32EnableBackupAccess() {
    PLATFORM_ClockGate(RCC_GATE_PWR, 1U);
    periph_pwr.CR = periph_pwr.CR | kPwrCrDbp;
    return Stm32WaitFlag(periph_pwr.CR, kPwrCrDbp, kPwrCrDbp, kBackupTimeoutMs);
}

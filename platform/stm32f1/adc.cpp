// ADC1 at register level: one regular channel, software-started single
// conversions, polled.
#include "registers.h"

ADC_TypeDef* const ADC1 = &periph_adc1;

namespace {

// SR
constexpr uint32_t kSrEoc = 1U << 1;
constexpr uint32_t kSrFlags = 0x1FU;  // AWD, EOC, JEOC, JSTRT, STRT
// CR2
constexpr uint32_t kCr2Adon = 1U << 0;
constexpr uint32_t kCr2Cal = 1U << 2;
constexpr uint32_t kCr2RstCal = 1U << 3;
constexpr uint32_t kCr2ExtSelSwStart = 7U << 17;  // EXTSEL = 111: SWSTART
constexpr uint32_t kCr2ExtTrig = 1U << 20;
constexpr uint32_t kCr2SwStart = 1U << 22;
constexpr uint32_t kCr2TsVrefE = 1U << 23;
// SQR1: L[3:0] in bits 23..20, conversions - 1
constexpr uint32_t kSqr1LMask = 0xFU << 20;
// SQR3: SQ1 in bits 4..0
constexpr uint32_t kSqr3Sq1Mask = 0x1FU;
// SMPRx: three bits a channel
constexpr uint32_t kSmpMask = 7U;

constexpr uint32_t kCalibrationTimeoutMs = 10U;

// Waits at least `us` microseconds at 72 MHz: each turn of this loop takes
// more than four core clocks.
void SpinMicroseconds(uint32_t us) {
    volatile uint32_t n = 0;
    while (n < us * 18U) {
        n = n + 1U;
    }
}

// SMP code of a sampling time given in half ADC clock cycles, or -1.
int SampleCode(uint32_t halfCycles) {
    constexpr uint32_t kTimes[8] = {
        ADC_SAMPLETIME_1CYCLE_5,   ADC_SAMPLETIME_7CYCLES_5,   ADC_SAMPLETIME_13CYCLES_5,
        ADC_SAMPLETIME_28CYCLES_5, ADC_SAMPLETIME_41CYCLES_5,  ADC_SAMPLETIME_55CYCLES_5,
        ADC_SAMPLETIME_71CYCLES_5, ADC_SAMPLETIME_239CYCLES_5,
    };
    for (int code = 0; code < 8; ++code) {
        if (kTimes[code] == halfCycles) {
            return code;
        }
    }
    return -1;
}

}  // namespace

extern "C" {

// Right-aligned single conversions of one channel, started by software.
// Powers the converter up and calibrates it.
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
    if (hadc == nullptr || hadc->Instance != ADC1 || hadc->Init.DataAlign != ADC_DATAALIGN_RIGHT ||
        hadc->Init.ScanConvMode != ADC_SCAN_DISABLE || hadc->Init.ContinuousConvMode != DISABLE ||
        hadc->Init.NbrOfConversion != 1U || hadc->Init.ExternalTrigConv != ADC_SOFTWARE_START) {
        return HAL_ERROR;
    }
    HAL_ADC_MspInit(hadc);
    ADC_TypeDef& adc = *ADC1;
    adc.CR1 = 0U;                               // no scan, no discontinuous mode
    adc.CR2 = kCr2ExtSelSwStart | kCr2ExtTrig;  // off; right alignment, single conversion
    adc.SQR1 = adc.SQR1 & ~kSqr1LMask;          // one conversion
    adc.CR2 = adc.CR2 | kCr2Adon;               // power up
    SpinMicroseconds(2U);                       // start-up time, and two ADC clocks
    hadc->State = HAL_ADC_STATE_BUSY_INTERNAL;
    adc.CR2 = adc.CR2 | kCr2RstCal;
    if (Stm32WaitFlag(adc.CR2, kCr2RstCal, 0U, kCalibrationTimeoutMs) != HAL_OK) {
        hadc->State = HAL_ADC_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    adc.CR2 = adc.CR2 | kCr2Cal;
    if (Stm32WaitFlag(adc.CR2, kCr2Cal, 0U, kCalibrationTimeoutMs) != HAL_OK) {
        hadc->State = HAL_ADC_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

// Refused as the chip refuses: a channel it does not have, a rank other than
// the one regular conversion, or a sampling time it does not offer. Selecting
// the internal sensor or reference powers them and waits for them to settle.
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
    if (hadc == nullptr || hadc->Instance != ADC1) {
        return HAL_ERROR;
    }
    const int code = sConfig != nullptr ? SampleCode(sConfig->SamplingTime) : -1;
    if ((hadc->State & HAL_ADC_STATE_READY) == 0U || code < 0 || sConfig->Channel > 17U ||
        sConfig->Rank != ADC_REGULAR_RANK_1) {
        hadc->State |= HAL_ADC_STATE_ERROR_CONFIG;
        return HAL_ERROR;
    }
    ADC_TypeDef& adc = *ADC1;
    const uint32_t ch = sConfig->Channel;
    adc.SQR3 = (adc.SQR3 & ~kSqr3Sq1Mask) | ch;
    adc.SQR1 = adc.SQR1 & ~kSqr1LMask;
    const uint32_t smp = static_cast<uint32_t>(code);
    if (ch < 10U) {
        const uint32_t shift = 3U * ch;
        adc.SMPR2 = (adc.SMPR2 & ~(kSmpMask << shift)) | (smp << shift);
    } else {
        const uint32_t shift = 3U * (ch - 10U);
        adc.SMPR1 = (adc.SMPR1 & ~(kSmpMask << shift)) | (smp << shift);
    }
    if (ch >= 16U && (adc.CR2 & kCr2TsVrefE) == 0U) {
        adc.CR2 = adc.CR2 | kCr2TsVrefE;
        SpinMicroseconds(10U);  // sensor start-up time
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc) {
    if (hadc == nullptr || hadc->Instance != ADC1 || (hadc->State & HAL_ADC_STATE_READY) == 0U) {
        return HAL_ERROR;
    }
    ADC_TypeDef& adc = *ADC1;
    if ((adc.CR2 & kCr2Adon) == 0U) {
        adc.CR2 = adc.CR2 | kCr2Adon;  // from off, this only powers up
        SpinMicroseconds(2U);
    }
    adc.SR = kSrFlags & ~kSrEoc;  // flags clear by writing 0; ones leave the others
    hadc->State =
        (hadc->State & ~(HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_TIMEOUT)) | HAL_ADC_STATE_REG_BUSY;
    adc.CR2 = adc.CR2 | kCr2SwStart;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout) {
    if (hadc == nullptr || hadc->Instance != ADC1) {
        return HAL_ERROR;
    }
    if (Stm32WaitFlag(ADC1->SR, kSrEoc, kSrEoc, Timeout) != HAL_OK) {
        hadc->State |= HAL_ADC_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    hadc->State = (hadc->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_REG_EOC;
    return HAL_OK;
}

uint32_t HAL_ADC_GetState(ADC_HandleTypeDef* hadc) {
    return hadc != nullptr ? hadc->State : 0U;
}

// Reading the result also clears EOC.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc) {
    if (hadc == nullptr || hadc->Instance != ADC1) {
        return 0U;
    }
    return ADC1->DR & 0x0FFFU;
}

__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) {
    (void)hadc;
}

}  // extern "C"

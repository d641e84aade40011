// ADC operations of the simulated microcontroller.
#include "mcu.h"

using vsim::mcu;

struct ADC_TypeDef {
    int id;
};
namespace {
ADC_TypeDef g_adc1{1};
// Null for a null handle or one whose Instance is not ADC1; the callers turn that into HAL_ERROR
// or 0.
vsim::Adc* adcOf(ADC_HandleTypeDef* h) {
    return h != nullptr && h->Instance == ADC1 ? &mcu().adc1 : nullptr;
}
// ConfigChannel stores an accepted value unchanged in sampleHalfCycles, so others must be refused
// first.
bool validSamplingTime(uint32_t t) {
    switch (t) {
        case ADC_SAMPLETIME_1CYCLE_5:
        case ADC_SAMPLETIME_7CYCLES_5:
        case ADC_SAMPLETIME_13CYCLES_5:
        case ADC_SAMPLETIME_28CYCLES_5:
        case ADC_SAMPLETIME_41CYCLES_5:
        case ADC_SAMPLETIME_55CYCLES_5:
        case ADC_SAMPLETIME_71CYCLES_5:
        case ADC_SAMPLETIME_239CYCLES_5:
            return true;
        default:
            return false;
    }
}
}  // namespace
ADC_TypeDef* const ADC1 = &g_adc1;

extern "C" {

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
    vsim::Adc* a = adcOf(hadc);
    // One right-aligned regular conversion, started by software.
    if (a == nullptr || hadc->Init.DataAlign != ADC_DATAALIGN_RIGHT ||
        hadc->Init.ScanConvMode != ADC_SCAN_DISABLE || hadc->Init.ContinuousConvMode != DISABLE ||
        hadc->Init.NbrOfConversion != 1U || hadc->Init.ExternalTrigConv != ADC_SOFTWARE_START) {
        return HAL_ERROR;
    }
    HAL_ADC_MspInit(hadc);
    a->configured = true;
    // Assigned, not merged: a repeated init drops earlier error and timeout bits.
    a->state = HAL_ADC_STATE_READY;
    hadc->State = a->state;
    mcu().note("ADC1 init");
    return HAL_OK;
}

// Refused as the chip refuses: a channel it does not have, a rank other than
// the one regular conversion, or a sampling time it does not offer. Selecting
// the internal sensor or reference powers them and waits for them to settle.
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
    vsim::Adc* a = adcOf(hadc);
    if (a == nullptr || sConfig == nullptr || !a->configured || sConfig->Channel > 17U ||
        sConfig->Rank != ADC_REGULAR_RANK_1 || !validSamplingTime(sConfig->SamplingTime)) {
        // The error bit stays through later starts and polls, which do not clear it; a new init
        // does.
        if (a != nullptr) {
            a->state |= HAL_ADC_STATE_ERROR_CONFIG;
            hadc->State = a->state;
        }
        return HAL_ERROR;
    }
    a->channel = sConfig->Channel;
    a->sampleHalfCycles = sConfig->SamplingTime;
    // Channels 16 and 17 are the internal ones. The wait of 10000 ns happens once, as sensorsOn
    // then stays set for later selections.
    if (sConfig->Channel >= 16U && !a->sensorsOn) {
        a->sensorsOn = true;
        mcu().advance(10000);  // sensor start-up time
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc) {
    vsim::Adc* a = adcOf(hadc);
    if (a == nullptr || !a->configured) {
        return HAL_ERROR;
    }
    vsim::Mcu& m = mcu();
    a->running = true;
    // The end time is fixed here from the present ADC clock; the input is not read until the poll.
    // Starting again while running restarts the conversion.
    a->doneAt = m.now() + a->conversionNs(m.adcclk);
    a->state =
        (a->state & ~(HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_TIMEOUT)) | HAL_ADC_STATE_REG_BUSY;
    hadc->State = a->state;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout) {
    vsim::Adc* a = adcOf(hadc);
    if (a == nullptr) {
        return HAL_ERROR;
    }
    vsim::Mcu& m = mcu();
    // Milliseconds to nanoseconds, widened first: 5000 ms is 5000000000 ns, more than 32 bits
    // hold.
    const vsim::Time limit = m.now() + static_cast<vsim::Time>(Timeout) * 1000000ULL;
    // A conversion ending exactly at the limit still succeeds. With none running the whole timeout
    // passes. A timeout leaves running and doneAt alone, so a later poll can still collect the
    // result.
    if (!a->running || a->stuck || a->doneAt > limit) {
        m.advanceTo(limit);  // interrupts run while the loop waits
        a->state |= HAL_ADC_STATE_TIMEOUT;
        hadc->State = a->state;
        return HAL_TIMEOUT;
    }
    m.advanceTo(a->doneAt);
    const bool sensor = a->channel >= 16U;
    // Sampled after time has advanced, so interrupts run meanwhile can affect the reading. Without
    // a sample source the result is 0.
    a->value = (!sensor || a->sensorsOn) && a->sample ? a->sample(a->channel) : 0U;
    a->value &= 0x0FFFU;
    // One result per start: another poll without a new start times out.
    a->running = false;
    a->state = (a->state & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_REG_EOC;
    hadc->State = a->state;
    return HAL_OK;
}

uint32_t HAL_ADC_GetState(ADC_HandleTypeDef* hadc) {
    vsim::Adc* a = adcOf(hadc);
    return a != nullptr ? a->state : 0U;
}

// Reading clears nothing; the last polled result stays until another poll completes.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc) {
    vsim::Adc* a = adcOf(hadc);
    return a != nullptr ? a->value : 0U;
}

// Weak, so an application's own definition replaces it.
__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) {
    (void)hadc;
}

}  // extern "C"

// The analog converter's conversions.
#ifndef VSIM_ENGINE_ADC_H
#define VSIM_ENGINE_ADC_H

#include <cstdint>
#include <functional>

#include "scheduler.h"

namespace vsim {

// ADC1: one regular channel at a time, software-started single conversions of
// sampling time + 12.5 ADC clock cycles. The board around the chip supplies
// the count of each channel (`sample`).
class Adc {
  public:
    bool configured = false;
    uint32_t channel = 0;
    uint32_t sampleHalfCycles = 3;  // sampling time of the selected channel
    bool sensorsOn = false;         // temperature sensor and reference powered
    uint32_t state = 0;             // HAL_ADC_STATE_ bits
    bool running = false;
    Time doneAt = 0;
    uint16_t value = 0;
    bool stuck = false;  // a conversion that never ends (fault injection)
    std::function<uint16_t(uint32_t channel)> sample;
    Time conversionNs(uint32_t adcclk) const {
        return (static_cast<Time>(sampleHalfCycles) + 25U) * 1000000000ULL / (2ULL * adcclk);
    }
};

}  // namespace vsim

#endif

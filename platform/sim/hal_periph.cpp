// Set-up of the peripherals the firmware configures at start-up but that the
// simulated microcontroller does not model in depth yet: each accepts its
// handle and notes the step, so the start-up order can be checked.
#include "mcu.h"

using vsim::mcu;

struct RTC_TypeDef {
    int id;
};

namespace {
RTC_TypeDef g_rtc{0};

template <typename H, typename I>
HAL_StatusTypeDef initPeripheral(H* handle, I* expected, const char* name, void (*msp)(H*)) {
    if (handle == nullptr || handle->Instance != expected) {
        return HAL_ERROR;
    }
    if (msp != nullptr) {
        msp(handle);
    }
    mcu().note(std::string(name) + " init");
    return HAL_OK;
}
}  // namespace

RTC_TypeDef* const RTC = &g_rtc;

extern "C" {

// The prescaler (or the automatic one-second setting) and the output on the
// tamper pin are checked as the chip's ranges allow; the clock is not modelled.
HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* h) {
    if (h != nullptr &&
        ((h->Init.AsynchPrediv != RTC_AUTO_1_SECOND && h->Init.AsynchPrediv > 0xFFFFFU) ||
         h->Init.OutPut > RTC_OUTPUTSOURCE_SECOND)) {
        return HAL_ERROR;
    }
    return initPeripheral(h, RTC, "RTC", HAL_RTC_MspInit);
}

__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef* h) {
    (void)h;
}

}  // extern "C"

#include "HW_TIMER_ZYP.h"

namespace {

// A raised flag holds its counter, so a late main loop stretches the period
// instead of queueing a raising.
inline void CountWhileLowered(uint32_t& counter, const volatile uint8_t& flag) {
    if (flag == 0U) {
        counter = counter + 1U;
    }
}

inline void RaiseAtThreshold(uint32_t& counter, volatile uint8_t& flag, uint32_t threshold) {
    if (counter >= threshold) {
        flag = 1U;
        counter = 0U;
    }
}

}  // namespace

void UserTimerLoop_Cycle1ms(HW_TIMER_ZYP_Dev* dev) {
    dev->msN = dev->msN + 1U;

    CountWhileLowered(dev->ms10, dev->ms10_f);
    CountWhileLowered(dev->ms100, dev->ms100_f);
    CountWhileLowered(dev->s1, dev->s1_f);
    CountWhileLowered(dev->s2, dev->s2_f);
    CountWhileLowered(dev->s10, dev->s10_f);

    dev->ms1_f = 1U;

    RaiseAtThreshold(dev->ms10, dev->ms10_f, HW_TIMER_ZYP_MS10_TICKS);
    RaiseAtThreshold(dev->ms100, dev->ms100_f, HW_TIMER_ZYP_MS100_TICKS);
    RaiseAtThreshold(dev->s1, dev->s1_f, HW_TIMER_ZYP_S1_TICKS);
    RaiseAtThreshold(dev->s2, dev->s2_f, HW_TIMER_ZYP_S2_TICKS);
    RaiseAtThreshold(dev->s10, dev->s10_f, HW_TIMER_ZYP_S10_TICKS);
}

void UserTimerLoopProcess(HW_TIMER_ZYP_Dev* dev) {
    if (dev->timerInitFlag == 0U) {
        dev->timerInitFlag = 1U;
        dev->timerInit();
    }
    dev->timerLoopProcess_User();
}

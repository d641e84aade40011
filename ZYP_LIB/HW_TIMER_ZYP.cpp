#include "HW_TIMER_ZYP.h"

namespace {

// A period flag's counter runs while the flag is lowered and raises it at the
// threshold; a raised flag holds its counter, so a late main loop stretches
// the period instead of queueing a raising.
inline __attribute__((always_inline)) void CountPeriod(uint32_t& counter, volatile uint8_t& flag,
                                                       uint32_t threshold) {
    if (flag != 0U) {
        return;
    }
    const uint32_t count = counter + 1U;
    if (count >= threshold) {
        flag = 1U;
        counter = 0U;
    } else {
        counter = count;
    }
}

}  // namespace

// Runs every millisecond in an interrupt: each field is read and written at
// most once.
void UserTimerLoop_Cycle1ms(HW_TIMER_ZYP_Dev* dev) {
    dev->msN = dev->msN + 1U;
    dev->ms1_f = 1U;
    CountPeriod(dev->ms10, dev->ms10_f, HW_TIMER_ZYP_MS10_TICKS);
    CountPeriod(dev->ms100, dev->ms100_f, HW_TIMER_ZYP_MS100_TICKS);
    CountPeriod(dev->s1, dev->s1_f, HW_TIMER_ZYP_S1_TICKS);
    CountPeriod(dev->s2, dev->s2_f, HW_TIMER_ZYP_S2_TICKS);
    CountPeriod(dev->s10, dev->s10_f, HW_TIMER_ZYP_S10_TICKS);
}

void UserTimerLoopProcess(HW_TIMER_ZYP_Dev* dev) {
    if (dev->timerInitFlag == 0U) {
        dev->timerInitFlag = 1U;
        dev->timerInit();
    }
    dev->timerLoopProcess_User();
}

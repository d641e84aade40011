// Timer operations of the simulated microcontroller.
#include "mcu.h"

using vsim::mcu;

// Translates the HAL's timer calls, and a set of direct PLATFORM_TIM calls, into operations on the
// four simulated timers. The HAL calls find the timer through a handle and keep the handle's State
// up to date; the direct ones take the instance and leave the handle alone. The time base and the
// four channels share one counter, so the started flags in the timer decide when it may stop.
// Initialise before starting the base. Events show up as flags, which either HAL_TIM_IRQHandler
// turns into callbacks or the firmware takes itself.
struct TIM_TypeDef {
    int index;
};
namespace {
TIM_TypeDef g_tim[4] = {{1}, {2}, {3}, {4}};
}
TIM_TypeDef* const TIM1 = &g_tim[0];
TIM_TypeDef* const TIM2 = &g_tim[1];
TIM_TypeDef* const TIM3 = &g_tim[2];
TIM_TypeDef* const TIM4 = &g_tim[3];

namespace vsim {
// Compares addresses and does not read the index field. An unknown instance gives nullptr, which
// callers turn into an error, a zero or no action.
Timer* Mcu::timer(TIM_TypeDef* t) {
    if (t == TIM1) {
        return &tim1;
    }
    if (t == TIM2) {
        return &tim2;
    }
    if (t == TIM3) {
        return &tim3;
    }
    if (t == TIM4) {
        return &tim4;
    }
    return nullptr;
}
}  // namespace vsim

namespace {

// Covers both a null handle and a foreign instance, so a non-null result also means that h may be
// dereferenced.
vsim::Timer* timerOf(TIM_HandleTypeDef* h) {
    return h == nullptr ? nullptr : mcu().timer(h->Instance);
}

// Channel constant to index 0..3; -1 for anything else.
int channelIndex(uint32_t ch) {
    // The index selects array entries and also shifts flag bits: channel 3 gives 2, and TIM_IT_CC1
    // << 2 is its interrupt bit.
    switch (ch) {
        case TIM_CHANNEL_1:
            return 0;
        case TIM_CHANNEL_2:
            return 1;
        case TIM_CHANNEL_3:
            return 2;
        case TIM_CHANNEL_4:
            return 3;
        default:
            return -1;
    }
}

// Stops the shared counter only when its last user has gone. If the base stops while channel 2
// still runs, the counter goes on.
void stopIfIdle(vsim::Timer* t) {
    if (!t->baseStarted && !t->channelStarted[0] && !t->channelStarted[1] &&
        !t->channelStarted[2] && !t->channelStarted[3]) {
        t->stop();
    }
}

HAL_StatusTypeDef initTimer(TIM_HandleTypeDef* h, const char* what) {
    vsim::Timer* t = timerOf(h);
    // Prescaler and period must fit 16-bit registers. The null test comes first because the others
    // read the handle.
    if (t == nullptr || h->Init.Prescaler > 0xFFFFU || h->Init.Period > 0xFFFFU ||
        h->Init.CounterMode != TIM_COUNTERMODE_UP) {
        return HAL_ERROR;
    }
    t->init(h->Init.Prescaler, h->Init.Period);
    // Set only on success, so a handle whose first init failed is still refused by
    // HAL_TIM_Base_Start_IT.
    h->State = HAL_TIM_STATE_READY;
    mcu().note(std::string(t->name()) + " " + what);
    return HAL_OK;
}

HAL_StatusTypeDef configChannel(TIM_HandleTypeDef* h, TIM_OC_InitTypeDef* c, uint32_t ch) {
    vsim::Timer* t = timerOf(h);
    const int i = channelIndex(ch);
    // Serves both output compare and PWM, which differ only in the OCMode given. The mode is
    // limited to 0 to 7 before it is narrowed to a byte.
    if (t == nullptr || c == nullptr || i < 0 || c->Pulse > 0xFFFFU || c->OCMode > 7U) {
        return HAL_ERROR;
    }
    t->configChannel(i, static_cast<uint8_t>(c->OCMode), c->Pulse,
                     c->OCPolarity == TIM_OCPOLARITY_LOW);
    return HAL_OK;
}

HAL_StatusTypeDef startChannel(TIM_HandleTypeDef* h, uint32_t ch, bool withIt) {
    vsim::Timer* t = timerOf(h);
    const int i = channelIndex(ch);
    if (t == nullptr || i < 0) {
        return HAL_ERROR;
    }
    // A second start is refused before anything changes, so the interrupt enable of the first
    // start stays as it was.
    if (t->channelStarted[i]) {
        return HAL_ERROR;  // the channel already runs
    }
    t->channelStarted[i] = true;
    if (withIt) {
        t->enableIt(TIM_IT_CC1 << i, true);
    }
    t->enableChannel(i, true);
    // Called even if the base or another channel already runs the counter; the channel's own
    // settings are in place by then.
    t->start();
    return HAL_OK;
}

HAL_StatusTypeDef stopChannel(TIM_HandleTypeDef* h, uint32_t ch, bool withIt) {
    vsim::Timer* t = timerOf(h);
    const int i = channelIndex(ch);
    if (t == nullptr || i < 0) {
        return HAL_ERROR;
    }
    if (withIt) {
        t->enableIt(TIM_IT_CC1 << i, false);
    }
    t->enableChannel(i, false);
    // Must come before stopIfIdle, which would otherwise still count this channel as a user.
    // Stopping a channel that was not started is no error.
    t->channelStarted[i] = false;
    stopIfIdle(t);
    return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    // The firmware's hook runs only for a handle still in the reset state, so initialising again
    // does not repeat it. State is read here, before initTimer checks the handle, hence the
    // separate null test.
    if (htim->State == HAL_TIM_STATE_RESET) {
        HAL_TIM_Base_MspInit(htim);
    }
    return initTimer(htim, "init");
}

HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim) {
    // No hook is called, but State becomes ready. If this runs before HAL_TIM_Base_Init on the
    // same handle, that call will skip its hook.
    return initTimer(htim, "output compare");
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
    return initTimer(htim, "PWM");
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* c) {
    // Only the internal clock is modelled.
    return timerOf(htim) != nullptr && c != nullptr && c->ClockSource == TIM_CLOCKSOURCE_INTERNAL
               ? HAL_OK
               : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* c) {
    // The settings are accepted without being stored, so they do not change how the timer behaves.
    return timerOf(htim) != nullptr && c != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIM_SlaveConfigSynchro(TIM_HandleTypeDef* htim, TIM_SlaveConfigTypeDef* c) {
    return timerOf(htim) != nullptr && c != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* c,
                                           uint32_t Channel) {
    return configChannel(htim, c, Channel);
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* c,
                                            uint32_t Channel) {
    return configChannel(htim, c, Channel);
}

HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim,
                                                TIM_BreakDeadTimeConfigTypeDef* c) {
    // Only TIM1 is accepted, as the advanced timer with break and dead-time hardware. Nothing is
    // stored.
    return htim != nullptr && htim->Instance == TIM1 && c != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    vsim::Timer* t = timerOf(htim);
    // The ready state is needed, so a second start without a stop fails. Starting a channel does
    // not look at State and works independently.
    if (t == nullptr || htim->State != HAL_TIM_STATE_READY) {
        return HAL_ERROR;
    }
    htim->State = HAL_TIM_STATE_BUSY;
    t->baseStarted = true;
    t->enableIt(TIM_IT_UPDATE, true);
    t->start();
    mcu().note(std::string(t->name()) + " start");
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
    vsim::Timer* t = timerOf(htim);
    if (t == nullptr) {
        return HAL_ERROR;
    }
    t->enableIt(TIM_IT_UPDATE, false);
    // Cleared before stopIfIdle, so the counter stops unless a channel still needs it.
    t->baseStarted = false;
    stopIfIdle(t);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_OC_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
    return startChannel(htim, Channel, true);
}

HAL_StatusTypeDef HAL_TIM_OC_Stop_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
    return stopChannel(htim, Channel, true);
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel) {
    return startChannel(htim, Channel, false);
}

HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t Channel) {
    return stopChannel(htim, Channel, false);
}

HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef* htim, uint32_t Channel) {
    vsim::Timer* t = timerOf(htim);
    const int i = channelIndex(Channel);
    // A handle in the reset state reports its channels as reset, whatever the timer's own flags
    // say.
    if (t == nullptr || i < 0 || htim->State == HAL_TIM_STATE_RESET) {
        return HAL_TIM_CHANNEL_STATE_RESET;
    }
    return t->channelStarted[i] ? HAL_TIM_CHANNEL_STATE_BUSY : HAL_TIM_CHANNEL_STATE_READY;
}

// Serves every flagged and enabled event of the timer: compare channels
// first, then the update, each with its callback.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    vsim::Timer* t = timerOf(htim);
    if (t == nullptr) {
        return;
    }
    static const HAL_TIM_ActiveChannel active[4] = {
        HAL_TIM_ACTIVE_CHANNEL_1, HAL_TIM_ACTIVE_CHANNEL_2, HAL_TIM_ACTIVE_CHANNEL_3,
        HAL_TIM_ACTIVE_CHANNEL_4};
    for (int i = 0; i < 4; ++i) {
        const uint32_t bit = TIM_IT_CC1 << i;
        // An event needs both its flag and its enable bit. Both are read anew for each channel, so
        // a callback that disables a later channel's interrupt takes effect in the same pass.
        if ((t->sr() & bit) != 0U && (t->dier() & bit) != 0U) {
            // Clearing comes before the callbacks, so a match that occurs while they run is kept
            // for the next call.
            t->clearFlags(bit);
            // Callbacks learn from this field which channel matched, so it is valid only during
            // them. Both callbacks are called for each match, whether the channel does output
            // compare or PWM.
            htim->Channel = active[i];
            HAL_TIM_OC_DelayElapsedCallback(htim);
            HAL_TIM_PWM_PulseFinishedCallback(htim);
            htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
        }
    }
    // The flags are read again after the channels, so an update that arises during a compare
    // callback is still served in this call.
    if ((t->sr() & TIM_IT_UPDATE) != 0U && (t->dier() & TIM_IT_UPDATE) != 0U) {
        t->clearFlags(TIM_IT_UPDATE);
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}

// These weak defaults do nothing and let the firmware link without them; a normal definition of
// the same name replaces them.
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
    (void)htim;
}

void PLATFORM_TIM_SetOutputCompareMode(TIM_TypeDef* tim, uint32_t channel, uint32_t mode) {
    vsim::Timer* t = mcu().timer(tim);
    const int i = channelIndex(channel);
    // Modes above TIM_OCMODE_PWM2 and unknown channels are ignored silently, unlike in
    // configChannel, which reports an error.
    if (t != nullptr && i >= 0 && mode <= TIM_OCMODE_PWM2) {
        t->setOutputCompareMode(i, static_cast<uint8_t>(mode));
    }
}

void PLATFORM_TIM_SetCompare(TIM_TypeDef* tim, uint32_t channel, uint32_t value) {
    vsim::Timer* t = mcu().timer(tim);
    const int i = channelIndex(channel);
    if (t != nullptr && i >= 0) {
        t->setCompare(i, value);
    }
}

uint32_t PLATFORM_TIM_GetCompare(TIM_TypeDef* tim, uint32_t channel) {
    vsim::Timer* t = mcu().timer(tim);
    const int i = channelIndex(channel);
    // An unknown timer or channel gives 0, which a caller cannot tell from a real compare value of
    // 0.
    return t != nullptr && i >= 0 ? t->compare(i) : 0U;
}

void PLATFORM_TIM_SetAutoreload(TIM_TypeDef* tim, uint32_t value) {
    if (vsim::Timer* t = mcu().timer(tim)) {
        t->setAutoreload(value);
    }
}

void PLATFORM_TIM_SetCounter(TIM_TypeDef* tim, uint32_t value) {
    if (vsim::Timer* t = mcu().timer(tim)) {
        t->setCounter(value);
    }
}

uint32_t PLATFORM_TIM_GetCounter(TIM_TypeDef* tim) {
    vsim::Timer* t = mcu().timer(tim);
    return t != nullptr ? t->counter() : 0U;
}

void PLATFORM_TIM_EnableIT(TIM_TypeDef* tim, uint32_t it) {
    if (vsim::Timer* t = mcu().timer(tim)) {
        // The bits in it may name several interrupts at once. The started flags are not touched,
        // so enabling an interrupt does not start the counter.
        t->enableIt(it, true);
    }
}

void PLATFORM_TIM_DisableIT(TIM_TypeDef* tim, uint32_t it) {
    if (vsim::Timer* t = mcu().timer(tim)) {
        t->enableIt(it, false);
    }
}

uint32_t PLATFORM_TIM_GetITSource(TIM_TypeDef* tim, uint32_t it) {
    vsim::Timer* t = mcu().timer(tim);
    // The result is the masked bits, not 0 or 1: testing bit 0x02 gives 2 when it is enabled.
    return t != nullptr ? (t->dier() & it) : 0U;
}

uint32_t PLATFORM_TIM_GetFlag(TIM_TypeDef* tim, uint32_t flag) {
    vsim::Timer* t = mcu().timer(tim);
    return t != nullptr ? (t->sr() & flag) : 0U;
}

void PLATFORM_TIM_ClearFlag(TIM_TypeDef* tim, uint32_t flag) {
    if (vsim::Timer* t = mcu().timer(tim)) {
        t->clearFlags(flag);
    }
}

uint32_t PLATFORM_TIM_TakeITFlags(TIM_TypeDef* tim, uint32_t it) {
    vsim::Timer* t = mcu().timer(tim);
    if (t == nullptr) {
        return 0U;
    }
    // Takes only events that are flagged, enabled and asked for. With flags 0x07, enables 0x05 and
    // a request of 0x06, the result is 0x04.
    const uint32_t taken = t->sr() & t->dier() & it;
    if (taken != 0U) {
        // Just the returned bits are cleared, so an event outside the request or not enabled keeps
        // its flag for someone else.
        t->clearFlags(taken);
    }
    return taken;
}

void PLATFORM_TIM_SetInterval(TIM_TypeDef* tim, uint32_t channel, uint32_t value) {
    vsim::Timer* t = mcu().timer(tim);
    const int i = channelIndex(channel);
    if (t == nullptr) {
        return;
    }
    // An unknown channel skips only the compare value; the period is still set and the counter
    // restarted.
    if (i >= 0) {
        t->setCompare(i, value);
    }
    // Reload and compare get the same value, so the match falls on the last count of the period.
    // The counter is reset last, so counting restarts from 0 after both new values have been
    // written.
    t->setAutoreload(value);
    t->setCounter(0U);
}

}  // extern "C"

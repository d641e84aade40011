// Timers on the chip: time base, output compare and PWM channels, master and
// slave modes, TIM1's break and dead-time register, the interrupt handler and
// the short register accessors the step interrupt uses.
#include "registers.h"

TIM_TypeDef* const TIM1 = &periph_tim1;
TIM_TypeDef* const TIM2 = &periph_tim2;
TIM_TypeDef* const TIM3 = &periph_tim3;
TIM_TypeDef* const TIM4 = &periph_tim4;

namespace {

// CR1.
constexpr uint32_t kCr1Enable = 1U << 0;
constexpr uint32_t kCr1ArrPreload = 1U << 7;
constexpr uint32_t kCr1ClockDivShift = 8;
// CR2: master mode (trigger output) and TIM1's output idle states.
constexpr uint32_t kCr2MmsShift = 4;
constexpr uint32_t kCr2MmsMask = 7U << kCr2MmsShift;
constexpr uint32_t kCr2IdleShift = 8;  // OISx at 8 + 2(x-1), OISxN one above
// SMCR.
constexpr uint32_t kSmcrSmsMask = 7U;
constexpr uint32_t kSmcrTsShift = 4;
constexpr uint32_t kSmcrTsMask = 7U << kSmcrTsShift;
constexpr uint32_t kSmcrMsm = 1U << 7;
constexpr uint32_t kSmcrExternalMask = 0xFF00U;  // ETF, ETPS, ECE, ETP
// DIER and SR share the event bits.
constexpr uint32_t kUpdate = TIM_IT_UPDATE;
constexpr uint32_t kCompareFlags = TIM_IT_CC1 | TIM_IT_CC2 | TIM_IT_CC3 | TIM_IT_CC4;
// EGR.
constexpr uint32_t kEgrUpdate = 1U << 0;
// CCMRx, per channel byte: output selected (CCxS 00), fast, preload, mode.
constexpr uint32_t kOcFast = 1U << 2;
constexpr uint32_t kOcPreload = 1U << 3;
constexpr uint32_t kOcModeShift = 4;
// CCER, per channel nibble.
constexpr uint32_t kCcEnable = 1U << 0;
constexpr uint32_t kCcPolarityLow = 1U << 1;
constexpr uint32_t kCcNPolarityLow = 1U << 3;
constexpr uint32_t kCcAllEnables = 0x1111U;
// BDTR.
constexpr uint32_t kBdtrLockShift = 8;
constexpr uint32_t kBdtrOssi = 1U << 10;
constexpr uint32_t kBdtrOssr = 1U << 11;
constexpr uint32_t kBdtrBreakEnable = 1U << 12;
constexpr uint32_t kBdtrBreakHigh = 1U << 13;
constexpr uint32_t kBdtrAutoOutput = 1U << 14;
constexpr uint32_t kBdtrMainOutput = 1U << 15;

bool knownTimer(const TIM_TypeDef* t) {
    return t == TIM1 || t == TIM2 || t == TIM3 || t == TIM4;
}

bool validHandle(const TIM_HandleTypeDef* h) {
    return h != nullptr && knownTimer(h->Instance);
}

// Channel constants are 0, 4, 8, 12: the channel index times four.
bool validChannel(uint32_t ch) {
    return (ch & 3U) == 0U && ch <= TIM_CHANNEL_4;
}

uint32_t enableBit(uint32_t ch) {
    return kCcEnable << ch;  // CCER nibble n starts at bit 4n
}

Reg& modeRegister(TIM_TypeDef* t, uint32_t ch) {
    return (&t->CCMR1)[(ch >> 3) & 1U];  // channels 1, 2 in CCMR1; 3, 4 in CCMR2
}

uint32_t modeByteShift(uint32_t ch) {
    return (ch & 4U) << 1;  // 0 for channels 1 and 3, 8 for 2 and 4
}

Reg& compareRegister(TIM_TypeDef* t, uint32_t ch) {
    return (&t->CCR1)[(ch >> 2) & 3U];
}

HAL_StatusTypeDef initTimer(TIM_HandleTypeDef* h) {
    if (!validHandle(h)) {
        return HAL_ERROR;
    }
    const TIM_Base_InitTypeDef& in = h->Init;
    if (in.Prescaler > 0xFFFFU || in.Period > 0xFFFFU || in.CounterMode != TIM_COUNTERMODE_UP ||
        in.ClockDivision > 2U || in.RepetitionCounter > 0xFFU) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = h->Instance;
    // Stopped, counting up, as configured.
    t->CR1 = (in.ClockDivision << kCr1ClockDivShift) |
             (in.AutoReloadPreload != TIM_AUTORELOAD_PRELOAD_DISABLE ? kCr1ArrPreload : 0U);
    t->ARR = in.Period;
    t->PSC = in.Prescaler;
    if (t == TIM1) {
        t->RCR = in.RepetitionCounter;
    }
    // The prescaler only takes a new value at an update event: make one now,
    // and drop the flag it raises (and any left from before).
    t->EGR = kEgrUpdate;
    t->SR = 0U;
    h->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef configChannel(TIM_HandleTypeDef* h, const TIM_OC_InitTypeDef* c, uint32_t ch,
                                bool pwm) {
    if (!validHandle(h) || c == nullptr || !validChannel(ch) || c->Pulse > 0xFFFFU ||
        c->OCMode > TIM_OCMODE_PWM2 || c->OCPolarity > TIM_OCPOLARITY_LOW) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = h->Instance;
    const uint32_t index = ch >> 2;
    const uint32_t ccer = t->CCER;
    const uint32_t enable = enableBit(ch);
    t->CCER = ccer & ~enable;  // the output off while the channel changes

    compareRegister(t, ch) = c->Pulse;  // before the preload goes on: at once
    // Written as one byte: a forced mode acts on the reference at once, a
    // match mode keeps its present level until the next match.
    uint32_t field = c->OCMode << kOcModeShift;
    if (pwm) {
        field |= kOcPreload;
        if (c->OCFastMode != TIM_OCFAST_DISABLE) {
            field |= kOcFast;
        }
    }
    Reg& ccmr = modeRegister(t, ch);
    const uint32_t shift = modeByteShift(ch);
    ccmr = (ccmr & ~(0xFFU << shift)) | (field << shift);

    uint32_t polarity = c->OCPolarity == TIM_OCPOLARITY_LOW ? (kCcPolarityLow << ch) : 0U;
    uint32_t polarityMask = kCcPolarityLow << ch;
    if (t == TIM1) {
        const uint32_t idleShift = kCr2IdleShift + 2U * index;
        uint32_t idle = c->OCIdleState != TIM_OCIDLESTATE_RESET ? 1U : 0U;
        if (index < 3U) {  // channel 4 has no complementary output
            idle |= c->OCNIdleState != TIM_OCNIDLESTATE_RESET ? 2U : 0U;
            polarityMask |= kCcNPolarityLow << ch;
            polarity |= c->OCNPolarity != TIM_OCNPOLARITY_HIGH ? (kCcNPolarityLow << ch) : 0U;
        }
        t->CR2 = (t->CR2 & ~(3U << idleShift)) | (idle << idleShift);
    }
    t->CCER = (ccer & ~(polarityMask | enable)) | polarity | (ccer & enable);
    return HAL_OK;
}

// The counter stops once nothing on the timer runs; TIM1's outputs go off
// with their last channel.
void stopIfIdle(TIM_HandleTypeDef* h) {
    TIM_TypeDef* t = h->Instance;
    if ((t->CCER & kCcAllEnables) != 0U) {
        return;
    }
    if (t == TIM1) {
        t->BDTR = t->BDTR & ~kBdtrMainOutput;
    }
    if (h->State != HAL_TIM_STATE_BUSY) {
        t->CR1 = t->CR1 & ~kCr1Enable;
    }
}

HAL_StatusTypeDef startChannel(TIM_HandleTypeDef* h, uint32_t ch, bool withIt) {
    if (!validHandle(h) || !validChannel(ch)) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = h->Instance;
    if ((t->CCER & enableBit(ch)) != 0U) {
        return HAL_ERROR;  // the channel already runs
    }
    if (withIt) {
        t->DIER = t->DIER | (TIM_IT_CC1 << (ch >> 2));
    }
    t->CCER = t->CCER | enableBit(ch);
    if (t == TIM1) {
        t->BDTR = t->BDTR | kBdtrMainOutput;
    }
    t->CR1 = t->CR1 | kCr1Enable;
    return HAL_OK;
}

HAL_StatusTypeDef stopChannel(TIM_HandleTypeDef* h, uint32_t ch, bool withIt) {
    if (!validHandle(h) || !validChannel(ch)) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = h->Instance;
    if (withIt) {
        t->DIER = t->DIER & ~(TIM_IT_CC1 << (ch >> 2));
    }
    t->CCER = t->CCER & ~enableBit(ch);
    stopIfIdle(h);
    return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        HAL_TIM_Base_MspInit(htim);
    }
    return initTimer(htim);
}

HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim) {
    return initTimer(htim);
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
    return initTimer(htim);
}

// Only the internal clock: slave mode and external trigger off.
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* c) {
    if (!validHandle(htim) || c == nullptr || c->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = htim->Instance;
    t->SMCR = t->SMCR & ~(kSmcrSmsMask | kSmcrTsMask | kSmcrExternalMask);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* c) {
    if (!validHandle(htim) || c == nullptr || c->MasterOutputTrigger > 7U) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = htim->Instance;
    t->CR2 = (t->CR2 & ~kCr2MmsMask) | (c->MasterOutputTrigger << kCr2MmsShift);
    t->SMCR = c->MasterSlaveMode != TIM_MASTERSLAVEMODE_DISABLE ? (t->SMCR | kSmcrMsm)
                                                                : (t->SMCR & ~kSmcrMsm);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_SlaveConfigSynchro(TIM_HandleTypeDef* htim, TIM_SlaveConfigTypeDef* c) {
    if (!validHandle(htim) || c == nullptr || c->SlaveMode > 7U || c->InputTrigger > 7U) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = htim->Instance;
    uint32_t v = t->SMCR & ~(kSmcrSmsMask | kSmcrTsMask);
    v |= (c->InputTrigger << kSmcrTsShift) | c->SlaveMode;
    t->SMCR = v;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* c,
                                           uint32_t Channel) {
    return configChannel(htim, c, Channel, false);
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* c,
                                            uint32_t Channel) {
    return configChannel(htim, c, Channel, true);
}

// TIM1's break and dead-time register in one write; the main output enable
// stays as the channel starts and stops set it.
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim,
                                                TIM_BreakDeadTimeConfigTypeDef* c) {
    if (htim == nullptr || htim->Instance != TIM1 || c == nullptr || c->DeadTime > 0xFFU ||
        c->LockLevel > 3U) {
        return HAL_ERROR;
    }
    uint32_t v = periph_tim1.BDTR & kBdtrMainOutput;
    v |= c->DeadTime | (c->LockLevel << kBdtrLockShift);
    v |= c->OffStateIDLEMode != TIM_OSSI_DISABLE ? kBdtrOssi : 0U;
    v |= c->OffStateRunMode != TIM_OSSR_DISABLE ? kBdtrOssr : 0U;
    v |= c->BreakState != TIM_BREAK_DISABLE ? kBdtrBreakEnable : 0U;
    v |= c->BreakPolarity == TIM_BREAKPOLARITY_HIGH ? kBdtrBreakHigh : 0U;
    v |= c->AutomaticOutput != TIM_AUTOMATICOUTPUT_DISABLE ? kBdtrAutoOutput : 0U;
    periph_tim1.BDTR = v;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    if (!validHandle(htim) || htim->State != HAL_TIM_STATE_READY) {
        return HAL_ERROR;
    }
    htim->State = HAL_TIM_STATE_BUSY;
    TIM_TypeDef* t = htim->Instance;
    t->DIER = t->DIER | kUpdate;
    t->CR1 = t->CR1 | kCr1Enable;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
    if (!validHandle(htim)) {
        return HAL_ERROR;
    }
    TIM_TypeDef* t = htim->Instance;
    t->DIER = t->DIER & ~kUpdate;
    htim->State = HAL_TIM_STATE_READY;
    stopIfIdle(htim);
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

// A channel runs while its output is enabled: the starts set the enable,
// the stops clear it, and nothing else does.
HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef* htim, uint32_t Channel) {
    if (!validHandle(htim) || !validChannel(Channel) || htim->State == HAL_TIM_STATE_RESET) {
        return HAL_TIM_CHANNEL_STATE_RESET;
    }
    return (htim->Instance->CCER & enableBit(Channel)) != 0U ? HAL_TIM_CHANNEL_STATE_BUSY
                                                             : HAL_TIM_CHANNEL_STATE_READY;
}

// Serves every flagged and enabled event as read on entry: the compare
// channels first, then the update. A flag is cleared by writing 0 to its
// bit alone, so an event that comes meanwhile is not lost.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    TIM_TypeDef* t = htim->Instance;
    const uint32_t pending = t->SR & t->DIER;
    uint32_t cc = pending & kCompareFlags;
    while (cc != 0U) {
        const uint32_t bit = cc & (0U - cc);  // lowest channel first
        cc &= cc - 1U;
        t->SR = ~bit;
        htim->Channel = static_cast<HAL_TIM_ActiveChannel>(bit >> 1);  // CCxIF is bit x
        HAL_TIM_OC_DelayElapsedCallback(htim);
        HAL_TIM_PWM_PulseFinishedCallback(htim);
        htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
    }
    if ((pending & kUpdate) != 0U) {
        t->SR = ~kUpdate;
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}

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

// Register accessors for the step interrupt's path: a channel is one of the
// TIM_CHANNEL_x constants; no further checks.

// Only the channel's three mode bits change: the reference keeps its level
// until the next match (a forced mode sets it at once).
void PLATFORM_TIM_SetOutputCompareMode(TIM_TypeDef* tim, uint32_t channel, uint32_t mode) {
    if (mode > TIM_OCMODE_PWM2) {
        return;
    }
    Reg& ccmr = modeRegister(tim, channel);
    const uint32_t shift = modeByteShift(channel) + kOcModeShift;
    ccmr = (ccmr & ~(7U << shift)) | (mode << shift);
}

void PLATFORM_TIM_SetCompare(TIM_TypeDef* tim, uint32_t channel, uint32_t value) {
    compareRegister(tim, channel) = value;
}

uint32_t PLATFORM_TIM_GetCompare(TIM_TypeDef* tim, uint32_t channel) {
    return compareRegister(tim, channel);
}

void PLATFORM_TIM_SetAutoreload(TIM_TypeDef* tim, uint32_t value) {
    tim->ARR = value;
}

void PLATFORM_TIM_SetCounter(TIM_TypeDef* tim, uint32_t value) {
    tim->CNT = value;
}

uint32_t PLATFORM_TIM_GetCounter(TIM_TypeDef* tim) {
    return tim->CNT;
}

void PLATFORM_TIM_EnableIT(TIM_TypeDef* tim, uint32_t it) {
    tim->DIER = tim->DIER | it;
}

void PLATFORM_TIM_DisableIT(TIM_TypeDef* tim, uint32_t it) {
    tim->DIER = tim->DIER & ~it;
}

uint32_t PLATFORM_TIM_GetITSource(TIM_TypeDef* tim, uint32_t it) {
    return tim->DIER & it;
}

uint32_t PLATFORM_TIM_GetFlag(TIM_TypeDef* tim, uint32_t flag) {
    return tim->SR & flag;
}

void PLATFORM_TIM_ClearFlag(TIM_TypeDef* tim, uint32_t flag) {
    tim->SR = ~flag;  // flags clear on 0; a 1 leaves a flag as it is
}

uint32_t PLATFORM_TIM_TakeITFlags(TIM_TypeDef* tim, uint32_t it) {
    const uint32_t taken = tim->SR & tim->DIER & it;
    if (taken != 0U) {
        tim->SR = ~taken;
    }
    return taken;
}

void PLATFORM_TIM_SetInterval(TIM_TypeDef* tim, uint32_t channel, uint32_t value) {
    compareRegister(tim, channel) = value;
    tim->ARR = value;
    tim->CNT = 0U;
}

}  // extern "C"

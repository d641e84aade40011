// The timers' counting, compare matches, outputs and interrupts, in virtual
// time.
#include "timer.h"

#include "mcu.h"

namespace vsim {

Timer::Timer(const char* name, IRQn_Type updateIrq, IRQn_Type ccIrq, bool apb2)
    : name_(name), updateExc_(ExcOf(updateIrq)), ccExc_(ExcOf(ccIrq)), apb2_(apb2), ev_([this] {
          onEvent();
      }) {}

void Timer::attach(Mcu* m) {
    m_ = m;
    m->sched.add(&ev_);
}

uint64_t Timer::clock() const {
    return apb2_ ? m_->apb2TimerClock() : m_->apb1TimerClock();
}

Time Timer::tickTime(uint64_t ticks) const {
    const uint64_t clk = clock();
    // In 64 bits when the product fits (always, but for ticks far from ref).
    uint64_t scaled = 0;
    if (!__builtin_mul_overflow(ticks, (psc_ + 1ULL) * 1000000000ULL, &scaled)) {
        return refTime_ + scaled / clk;
    }
    const unsigned __int128 ns =
        static_cast<unsigned __int128>(ticks) * (psc_ + 1ULL) * 1000000000ULL / clk;
    return refTime_ + static_cast<Time>(ns);
}

uint64_t Timer::ticksAt(Time t) const {
    if (t <= refTime_) {
        return 0;
    }
    const uint64_t clk = clock();
    const uint64_t den = (psc_ + 1ULL) * 1000000000ULL;
    uint64_t k = 0;
    uint64_t num = 0;
    if (!__builtin_mul_overflow(t - refTime_, clk, &num)) {
        k = num / den;
    } else {
        k = static_cast<uint64_t>(static_cast<unsigned __int128>(t - refTime_) * clk / den);
    }
    // Integer rounding of tickTime can put a boundary a nanosecond late. (It
    // never puts one early: k ticks take at most t - ref, rounded down.)
    while (tickTime(k + 1) <= t) {
        ++k;
    }
    return k;
}

uint32_t Timer::counter() const {
    return running_ ? counterAfter(ticksAt(m_->now())) : refCnt_;
}

uint32_t Timer::counterAfter(uint64_t k) const {
    const uint64_t period = arr_ + 1ULL;
    if (refCnt_ > arr_) {
        // Counting up past the reload value to 0xFFFF, then wrapping.
        const uint64_t toWrap = 0x10000ULL - refCnt_;
        if (k < toWrap) {
            return static_cast<uint32_t>(refCnt_ + k);
        }
        return static_cast<uint32_t>((k - toWrap) % period);
    }
    return static_cast<uint32_t>((refCnt_ + k) % period);
}

void Timer::sync() {
    if (!running_) {
        return;
    }
    // Once synced at an instant, ref lies within a tick of it: another sync
    // then finds no whole tick and changes nothing (the counter value
    // written meanwhile stays), as long as ref, prescaler and clock are the
    // same.
    const Time t = m_->now();
    const uint64_t clk = clock();
    if (t == synced_.at && refTime_ == synced_.ref && psc_ == synced_.psc && clk == synced_.clk) {
        return;
    }
    const uint64_t k = ticksAt(t);
    const uint32_t cnt = counterAfter(k);
    refTime_ = tickTime(k);
    refCnt_ = cnt;
    synced_ = {t, refTime_, psc_, clk};
}

void Timer::init(uint32_t psc, uint32_t arr) {
    if (ev_.armed() || running_) {
        stop();
    }
    psc_ = psc & 0xFFFF;
    arr_ = arr & 0xFFFF;
    refCnt_ = 0;
    sr_ = 0;
}

void Timer::start() {
    if (running_) {
        return;
    }
    running_ = true;
    refTime_ = m_->now();
    reschedule();
}

void Timer::stop() {
    sync();
    running_ = false;
    m_->sched.cancel(&ev_);
}

void Timer::setAutoreload(uint32_t v) {
    sync();
    arr_ = v & 0xFFFF;
    reschedule();
}

void Timer::setCounter(uint32_t v) {
    sync();
    refCnt_ = v & 0xFFFF;
    reschedule();
}

void Timer::setCompare(int ch, uint32_t v) {
    Channel& c = ch_[ch];
    c.written = v & 0xFFFF;
    if (c.preload && running_) {
        return;  // taken at the next update event
    }
    sync();
    c.ccr = c.written;
    if (c.mode == TIM_OCMODE_PWM1 || c.mode == TIM_OCMODE_PWM2) {
        refAtCount(ch, refCnt_, false);
        applyOutput(ch);
    }
    reschedule();
}

void Timer::setPrescaler(uint32_t psc) {
    sync();
    psc_ = psc & 0xFFFF;
    reschedule();
}

void Timer::setComparePreload(int ch, bool on) {
    Channel& c = ch_[ch];
    c.preload = on;
    if (!on && c.ccr != c.written) {
        setCompare(ch, c.written);
    }
}

void Timer::setPolarity(int ch, bool low) {
    ch_[ch].polarityLow = low;
    applyOutput(ch);
}

void Timer::raiseFlags(uint32_t bits) {
    sr_ |= bits;
    updateIrq();
}

void Timer::generateUpdate(bool transfer, bool flag) {
    sync();
    if (running_) {
        refTime_ = m_->now();
    }
    refCnt_ = 0;
    for (int i = 0; i < 4; ++i) {
        Channel& c = ch_[i];
        if (transfer && c.preload) {
            c.ccr = c.written;
        }
        if (c.mode == TIM_OCMODE_PWM1 || c.mode == TIM_OCMODE_PWM2) {
            refAtCount(i, 0, false);
        }
        applyOutput(i);
    }
    if (flag) {
        sr_ |= TIM_IT_UPDATE;
    }
    reschedule();
    updateIrq();
}

void Timer::enableIt(uint32_t bits, bool on) {
    dier_ = on ? (dier_ | bits) : (dier_ & ~bits);
    updateIrq();
}

void Timer::clearFlags(uint32_t bits) {
    sr_ &= ~bits;
    updateIrq();
}

void Timer::configChannel(int ch, uint8_t mode, uint32_t pulse, bool polarityLow) {
    sync();
    Channel& c = ch_[ch];
    c.ccr = c.written = pulse & 0xFFFF;
    c.polarityLow = polarityLow;
    // The PWM set-up turns on compare preload, output compare does not.
    c.preload = mode == TIM_OCMODE_PWM1 || mode == TIM_OCMODE_PWM2;
    setOutputCompareMode(ch, mode);
    reschedule();
}

void Timer::setOutputCompareMode(int ch, uint8_t mode) {
    sync();
    Channel& c = ch_[ch];
    c.mode = mode;
    // The match modes keep the reference level; forcing sets it.
    if (mode == TIM_OCMODE_FORCED_ACTIVE) {
        c.ref = true;
    } else if (mode == TIM_OCMODE_FORCED_INACTIVE) {
        c.ref = false;
    } else if (mode == TIM_OCMODE_PWM1 || mode == TIM_OCMODE_PWM2) {
        refAtCount(ch, refCnt_, false);
    }
    applyOutput(ch);
}

void Timer::enableChannel(int ch, bool on) {
    ch_[ch].outputEnabled = on;
    applyOutput(ch);
}

void Timer::bindPin(int ch, GpioPort* port, int pin) {
    ch_[ch].port = port;
    ch_[ch].pin = pin;
    applyOutput(ch);
}

void Timer::applyOutput(int ch) {
    Channel& c = ch_[ch];
    if (c.port == nullptr) {
        return;
    }
    // A disabled channel drives its idle (inactive) level.
    const bool lvl = c.outputEnabled ? (c.ref != c.polarityLow) : false;
    c.port->setAf(c.pin, lvl);
}

// OCxREF for the PWM modes at counter value cnt; for the match modes, the
// effect of a match at cnt.
void Timer::refAtCount(int ch, uint32_t cnt, bool atMatch) {
    Channel& c = ch_[ch];
    switch (c.mode) {
        case TIM_OCMODE_PWM1:
            c.ref = cnt < c.ccr;
            break;
        case TIM_OCMODE_PWM2:
            c.ref = cnt >= c.ccr;
            break;
        case TIM_OCMODE_TOGGLE:
            if (atMatch) {
                c.ref = !c.ref;
            }
            break;
        case TIM_OCMODE_ACTIVE:
            if (atMatch) {
                c.ref = true;
            }
            break;
        case TIM_OCMODE_INACTIVE:
            if (atMatch) {
                c.ref = false;
            }
            break;
        default:
            break;
    }
}

void Timer::updateIrq() {
    Nvic& n = m_->nvic;
    const uint32_t active = sr_ & dier_;
    if (updateExc_ == ccExc_) {
        n.setLine(updateExc_, active != 0);
    } else {
        n.setLine(updateExc_, (active & TIM_IT_UPDATE) != 0);
        n.setLine(ccExc_, (active & ~TIM_IT_UPDATE) != 0);
    }
}

// Schedules the next counter value at which something happens: a compare
// match of a channel or the wrap to 0 (update event).
void Timer::reschedule() {
    Mcu& m = *m_;
    if (!running_) {
        m.sched.cancel(&ev_);
        return;
    }
    const uint32_t cnt = refCnt_;
    // Ticks from ref until the counter next wraps to 0.
    const uint64_t toWrap = (cnt > arr_ ? 0x10000ULL : arr_ + 1ULL) - cnt;
    uint64_t best = toWrap;
    for (const Channel& c : ch_) {
        uint64_t d;
        if (c.ccr > cnt && (c.ccr <= arr_ || cnt > arr_)) {
            d = c.ccr - cnt;
        } else if (c.ccr <= arr_) {
            d = toWrap + c.ccr;
        } else {
            continue;  // beyond the reload value: never matches
        }
        if (d < best) {
            best = d;
        }
    }
    // A timer without anything to do still wraps; the event keeps its
    // counter reference short.
    Time at = tickTime(best);
    if (at <= m.now()) {
        at = m.now();
    }
    m.sched.schedule(&ev_, at);
}

void Timer::onEvent() {
    sync();  // the event lies on a tick boundary: ref is now
    const uint32_t cnt = refCnt_;
    const bool update = cnt == 0 && (!onOverflow || onOverflow());
    uint32_t flags = update ? TIM_IT_UPDATE : 0U;
    for (int i = 0; i < 4; ++i) {
        Channel& c = ch_[i];
        if (update && c.preload) {
            c.ccr = c.written;
        }
        const bool match = cnt == c.ccr;
        refAtCount(i, cnt, match);
        if (match) {
            flags |= TIM_IT_CC1 << i;
        }
        applyOutput(i);
    }
    sr_ |= flags;
    reschedule();
    updateIrq();
}

void Timer::reset() {
    stop();
    psc_ = 0;
    arr_ = 0xFFFF;
    refCnt_ = 0;
    dier_ = 0;
    sr_ = 0;
    for (int i = 0; i < 4; ++i) {
        Channel fresh;
        fresh.port = ch_[i].port;
        fresh.pin = ch_[i].pin;
        ch_[i] = fresh;
        applyOutput(i);
    }
    updateIrq();
}

}  // namespace vsim

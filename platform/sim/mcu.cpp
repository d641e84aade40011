#include "mcu.h"

#include "chip.h"

#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vsim {

// ---------------------------------------------------------------- scheduler

void Scheduler::add(Event* ev) {
    ev->owner_ = this;
    ev->order_ = static_cast<uint32_t>(events_.size());
    events_.push_back(ev);
    times_.push_back(ev->at_);
}

void Scheduler::schedule(Event* ev, Time at) {
    breakWait();
    const Time was = ev->at_;
    ev->at_ = at < now_ ? now_ : at;
    mirror(ev);
    dueNow_ = dueNow_ || ev->at_ == now_;
    if (was == next_) {
        dirty_ = true;  // the earliest event may have moved later
    } else if (!dirty_ && ev->at_ < next_) {
        next_ = ev->at_;
    }
}

void Scheduler::cancel(Event* ev) {
    breakWait();
    if (ev->at_ == next_) {
        dirty_ = true;
    }
    ev->at_ = kForever;
    mirror(ev);
}

void Scheduler::recompute() const {
    Time t = kForever;
    for (const Time at : times_) {
        t = at < t ? at : t;
    }
    next_ = t;
    dirty_ = false;
}

void Scheduler::pauseAtLimit(Time heading) {
    heading_ = heading;
    if (limit_ > now_) {
        now_ = limit_;
    }
    ++activity_;
    onLimit_();
    heading_ = 0;
}

bool Scheduler::coast(Time t) {
    coasting_ = true;
    heading_ = t;
    while (t > limit_ && onLimit_) {
        if (limit_ > now_) {
            now_ = limit_;
        }
        ++activity_;
        onLimit_();
        if (!coasting_) {
            return false;
        }
    }
    coasting_ = false;
    heading_ = 0;
    now_ = t;
    return true;
}

void Scheduler::fireNext() {
    Time t = next();
    // Up to the bound first: what arrives meanwhile may come before t.
    while (t != kForever && t > limit_ && onLimit_) {
        pauseAtLimit(t);
        t = next();
    }
    if (t == kForever) {
        return;
    }
    now_ = t;
    ++activity_;
    // Sources due now fire in registration order; one that is due again at
    // this same instant after firing fires again before time moves on (only
    // a source scheduled for now can be: then another round).
    for (bool again = true; again;) {
        dueNow_ = false;
        for (size_t i = 0; i < times_.size(); ++i) {
            if (times_[i] == t) {
                Event* ev = events_[i];
                ev->at_ = times_[i] = kForever;
                dirty_ = true;
                ev->fire_();
            }
        }
        again = dueNow_;
    }
}

// ---------------------------------------------------------------- NVIC

Nvic::Nvic() {
    for (int i = 0; i < kExceptions; ++i) {
        enabled_[i] = i < 16;  // core exceptions cannot be disabled
    }
}

void Nvic::setPriority(int exc, uint8_t prio) {
    prio_[exc] = static_cast<uint8_t>(prio & 0x0F);
}

void Nvic::enable(int exc, bool on) {
    if (exc >= 16) {
        enabled_[exc] = on;
    }
    if (on) {
        dispatch();
    }
}

void Nvic::setPending(int exc) {
    pending_ |= 1ULL << exc;
    dispatch();
}

void Nvic::clearPending(int exc) {
    pending_ &= ~(1ULL << exc);
}

void Nvic::setLine(int exc, bool high) {
    const bool rose = high && !line_[exc];
    line_[exc] = high;
    if (rose) {
        setPending(exc);
    }
}

void Nvic::setPrimask(bool masked) {
    primask_ = masked;
    if (!masked) {
        dispatch();
    }
}

void Nvic::setBasepri(uint8_t value) {
    basepri_ = value;
    dispatch();
}

void Nvic::setFaultmask(bool masked) {
    faultmask_ = masked;
    if (!masked) {
        dispatch();
    }
}

int Nvic::runnable() const {
    if (primask_ || faultmask_ || pending_ == 0U) {
        return -1;
    }
    // Execution priority: that of the most urgent active exception, which in
    // timed execution is the handler on top.
    int execPrio = 256;
    if (!frames_.empty()) {
        execPrio = prio_[frames_.back().exc];
    } else if (activeCount_ > 0) {
        for (int i = 0; i < kExceptions; ++i) {
            if (activeExc_[i] && prio_[i] < execPrio) {
                execPrio = prio_[i];
            }
        }
    }
    const int maskPrio = basepri_ >> 4;  // the four implemented bits
    if (maskPrio != 0 && maskPrio < execPrio) {
        execPrio = maskPrio;
    }
    // Pending exceptions in number order: the lower number wins a tie.
    int best = -1;
    for (uint64_t m = pending_; m != 0U; m &= m - 1U) {
        const int i = __builtin_ctzll(m);
        if (enabled_[i] && prio_[i] < execPrio && (best < 0 || prio_[i] < prio_[best])) {
            best = i;
        }
    }
    return best;
}

void Nvic::attachCore(Scheduler* sched, const IsrTiming* timing, const uint32_t* hclk) {
    sched_ = sched;
    timing_ = timing;
    hclk_ = hclk;
    sched_->add(&end_);
}

Time Nvic::scaled(Time ns72) const {
    const uint64_t hz = *hclk_;
    return hz == 72000000U ? ns72 : ns72 * 72000000U / (hz == 0U ? 1U : hz);
}

// Takes an exception: it is active from now and its handler's body runs when
// the handler would finish. A running handler it pre-empts keeps the time it
// still needs.
void Nvic::take(int exc, bool chained) {
    pending_ &= ~(1ULL << exc);
    activeExc_[exc] = true;
    ++activeCount_;
    if (keepHistory_) {
        history_.push_back(exc);
    }
    const Time now = sched_->now();
    if (!frames_.empty()) {
        Frame& f = frames_.back();
        f.remaining = f.end > now ? f.end - now : 0;
    }
    const Time latency = chained ? timing_->tailChainNs : timing_->entryNs;
    const Time end = now + scaled(latency + timing_->handlerNs[exc]);
    frames_.push_back({exc, end, 0});
    sched_->schedule(&end_, end);
}

// The handler on top finishes: its body runs now, then the interrupted
// handler, if any, goes on for the time it still needs.
void Nvic::finish() {
    const int exc = frames_.back().exc;
    if (handlers_[exc]) {
        handlers_[exc]();
    }
    frames_.pop_back();
    activeExc_[exc] = false;
    --activeCount_;
    if (line_[exc]) {
        pending_ |= 1ULL << exc;
    }
    if (!frames_.empty()) {
        Frame& f = frames_.back();
        f.end = sched_->now() + f.remaining;
        sched_->schedule(&end_, f.end);
    }
    chainable_ = true;
}

void Nvic::dispatch() {
    if (hold_) {
        return;
    }
    if (timing_ != nullptr && !timing_->zero()) {
        // Straight from a returning handler into the next one: tail-chained.
        const bool chained = chainable_;
        chainable_ = false;
        const int exc = runnable();
        if (exc >= 0) {
            take(exc, chained);
        }
        return;
    }
    for (int exc = runnable(); exc >= 0; exc = runnable()) {
        pending_ &= ~(1ULL << exc);
        activeExc_[exc] = true;
        ++activeCount_;
        if (keepHistory_) {
            history_.push_back(exc);
        }
        if (handlers_[exc]) {
            handlers_[exc]();
        }
        activeExc_[exc] = false;
        --activeCount_;
        if (line_[exc]) {
            pending_ |= 1ULL << exc;
        }
    }
}

// ---------------------------------------------------------------- GPIO

void GpioPort::configure(int n, PinMode mode, uint8_t pull, uint8_t extiEdge) {
    pins_[n].mode = mode;
    pins_[n].pull = pull;
    pins_[n].extiEdge = extiEdge;
    resolve(n);
}

void GpioPort::write(int n, bool high) {
    pins_[n].odr = high;
    resolve(n);
}

void GpioPort::setAf(int n, bool high) {
    pins_[n].af = high;
    resolve(n);
}

void GpioPort::drive(int n, int level) {
    pins_[n].external = static_cast<int8_t>(level < 0 ? -1 : (level ? 1 : 0));
    resolve(n);
}

void GpioPort::resolve(int n) {
    Pin& p = pins_[n];
    bool lvl = false;
    switch (p.mode) {
        case PinMode::Output:
            lvl = p.odr;
            break;
        case PinMode::AltOutput:
            lvl = p.af;
            break;
        case PinMode::Input:
        case PinMode::Analog:
            if (p.external >= 0) {
                lvl = p.external != 0;
            } else {
                lvl = p.pull == GPIO_PULLUP;
            }
            break;
    }
    if (lvl == p.level) {
        return;
    }
    p.level = lvl;
    Mcu& m = *m_;
    m.pinChanged(*this, n, lvl);
    if (p.mode == PinMode::Input && ((lvl && (p.extiEdge & 1)) || (!lvl && (p.extiEdge & 2)))) {
        // EXTI lines 5..9 and 10..15 share one vector each; line 0..4 are not wired here.
        m.extiPending = static_cast<uint16_t>(m.extiPending | (1U << n));
        if (n >= 5 && n <= 9) {
            m.nvic.setPending(ExcOf(EXTI9_5_IRQn));
        } else if (n >= 10) {
            m.nvic.setPending(ExcOf(EXTI15_10_IRQn));
        }
        if (m.onExtiEdge) {
            m.onExtiEdge(n);
        }
    }
}

// ---------------------------------------------------------------- timers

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

// ---------------------------------------------------------------- MCU

Mcu::Mcu(const Config& cfg)
    : config(cfg), sysTick_([this] {
          sched.schedule(&sysTick_, now() + sysTickPeriod_);
          if (onSysTickWrap) {
              onSysTickWrap();
          }
          if (sysTickInterrupt) {
              nvic.setPending(15);
          }
      }) {
    // Event sources register in a fixed order: the tie-break at equal times.
    sched.add(&sysTick_);
    nvic.attachCore(&sched, &config.isr, &hclk);
    for (Timer* t : {&tim1, &tim2, &tim3, &tim4}) {
        t->attach(this);
    }
    for (GpioPort* p : {&gpioA, &gpioB, &gpioD}) {
        p->attach(this);
    }
    usart2.attach(this);
    can1.attach(this);
    nvic.setPriority(15, 15);
    installVectors(nvic);
    // Board wiring of the timer outputs: TIM1 channel 1 on PA8, TIM3 channel 1 on PA6.
    tim1.bindPin(0, &gpioA, 8);
    tim3.bindPin(0, &gpioA, 6);
}

void Mcu::configSysTick(uint32_t reload) {
    if (reload == 0) {
        sched.cancel(&sysTick_);
        sysTickPeriod_ = 0;
        return;
    }
    sysTickPeriod_ = (static_cast<Time>(reload) + 1) * 1000000000ULL / hclk;
    sched.schedule(&sysTick_, now() + sysTickPeriod_);
}

void Mcu::runThreadThroughEvents(Time ns, Time deadline) {
    Time left = ns;
    if (deadline < sched.now()) {
        deadline = sched.now();
    }
    for (;;) {
        const Time next = sched.next();
        if (!nvic.busy()) {
            if (left == 0) {
                return;
            }
            const Time now = sched.now();
            const Time end = deadline - now < left ? deadline : now + left;
            if (next > end) {
                if (!sched.moveTo(end)) {
                    left -= sched.now() - now;  // stopped at the bound: look again
                    continue;
                }
                left -= end - now;
                if (end == deadline) {
                    return;
                }
                continue;
            }
            if (!sched.moveTo(next)) {
                left -= sched.now() - now;  // what arrives at the bound may come first
                continue;
            }
            left -= next - now;
        } else if (next > deadline) {
            if (deadline > sched.now() && !sched.moveTo(deadline)) {
                continue;
            }
            return;
        }
        fireNextEvents();
    }
}

void Mcu::drainThroughEvents() {
    while (nvic.busy() && sched.next() != kForever) {
        fireNextEvents();
    }
}

void Mcu::advanceThroughEvents(Time t) {
    do {
        while (sched.next() <= t) {
            fireNextEvents();
        }
    } while (t > sched.now() && !sched.moveTo(t));
}

void Mcu::fireNextEvents() {
    nvic.hold(true);
    sched.fireNext();
    nvic.hold(false);
    nvic.dispatch();
}

bool Mcu::step() {
    if (sched.next() == kForever) {
        return false;
    }
    fireNextEvents();
    return true;
}

void Mcu::pinChanged(const GpioPort& port, int pin, bool level) {
    for (auto& obs : pinObservers) {
        obs(now(), port, pin, level);
    }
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

void Mcu::writeWord(uint32_t address, uint32_t value) {
    for (uint32_t i = 0; i < 4U; ++i) {
        memory_[address + i] = static_cast<uint8_t>(value >> (8U * i));
    }
}

uint32_t Mcu::readWord(uint32_t address) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4U; ++i) {
        const auto it = memory_.find(address + i);
        v |= static_cast<uint32_t>(it == memory_.end() ? 0xFFU : it->second) << (8U * i);
    }
    return v;
}

void Mcu::jump(uint32_t stackPointer, uint32_t entry) {
    msp = stackPointer;
    if (onJump) {
        onJump(stackPointer, entry);
    }
    std::fprintf(stderr,
                 "velkor-sim: jumped to the image entry 0x%08X (stack pointer 0x%08X, vector "
                 "table 0x%08X)\n",
                 static_cast<unsigned>(entry), static_cast<unsigned>(stackPointer),
                 static_cast<unsigned>(vtor));
    std::exit(4);
}

uint8_t SpiBus::exchange(uint8_t mosi) const {
    uint8_t miso = 0xFF;
    for (Device* d : devices) {
        if (d->selected()) {
            miso = static_cast<uint8_t>(miso & d->exchange(mosi, mode3, msbFirst));
        }
    }
    return miso;
}

void Mcu::halt(const std::string& where) {
    if (onHalt) {
        onHalt(where);
    }
    std::fprintf(stderr, "velkor-sim: node halted in %s at %.6f s (interrupts masked)\n",
                 where.c_str(), static_cast<double>(now()) / 1e9);
    std::exit(3);
}

namespace {
std::unique_ptr<Mcu> g_mcu;
// The registers the chip backend reaches, in front of g_mcu's engines.
std::unique_ptr<regs::Chip> g_chip;
}  // namespace

uint64_t g_hardwareAccesses = 0;

regs::Chip& chip() {
    if (!g_chip) {
        resetMcu();
    }
    return *g_chip;
}

Mcu& mcu() {
    ++g_hardwareAccesses;
    if (!g_mcu) {
        resetMcu();
    }
    return *g_mcu;
}

namespace {
struct Lookup {
    uintptr_t code;
    std::vector<std::pair<uintptr_t, uintptr_t>> writable;  // [begin, end)
};

[[maybe_unused]] int FindWritable(struct dl_phdr_info* info, size_t, void* data) {
    auto* l = static_cast<Lookup*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && l->code >= begin && l->code < begin + ph.p_memsz) {
            holds = true;
        }
    }
    if (!holds) {
        return 0;
    }
    uintptr_t relroBegin = 0, relroEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) {
            relroBegin = info->dlpi_addr + ph.p_vaddr;
            relroEnd = relroBegin + ph.p_memsz;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) {
            continue;
        }
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = begin + ph.p_memsz;
        // What lies before and after the read-only part.
        if (relroBegin < relroEnd && relroBegin < end && relroEnd > begin) {
            if (begin < relroBegin) {
                l->writable.emplace_back(begin, relroBegin);
            }
            if (relroEnd < end) {
                l->writable.emplace_back(relroEnd, end);
            }
        } else {
            l->writable.emplace_back(begin, end);
        }
    }
    return 1;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define VSIM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSIM_ADDRESS_SANITIZER 1
#endif
#endif

ProgramMemory::ProgramMemory(const void* code) {
#if defined(VSIM_ADDRESS_SANITIZER)
    // The address sanitizer keeps poisoned zones between globals, which may
    // not be read: nothing is watched, and nothing is ever said unchanged.
    (void)code;
#else
    Lookup l{reinterpret_cast<uintptr_t>(code), {}};
    dl_iterate_phdr(FindWritable, &l);
    size_t total = 0;
    for (const auto& [begin, end] : l.writable) {
        ranges_.push_back({reinterpret_cast<const unsigned char*>(begin), end - begin});
        total += end - begin;
    }
    copy_.resize(total);
#endif
}

void ProgramMemory::take() {
    unsigned char* to = copy_.data();
    for (const Range& r : ranges_) {
        std::memcpy(to, r.begin, r.size);
        to += r.size;
    }
}

bool ProgramMemory::unchanged() const {
    if (ranges_.empty()) {
        return false;  // not found: nothing can be said
    }
    // Where it differed last is where it most likely differs again.
    if (hint_.size != 0 && std::memcmp(hint_.copy, hint_.live, hint_.size) != 0) {
        return false;
    }
    const unsigned char* from = copy_.data();
    for (const Range& r : ranges_) {
        if (std::memcmp(from, r.begin, r.size) != 0) {
            for (size_t at = 0;; at += kHintBytes) {
                const size_t n = std::min(kHintBytes, r.size - at);
                if (std::memcmp(from + at, r.begin + at, n) != 0) {
                    hint_ = {from + at, r.begin + at, n};
                    return false;
                }
            }
        }
        from += r.size;
    }
    return true;
}

Mcu& resetMcu(const Mcu::Config& cfg, bool registers) {
    g_chip.reset();
    g_mcu.reset();
    g_mcu = std::make_unique<Mcu>(cfg);
    if (registers) {
        g_chip = std::make_unique<regs::Chip>(*g_mcu);
    }
    return *g_mcu;
}

}  // namespace vsim

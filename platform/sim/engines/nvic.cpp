// The interrupt controller: priorities, pending and active exceptions, and
// the time handlers take.
#include "nvic.h"

#include "mcu.h"

namespace vsim {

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
    for (const TakeObserver& obs : takeObservers) {
        obs(now, exc);
    }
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
        for (const TakeObserver& obs : takeObservers) {
            obs(sched_ != nullptr ? sched_->now() : 0, exc);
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

}  // namespace vsim

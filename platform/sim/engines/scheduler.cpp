// The scheduler: events in time order, the clock, and the bound a machine
// of nodes sets.
#include "scheduler.h"

namespace vsim {

void Scheduler::add(Event* ev) {
    ev->owner_ = this;
    ev->order_ = static_cast<uint32_t>(events_.size());
    events_.push_back(ev);
    times_.push_back(kForever);
    armedAt_.push_back(-1);
    mirror(ev);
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
    for (const uint32_t o : armed_) {
        t = times_[o] < t ? times_[o] : t;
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
        // The next due source after the last one fired, by registration
        // order; one scheduled meanwhile with a later order still fires in
        // this round.
        uint64_t after = 0;  // order + 1 of the last fired
        for (;;) {
            uint32_t first = UINT32_MAX;
            for (const uint32_t o : armed_) {
                if (times_[o] == t && o + uint64_t{1} > after && o < first) {
                    first = o;
                }
            }
            if (first == UINT32_MAX) {
                break;
            }
            Event* ev = events_[first];
            ev->at_ = kForever;
            mirror(ev);
            dirty_ = true;
            after = first + uint64_t{1};
            ev->fire_();
        }
        again = dueNow_;
    }
}

}  // namespace vsim

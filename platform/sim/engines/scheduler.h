// Virtual time: the clock of one node and the events that move it.
#ifndef VSIM_SCHEDULER_H
#define VSIM_SCHEDULER_H

#include <cstdint>
#include <functional>
#include <vector>

namespace vsim {

using Time = uint64_t;  // nanoseconds since reset
constexpr Time kForever = UINT64_MAX;

class Scheduler;

// One source of timed events. A source has at most one pending event; the
// scheduler fires the earliest, and sources due at the same instant fire in
// the order they were registered, so every run takes the same path.
class Event {
  public:
    explicit Event(std::function<void()> fire) : fire_(std::move(fire)) {}
    Time at() const { return at_; }
    bool armed() const { return at_ != kForever; }

  private:
    friend class Scheduler;
    std::function<void()> fire_;
    Time at_ = kForever;
    const Scheduler* owner_ = nullptr;  // the one it was added to
    uint32_t order_ = 0;
};

class Scheduler {
  public:
    Time now() const { return now_; }
    void add(Event* ev);  // registration order is the tie-break
    void schedule(Event* ev, Time at);
    void cancel(Event* ev);
    // Earliest pending event, kForever if none.
    Time next() const {
        if (dirty_) {
            recompute();
        }
        return next_;
    }
    // Fires every event due at next() (including those scheduled for that
    // same instant while firing) after moving the clock there.
    void fireNext();
    // Moves the clock to t, nothing being due before. False if it stopped at
    // the bound instead: the hook has run, events may have been scheduled
    // meanwhile, so the caller looks again before going on.
    bool moveTo(Time t) {
        if (t > limit_ && onLimit_) {
            pauseAtLimit(t);
            return false;
        }
        now_ = t;
        return true;
    }
    // A bound that the clock does not pass on its own: moving past it first
    // moves the clock to the bound and calls the hook, which returns once
    // the bound has moved on (events may have been scheduled meanwhile). A
    // node that runs in step with others gets each step's end as its bound.
    void setLimit(Time limit) { limit_ = limit; }
    Time limit() const { return limit_; }
    void onLimit(std::function<void()> hook) { onLimit_ = std::move(hook); }

    // How often something else than the clock's owner has run: events fired
    // and calls of the bound's hook. Unchanged, nothing but the owner's own
    // code can have changed anything.
    uint64_t activity() const { return activity_; }
    // Moves the clock to t across a stretch in which nothing is due and the
    // owner does nothing (the caller knows). At each bound on the way the
    // hook runs, as moveTo does; when the hook returns with the stretch
    // broken (an event scheduled or cancelled meanwhile, or breakCoast()),
    // the clock stays at that bound and this returns false.
    bool coast(Time t);
    bool coasting() const { return coasting_; }
    // Where the clock moves while the hook runs, 0 when it does not.
    Time heading() const { return heading_; }
    void breakCoast() {
        if (coasting_) {
            coasting_ = false;
            heading_ = 0;
        }
    }
    // Something changed while the owner waits in the hook: it must look
    // again when the hook returns, so the bound cannot simply be passed.
    void breakWait() {
        coasting_ = false;
        heading_ = 0;
    }
    // Instead of calling back into an owner that waits in the hook while the
    // clock moves to a later time (moveTo, coast): when it would only stop at
    // the new bound again, moves the clock and the bound there, as the hook's
    // return and the next turn of the move would, and returns true.
    bool passLimit(Time limit) {
        if (heading_ <= limit) {
            return false;
        }
        limit_ = limit;
        if (limit > now_) {
            now_ = limit;
        }
        ++activity_;
        return true;
    }

  private:
    void recompute() const;
    void pauseAtLimit(Time heading);
    // The sources' times side by side, for the scans.
    void mirror(const Event* ev) {
        if (ev->owner_ != this) {
            return;
        }
        const uint32_t o = ev->order_;
        times_[o] = ev->at_;
        const bool armed = ev->at_ != kForever;
        if (armed && armedAt_[o] < 0) {
            armedAt_[o] = static_cast<int32_t>(armed_.size());
            armed_.push_back(o);
        } else if (!armed && armedAt_[o] >= 0) {
            const uint32_t last = armed_.back();
            armed_[static_cast<size_t>(armedAt_[o])] = last;
            armedAt_[last] = armedAt_[o];
            armed_.pop_back();
            armedAt_[o] = -1;
        }
    }
    std::vector<Event*> events_;
    std::vector<Time> times_;
    // The sources whose time is not kForever (few of them at any time), in
    // no order, and where each stands in that list (-1: not armed).
    std::vector<uint32_t> armed_;
    std::vector<int32_t> armedAt_;
    Time limit_ = kForever;
    std::function<void()> onLimit_;
    Time now_ = 0;
    mutable Time next_ = kForever;  // cached minimum of the events' times
    mutable bool dirty_ = false;
    uint64_t activity_ = 0;
    bool dueNow_ = false;    // a source was scheduled for the present instant
    bool coasting_ = false;  // in an unbroken coast
    Time heading_ = 0;       // where the clock moves while the hook runs (0: nowhere)
};

}  // namespace vsim

#endif

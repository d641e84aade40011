#include "can_bus.h"

namespace vsim {

CanBus::CanBus(Mcu& m)
    : m_(m), done_([this] { finish(); }), sharedEvent_([this] { onSharedEvent(); }) {
    m_.sched.add(&done_);
    m_.sched.add(&sharedEvent_);
    m_.can1.onTxRequest = [this] {
        if (shared_) {
            noteRequests();
        } else {
            arbitrate();
        }
    };
}

void CanBus::share() {
    shared_ = true;
}

void CanBus::noteRequests() {
    for (size_t i = 0; i < 3; ++i) {
        if (m_.can1.mailboxBusy[i] && requestAt_[i] == kForever) {
            requestAt_[i] = m_.now();
        }
    }
}

size_t CanBus::pendingTx(TxRequest* out) const {
    size_t n = 0;
    if (!m_.can1.onBus()) {
        return n;  // a controller off the bus sends nothing
    }
    for (size_t i = 0; i < 3; ++i) {
        if (m_.can1.mailboxBusy[i] && requestAt_[i] != kForever && leavesAt_[i] == kForever) {
            out[n++] = {static_cast<int>(i), requestAt_[i], m_.can1.mailbox[i]};
        }
    }
    return n;
}

void CanBus::startTx(int mailbox, Time end) {
    leavesAt_.at(static_cast<size_t>(mailbox)) = end;
    if (end < sharedEvent_.at()) {
        m_.sched.schedule(&sharedEvent_, end);
    }
}

void CanBus::deliver(const CanFrame& f, Time at) {
    Arrival a{at, arrivalOrder_++, f};
    auto pos = arrivals_.end();
    while (pos != arrivals_.begin() && (pos - 1)->at > at) {
        --pos;
    }
    arrivals_.insert(pos, a);
    if (at < sharedEvent_.at()) {
        m_.sched.schedule(&sharedEvent_, at);
    }
}

// What is due now: the node's own frames that have left (in mailbox order),
// then the frames of others that have arrived (in the order the bus carried
// them).
void CanBus::onSharedEvent() {
    const Time now = m_.now();
    for (size_t i = 0; i < 3; ++i) {
        if (leavesAt_[i] <= now) {
            leavesAt_[i] = kForever;
            requestAt_[i] = kForever;
            ++carried_;
            const CanFrame sent = m_.can1.mailbox[i];
            log("node", sent);
            m_.can1.transmitted(static_cast<int>(i));
            if (onNodeSent) {
                onNodeSent(sent);
            }
        }
    }
    size_t n = 0;
    while (n < arrivals_.size() && arrivals_[n].at <= now) {
        ++n;
    }
    const std::vector<Arrival> due(arrivals_.begin(), arrivals_.begin() + static_cast<long>(n));
    arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<long>(n));
    for (const Arrival& a : due) {
        m_.can1.receive(a.frame);
    }
    Time next = arrivals_.empty() ? kForever : arrivals_.front().at;
    for (Time t : leavesAt_) {
        next = t < next ? t : next;
    }
    if (next != kForever) {
        m_.sched.schedule(&sharedEvent_, next);
    }
    // A mailbox freed may let the firmware queue the next frame.
    noteRequests();
}

int CanBus::addStation(const std::string& name, std::function<void(const CanFrame&)> rx) {
    stations_.push_back(Station{name, std::move(rx), {}});
    return static_cast<int>(stations_.size()) - 1;
}

void CanBus::send(int station, const CanFrame& f) {
    stations_.at(static_cast<size_t>(station)).queue.push_back(f);
    arbitrate();
}

void CanBus::arbitrate() {
    if (busy_) {
        return;
    }
    int winner = 0;
    bool found = false;
    uint64_t best = 0;
    const int mb = m_.can1.onBus() ? m_.can1.nextMailbox() : -1;
    if (mb >= 0) {
        best = m_.can1.mailbox[static_cast<size_t>(mb)].arbitrationKey();
        winner = kNode;
        found = true;
    }
    for (size_t i = 0; i < stations_.size(); ++i) {
        if (!stations_[i].queue.empty()) {
            const uint64_t key = stations_[i].queue.front().arbitrationKey();
            if (!found || key < best) {
                best = key;
                winner = static_cast<int>(i);
                found = true;
            }
        }
    }
    if (!found) {
        return;
    }
    busy_ = true;
    sender_ = winner;
    if (winner == kNode) {
        nodeMailbox_ = mb;
        onWire_ = m_.can1.mailbox[static_cast<size_t>(mb)];
    } else {
        onWire_ = stations_[static_cast<size_t>(winner)].queue.front();
    }
    m_.sched.schedule(&done_, m_.now() + onWire_.bits() * 1000ULL);  // 1 us a bit
}

void CanBus::finish() {
    busy_ = false;
    ++carried_;
    const CanFrame f = onWire_;
    if (sender_ == kNode) {
        m_.can1.transmitted(nodeMailbox_);
        log("node", f);
        if (onNodeSent) {
            onNodeSent(f);
        }
    } else {
        stations_[static_cast<size_t>(sender_)].queue.pop_front();
        log(stations_[static_cast<size_t>(sender_)].name, f);
        m_.can1.receive(f);  // the node does not receive its own frames
    }
    for (size_t i = 0; i < stations_.size(); ++i) {
        if (static_cast<int>(i) != sender_ && stations_[i].rx) {
            stations_[i].rx(f);
        }
    }
    arbitrate();
}

void CanBus::log(const std::string& from, const CanFrame& f) {
    if (log_ == nullptr) {
        return;
    }
    std::string line;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f can %s>bus ",
                  static_cast<double>(m_.now() - f.bits() * 1000ULL) / 1e9, from.c_str());
    line = buf;
    std::snprintf(buf, sizeof buf, f.ext ? "%08X" : "%03X", f.id);
    line += buf;
    line += f.rtr ? " rtr [" : " [";
    line += std::to_string(f.dlc) + "]";
    for (int i = 0; i < (f.rtr ? 0 : f.dlc); ++i) {
        std::snprintf(buf, sizeof buf, " %02X", f.data[i]);
        line += buf;
    }
    std::fprintf(log_, "%s\n", line.c_str());
    std::fflush(log_);
}

}  // namespace vsim

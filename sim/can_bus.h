// The CAN bus at 1 Mbit/s: the node's controller and outside stations (the
// SLCAN adapter, script actions). When the bus is free, the pending frame
// with the lowest arbitration key wins; it occupies the bus for its bit time
// and then reaches every other station. Every frame is acknowledged.
#pragma once

#include <cstdint>
#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "mcu.h"

namespace vsim {

// What a station outside the nodes (an adapter, a script) sees of a bus.
class CanStations {
  public:
    virtual ~CanStations() = default;
    // An outside station; `rx` sees every frame that others send.
    virtual int addStation(const std::string& name, std::function<void(const CanFrame&)> rx) = 0;
    // Queues a frame of an outside station; its frames leave in order.
    virtual void send(int station, const CanFrame& f) = 0;
    // Frames of an outside station not yet carried (the one on the wire too).
    virtual size_t queued(int station) const = 0;
};

class CanBus : public CanStations {
  public:
    explicit CanBus(Mcu& m);
    int addStation(const std::string& name, std::function<void(const CanFrame&)> rx) override;
    void send(int station, const CanFrame& f) override;
    size_t queued(int station) const override {
        return stations_.at(static_cast<size_t>(station)).queue.size();
    }
    void logTo(FILE* f) { log_ = f; }
    uint64_t framesCarried() const { return carried_; }
    // The node's own frame has left: its last bit is on the bus now.
    std::function<void(const CanFrame&)> onNodeSent;

    // Shared mode: the bus is outside the node, shared with other nodes,
    // and decides which frame goes when. The node's side only says what its
    // controller wants to send, and since when, and takes the outcome.
    void share();
    bool shared() const { return shared_; }
    struct TxRequest {
        int mailbox;
        Time at;  // when the controller asked for the bus
        CanFrame frame;
    };
    // The mailboxes waiting for the bus, not yet on it, into out[0..2]; how
    // many.
    size_t pendingTx(TxRequest* out) const;
    // The frame of `mailbox` is on the bus until `end`: then it has left.
    void startTx(int mailbox, Time end);
    // Another station's frame reaches this node at `at`.
    void deliver(const CanFrame& f, Time at);

  private:
    struct Station {
        std::string name;
        std::function<void(const CanFrame&)> rx;
        std::deque<CanFrame> queue;
    };
    static constexpr int kNode = -1;
    void arbitrate();
    void finish();
    void log(const std::string& from, const CanFrame& f);
    Mcu& m_;
    std::vector<Station> stations_;
    Event done_;
    bool busy_ = false;
    int sender_ = 0;
    int nodeMailbox_ = -1;
    CanFrame onWire_;
    FILE* log_ = nullptr;
    uint64_t carried_ = 0;
    // Shared mode.
    void onSharedEvent();
    void noteRequests();
    bool shared_ = false;
    std::array<Time, 3> requestAt_{kForever, kForever, kForever};
    std::array<Time, 3> leavesAt_{kForever, kForever, kForever};
    struct Arrival {
        Time at;
        uint64_t order;
        CanFrame frame;
    };
    std::vector<Arrival> arrivals_;  // in time order, then in the order given
    uint64_t arrivalOrder_ = 0;
    Event sharedEvent_;
};

}  // namespace vsim

// The CAN bus at 1 Mbit/s: the node's controller and outside stations (the
// SLCAN adapter, script actions). When the bus is free, the pending frame
// with the lowest arbitration key wins; it occupies the bus for its bit time
// and then reaches every other station. Every frame is acknowledged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "mcu.h"

namespace vsim {

class CanBus {
  public:
    explicit CanBus(Mcu& m);
    // An outside station; `rx` sees every frame that others send.
    int addStation(const std::string& name, std::function<void(const CanFrame&)> rx);
    // Queues a frame of an outside station; its frames leave in order.
    void send(int station, const CanFrame& f);
    // Frames of an outside station not yet carried (the one on the wire too).
    size_t queued(int station) const {
        return stations_.at(static_cast<size_t>(station)).queue.size();
    }
    void logTo(FILE* f) { log_ = f; }
    uint64_t framesCarried() const { return carried_; }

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
};

}  // namespace vsim

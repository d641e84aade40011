// The RS-485 line and the node's transceiver. The node's bytes reach the line
// only while RS485_EN is high; bytes from other stations arrive at 8N1 timing
// and reach the node's receiver only while RS485_EN is low (the node does not
// hear what arrives while it drives the line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "mcu.h"

namespace vsim {

class Rs485Line {
  public:
    explicit Rs485Line(Mcu& m);
    // Another station puts these bytes on the line, back to back, after what
    // it is already sending.
    void send(const std::vector<uint8_t>& bytes);
    // How many bytes a station's serial adapter takes now: what the line
    // carries in `window` and a buffer that holds a whole Modbus RTU frame
    // (256 bytes), less what still waits to go out.
    size_t room(Time window) const;
    // A byte arrives damaged now (a HAL_UART_ERROR_ bit: framing, noise,
    // parity or overrun as the receiver reports it).
    void damagedByte(uint32_t error);
    // Every byte the node puts on the line.
    std::function<void(uint8_t)> onNodeByte;
    // One line per frame on the line (a frame ends after two idle character
    // times): time in seconds, direction, bytes in hex.
    void logTo(FILE* f) { log_ = f; }
    void flushLog();
    uint64_t nodeBytes() const { return nodeBytes_; }

  private:
    void deliverNext();
    void startNext();
    void logByte(bool fromNode, uint8_t b);
    Mcu& m_;
    std::deque<uint8_t> pending_;  // bytes of other stations still to arrive
    Event arrive_;
    Event logIdle_;
    FILE* log_ = nullptr;
    bool logFromNode_ = false;
    Time logStart_ = 0;
    std::string logBytes_;
    uint64_t nodeBytes_ = 0;
};

}  // namespace vsim

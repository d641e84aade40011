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

    // The line outside the node, shared with other stations (a machine's):
    // the node's bytes are taken as they start, and what the line carries
    // is handed in, as the node's receiver samples it.
    void share();
    struct TxChar {
        Time start;
        uint8_t byte;
    };
    // The bytes the node started to put on the line since the last call.
    size_t takeTx(TxChar* out, size_t max);
    // A start bit on the line at t (not after now, and before the receiver
    // would have found the line idle).
    void lineStartBit(Time t);
    // A character whose stop bit ends at `end` (not before now): the byte
    // the receiver takes, and a HAL_UART_ERROR_ bit or 0.
    void lineChar(Time end, uint8_t byte, uint32_t error);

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
    // Shared line: the node hears it only while its driver is off.
    bool listening(Time t) const;
    void lineRx();
    // In the order the line gave them: characters, and start bits told late.
    struct RxChar {
        Time end;
        uint8_t byte;
        uint32_t error;
        bool startBit;  // a start bit at `end`, told when it is due
        Time due;
    };
    std::deque<RxChar> lineIn_;
    std::vector<TxChar> lineOut_;
    Event lineRx_;
    Time deChangedAt_ = 0;
};

}  // namespace vsim

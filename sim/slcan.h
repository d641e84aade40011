// A pseudo-terminal that behaves as an SLCAN (Lawicel ASCII) USB-CAN adapter
// on the node's bus: a CAN tool opens it as a serial port, sets 1 Mbit/s
// (S8), opens the channel (O), sends t/T/r/R frames and receives every frame
// the other stations send as t/T/r/R lines.
#pragma once

#include <string>

#include "can_bus.h"
#include "pty_bridge.h"

namespace vsim {

class SlcanBridge {
  public:
    explicit SlcanBridge(CanBus& bus);
    bool open(const std::string& path, std::string* err) { return pty_.open(path, err); }
    // Reads what the client wrote and answers it.
    void service();
    void close() { pty_.close(); }
    // One command line without its CR; the answer to send back.
    std::string command(const std::string& line);

  private:
    void onFrame(const CanFrame& f);
    void put(const std::string& s);
    CanBus& bus_;
    PtyBridge pty_;
    int station_;
    bool open_ = false;
    bool rateSet_ = false;
    std::string line_;
};

}  // namespace vsim

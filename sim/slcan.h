// A pseudo-terminal that behaves as an SLCAN (Lawicel ASCII) USB-CAN adapter
// on the node's bus: a CAN tool opens it as a serial port, sets 1 Mbit/s
// (S8), opens the channel (O), sends t/T/r/R frames and receives every frame
// the other stations send as t/T/r/R lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "can_bus.h"
#include "pty_bridge.h"

namespace vsim {

class SlcanBridge {
  public:
    // `name` is the station's in the bus log.
    explicit SlcanBridge(CanStations& bus, const std::string& name = "adapter");
    bool open(const std::string& path, std::string* err) { return pty_.open(path, err); }
    // Reads what the client wrote and answers it. Like an adapter with a
    // small transmit buffer, it takes input only while fewer than
    // kTxFrames of its frames wait for the bus: a client that writes faster
    // than the bus carries waits on a full pseudo-terminal.
    void service();
    static constexpr size_t kTxFrames = 32;
    // Longest command line kept; a longer one is dropped whole and answered BEL.
    static constexpr size_t kMaxLine = 64;
    void close() { pty_.close(); }
    int station() const { return station_; }
    // One command line without its CR; the answer to send back.
    std::string command(const std::string& line);

  private:
    void onFrame(const CanFrame& f);
    bool put(const std::string& s);
    CanStations& bus_;
    PtyBridge pty_;
    int station_;
    bool open_ = false;
    bool rateSet_ = false;
    std::string line_;
    bool overlong_ = false;    // dropping the rest of a line past kMaxLine
    bool overrun_ = false;     // a received frame was dropped since the last F
    std::vector<uint8_t> in_;  // read from the client, not yet taken
    size_t inAt_ = 0;
};

}  // namespace vsim

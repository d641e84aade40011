// A pseudo-terminal that stands for the RS-485 line: a client program opens
// the link as a serial port; what it writes goes onto the line, and every byte
// on the line from the node goes to it. A client may close and reopen it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

class PtyBridge {
  public:
    PtyBridge() = default;
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Creates the pseudo-terminal and the link `path` to it. An existing
    // symbolic link is replaced (a stale one from an earlier run); any other
    // file there is left alone and the call fails. False with *err on failure.
    bool open(const std::string& path, std::string* err);
    // Up to `max` of the bytes the client wrote; the rest stay in the
    // pseudo-terminal, whose writer blocks once the kernel's buffer is full.
    std::vector<uint8_t> read(size_t max);
    // To the client, if one has the port open; otherwise dropped.
    void write(uint8_t byte);
    // Removes the link.
    void close();

  private:
    bool clientConnected();
    int master_ = -1;
    std::string link_;
    std::string slave_;
    bool wasConnected_ = false;
};

}  // namespace vsim

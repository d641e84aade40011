// The RS-485 line of a machine: every node's transceiver and the stations
// outside (a script, a Modbus master) on one pair of wires, 115200 bit/s 8N1.
//
// The line is the wired-AND of every driver: a station that sends drives its
// bits, 0 wins where two disagree (on a real line two drivers that fight give
// an undefined level; a dominant 0 is one level it can take, and it is
// deterministic), and an undriven line rests at 1. Every receiver samples the
// same line as a UART does: it waits for a falling edge, takes three samples
// in the middle of each bit (noise where they disagree) and a framing error
// where the stop bit reads 0. Two stations that send the same bytes at the
// same instant are thus heard as one; anything else garbles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "node_unit.h"

namespace vsim {

class SharedLine {
  public:
    static constexpr uint64_t kBaud = 115200;
    // One character, start bit to stop bit, as the nodes' UART counts it.
    static constexpr uint64_t kCharNs = (10ULL * 1000000000ULL + kBaud / 2) / kBaud;

    // A character one station drives onto the line.
    struct Sent {
        uint64_t start;
        uint8_t byte;
        int sender;  // a node's index, or -(station + 2)
    };
    // What a receiver makes of the line from the start bit at `start`.
    struct Heard {
        uint64_t start;
        uint8_t byte;
        uint8_t error;  // VELKOR_LINE_ bits
        bool ok;        // false: the start bit did not hold (a glitch)
    };
    // The line's level at t; the character boundaries of each sender.
    static bool Level(const std::vector<Sent>& on, uint64_t t);
    static uint64_t BitStart(uint64_t start, int bit) { return start + bit * kCharNs / 10; }
    // A UART's reading of the character whose start bit falls at `start`.
    static Heard Sample(const std::vector<Sent>& on, uint64_t start);

    // The nodes' side, handed in by the machine.
    struct Nodes {
        std::function<void(uint64_t)> startBit;                // at t, to every node
        std::function<void(const VelkorLineChar&)> character;  // to every node
    };
    explicit SharedLine(Nodes nodes) : nodes_(std::move(nodes)) {}

    // A station outside the nodes; `rx` hears every character on the line
    // except while the station sends itself (its adapter turns to drive).
    using Receiver = std::function<void(const VelkorLineChar&)>;
    int addStation(const std::string& name, Receiver rx);
    // The station's bytes go out back to back from atNs (or once its
    // earlier bytes have left).
    void send(int station, const std::vector<uint8_t>& bytes, uint64_t atNs);
    // Its bytes whose start bit has not begun at `now`.
    size_t queued(int station, uint64_t now) const;
    // A damaged character reaches every listening node at atNs.
    void damage(uint64_t atNs, uint8_t error);
    // A character a node started.
    void put(int node, uint64_t start, uint8_t byte);

    // The latest time the next step may end: where a character on the line
    // ends, or just before the receivers would find the line idle, so that
    // everything that starts before then is known in time.
    uint64_t nextCut(uint64_t now) const;
    // Once every node has run to `now` and handed in what it sent: start
    // bits and characters up to now go to the nodes and stations.
    void settle(uint64_t now);

    // Log: one line per frame a station sends (`node3>line`, `script>line`)
    // and, where the line carried more than one sender at once, what the
    // receivers made of it (`line` with ! for a framing error, ? for noise).
    void logTo(FILE* f, std::vector<std::string> nodeNames) {
        log_ = f;
        nodeNames_ = std::move(nodeNames);
    }
    void flushLog(uint64_t now);

  private:
    struct Station {
        std::string name;
        Receiver rx;
        uint64_t freeAt = 0;
    };
    struct Frame {
        uint64_t start = 0;
        uint64_t lastEnd = 0;
        std::string bytes;
        bool mixed = false;
    };
    void logSent(int sender, uint64_t start, uint8_t byte);
    void logHeard(uint64_t start, const Heard& h, bool mixed);
    void flushFrame(const std::string& who, Frame& f);
    std::string senderName(int sender) const;
    Nodes nodes_;
    std::vector<Station> stations_;
    std::vector<Sent> on_;  // characters that can still matter, by start time
    uint64_t searchFrom_ = 0;
    bool decoding_ = false;
    uint64_t decodeStart_ = 0;
    uint64_t lastEnd_ = 0;  // end of the last character the receivers took
    bool heardAny_ = false;
    std::deque<std::pair<uint64_t, uint8_t>> damage_;
    FILE* log_ = nullptr;
    std::vector<std::string> nodeNames_;
    std::vector<std::pair<int, Frame>> sentFrames_;
    Frame heardFrame_;
};

}  // namespace vsim

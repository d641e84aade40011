// Several nodes on one CAN bus and one RS-485 line in one virtual time. Each
// node is a copy of the node unit; the machine runs them in steps shorter
// than the shortest CAN frame and than a character on the line, so that at
// the end of each step everything a node asked of the bus during it is known
// before any of its effects is due: the bus then decides, by arbitration,
// which frame goes when, and hands each frame to every other node at the
// instant it ends. Steps also end where a character on the line ends and
// just before the line's receivers would find it idle (see SharedLine).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared_line.h"
#include "unit_loader.h"

namespace vsim {

class Machine {
  public:
    // Shortest standard frame at 1 Mbit/s: 55 bit times, stuffing at its
    // least and the interframe space included.
    static constexpr uint64_t kStepNs = 50000;

    // What a node's flash holds: the node's own firmware, or the bootloader
    // and application pair (the twin's builds of both, which find the board
    // the previous program left at each reset and hand-off), or the
    // bootloader alone with an erased application area.
    enum class Image { kNode, kPair, kBoot };
    struct NodeFirmware {
        std::vector<std::string> options;  // as the single node program takes them
        Image image = Image::kNode;
        // The flash at power-on (VELKOR_FLASH_BYTES) for the pair or the
        // bootloader alone; empty: as `image` says (the pair's application
        // is the twin's image of version 1).
        std::vector<uint8_t> flash;
    };

    // One node per option list, all on one bus. The units of the pair's
    // programs are found beside unitPath.
    Machine(const std::string& unitPath, const std::vector<std::vector<std::string>>& nodes);
    Machine(const std::string& unitPath, const std::vector<NodeFirmware>& nodes);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // A node's program started code the twin cannot run: the machine has
    // stopped, with one line in error().
    bool stopped() const { return stopped_; }
    // Which program a node runs now.
    enum class Program { kNode, kBootloader, kApplication };
    Program program(size_t i) const { return programs_.at(i); }
    // Its board: flash, backup registers, rotor.
    void takeBoard(size_t i, VelkorBoard* out) { nodes_.at(i)->takeBoard(out); }
    // How many times a node's program has ended by a reset or hand-off.
    unsigned restarts(size_t i) const { return restarts_.at(i); }
    size_t size() const { return nodes_.size(); }
    LoadedNode& node(size_t i) { return *nodes_.at(i); }
    uint64_t now() const { return now_; }

    // A station outside the nodes (a script, an adapter); `rx` gets every
    // frame that others send, once the machine's time has passed its end.
    // Station 0, without rx, is there from the start.
    using Receiver = std::function<void(const VelkorCanFrame& f)>;
    int addStation(Receiver rx, const std::string& name = "outside");
    // One line per frame carried: start time, sender (node N by its address
    // switch as given, or the outside station's name), identifier, data.
    void logTo(FILE* f, std::vector<int> addresses) {
        log_ = f;
        addresses_ = std::move(addresses);
    }
    // An outside station sends a frame at atNs (not before the present time);
    // its frames leave in the order given.
    void sendCan(const VelkorCanFrame& f, uint64_t atNs) { sendCan(0, f, atNs); }
    void sendCan(int station, const VelkorCanFrame& f, uint64_t atNs);
    // Its frames not yet carried.
    size_t queued(int station) const;
    // Runs every node until untilNs.
    void run(uint64_t untilNs);

    // The RS-485 line all nodes are on.
    SharedLine& line() { return line_; }

    // Every frame carried, in order: who sent it (a node's index, or -1 for
    // an outside station) and when it ended.
    struct Carried {
        int sender;
        uint64_t startNs;
        uint64_t endNs;
        VelkorCanFrame frame;
    };
    const std::vector<Carried>& carried() const { return carried_; }
    // Keeps that record (off by default: a long run would grow it for ever).
    void recordCarried(bool on) { record_ = on; }

  private:
    void arbitrate(uint64_t stepEnd);
    // Starts the next program on node i's board after its program ended.
    void restart(size_t i, uint64_t stepEnd);
    std::unique_ptr<LoadedNode> load(size_t i, Program p, const VelkorBoard& board,
                                     uint64_t startNs);
    std::vector<std::unique_ptr<LoadedNode>> nodes_;
    std::vector<std::vector<std::string>> options_;
    std::vector<Program> programs_;
    std::vector<unsigned> restarts_;
    std::string unitPaths_[3];  // by Program
    bool stopped_ = false;
    std::string error_;
    uint64_t now_ = 0;
    uint64_t busFreeAt_ = 0;
    struct Outside {
        uint64_t atNs;
        VelkorCanFrame frame;
    };
    struct Station {
        std::string name;
        Receiver rx;
        std::deque<Outside> queue;  // waiting, in the order given
    };
    std::vector<Station> stations_;
    struct Arrival {
        uint64_t endNs;
        int sender;  // node index, or -(station + 2) for an outside station
        VelkorCanFrame frame;
    };
    std::deque<Arrival> arrivals_;  // frames for the outside stations, in bus order
    void deliverOutside();
    std::vector<Carried> carried_;
    bool record_ = false;
    FILE* log_ = nullptr;
    std::vector<int> addresses_;
    void log(int sender, uint64_t start, const VelkorCanFrame& f);
    struct Candidate {
        int sender;  // node index, or -(station + 2) for an outside station
        int mailbox;
        uint64_t at;
        VelkorCanFrame frame;
    };
    std::vector<Candidate> candidates_;  // kept to spare an allocation a step
    SharedLine line_;
    void collectLine();
};

}  // namespace vsim

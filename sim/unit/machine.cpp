/*
 * Advances several loaded node programs in lockstep and carries their traffic over one simulated
 * CAN bus and one shared serial line. run() takes each step in a fixed order: every node executes
 * to the step's end, programs that ended are replaced, CAN frames are arbitrated, line characters
 * are collected and settled, and only then does the clock move and outside stations hear their
 * frames. Arbitration books frames into the future through busFreeAt_ and arrivals_, which carry
 * over between steps. A fatal restart sets stopped_ and freezes the clock at the last finished
 * step.
 */
#include "machine.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "twin_image.h"

namespace vsim {

namespace {

// Puts name in the same directory as path: "/a/unit.so" gives "/a/" plus name. A path without a
// slash gives the bare name.
std::string Sibling(const std::string& path, const char* name) {
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

std::vector<Machine::NodeFirmware> NodeOnly(const std::vector<std::vector<std::string>>& nodes) {
    std::vector<Machine::NodeFirmware> firmwares;
    for (const auto& o : nodes) {
        firmwares.push_back({o, Machine::Image::kNode, {}});
    }
    return firmwares;
}

// Takes the value after the first "--address". The k + 1 bound skips a trailing "--address" that
// has no value, which then counts as "0".
std::string AddressOf(const std::vector<std::string>& options) {
    for (size_t k = 0; k + 1 < options.size(); ++k) {
        if (options[k] == "--address") {
            return options[k + 1];
        }
    }
    return "0";
}

// Arbitration order: the base identifier first; a standard frame beats an
// extended one with the same base, a data frame the remote frame.
uint64_t ArbitrationKey(const VelkorCanFrame& f) {
    // An extended identifier has 29 bits; its top 11 compete with a standard identifier, hence the
    // shift by 18.
    const uint64_t base = f.ext != 0 ? (f.id >> 18) & 0x7FFU : f.id & 0x7FFU;
    uint64_t key = base << 21;
    if (f.ext != 0) {
        // Bits 20 and 19 are the two recessive bits an extended frame sends after its base, then
        // come the low 18 identifier bits and the remote bit. With base 0x123, a standard data
        // frame gives 0x24600000, its remote frame adds 0x100000 and an extended frame adds at
        // least 0x180000, so they rank in that order.
        key |= (1ULL << 20) | (1ULL << 19) | (static_cast<uint64_t>(f.id & 0x3FFFFU) << 1) |
               (f.rtr != 0 ? 1U : 0U);
    } else {
        key |= (f.rtr != 0 ? 1ULL : 0ULL) << 20;
    }
    return key;
}

// Bit times on the wire, as the node's own bus model counts them.
uint64_t FrameNs(const VelkorCanFrame& f) {
    const uint32_t dataBits = f.rtr != 0 ? 0U : 8U * (f.dlc > 8 ? 8U : f.dlc);
    const uint32_t stuffed = (f.ext != 0 ? 54U : 34U) + dataBits;
    // The largest number of stuff bits the stuffed part can need. A standard frame without data
    // has 34 + 8 + 13 = 55 bits, or 55000 ns; with 8 data bytes it has 98 + 24 + 13 = 135. The
    // shortest result must stay above kStepNs, because arbitrate() relies on it.
    const uint32_t stuffBits = (stuffed - 1U) / 4U;
    return (stuffed + stuffBits + 1U + 2U + 7U + 3U) * 1000ULL;
}

}  // namespace

Machine::Machine(const std::string& unitPath, const std::vector<std::vector<std::string>>& nodes)
    : Machine(unitPath, NodeOnly(nodes)) {}

// Both line callbacks go through nodes_ when called, so they reach the program a node runs at that
// moment, even after restart() has replaced the object. If a node cannot be set up, the
// constructor leaves error_ set, no nodes and no station 0.
Machine::Machine(const std::string& unitPath, const std::vector<NodeFirmware>& nodes)
    : line_(SharedLine::Nodes{[this](uint64_t t) {
                                  for (auto& n : nodes_) {
                                      n->lineStart(t);
                                  }
                              },
                              [this](const VelkorLineChar& c) {
                                  for (auto& n : nodes_) {
                                      n->lineChar(c);
                                  }
                              }}) {
    // Set before the loop, since load() picks a unit by its Program index.
    unitPaths_[static_cast<int>(Program::kNode)] = unitPath;
    unitPaths_[static_cast<int>(Program::kBootloader)] =
        Sibling(unitPath, "libvelkor_boot_unit.so");
    unitPaths_[static_cast<int>(Program::kApplication)] =
        Sibling(unitPath, "libvelkor_app_unit.so");
    auto board = std::make_unique<VelkorBoard>();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const NodeFirmware& fw = nodes[i];
        options_.push_back(fw.options);
        restarts_.push_back(0);
        std::unique_ptr<LoadedNode> n;
        if (fw.image == Image::kNode) {
            programs_.push_back(Program::kNode);
            n = std::make_unique<LoadedNode>(unitPath, fw.options);
            if (n->ok()) {
                n->canShare();
                n->lineShare();
            }
        } else {
            programs_.push_back(Program::kBootloader);
            // One board buffer serves all nodes in turn, so it is cleared for each. Flash is
            // filled with 0xFF, its erased state, which is all a bootloader-only node gets when no
            // flash is given.
            std::memset(board.get(), 0, sizeof *board);
            std::memset(board->flash, 0xFF, sizeof board->flash);
            // A given flash image takes precedence over the image kind and must fill the flash
            // exactly.
            if (!fw.flash.empty()) {
                if (fw.flash.size() != VELKOR_FLASH_BYTES) {
                    error_ = "node " + AddressOf(fw.options) + ": a flash image is " +
                             std::to_string(VELKOR_FLASH_BYTES) + " bytes, not " +
                             std::to_string(fw.flash.size());
                    nodes_.clear();
                    return;
                }
                std::memcpy(board->flash, fw.flash.data(), VELKOR_FLASH_BYTES);
            } else if (fw.image == Image::kPair) {
                const std::vector<uint8_t> app = TwinAppImage(1);
                // The last 16 bytes of the application image are its trailer, which has its own
                // fixed address; the rest goes to the start of the application area. Subtracting
                // VELKOR_FLASH_BASE turns an address into an offset in the array.
                const size_t image = app.size() - 16U;
                std::memcpy(board->flash + (kAppBase - VELKOR_FLASH_BASE), app.data(), image);
                std::memcpy(board->flash + (kTrailerAddr - VELKOR_FLASH_BASE), &app[image], 16U);
            }
            n = load(i, Program::kBootloader, *board, 0);
        }
        if (!n->ok()) {
            error_ = n->error();
            nodes_.clear();
            return;
        }
        nodes_.push_back(std::move(n));
    }
    // Becomes station 0, the default sender of sendCan(). Having no receiver, it is skipped on
    // delivery.
    addStation(nullptr, "script");
}

// The result may have failed to load, in which case it has no board and is not shared; callers
// must check ok() before using it.
std::unique_ptr<LoadedNode> Machine::load(size_t i, Program p, const VelkorBoard& board,
                                          uint64_t startNs) {
    auto n = std::make_unique<LoadedNode>(unitPaths_[static_cast<int>(p)], options_[i]);
    if (n->ok()) {
        n->putBoard(board, startNs);
        n->canShare();
        n->lineShare();
    }
    return n;
}

// On a reset the board starts its first program again (the pair's is the
// bootloader); on a jump from the bootloader into the application area, the
// twin's application if the area holds one of its images. Flash, the backup
// registers and the rotor go over; the program's RAM does not.
void Machine::restart(size_t i, uint64_t stepEnd) {
    // Refers to the object nodes_[i] owns, so it is valid only until that slot is overwritten
    // below.
    LoadedNode& old = *nodes_[i];
    const VelkorUnitEnd e = old.end();
    auto board = std::make_unique<VelkorBoard>();
    old.takeBoard(board.get());
    const Program was = programs_[i];
    Program next = was == Program::kNode ? Program::kNode : Program::kBootloader;
    // A reset clears the interrupt mask and the vector table address; a hand-off passes both on as
    // the old program left them.
    if (e.kind == VELKOR_END_RESET) {
        board->primask = 0;
        board->vtor = 0;
    } else {
        std::string why = "the node's own firmware has no image to start";
        // Only a bootloader may hand off. For other programs the search is skipped and the default
        // reason stands.
        if (was != Program::kBootloader || !FindTwinApp(board->flash, e.entry, &why)) {
            char at[32];
            std::snprintf(at, sizeof at, "%.6f", static_cast<double>(e.atNs) / 1e9);
            error_ = "node " + AddressOf(options_[i]) + " started another image at " + at +
                     " s, and the twin cannot run it: " + why;
            stopped_ = true;
            return;
        }
        next = Program::kApplication;
    }
    // The new program starts at the instant the old one ended, not at the step's end, and catches
    // up in the run() call below.
    std::unique_ptr<LoadedNode> n = load(i, next, *board, e.atNs);
    if (!n->ok()) {
        error_ = "node " + AddressOf(options_[i]) + ": " + n->error();
        stopped_ = true;
        return;
    }
    // These two calls need the old node, so they come before the assignment that destroys it.
    old.watchAsBefore(*n);
    n->announcePins(old, e.atNs);
    nodes_[i] = std::move(n);
    programs_[i] = next;
    ++restarts_[i];
    nodes_[i]->run(stepEnd);
}

void Machine::log(int sender, uint64_t start, const VelkorCanFrame& f) {
    std::string from;
    if (sender >= 0) {
        const size_t i = static_cast<size_t>(sender);
        from = "node" + std::to_string(i < addresses_.size() ? addresses_[i] : sender);
    } else {
        // Undoes the sender code -(station + 2): -2 is station 0, -3 is station 1.
        from = stations_[static_cast<size_t>(-sender - 2)].name;
    }
    std::fprintf(log_, "%.6f can %s>bus ", static_cast<double>(start) / 1e9, from.c_str());
    std::fprintf(log_, f.ext != 0 ? "%08X" : "%03X", f.id);
    std::fprintf(log_, f.rtr != 0 ? " rtr [%u]" : " [%u]", f.dlc);
    for (int i = 0; i < (f.rtr != 0 ? 0 : (f.dlc > 8 ? 8 : f.dlc)); ++i) {
        std::fprintf(log_, " %02X", f.data[i]);
    }
    std::fprintf(log_, "\n");
}

int Machine::addStation(Receiver rx, const std::string& name) {
    stations_.push_back({name, std::move(rx), {}});
    return static_cast<int>(stations_.size()) - 1;
}

void Machine::sendCan(int station, const VelkorCanFrame& f, uint64_t atNs) {
    // A time already past becomes the present. Only the head of a queue competes for the bus, so a
    // frame with a late time holds back those queued behind it.
    stations_.at(static_cast<size_t>(station)).queue.push_back({std::max(atNs, now_), f});
}

size_t Machine::queued(int station) const {
    return stations_.at(static_cast<size_t>(station)).queue.size();
}

void Machine::deliverOutside() {
    // The bus carries one frame at a time, so arrivals_ is sorted by end time and checking the
    // front is enough.
    while (!arrivals_.empty() && arrivals_.front().endNs <= now_) {
        const Arrival a = arrivals_.front();
        arrivals_.pop_front();
        for (size_t s = 0; s < stations_.size(); ++s) {
            if (stations_[s].rx && a.sender != -(static_cast<int>(s) + 2)) {
                stations_[s].rx(a.frame);
            }
        }
    }
}

void Machine::run(uint64_t untilNs) {
    while (now_ < untilNs && !stopped_) {
        const uint64_t end = std::min({untilNs, now_ + kStepNs, line_.nextCut(now_)});
        for (size_t i = 0; i < nodes_.size() && !stopped_; ++i) {
            nodes_[i]->run(end);
            // A loop, because the replacement program runs to the same step end and may itself end
            // before it.
            while (!stopped_ && nodes_[i]->end().kind != VELKOR_END_NONE) {
                restart(i, end);
            }
        }
        if (stopped_) {
            return;
        }
        // Needs every node to have reached the step's end, or a request made earlier in time could
        // lose its place. now_ moves only afterwards, so receivers called from deliverOutside()
        // queue their answers at the new time.
        arbitrate(end);
        collectLine();
        line_.settle(end);
        now_ = end;
        deliverOutside();
    }
}

void Machine::collectLine() {
    VelkorLineChar sent[4];
    for (size_t i = 0; i < nodes_.size(); ++i) {
        size_t n = 0;
        // Takes up to four characters a call until the node has none left, so settle() sees all
        // that was sent in the step.
        while ((n = nodes_[i]->lineTake(sent, 4)) > 0) {
            for (size_t k = 0; k < n; ++k) {
                line_.put(static_cast<int>(i), sent[k].atNs, sent[k].byte);
            }
        }
    }
}

// Every frame that starts before the step's end: all the requests that can
// take part are known, since every node has run to the step's end. A frame
// lasts longer than a step, so it ends, and reaches the others, after it.
void Machine::arbitrate(uint64_t stepEnd) {
    for (;;) {
        std::vector<Candidate>& all = candidates_;
        all.clear();
        for (size_t i = 0; i < nodes_.size(); ++i) {
            VelkorCanRequest pending[3];
            const size_t n = nodes_[i]->canPending(pending);
            for (size_t k = 0; k < n; ++k) {
                all.push_back(
                    {static_cast<int>(i), pending[k].mailbox, pending[k].atNs, pending[k].frame});
            }
        }
        for (size_t s = 0; s < stations_.size(); ++s) {
            if (!stations_[s].queue.empty()) {
                all.push_back({-(static_cast<int>(s) + 2), -1, stations_[s].queue.front().atNs,
                               stations_[s].queue.front().frame});
            }
        }
        if (all.empty()) {
            return;
        }
        uint64_t first = UINT64_MAX;
        for (const Candidate& c : all) {
            first = std::min(first, c.at);
        }
        // The earliest moment a frame can start. With the bus free at 120000 and requests made at
        // 90000 and 118000, both compete at 120000. In a step ending at 150000, a 55000 ns winner
        // frees the bus at 175000, so the next pass returns.
        const uint64_t start = std::max(busFreeAt_, first);
        if (start >= stepEnd) {
            return;
        }
        // Among the frames waiting when the bus comes free, the lowest key
        // wins; two nodes with the same key (a misconfigured machine) go in
        // node order.
        const Candidate* win = nullptr;
        // The request that set first always qualifies, so win is never null. The strict comparison
        // keeps the earlier candidate on a tie, and nodes are listed before stations.
        for (const Candidate& c : all) {
            if (c.at <= start &&
                (win == nullptr || ArbitrationKey(c.frame) < ArbitrationKey(win->frame))) {
                win = &c;
            }
        }
        const uint64_t end = start + FrameNs(win->frame);
        if (win->sender >= 0) {
            nodes_[static_cast<size_t>(win->sender)]->canStart(win->mailbox, end);
        } else {
            // win points into candidates_, which holds a copy of the frame, so removing the queue
            // entry leaves it intact.
            stations_[static_cast<size_t>(-win->sender - 2)].queue.pop_front();
        }
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (static_cast<int>(i) != win->sender) {
                nodes_[i]->canDeliver(win->frame, end);
            }
        }
        if (log_ != nullptr) {
            log(win->sender, start, win->frame);
        }
        if (record_) {
            // The record folds all outside stations into -1; arrivals_ below keeps the exact
            // sender, so that a station is not handed its own frame.
            carried_.push_back({win->sender >= 0 ? win->sender : -1, start, end, win->frame});
        }
        arrivals_.push_back({end, win->sender, win->frame});
        busFreeAt_ = end;
    }
}

}  // namespace vsim

// The SLCAN adapter's command handling, with the fuzz input as the bytes a
// client writes, on the simulator's CAN bus.
//
// The bridge reads its client only through a pseudo-terminal; the public
// command() is what answers each line, so the client's bytes are cut into
// lines here as the bridge's service() does (CR or LF ends a line, empty
// lines are skipped) and each line goes to command(). After every line the
// bus runs until it is idle, and a second station on the bus receives what
// the adapter sent and sends it back, so that the adapter also formats
// received frames.
//
// Checks: every answer is one of the protocol's (CR, BEL, the version,
// serial number and status lines, z/Z after a frame); a frame is taken only
// while the channel is open, and then reaches the bus exactly as an
// independent reading of the line gives it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "can_bus.h"
#include "fuzz_check.h"
#include "mcu.h"
#include "slcan.h"

namespace {

using vsim::CanFrame;

bool IsHex(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// The frame a well-formed t/T/r/R line stands for.
bool ReadFrame(const std::string& line, CanFrame* f) {
    const char c = line[0];
    f->ext = c == 'T' || c == 'R';
    f->rtr = c == 'r' || c == 'R';
    const size_t idLen = f->ext ? 8 : 3;
    if (line.size() < 2 + idLen) {
        return false;
    }
    const std::string id = line.substr(1, idLen);
    const std::string dlc = line.substr(1 + idLen, 1);
    if (!IsHex(id) || !IsHex(dlc)) {
        return false;
    }
    f->id = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
    const unsigned long n = std::stoul(dlc, nullptr, 16);
    if (f->id > (f->ext ? 0x1FFFFFFFU : 0x7FFU) || n > 8) {
        return false;
    }
    f->dlc = static_cast<uint8_t>(n);
    const size_t dataLen = f->rtr ? 0 : 2 * n;
    if (line.size() != 2 + idLen + dataLen) {
        return false;
    }
    for (size_t i = 0; i < dataLen / 2; ++i) {
        const std::string byte = line.substr(2 + idLen + 2 * i, 2);
        if (!IsHex(byte)) {
            return false;
        }
        f->data[i] = static_cast<uint8_t>(std::stoul(byte, nullptr, 16));
    }
    return true;
}

bool SameFrame(const CanFrame& a, const CanFrame& b) {
    if (a.id != b.id || a.ext != b.ext || a.rtr != b.rtr || a.dlc != b.dlc) {
        return false;
    }
    return a.rtr || std::memcmp(a.data, b.data, a.dlc) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vsim::Mcu& m = vsim::resetMcu();
    vsim::CanBus bus(m);
    std::deque<CanFrame> heard;
    const int peer = bus.addStation("peer", [&heard](const CanFrame& f) { heard.push_back(f); });
    vsim::SlcanBridge bridge(bus);

    bool open = false;
    auto serve = [&](const std::string& line) {
        const std::string answer = bridge.command(line);
        while (m.sched.next() != vsim::kForever) {
            m.sched.fireNext();
        }
        const char c = line[0];
        if (c == 't' || c == 'T' || c == 'r' || c == 'R') {
            CanFrame expected;
            if (open && ReadFrame(line, &expected)) {
                FUZZ_CHECK(answer == ((c == 'T' || c == 'R') ? "Z\r" : "z\r"));
                FUZZ_CHECK(heard.size() == 1 && SameFrame(heard.front(), expected));
                // The peer sends it back: the adapter formats it for its
                // client (the pseudo-terminal is not open, so the line goes
                // nowhere, but it is built).
                bus.send(peer, expected);
                while (m.sched.next() != vsim::kForever) {
                    m.sched.fireNext();
                }
            } else {
                FUZZ_CHECK(answer == "\a");
                FUZZ_CHECK(heard.empty());
            }
            heard.clear();
            return;
        }
        FUZZ_CHECK(heard.empty());
        FUZZ_CHECK(answer == "\r" || answer == "\a" || answer == "V1013\r" || answer == "NVK01\r" ||
                   answer == "F00\r");
        if (c == 'O' && answer == "\r") {
            FUZZ_CHECK(!open);
            open = true;
        } else if (c == 'C') {
            FUZZ_CHECK(answer == "\r");
            open = false;
        } else if (c == 'S' && answer == "\r") {
            FUZZ_CHECK(!open && line == "S8");  // the bus runs at 1 Mbit/s only
        }
    };

    std::string line;
    for (size_t i = 0; i < size; ++i) {
        const char b = static_cast<char>(data[i]);
        if (b == '\r' || b == '\n') {
            if (!line.empty()) {
                serve(line);
            }
            line.clear();
        } else {
            line += b;
        }
    }
    if (!line.empty()) {
        serve(line);  // the last line, as if its CR followed
    }
    return 0;
}

#include "slcan.h"

#include <cctype>
#include <cstdio>

namespace vsim {

namespace {

const std::string kOk = "\r";
const std::string kError = "\a";

// Hex digits to a value; false for anything else.
bool hexValue(const std::string& s, uint32_t* out) {
    if (s.empty()) {
        return false;
    }
    uint32_t v = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        v = v * 16U +
            static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    }
    *out = v;
    return true;
}

}  // namespace

SlcanBridge::SlcanBridge(CanStations& bus, const std::string& name)
    : bus_(bus), station_(bus.addStation(name, [this](const CanFrame& f) { onFrame(f); })) {}

void SlcanBridge::service() {
    pty_.flush();
    while (bus_.queued(station_) < kTxFrames) {
        if (inAt_ == in_.size()) {
            in_ = pty_.read(64);
            inAt_ = 0;
            if (in_.empty()) {
                break;
            }
        }
        const uint8_t b = in_[inAt_++];
        if (b == '\r' || b == '\n') {
            if (overlong_) {
                put(kError);  // none of an over-long line runs
            } else if (!line_.empty()) {
                put(command(line_));
            }
            line_.clear();
            overlong_ = false;
        } else if (overlong_) {
            // the rest of a runaway line is dropped up to its end
        } else if (line_.size() < kMaxLine) {
            line_ += static_cast<char>(b);
        } else {
            line_.clear();
            overlong_ = true;
        }
    }
}

// A line goes out whole or not at all: a client that reads slower than the
// bus runs loses whole frames, as from an adapter's full buffer, never part
// of a line.
bool SlcanBridge::put(const std::string& s) {
    return pty_.writeWhole(s);
}

std::string SlcanBridge::command(const std::string& line) {
    const char c = line[0];
    switch (c) {
        case 'S':
            // Only 1 Mbit/s (S8) is this bus's rate; others cannot join it.
            if (open_ || line.size() != 2 || line[1] < '0' || line[1] > '8') {
                return kError;
            }
            if (line[1] != '8') {
                return kError;
            }
            rateSet_ = true;
            return kOk;
        case 'O':
            if (open_ || !rateSet_) {
                return kError;
            }
            open_ = true;
            return kOk;
        case 'C':
            open_ = false;
            return kOk;
        case 'V':
            return "V1013\r";
        case 'N':
            return "NVK01\r";
        case 'F': {
            // Status flags: bit 3, data overrun, once frames were dropped.
            const bool overrun = overrun_;
            overrun_ = false;
            return overrun ? "F08\r" : "F00\r";
        }
        case 'Z':
        case 'M':
        case 'm':
            return kOk;  // time stamps, acceptance code and mask: accepted, not used
        case 't':
        case 'T':
        case 'r':
        case 'R': {
            if (!open_) {
                return kError;
            }
            CanFrame f;
            f.ext = c == 'T' || c == 'R';
            f.rtr = c == 'r' || c == 'R';
            const size_t idLen = f.ext ? 8 : 3;
            uint32_t id = 0;
            uint32_t dlc = 0;
            if (line.size() < 1 + idLen + 1 || !hexValue(line.substr(1, idLen), &id) ||
                id > (f.ext ? 0x1FFFFFFFU : 0x7FFU) || !hexValue(line.substr(1 + idLen, 1), &dlc) ||
                dlc > 8) {
                return kError;
            }
            const size_t dataLen = f.rtr ? 0 : 2 * dlc;
            if (line.size() != 2 + idLen + dataLen) {
                return kError;
            }
            for (size_t i = 0; i < dataLen / 2; ++i) {
                uint32_t byte = 0;
                if (!hexValue(line.substr(2 + idLen + 2 * i, 2), &byte)) {
                    return kError;
                }
                f.data[i] = static_cast<uint8_t>(byte);
            }
            f.id = id;
            f.dlc = static_cast<uint8_t>(dlc);
            bus_.send(station_, f);
            return f.ext ? "Z\r" : "z\r";
        }
        default:
            return kError;
    }
}

void SlcanBridge::onFrame(const CanFrame& f) {
    if (!open_) {
        return;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, f.ext ? "%c%08X%u" : "%c%03X%u",
                  f.ext ? (f.rtr ? 'R' : 'T') : (f.rtr ? 'r' : 't'), f.id,
                  static_cast<unsigned>(f.dlc));
    std::string s = buf;
    for (int i = 0; i < (f.rtr ? 0 : f.dlc); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
        s += buf;
    }
    if (!put(s + "\r")) {
        overrun_ = true;
    }
}

}  // namespace vsim

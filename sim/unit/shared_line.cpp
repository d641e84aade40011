/*
 * Turns the characters that nodes and outside stations put on one serial line into what the
 * receivers hear. send and put file characters in on_ by start time; settle searches them for a
 * falling edge, announces the start bit, and once a character time has passed samples the combined
 * level and hands the byte on. What the nodes started up to a moment must be put before settle is
 * called for that moment, and nextCut tells how far the next step may go. Damage entries skip the
 * sampling, and the optional log gathers characters into frames.
 */
#include "shared_line.h"

#include <algorithm>

namespace vsim {

namespace {

// Sample k of 16 in a bit, the middle three of which a UART takes.
uint64_t SampleAt(uint64_t start, int bit, int sample) {
    // Multiplying before dividing keeps rounding from adding up over the bits: with kCharNs at
    // 86806, sample 9 of bit 0 lies 4882 ns after start and sample 9 of bit 9 lies 83008 ns after
    // it.
    return start + static_cast<uint64_t>(16 * bit + sample) * SharedLine::kCharNs / 160;
}

}  // namespace

bool SharedLine::Level(const std::vector<Sent>& on, uint64_t t) {
    for (const Sent& s : on) {
        if (t < s.start || t >= s.start + kCharNs) {
            continue;
        }
        int k = static_cast<int>((t - s.start) * 10 / kCharNs);
        // BitStart rounds down, so the estimate can be one bit short at a boundary: 8680 ns in,
        // 86800 / 86806 gives 0, yet bit 1 begins at 86806 / 10 = 8680. k must agree with
        // BitStart, because settle looks for edges at exactly those instants.
        while (k < 9 && BitStart(s.start, k + 1) <= t) {
            ++k;
        }
        while (k > 0 && BitStart(s.start, k) > t) {
            --k;
        }
        // The data goes lowest bit first, so k = 1 reads bit 0 of the byte.
        const bool bit = k == 0 ? false : (k == 9 ? true : ((s.byte >> (k - 1)) & 1U) != 0);
        if (!bit) {
            return false;  // a driver pulls the line to 0
        }
    }
    return true;
}

SharedLine::Heard SharedLine::Sample(const std::vector<Sent>& on, uint64_t start) {
    Heard h{start, 0, 0, true};
    for (int bit = 0; bit < 10; ++bit) {
        int ones = 0;
        for (int s = 7; s <= 9; ++s) {
            ones += Level(on, SampleAt(start, bit, s)) ? 1 : 0;
        }
        if (ones == 1 || ones == 2) {
            h.error |= VELKOR_LINE_NOISE;
        }
        // Two of three samples decide: 1, 1, 0 reads as 1 and carries the noise flag.
        const bool value = ones >= 2;
        if (bit == 0 && value) {
            return Heard{start, 0, 0, false};  // the start bit did not hold
        }
        if (bit >= 1 && bit <= 8 && value) {
            h.byte = static_cast<uint8_t>(h.byte | (1U << (bit - 1)));
        }
        if (bit == 9 && !value) {
            h.error |= VELKOR_LINE_FRAMING;
        }
    }
    return h;
}

int SharedLine::addStation(const std::string& name, Receiver rx) {
    stations_.push_back({name, std::move(rx), 0});
    return static_cast<int>(stations_.size()) - 1;
}

void SharedLine::send(int station, const std::vector<uint8_t>& bytes, uint64_t atNs) {
    Station& st = stations_.at(static_cast<size_t>(station));
    uint64_t t = std::max(atNs, st.freeAt);
    for (const uint8_t b : bytes) {
        // Stations count down from -2 to stay apart from node indexes, which start at 0: station 1
        // is sender -3, and senderName turns that back into 1.
        on_.push_back({t, b, -(station + 2)});
        logSent(-(station + 2), t, b);
        t += kCharNs;
    }
    st.freeAt = t;
    // settle ends its edge search at the first start time after now, so on_ has to stay in order.
    std::stable_sort(on_.begin(), on_.end(),
                     [](const Sent& a, const Sent& b) { return a.start < b.start; });
}

size_t SharedLine::queued(int station, uint64_t now) const {
    size_t n = 0;
    for (const Sent& s : on_) {
        n += s.sender == -(station + 2) && s.start > now ? 1U : 0U;
    }
    return n;
}

void SharedLine::damage(uint64_t atNs, uint8_t error) {
    // Entries with equal times keep their call order; nextCut and settle look only at the front.
    auto at = std::upper_bound(damage_.begin(), damage_.end(), atNs,
                               [](uint64_t t, const auto& d) { return t < d.first; });
    damage_.insert(at, {atNs, error});
}

void SharedLine::put(int node, uint64_t start, uint8_t byte) {
    Sent s{start, byte, node};
    auto at = std::upper_bound(on_.begin(), on_.end(), start,
                               [](uint64_t t, const Sent& x) { return t < x.start; });
    on_.insert(at, s);
    logSent(node, start, byte);
}

uint64_t SharedLine::nextCut(uint64_t now) const {
    uint64_t cut = UINT64_MAX;
    if (decoding_) {
        cut = decodeStart_ + kCharNs;
    } else if (heardAny_ && lastEnd_ + kCharNs - 1 > now) {
        cut = lastEnd_ + kCharNs - 1;
    }
    if (!damage_.empty()) {
        // An entry already due would put the cut at or before now; holding it 1 ns ahead keeps
        // time moving.
        cut = std::min(cut, std::max(damage_.front().first, now + 1));
    }
    return cut;
}

void SharedLine::settle(uint64_t now) {
    for (;;) {
        if (decoding_) {
            const uint64_t end = decodeStart_ + kCharNs;
            // Sampling waits for the whole character, since another sender may still pull a later
            // bit to 0.
            if (end > now) {
                break;
            }
            decoding_ = false;
            const Heard h = Sample(on_, decodeStart_);
            if (!h.ok) {
                // After a glitch the search resumes behind the last start bit sample, 4883 ns on.
                // The nodes got the start bit but get no character for it.
                searchFrom_ = SampleAt(decodeStart_, 0, 9) + 1;
                continue;
            }
            // This is 83009 ns after the start, still inside the stop bit, so the edge of a
            // back-to-back character at 86806 ns is found.
            searchFrom_ = SampleAt(decodeStart_, 9, 9) + 1;  // then a new falling edge
            lastEnd_ = end;
            heardAny_ = true;
            nodes_.character(VelkorLineChar{end, h.byte, h.error});
            // Gathered before the stations' receivers run, as one that answers through send
            // changes on_.
            std::vector<int> senders;
            for (const Sent& s : on_) {
                if (s.start < end && s.start + kCharNs > h.start &&
                    std::find(senders.begin(), senders.end(), s.sender) == senders.end()) {
                    senders.push_back(s.sender);
                }
            }
            for (size_t i = 0; i < stations_.size(); ++i) {
                const int me = -(static_cast<int>(i) + 2);
                const bool sending = std::any_of(on_.begin(), on_.end(), [&](const Sent& s) {
                    return s.sender == me && s.start < end && s.start + kCharNs > h.start;
                });
                if (stations_[i].rx && !sending) {
                    stations_[i].rx(VelkorLineChar{end, h.byte, h.error});
                }
            }
            logHeard(h.start, h, senders.size() > 1);
            continue;
        }
        // The receivers wait for a falling edge; the line's level changes
        // only where some character's bit begins.
        uint64_t edge = UINT64_MAX;
        for (const Sent& s : on_) {
            if (s.start > now) {
                break;
            }
            for (int k = 0; k < 10; ++k) {
                const uint64_t t = BitStart(s.start, k);
                // An edge needs a 1 just before the 0, so a line still held low after a framing
                // error starts no new character until it has risen.
                if (t >= searchFrom_ && t <= now && t < edge && !Level(on_, t) &&
                    (t == 0 || Level(on_, t - 1))) {
                    edge = t;
                }
            }
        }
        if (edge == UINT64_MAX) {
            break;
        }
        decoding_ = true;
        decodeStart_ = edge;
        nodes_.startBit(edge);
    }
    // Damage reaches the nodes but not the stations. It also moves lastEnd_, from which nextCut
    // reckons the idle time.
    while (!damage_.empty() && damage_.front().first <= now) {
        const auto [at, error] = damage_.front();
        damage_.pop_front();
        nodes_.character(VelkorLineChar{at, 0, error});
        lastEnd_ = std::max(lastEnd_, at);
        heardAny_ = true;
    }
    // What ended before the receivers' present search can no longer matter.
    const uint64_t keepFrom = decoding_ ? decodeStart_ : searchFrom_;
    // The extra nanosecond covers the edge search, which also reads the level at t - 1.
    on_.erase(std::remove_if(on_.begin(), on_.end(),
                             [&](const Sent& s) { return s.start + kCharNs + 1 < keepFrom; }),
              on_.end());
    flushLog(now);
}

std::string SharedLine::senderName(int sender) const {
    if (sender >= 0) {
        const size_t i = static_cast<size_t>(sender);
        return i < nodeNames_.size() ? nodeNames_[i] : "node" + std::to_string(i + 1);
    }
    return stations_[static_cast<size_t>(-sender - 2)].name;
}

void SharedLine::logSent(int sender, uint64_t start, uint8_t byte) {
    if (log_ == nullptr) {
        return;
    }
    // Each sender has its own open frame, so characters that overlap on the line still log as
    // separate frames.
    auto it = std::find_if(sentFrames_.begin(), sentFrames_.end(),
                           [&](const auto& f) { return f.first == sender; });
    if (it == sentFrames_.end()) {
        sentFrames_.push_back({sender, Frame{}});
        it = sentFrames_.end() - 1;
    } else if (start > it->second.lastEnd + kCharNs) {
        flushFrame(senderName(sender) + ">line", it->second);  // a gap ends a frame
    }
    Frame& f = it->second;
    char hex[4];
    std::snprintf(hex, sizeof hex, f.bytes.empty() ? "%02X" : " %02X", byte);
    if (f.bytes.empty()) {
        f.start = start;
    }
    f.bytes += hex;
    f.lastEnd = start + kCharNs;
}

void SharedLine::logHeard(uint64_t start, const Heard& h, bool mixed) {
    if (log_ == nullptr) {
        return;
    }
    Frame& f = heardFrame_;
    if (!f.bytes.empty() && start > f.lastEnd + kCharNs) {
        flushFrame("line", f);
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, f.bytes.empty() ? "%02X" : " %02X", h.byte);
    if (f.bytes.empty()) {
        f.start = start;
    }
    f.bytes += hex;
    if ((h.error & VELKOR_LINE_FRAMING) != 0) {
        f.bytes += "!";
    } else if ((h.error & VELKOR_LINE_NOISE) != 0) {
        f.bytes += "?";
    }
    f.mixed = f.mixed || mixed;
    f.lastEnd = start + kCharNs;
}

void SharedLine::flushFrame(const std::string& who, Frame& f) {
    if (!f.bytes.empty() && (who != "line" || f.mixed)) {
        std::fprintf(log_, "%.6f rs485 %s %s\n", static_cast<double>(f.start) / 1e9, who.c_str(),
                     f.bytes.c_str());
    }
    // Cleared even when nothing was printed, so an unmixed heard frame does not run into the next.
    f = Frame{};
}

void SharedLine::flushLog(uint64_t now) {
    if (log_ == nullptr) {
        return;
    }
    for (auto& [sender, f] : sentFrames_) {
        if (!f.bytes.empty() && f.lastEnd + 2 * kCharNs <= now) {
            flushFrame(senderName(sender) + ">line", f);
        }
    }
    // A character starting up to one character time after lastEnd still joins the frame, and it is
    // decoded only at its own end, hence the wait of two.
    if (!heardFrame_.bytes.empty() && heardFrame_.lastEnd + 2 * kCharNs <= now) {
        flushFrame("line", heardFrame_);
    }
}

}  // namespace vsim

#include "vcd.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace vsim {

namespace {

// Output is collected in memory and written in large chunks.
constexpr size_t kChunkBytes = 256 * 1024;

// Identifier codes use the printable ASCII range '!'..'~' as digits of a
// bijective base-94 number: "!", "\"", ..., "~", "!!", "\"!", ...
std::string idFor(size_t index) {
    std::string id;
    size_t n = index + 1;
    while (n > 0) {
        --n;
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    }
    return id;
}

std::string sanitizeName(const std::string& name) {
    if (name.empty()) {
        return "_";
    }
    std::string out = name;
    for (char& c : out) {
        if (c <= ' ' || c > '~') {
            c = '_';
        }
    }
    return out;
}

}  // namespace

VcdWriter::~VcdWriter() {
    close(inputTime_);
}

bool VcdWriter::open(const std::string& path, std::string* err) {
    if (file_ != nullptr) {
        close(inputTime_);
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        if (err != nullptr) {
            *err = "cannot open VCD file '" + path + "' for writing: " + std::strerror(errno);
        }
        return false;
    }
    for (Signal& s : signals_) {
        s.level = s.initial;
        s.changed = false;
        s.lastTime = 0;
    }
    pending_.clear();
    head_ = 0;
    out_.clear();
    out_.reserve(kChunkBytes + 4096);
    headerWritten_ = false;
    inputTime_ = 0;
    writtenTime_ = 0;
    return true;
}

int VcdWriter::addSignal(const std::string& name, bool initial) {
    if (headerWritten_) {
        return -1;
    }
    Signal s;
    s.name = sanitizeName(name);
    s.id = idFor(signals_.size());
    s.initial = initial;
    s.level = initial;
    signals_.push_back(std::move(s));
    return static_cast<int>(signals_.size() - 1);
}

void VcdWriter::change(uint64_t timeNs, int signal, bool level) {
    if (file_ == nullptr || signal < 0 || static_cast<size_t>(signal) >= signals_.size()) {
        return;
    }
    if (!headerWritten_) {
        writeHeader();
    }
    Signal& s = signals_[static_cast<size_t>(signal)];
    if (level == s.level) {
        return;
    }
    if (timeNs < inputTime_) {
        timeNs = inputTime_;
    }
    inputTime_ = timeNs;

    // No later call can produce a change before timeNs, so everything up to
    // and including timeNs is final.
    flushThrough(timeNs);

    uint64_t t = timeNs;
    if (s.changed && t <= s.lastTime) {
        t = s.lastTime + 1;
    }
    s.level = level;
    s.changed = true;
    s.lastTime = t;

    const Pending p{t, signal, level};
    if (t == timeNs) {
        // Everything still pending lies after timeNs.
        emit(p);
        return;
    }
    // Pushed change: insert keeping (time, arrival) order. Pushed changes are
    // rare and the buffer short, so a backward scan is enough.
    pending_.push_back(p);
    size_t i = pending_.size() - 1;
    while (i > head_ && pending_[i - 1].time > t) {
        pending_[i] = pending_[i - 1];
        --i;
    }
    pending_[i] = p;
}

void VcdWriter::close(uint64_t endTimeNs) {
    if (file_ == nullptr) {
        return;
    }
    if (!headerWritten_) {
        writeHeader();
    }
    flushThrough(UINT64_MAX);
    if (endTimeNs > writtenTime_) {
        appendTime(endTimeNs);
    }
    drainBuffer();
    std::fclose(file_);
    file_ = nullptr;
}

void VcdWriter::writeHeader() {
    out_ += "$version Velkor simulator $end\n$timescale 1 ns $end\n$scope module velkor $end\n";
    for (const Signal& s : signals_) {
        out_ += "$var wire 1 " + s.id + " " + s.name + " $end\n";
    }
    out_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const Signal& s : signals_) {
        out_ += s.initial ? '1' : '0';
        out_ += s.id;
        out_ += '\n';
    }
    out_ += "$end\n";
    headerWritten_ = true;
    writtenTime_ = 0;
}

void VcdWriter::flushThrough(uint64_t timeNs) {
    while (head_ < pending_.size() && pending_[head_].time <= timeNs) {
        emit(pending_[head_]);
        ++head_;
    }
    if (head_ == pending_.size()) {
        pending_.clear();
        head_ = 0;
    } else if (head_ >= 1024 && head_ * 2 >= pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void VcdWriter::emit(const Pending& p) {
    if (p.time != writtenTime_) {
        appendTime(p.time);
    }
    out_ += p.level ? '1' : '0';
    out_ += signals_[static_cast<size_t>(p.signal)].id;
    out_ += '\n';
    if (out_.size() >= kChunkBytes) {
        drainBuffer();
    }
}

void VcdWriter::appendTime(uint64_t timeNs) {
    char buf[24];
    buf[0] = '#';
    char* end = std::to_chars(buf + 1, buf + sizeof(buf) - 1, timeNs).ptr;
    *end++ = '\n';
    out_.append(buf, end);
    writtenTime_ = timeNs;
}

void VcdWriter::drainBuffer() {
    if (!out_.empty()) {
        std::fwrite(out_.data(), 1, out_.size(), file_);
        out_.clear();
    }
}

}  // namespace vsim

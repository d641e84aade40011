#include "vcd.h"

#include <bit>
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

// The low `width` bits of v.
uint64_t lowBits(uint64_t v, int width) {
    return width < 64 ? v & ((uint64_t{1} << width) - 1) : v;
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
        s.value = s.initial;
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
    Signal s;
    s.name = name;
    s.initial = initial ? 1 : 0;
    return add(std::move(s));
}

int VcdWriter::addReal(const std::string& name, double initial) {
    Signal s;
    s.name = name;
    s.kind = Kind::Real;
    s.width = 64;
    s.initial = std::bit_cast<uint64_t>(initial);
    return add(std::move(s));
}

int VcdWriter::addWord(const std::string& name, int width, uint64_t initial) {
    Signal s;
    s.name = name;
    s.kind = Kind::Word;
    s.width = width < 2 ? 2 : (width > 64 ? 64 : width);
    s.initial = lowBits(initial, s.width);
    return add(std::move(s));
}

int VcdWriter::add(Signal s) {
    if (headerWritten_) {
        return -1;
    }
    s.name = sanitizeName(s.name);
    s.id = idFor(signals_.size());
    s.value = s.initial;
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
    const Signal& s = signals_[static_cast<size_t>(signal)];
    if (s.kind != Kind::Wire || (level ? 1U : 0U) == s.value) {
        return;
    }
    record(timeNs, signal, level ? 1 : 0);
}

void VcdWriter::sample(uint64_t timeNs, int signal, double value) {
    if (file_ == nullptr || signal < 0 || static_cast<size_t>(signal) >= signals_.size()) {
        return;
    }
    const Signal& s = signals_[static_cast<size_t>(signal)];
    if (s.kind == Kind::Real) {
        record(timeNs, signal, std::bit_cast<uint64_t>(value));
    } else if (s.kind == Kind::Word) {
        uint64_t bits = 0;
        if (value >= 18446744073709551616.0) {  // 2^64 and beyond
            bits = UINT64_MAX;
        } else if (value >= 1.0) {
            bits = static_cast<uint64_t>(value);
        }
        record(timeNs, signal, lowBits(bits, s.width));
    }
}

void VcdWriter::record(uint64_t timeNs, int signal, uint64_t value) {
    if (!headerWritten_) {
        writeHeader();
    }
    Signal& s = signals_[static_cast<size_t>(signal)];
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
    s.value = value;
    s.changed = true;
    s.lastTime = t;

    const Pending p{t, signal, value};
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
        out_ += s.kind == Kind::Real ? "$var real " : "$var wire ";
        out_ += std::to_string(s.width) + " " + s.id + " " + s.name + " $end\n";
    }
    out_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const Signal& s : signals_) {
        appendValue(s, s.initial);
    }
    out_ += "$end\n";
    headerWritten_ = true;
    writtenTime_ = 0;
}

// One value line: `1!` for a wire, `r12.5 !` for a real (the shortest text
// that reads back as the same double), `b101 !` for a word.
void VcdWriter::appendValue(const Signal& s, uint64_t value) {
    if (s.kind == Kind::Wire) {
        out_ += value != 0 ? '1' : '0';
    } else {
        char buf[80];
        char* end = buf;
        if (s.kind == Kind::Real) {
            *end++ = 'r';
            end = std::to_chars(end, buf + sizeof buf, std::bit_cast<double>(value)).ptr;
        } else {
            *end++ = 'b';
            end = std::to_chars(end, buf + sizeof buf, value, 2).ptr;
        }
        *end++ = ' ';
        out_.append(buf, end);
    }
    out_ += s.id;
    out_ += '\n';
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
    appendValue(signals_[static_cast<size_t>(p.signal)], p.value);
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

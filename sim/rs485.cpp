#include "rs485.h"

#include <algorithm>

namespace vsim {

Rs485Line::Rs485Line(Mcu& m)
    : m_(m),
      arrive_([this] { deliverNext(); }),
      logIdle_([this] { flushLog(); }),
      lineRx_([this] { lineRx(); }) {
    m_.sched.add(&arrive_);
    m_.sched.add(&logIdle_);
    m_.sched.add(&lineRx_);
    m_.usart2.onTransmit = [this](uint8_t b) {
        if (!m_.gpioA.level(1)) {
            return;  // transceiver not driving: the byte never reaches the line
        }
        ++nodeBytes_;
        logByte(true, b);
        if (onNodeByte) {
            onNodeByte(b);
        }
    };
}

void Rs485Line::send(const std::vector<uint8_t>& bytes) {
    const bool idle = pending_.empty();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (idle && !pending_.empty()) {
        startNext();
    }
}

size_t Rs485Line::room(Time window) const {
    const size_t capacity = static_cast<size_t>(window / m_.usart2.charNs()) + 1 + 256;
    return pending_.size() < capacity ? capacity - pending_.size() : 0;
}

void Rs485Line::deliverNext() {
    const uint8_t b = pending_.front();
    pending_.pop_front();
    logByte(false, b);
    if (!m_.gpioA.level(1)) {
        m_.usart2.receive(b);
    }
    if (!pending_.empty()) {
        startNext();  // back to back: the next start bit follows this stop bit
    }
}

void Rs485Line::startNext() {
    if (!m_.gpioA.level(1)) {
        m_.usart2.rxStartBit();
    }
    m_.sched.schedule(&arrive_, m_.now() + m_.usart2.charNs());
}

void Rs485Line::damagedByte(uint32_t error) {
    if (!m_.gpioA.level(1)) {
        m_.usart2.receive(0x00, error);
    }
}

void Rs485Line::logByte(bool fromNode, uint8_t b) {
    if (log_ == nullptr) {
        return;
    }
    if (!logBytes_.empty() && fromNode != logFromNode_) {
        flushLog();
    }
    if (logBytes_.empty()) {
        logFromNode_ = fromNode;
        logStart_ = m_.now() - m_.usart2.charNs();  // the frame began with this byte's start bit
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, logBytes_.empty() ? "%02X" : " %02X", b);
    logBytes_ += hex;
    m_.sched.schedule(&logIdle_, m_.now() + 2 * m_.usart2.charNs());
}

void Rs485Line::flushLog() {
    if (log_ == nullptr || logBytes_.empty()) {
        return;
    }
    std::fprintf(log_, "%.6f rs485 %s %s\n", static_cast<double>(logStart_) / 1e9,
                 logFromNode_ ? "node>line" : "line>node", logBytes_.c_str());
    std::fflush(log_);
    logBytes_.clear();
}

void Rs485Line::share() {
    m_.usart2.onTxStart = [this](uint8_t b) {
        if (m_.gpioA.level(1)) {
            lineOut_.push_back({m_.now(), b});
        }
    };
    m_.pinObservers.push_back([this](Time t, const GpioPort& port, int pin, bool) {
        if (&port == &m_.gpioA && pin == 1) {
            deChangedAt_ = t;
        }
    });
}

size_t Rs485Line::takeTx(TxChar* out, size_t max) {
    const size_t n = std::min(max, lineOut_.size());
    std::copy_n(lineOut_.begin(), n, out);
    lineOut_.erase(lineOut_.begin(), lineOut_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// The driver enable changes at most once between a character's start and
// the moment the machine tells the node of it (a step, shorter than a
// character): before its last change it stood at the other level.
bool Rs485Line::listening(Time t) const {
    const bool driving = m_.gpioA.level(1);
    return t >= deChangedAt_ ? !driving : driving;
}

// A start bit is told after the character before it has been taken (that
// one ends at the same instant or earlier), as on the wire.
void Rs485Line::lineStartBit(Time t) {
    lineIn_.push_back({t, 0, 0, true, m_.now()});
    m_.sched.schedule(&lineRx_, lineIn_.front().due);
}

void Rs485Line::lineChar(Time end, uint8_t byte, uint32_t error) {
    lineIn_.push_back({end, byte, error, false, end});
    m_.sched.schedule(&lineRx_, lineIn_.front().due);
}

void Rs485Line::lineRx() {
    while (!lineIn_.empty() && lineIn_.front().due <= m_.now()) {
        const RxChar c = lineIn_.front();
        lineIn_.pop_front();
        if (c.startBit) {
            if (listening(c.end)) {
                m_.usart2.rxStartBitAt(c.end);
            }
            continue;
        }
        // Heard only if the receiver listened from the start bit on: a node
        // that releases the line as the character ends hears none of it.
        const Time start = c.end - m_.usart2.charNs();
        if (listening(m_.now()) && deChangedAt_ <= start) {
            m_.usart2.receive(c.byte, c.error);
        }
    }
    if (!lineIn_.empty()) {
        m_.sched.schedule(&lineRx_, lineIn_.front().due);
    }
}

}  // namespace vsim

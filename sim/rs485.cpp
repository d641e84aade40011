#include "rs485.h"

namespace vsim {

Rs485Line::Rs485Line(Mcu& m)
    : m_(m), arrive_([this] { deliverNext(); }), logIdle_([this] { flushLog(); }) {
    m_.sched.add(&arrive_);
    m_.sched.add(&logIdle_);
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

}  // namespace vsim

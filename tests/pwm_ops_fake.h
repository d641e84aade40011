// The board operations of the PWM motor modules as a call log, for their
// tests: each operation appends its call with its arguments, in order.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace pwm_fake {

enum class Op { EnSet, DirSet, PwmSet, PwmSetCount };

struct Call {
    Op op;
    uint32_t value;  // level, direction or pulse count
    float freq;
    float duty;
    bool operator==(const Call&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Call& c) {
    switch (c.op) {
        case Op::EnSet:
            return os << "enSet(" << c.value << ")";
        case Op::DirSet:
            return os << "dirSet(" << c.value << ")";
        case Op::PwmSet:
            return os << "pwmSet(" << c.freq << ", " << c.duty << ")";
        case Op::PwmSetCount:
            return os << "pwmSetCount(" << c.freq << ", " << c.duty << ", " << c.value << ")";
    }
    return os;
}

inline Call EnSet(uint32_t v) {
    return {Op::EnSet, v, 0.0f, 0.0f};
}
inline Call DirSet(uint32_t v) {
    return {Op::DirSet, v, 0.0f, 0.0f};
}
inline Call PwmSet(float f, float d) {
    return {Op::PwmSet, 0, f, d};
}
inline Call PwmSetCount(float f, float d, uint32_t n) {
    return {Op::PwmSetCount, n, f, d};
}

inline std::vector<Call> g_log;

inline uint8_t FakeEnSet(uint8_t en) {
    g_log.push_back(EnSet(en));
    return 0;
}
inline uint8_t FakeDirSet(uint8_t dir) {
    g_log.push_back(DirSet(dir));
    return 0;
}
inline void FakePwmSet(float f, float d) {
    g_log.push_back(PwmSet(f, d));
}
inline void FakePwmSetCount(float f, float d, uint16_t n) {
    g_log.push_back(PwmSetCount(f, d, n));
}

}  // namespace pwm_fake

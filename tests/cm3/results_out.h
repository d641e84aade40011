// Output of the library results programs: an integer formatter and exact
// hexadecimal floats, so neither C library's printf takes part. Shared by
// lib_results.cpp and the results_*.cpp files of the further modules.
#ifndef VELKOR_CM3_RESULTS_OUT_H
#define VELKOR_CM3_RESULTS_OUT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__arm__)
// Semihosting call of startup.S: r0 = operation, r1 = argument.
extern "C" uint32_t semihost_call(uint32_t op, const void* arg);
#else
#include <cstdio>
#endif


// ------------------------------------------------------------------ output

constexpr uint32_t kSysWrite0 = 0x04U;

inline char g_out[2048];
inline size_t g_outLen = 0;

inline void Flush() {
    if (g_outLen == 0U) {
        return;
    }
#if defined(__arm__)
    g_out[g_outLen] = '\0';
    (void)semihost_call(kSysWrite0, g_out);
#else
    (void)std::fwrite(g_out, 1, g_outLen, stdout);
#endif
    g_outLen = 0;
}

inline void PutC(char c) {
    if (g_outLen + 2U > sizeof(g_out)) {
        Flush();
    }
    g_out[g_outLen++] = c;
}

inline void PutS(const char* s) {
    while (*s != '\0') {
        PutC(*s++);
    }
}

inline void PutU(uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        const uint64_t q = v / 10U;
        digits[n++] = static_cast<char>('0' + static_cast<int>(v - q * 10U));
        v = q;
    } while (v != 0U);
    while (n > 0) {
        PutC(digits[--n]);
    }
}

inline void PutI(int64_t v) {
    if (v < 0) {
        PutC('-');
        PutU(0U - static_cast<uint64_t>(v));
    } else {
        PutU(static_cast<uint64_t>(v));
    }
}

inline void PutHex(uint64_t v, int width) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = width - 1; i >= 0; --i) {
        PutC(kDigits[(v >> (4 * i)) & 0xFU]);
    }
}

// Exact hexadecimal form of an IEEE binary value: sign, leading digit,
// fraction without trailing zeros, binary exponent. Every NaN prints as
// "nan": the sign and payload of a computed NaN are left to the
// implementation (x86 gives -nan for inf - inf, the soft-float routines +nan),
// and where a NaN is only copied its bits are printed as bytes elsewhere.
inline void PutBinary(uint64_t bits, int fracBits, int expBits) {
    const uint64_t fracMask = (uint64_t{1} << fracBits) - 1U;
    const uint64_t expMask = (uint64_t{1} << expBits) - 1U;
    const int bias = static_cast<int>(expMask >> 1);
    const bool negative = ((bits >> (fracBits + expBits)) & 1U) != 0U;
    const uint64_t e = (bits >> fracBits) & expMask;
    uint64_t frac = bits & fracMask;
    if (e == expMask && frac != 0U) {
        PutS("nan");
        return;
    }
    if (negative) {
        PutC('-');
    }
    if (e == expMask) {
        PutS("inf");
        return;
    }
    if (e == 0U && frac == 0U) {
        PutS("0x0p+0");
        return;
    }
    // Fraction widened to whole hex digits.
    const int digits = (fracBits + 3) / 4;
    frac <<= (digits * 4 - fracBits);
    PutS(e == 0U ? "0x0" : "0x1");
    int shown = digits;
    while (shown > 0 && ((frac >> (4 * (digits - shown))) & 0xFU) == 0U) {
        --shown;
    }
    if (shown > 0) {
        PutC('.');
        PutHex(frac >> (4 * (digits - shown)), shown);
    }
    const int exponent = (e == 0U) ? 1 - bias : static_cast<int>(e) - bias;
    PutC('p');
    PutC(exponent < 0 ? '-' : '+');
    PutU(static_cast<uint64_t>(exponent < 0 ? -exponent : exponent));
}

// Chained writer of one line: Line().s("x ").u(1).end();
struct Line {
    const Line& s(const char* v) const {
        PutS(v);
        return *this;
    }
    const Line& u(uint64_t v) const {
        PutU(v);
        return *this;
    }
    const Line& i(int64_t v) const {
        PutI(v);
        return *this;
    }
    const Line& x(uint64_t v, int width) const {
        PutS("0x");
        PutHex(v, width);
        return *this;
    }
    const Line& f(float v) const {
        PutBinary(std::bit_cast<uint32_t>(v), 23, 8);
        return *this;
    }
    const Line& d(double v) const {
        PutBinary(std::bit_cast<uint64_t>(v), 52, 11);
        return *this;
    }
    const Line& bytes(const uint8_t* p, size_t n) const {
        for (size_t k = 0; k < n; ++k) {
            PutC(' ');
            PutHex(p[k], 2);
        }
        return *this;
    }
    void end() const { PutC('\n'); }
};

// 64-bit FNV-1a over 32-bit values, least significant byte first.
struct Fnv64 {
    uint64_t h = 0xcbf29ce484222325ULL;
    void add(uint32_t v) {
        for (int k = 0; k < 4; ++k) {
            h ^= (v >> (8 * k)) & 0xFFU;
            h *= 0x100000001b3ULL;
        }
    }
};

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint32_t kU32Max = 0xFFFFFFFFU;

// Results of the further modules, each in its own results_*.cpp.
void ResultsNumeric();
void ResultsUartText();
void ResultsPwmLoops();
void ResultsSpeedProfileOld();

#endif

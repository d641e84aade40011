#include "ALGO_AlgorithmBase_ZYP.h"

#include <bit>
#include <limits>

namespace {

// Bit i of the value moves to bit (width - 1 - i). The source is read into a
// local before the destination is written, so the two may be the same.
template <typename T>
void ReverseBits(T* genBuf, const T* srcBuf) {
    constexpr unsigned kWidth = 8U * sizeof(T);
    const T src = *srcBuf;
    T result = 0U;
    for (unsigned i = 0U; i < kWidth; ++i) {
        if ((src & (1U << i)) != 0U) {
            result = static_cast<T>(result | (1U << (kWidth - 1U - i)));
        }
    }
    *genBuf = result;
}

}  // namespace

void ALGO_InvertUint8_Group(uint8_t* genBuf, uint8_t* srcBuf) {
    ReverseBits(genBuf, srcBuf);
}

void ALGO_InvertUint16_Group(uint16_t* genBuf, uint16_t* srcBuf) {
    ReverseBits(genBuf, srcBuf);
}

void ALGO_InvertUint32_Group(uint32_t* genBuf, uint32_t* srcBuf) {
    ReverseBits(genBuf, srcBuf);
}

// A word has 32 bits: a longer field is the whole word.
void ALGO_InvertBitsN_Group(uint32_t* genBuf, uint32_t* srcBuf, uint8_t len) {
    const unsigned width = (len > 32U) ? 32U : len;
    const uint32_t src = *srcBuf;
    uint32_t result = 0U;
    for (unsigned i = 0U; i < width; ++i) {
        if (((src >> i) & 1U) != 0U) {
            result |= static_cast<uint32_t>(1U) << (width - 1U - i);
        }
    }
    *genBuf = result;
}

float ALGO_MATH_POW_EASY(float x, uint8_t n) {
    float result = 1.0F;
    for (uint8_t i = 0U; i < n; ++i) {
        result = x * result;
    }
    return result;
}

// The base is squared exactly in 64 bits. Once a square leaves the int range
// the power is beyond it too (the result so far is a whole number of at least
// 1 in magnitude), so using that square saturates.
int ALGO_MATH_POW_QUICK(int x, int n) {
    if (n < 0) {
        if (x == 1) {
            return 1;
        }
        if (x == -1) {
            return ((n & 1) != 0) ? -1 : 1;
        }
        return 0;
    }
    constexpr int64_t kIntMax = std::numeric_limits<int>::max();
    float result = 1.0F;
    int64_t base = x;
    bool baseFits = true;
    for (unsigned m = static_cast<unsigned>(n); m != 0U; m >>= 1U) {
        if ((m & 1U) != 0U) {
            if (!baseFits) {
                return (result > 0.0F) ? std::numeric_limits<int>::max()
                                       : std::numeric_limits<int>::min();
            }
            result = static_cast<float>(base) * result;
        }
        if (baseFits && (m >> 1U) != 0U) {
            base = base * base;
            baseFits = base <= kIntMax;
        }
    }
    return ZYP_FloatToInt<int>(result);
}

namespace {

// x to the power m, m / 2 first: (x t) t for odd m, t t for even m.
float PowUnsigned(float x, unsigned m) {
    if (m == 0U) {
        return 1.0F;
    }
    const float t = PowUnsigned(x, m / 2U);
    return ((m & 1U) != 0U) ? (x * t) * t : t * t;
}

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

bool SignBit(float v) {
    return (std::bit_cast<uint32_t>(v) >> 31U) != 0U;
}

}  // namespace

// The exponent's magnitude is taken unsigned, so n = INT_MIN has one. The
// reciprocal of a power that is 0 (x 0, or underflow) is the infinity of its
// sign, as IEEE division would give, without dividing by zero.
float ALGO_MATH_POW(float x, int n) {
    if (n >= 0) {
        return PowUnsigned(x, static_cast<unsigned>(n));
    }
    const float p = PowUnsigned(x, 0U - static_cast<unsigned>(n));
    if (p == 0.0F) {
        return SignBit(p) ? -kInfF : kInfF;
    }
    return 1.0F / p;
}

int ALGO_MATH_SQRT(int x) {
    int left = 1;
    int right = x;
    int result = 0;
    while (left <= right) {
        const int mid = left + (right - left) / 2;
        if (x / mid >= mid) {
            result = mid;
            left = mid + 1;
        } else {
            right = mid - 1;
        }
    }
    return result;
}

// ln x = 2 (a + a^3/3 + ... + a^31/31), a = (x - 1)/(x + 1), summed from the
// last term by Horner's scheme. Below 0 the logarithm is undefined and at -1
// the quotient would divide by zero.
float ALGO_MATH_LogLn(float x) {
    if (x == 0.0F) {
        return -kInfF;
    }
    if (!(x > 0.0F)) {
        return kNaNF;  // negative or NaN
    }
    if (x == kInfF) {
        return kInfF;
    }
    const float a = (x - 1.0F) / (x + 1.0F);
    const float a2 = a * a;
    float b = static_cast<float>(1.0 / 31.0);
    for (int k = 29; k >= 1; k -= 2) {
        b = static_cast<float>(1.0 / k + static_cast<double>(a2 * b));
    }
    return 2.0F * a * b;
}

// y approaches 1/sqrt(x) from the bit-level first guess; the root is 1/y.
float ALGO_Sqrt_NewtonNumber(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if ((bits & 0x7F800000U) == 0U) {
        return 0.0F;  // zero or subnormal
    }
    if (!(x > 0.0F)) {
        return kNaNF;  // negative or NaN
    }
    if (x == kInfF) {
        return kInfF;
    }
    const float half = x / 2.0F;
    float y = std::bit_cast<float>(0x5F375A86U - (bits >> 1U));
    for (int i = 0; i < 3; ++i) {
        const float p = half * y * y;
        y = static_cast<float>(static_cast<double>(y) * (1.5 - static_cast<double>(p)));
    }
    return static_cast<float>(1.0 / static_cast<double>(y));
}

float ALGO_NumberSuitScop(float valueIn, float scopMin, float scopMax, float step) {
    constexpr uint32_t kMaxAdjustments = 60000U;
    float value = valueIn;
    uint32_t adjustments = 0U;
    while (value < scopMin || value > scopMax) {
        if (ZYP_FloatToInt<uint32_t>(step) == 0U) {
            return value;
        }
        ++adjustments;
        if (adjustments > kMaxAdjustments) {
            return -1.0F;
        }
        if (value < scopMin) {
            value += step;
        } else {
            value -= step;
        }
    }
    return value;
}

uint16_t ALGO_BinarySearch(const double* arr, uint16_t size, double target) {
    if (arr == nullptr) {
        return 0U;
    }
    uint16_t l = 0U;
    uint16_t r = size;
    while (l < r) {
        const uint16_t m = static_cast<uint16_t>(l + (r - l) / 2U);
        if (arr[m] < target) {
            l = static_cast<uint16_t>(m + 1U);
        } else {
            r = m;
        }
    }
    return l;
}

// The square is formed in 32 unsigned bits: 65535^2 does not fit an int.
float ALGO_GetRms(uint16_t currentValue, uint16_t currentNum, float sumValue, uint16_t wholeNum) {
    const uint32_t square = static_cast<uint32_t>(currentValue) * currentValue;
    const float value = sumValue + static_cast<float>(square);
    if (currentNum < wholeNum || currentNum == 0U) {
        return 0.0F;
    }
    return ALGO_Sqrt_NewtonNumber(value / static_cast<float>(currentNum));
}

double ALGO_RC_LpFilter(ALGO_RC_FilterPara_t* rcPara, double val) {
    rcPara->lVal = (1.0 - rcPara->k) * rcPara->lVal + rcPara->k * val;
    return rcPara->lVal;
}

double ALGO_RC_HpFilter(ALGO_RC_FilterPara_t* rcPara, double val) {
    return ALGO_RC_LpFilter(rcPara, val) - val;
}

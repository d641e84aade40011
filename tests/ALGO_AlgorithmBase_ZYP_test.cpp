/*
 * Checks the base algorithm routines and macros against independent references: a digit-string bit
 * reversal, double-precision std::pow, std::sqrt and std::log, std::lower_bound, std::sort, and
 * values worked out by hand. A typical test walks a table of cases, or sweeps a range, and
 * compares each result with the reference. Float results are compared through tolerances built
 * from kUlp, while integers, infinities and documented edge results must match exactly. NaN
 * results are checked with std::isnan, because NaN compares unequal even to itself. The tests
 * share only constants and the reversal helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ALGO_AlgorithmBase_ZYP.h"

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr float kUlp = FLT_EPSILON;  // relative spacing of floats at 1

// Reference reversal of the lowest `len` bits, through a string of digits.
uint32_t ReverseLowBits(uint32_t v, unsigned len) {
    // Needs len of at most 32: the array holds 32 digits and a spare, and shifting a 32-bit value
    // by 32 or more is undefined.
    char digits[33] = {};
    for (unsigned i = 0; i < len; ++i) {
        digits[i] = ((v >> i) & 1U) != 0U ? '1' : '0';  // lowest bit first
    }
    uint32_t out = 0;
    for (unsigned i = 0; i < len; ++i) {
        // The digit stored first is shifted furthest left, which is what reverses the order. For v
        // = 0xF1 and len = 4 the digits are 1, 0, 0, 0, and out becomes 8.
        out = (out << 1U) | (digits[i] == '1' ? 1U : 0U);
    }
    return out;
}

// ----------------------------------------------------------- bit reversal

TEST(InvertBits, Word) {
    struct Case {
        uint32_t in, out;
    };
    const Case cases[] = {
        {0x00000001U, 0x80000000U}, {0x80000000U, 0x00000001U}, {0x12345678U, 0x1E6A2C48U},
        {0xFFFFFFFFU, 0xFFFFFFFFU}, {0x00000000U, 0x00000000U}, {0x0000FFFFU, 0xFFFF0000U},
    };
    for (const Case& c : cases) {
        // A prefilled pattern that is not an expected result, so a call that leaves the output
        // unwritten fails even when the right answer is 0.
        uint32_t out = 0xDEADBEEFU;
        uint32_t in = c.in;
        ALGO_InvertUint32_Group(&out, &in);
        EXPECT_EQ(out, c.out) << std::hex << c.in;
        // With separate buffers the source must stay untouched.
        EXPECT_EQ(in, c.in);
        ALGO_InvertUint32_Group(&in, &in);  // in place
        EXPECT_EQ(in, c.out) << std::hex << c.in;
    }
}

// Every length against the reference, source bits at len and above ignored;
// lengths above 32 reverse the whole word.
TEST(InvertBits, LowestNBits) {
    const uint32_t words[] = {0x00000001U, 0xF1U,       0x12345678U,
                              0xFFFFFFFFU, 0x80000001U, 0xA5C3E10FU};
    for (uint32_t w : words) {
        // Covers the whole uint8_t range of lengths. The counter is wider than that, since an
        // 8-bit one would wrap from 255 to 0 and the loop would not end.
        for (unsigned len = 0; len <= 255; ++len) {
            // The clamp gives the expected result for lengths above 32 and also keeps the
            // reference within its own limit on shifts.
            const unsigned bits = std::min(len, 32U);
            uint32_t out = 0xDEADBEEFU;
            uint32_t in = w;
            ALGO_InvertBitsN_Group(&out, &in, static_cast<uint8_t>(len));
            EXPECT_EQ(out, ReverseLowBits(w, bits)) << std::hex << w << std::dec << " len " << len;
            // The same reversal with source and destination aliased. It must agree with out, which
            // was checked just above.
            ALGO_InvertBitsN_Group(&in, &in, static_cast<uint8_t>(len));
            EXPECT_EQ(in, out);
        }
    }
    // The low four bits 0001 become 1000, and the upper nibble F is dropped rather than kept.
    uint32_t v = 0xF1U;
    ALGO_InvertBitsN_Group(&v, &v, 4);
    EXPECT_EQ(v, 0x8U);
}

// ----------------------------------------------------------------- powers

TEST(Powers, RepeatedMultiplication) {
    const float xs[] = {2.0F, -2.0F, 0.5F, 1.1F, -0.9F, 3.0F, 0.0F, 10.0F};
    for (float x : xs) {
        for (unsigned n = 0; n <= 20; ++n) {
            const double ref = std::pow(static_cast<double>(x), static_cast<int>(n));
            // The tolerance allows one rounding per multiplication. It is zero for n = 0 and for a
            // zero base, so those results must be exact.
            EXPECT_NEAR(ALGO_MATH_POW_EASY(x, static_cast<uint8_t>(n)), ref,
                        std::fabs(ref) * kUlp * n)
                << x << "^" << n;
        }
    }
    // An exponent of zero gives 1 before the base matters, even for NaN.
    EXPECT_EQ(ALGO_MATH_POW_EASY(kNaNf, 0), 1.0F);
    // 255 is the largest exponent the parameter can carry. The result passes FLT_MAX, just under
    // 2^128, and must end as infinity.
    EXPECT_EQ(ALGO_MATH_POW_EASY(2.0F, 255), kInff);
}

// Relative error within one rounding per multiplication (at most 2 per
// halving of n, 2 log2(n) + 1 in all) and one for the reciprocal.
TEST(Powers, HalvingRecursionAgainstPow) {
    // Zero is left out because negative exponents would need its reciprocal; the edge cases below
    // cover it.
    const float xs[] = {2.0F, -2.0F, 0.5F, 1.1F, -0.9F, 3.0F, 1.0001F, 7.25F, -1.0F};
    for (float x : xs) {
        for (int n = -30; n <= 30; ++n) {
            const double ref = std::pow(static_cast<double>(x), n);
            // For n = 30 this gives 2 * log2(31) + 2, about 11.9 roundings. Adding 1 inside the
            // logarithm keeps it defined at n = 0, where 2 roundings remain.
            const double roundings = 2.0 * std::log2(std::abs(n) + 1.0) + 2.0;
            EXPECT_NEAR(ALGO_MATH_POW(x, n), ref, std::fabs(ref) * kUlp * roundings)
                << x << "^" << n;
        }
    }
}

TEST(Powers, HalvingRecursionEdges) {
    struct Case {
        float x;
        int n;
        float result;
    };
    // INT_MIN has no positive counterpart in int, so it tests how the exponent's sign is handled;
    // it is even, so -1 gives 1, while the odd INT_MAX gives -1. For 1e-30 and -2 the true result
    // 1e60 is beyond float and must be infinity. 2^127 and 2^-126 are the largest and smallest
    // normal powers of two.
    const Case cases[] = {
        {2.0F, -2, 0.25F},       {5.0F, 0, 1.0F},         {0.0F, 0, 1.0F},
        {kNaNf, 0, 1.0F},        {0.0F, -1, kInff},       {-0.0F, -1, -kInff},
        {-0.0F, -2, kInff},      {0.0F, 3, 0.0F},         {2.0F, INT_MIN, 0.0F},
        {0.5F, INT_MIN, kInff},  {1.0F, INT_MIN, 1.0F},   {-1.0F, INT_MIN, 1.0F},
        {-1.0F, INT_MAX, -1.0F}, {2.0F, INT_MAX, kInff},  {1e-30F, -2, kInff},
        {2.0F, 127, 0x1p127F},   {2.0F, -126, 0x1p-126F}, {kInff, -1, 0.0F},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_MATH_POW(c.x, c.n), c.result) << c.x << "^" << c.n;
    }
    EXPECT_TRUE(std::isnan(ALGO_MATH_POW(kNaNf, 3)));
}

// Integer powers: exact while the result fits a float's significand,
// saturated beyond the int range, and a negative exponent gives the truncated
// reciprocal.
TEST(Powers, BinaryExponentiation) {
    struct Case {
        int x, n, result;
    };
    // 10^9 is exact in a float because it is 2^9 * 1953125, and that odd factor fits 24 bits.
    // 46340^2 does not fit: floats of that size are 128 apart, so 2147395600 becomes 2147395584.
    // 46341^2 = 2147488281 is already above INT_MAX and saturates. With negative exponents only
    // bases 1 and -1 give a nonzero result, and base 0 gives 0 instead of a division by zero.
    const Case cases[] = {
        {3, 5, 243},
        {7, 0, 1},
        {0, 0, 1},
        {0, 5, 0},
        {2, 10, 1024},
        {-3, 3, -27},
        {-3, 4, 81},
        {10, 9, 1000000000},
        {2, 30, 1 << 30},
        {2, 31, INT_MAX},
        {-2, 31, INT_MIN},
        {46340, 2, 2147395584},  // 2147395600 rounded to a float
        {46341, 2, INT_MAX},
        {65536, 1, 65536},
        {65536, 2, INT_MAX},
        {-65536, 3, INT_MIN},
        {INT_MIN, 1, INT_MIN},
        {INT_MAX, 1, INT_MAX},
        {INT_MAX, INT_MAX, INT_MAX},
        {INT_MIN, INT_MAX, INT_MIN},
        {1, INT_MAX, 1},
        {-1, INT_MAX, -1},
        {-1, INT_MAX - 1, 1},
        {2, -1, 0},
        {-7, -2, 0},
        {1, -5, 1},
        {-1, -3, -1},
        {-1, -2, 1},
        {-1, INT_MIN, 1},
        {0, -1, 0},
        {3, INT_MIN, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_MATH_POW_QUICK(c.x, c.n), c.result) << c.x << "^" << c.n;
    }
    // Small powers against std::pow.
    for (int x = -12; x <= 12; ++x) {
        // The largest magnitude, 12^6 = 2985984, is below 2^24, so a float holds each of these
        // results exactly and equality can be demanded.
        for (int n = 0; n <= 6; ++n) {
            EXPECT_EQ(ALGO_MATH_POW_QUICK(x, n), static_cast<int>(std::pow(x, n))) << x << "^" << n;
        }
    }
}

// ---------------------------------------------------------- roots and log

TEST(IntegerSquareRoot, RoundsDown) {
    struct Case {
        int x, root;
    };
    // Zero and negative inputs give 0. The last entries sit at the largest square an int can hold:
    // 46340^2 = 2147395600 gives 46340, and one less must drop to 46339 instead of rounding up.
    const Case cases[] = {
        {0, 0},
        {-1, 0},
        {INT_MIN, 0},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 2},
        {15, 3},
        {16, 4},
        {17, 4},
        {99, 9},
        {100, 10},
        {INT_MAX, 46340},
        {46340 * 46340, 46340},
        {46340 * 46340 - 1, 46339},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_MATH_SQRT(c.x), c.root) << c.x;
    }
    // Around every square that is a multiple of 97, against std::sqrt.
    for (int k = 1; k <= 46340; k += 97) {
        // The three inputs must give k - 1, k and k, since k * k + k is still below (k + 1)^2 = k
        // * k + 2k + 1. Even for k = 46340 the largest, 2147441940, fits an int. A double holds
        // each int exactly, so truncating its root is a sound reference.
        for (int x : {k * k - 1, k * k, k * k + k}) {
            EXPECT_EQ(ALGO_MATH_SQRT(x), static_cast<int>(std::sqrt(static_cast<double>(x)))) << x;
        }
    }
}

// Relative error within two ulps over the whole normal range, which covers
// the bit-level first guess and every exponent parity.
TEST(NewtonSquareRoot, AgainstSqrtOverTheFloatRange) {
    // Steps of one percent put about 70 points between neighbouring powers of two.
    for (float x = FLT_MIN; x < FLT_MAX / 1.01F; x *= 1.01F) {
        const double ref = std::sqrt(static_cast<double>(x));
        EXPECT_NEAR(ALGO_Sqrt_NewtonNumber(x), ref, ref * 2.0 * kUlp) << x;
    }
    // The sweep stops about one percent short of FLT_MAX, so the end point gets its own check.
    EXPECT_NEAR(ALGO_Sqrt_NewtonNumber(FLT_MAX), std::sqrt(static_cast<double>(FLT_MAX)),
                std::sqrt(static_cast<double>(FLT_MAX)) * 2.0 * kUlp);
    EXPECT_NEAR(ALGO_Sqrt_NewtonNumber(4.0F), 2.0F, 2.0F * kUlp);
}

TEST(NewtonSquareRoot, OutsideTheDomain) {
    struct Case {
        float x, root;
    };
    // Subnormal inputs count as zero whatever their sign: 1e-39 and -1e-39 lie below FLT_MIN,
    // about 1.18e-38, and both give 0. EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign of a
    // zero result is not checked.
    const Case cases[] = {
        {0.0F, 0.0F},   {-0.0F, 0.0F},   {FLT_TRUE_MIN, 0.0F},
        {1e-39F, 0.0F}, {-1e-39F, 0.0F}, {kInff, kInff},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_Sqrt_NewtonNumber(c.x), c.root) << c.x;
    }
    // On the negative side NaN begins at -FLT_MIN, the first normal value; the subnormals above it
    // give 0.
    for (float x : {-1.0F, -FLT_MIN, -FLT_MAX, -kInff, kNaNf, -kNaNf}) {
        EXPECT_TRUE(std::isnan(ALGO_Sqrt_NewtonNumber(x))) << x;
    }
}

// The series is a float computation: near 1 it is as good as the float
// arithmetic allows; further out the truncated series falls short of ln x,
// the shortfall growing with the distance from 1.
TEST(SeriesLogarithm, AccuracyBands) {
    struct Band {
        float lo, hi;
        double absTol, relTol;
    };
    // Each band contains the one before it, with looser limits. The absolute part is needed near x
    // = 1, where ln x goes to 0 and a purely relative tolerance would vanish with it. In the last
    // band, at x = 100, the limit is a tenth of 4.605, about 0.46.
    const Band bands[] = {
        {0.5F, 2.0F, 2e-7, 0.0},    // float rounding only
        {0.25F, 4.0F, 1e-7, 3e-7},  // still float rounding
        {0.1F, 10.0F, 0.0, 2e-4},   // truncation of the series shows
        {0.01F, 100.0F, 0.0, 0.1},  // and dominates
    };
    for (const Band& b : bands) {
        // Multiplying by a constant factor spaces the samples evenly in ln x. As each band runs
        // from 1/hi to hi, both signs of the logarithm get about the same number of points.
        for (float x = b.lo; x <= b.hi; x *= 1.0007F) {
            const double ref = std::log(static_cast<double>(x));
            const float v = ALGO_MATH_LogLn(x);
            EXPECT_NEAR(v, ref, b.absTol + b.relTol * std::fabs(ref)) << x;
            // Never beyond ln x but for the rounding of the float result.
            EXPECT_LE(std::fabs(v), std::fabs(ref) * (1.0 + 2.0 * kUlp) + 1e-7) << x;
        }
    }
    EXPECT_EQ(ALGO_MATH_LogLn(1.0F), 0.0F);
}

// Every exponent of the float range, both signs of the series: finite,
// bounded by the series' limit 2(1 + 1/3 + ... + 1/31) < 4.75, and rising.
TEST(SeriesLogarithm, FiniteAndMonotonicEverywhere) {
    // Starting at minus infinity lets the first comparison pass for any finite result.
    float previous = -kInff;
    // Doubling runs exactly from 2^-149 through the subnormals up to 2^127. That value is just
    // above FLT_MAX / 2, so the step then sets x to infinity and ends the loop.
    for (float x = FLT_TRUE_MIN; x < kInff; x = (x < FLT_MAX / 2.0F) ? x * 2.0F : kInff) {
        const float v = ALGO_MATH_LogLn(x);
        // An assertion rather than an expectation: after a NaN the ordering checks that follow
        // would mean nothing.
        ASSERT_TRUE(std::isfinite(v)) << x;
        EXPECT_LT(std::fabs(v), 4.75F) << x;
        // Equality is allowed, because far from 1 the results crowd towards the limit and
        // neighbours can round to the same float.
        EXPECT_GE(v, previous) << x;
        previous = v;
    }
    EXPECT_TRUE(std::isfinite(ALGO_MATH_LogLn(FLT_MAX)));
}

TEST(SeriesLogarithm, OutsideTheDomain) {
    EXPECT_EQ(ALGO_MATH_LogLn(0.0F), -kInff);
    EXPECT_EQ(ALGO_MATH_LogLn(-0.0F), -kInff);
    EXPECT_EQ(ALGO_MATH_LogLn(kInff), kInff);
    // Unlike the square root, the logarithm does not treat negative subnormals as zero:
    // -FLT_TRUE_MIN gives NaN.
    for (float x : {-1.0F, -2.0F, -0.5F, -FLT_TRUE_MIN, -kInff, kNaNf}) {
        EXPECT_TRUE(std::isnan(ALGO_MATH_LogLn(x))) << x;
    }
}

// ------------------------------------------------------------ range folding

TEST(NumberSuitScop, FoldsByWholeSteps) {
    struct Case {
        float value, lo, hi, step, result;
    };
    // The value moves by whole steps until it lies in lo..hi, both ends included: 1085 - 3 * 360 =
    // 5, and 12.5 goes through 11.5 and 10.5 to 9.5. A step below 1, or NaN, returns the value
    // unchanged even when it is out of range. A result of -1 means no fit was found: 550 goes to
    // 50 and then -50, missing 0..10. No range here contains -1, so it cannot be mistaken for a
    // folded value.
    const Case cases[] = {
        {370.0F, 0.0F, 360.0F, 360.0F, 10.0F},
        {-30.0F, 0.0F, 360.0F, 360.0F, 330.0F},
        {1085.0F, 0.0F, 360.0F, 360.0F, 5.0F},
        {100.0F, 0.0F, 360.0F, 360.0F, 100.0F},
        {360.0F, 0.0F, 360.0F, 360.0F, 360.0F},
        {0.0F, 0.0F, 360.0F, 360.0F, 0.0F},
        {12.5F, 0.0F, 10.0F, 1.0F, 9.5F},
        {400.0F, 0.0F, 360.0F, 0.5F, 400.0F},  // every step below 1
        {400.0F, 0.0F, 360.0F, 0.999F, 400.0F},
        {400.0F, 0.0F, 360.0F, -360.0F, 400.0F},
        {400.0F, 0.0F, 360.0F, kNaNf, 400.0F},
        {505.0F, 0.0F, 10.0F, 100.0F, 5.0F},
        {550.0F, 0.0F, 10.0F, 100.0F, -1.0F},  // jumps over the range
        {5.0F, 10.0F, 0.0F, 1.0F, -1.0F},      // empty range
        {1e30F, 0.0F, 360.0F, 360.0F, -1.0F},  // the step is lost in the value
        {kInff, 0.0F, 360.0F, 360.0F, -1.0F},
        {60000.5F, 0.0F, 1.0F, 1.0F, 0.5F},   // exactly 60000 steps
        {60001.5F, 0.0F, 1.0F, 1.0F, -1.0F},  // one more
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_NumberSuitScop(c.value, c.lo, c.hi, c.step), c.result)
            << c.value << " in " << c.lo << ".." << c.hi << " by " << c.step;
    }
    // With a usable step, a NaN value comes back as NaN and not as the -1 marker.
    EXPECT_TRUE(std::isnan(ALGO_NumberSuitScop(kNaNf, 0.0F, 360.0F, 360.0F)));
}

// ------------------------------------------------------------ binary search

TEST(BinarySearch, FirstEntryNotBelowTarget) {
    // The sets include a single entry, runs of duplicates, where the first of the run must be
    // found, and 300 equal entries, whose end index does not fit 8 bits.
    const std::vector<double> arrays[] = {
        {1.0},
        {1.0, 2.0, 3.0, 4.0, 5.0},
        {1.0, 2.0, 2.0, 2.0, 3.0, 3.0},
        {-5.0, -1.0, 0.0, 0.5, 10.0, 10.0, 10.0, 1e300},
        std::vector<double>(300, 7.0),
    };
    const double targets[] = {-1e308, -5.0, -1.0, 0.0, 0.5, 1.0,  1.5,   2.0,
                              2.5,    3.0,  5.0,  7.0, 8.0, 10.0, 1e300, 1e308};
    for (const std::vector<double>& a : arrays) {
        const uint16_t size = static_cast<uint16_t>(a.size());
        for (double t : targets) {
            // When every entry is below the target the reference is the size itself. In {1, 2, 2,
            // 2, 3, 3} the target 2 gives 1, 2.5 gives 4 and 5 gives 6.
            const auto ref = std::lower_bound(a.begin(), a.end(), t) - a.begin();
            EXPECT_EQ(ALGO_BinarySearch(a.data(), size, t), ref) << "size " << size << " t " << t;
        }
    }
    const double one[] = {1.0};
    // An empty or null array gives 0, the same index as a target at or below the first entry, so
    // the result alone does not tell a caller which it was.
    EXPECT_EQ(ALGO_BinarySearch(one, 0, 5.0), 0U);
    EXPECT_EQ(ALGO_BinarySearch(nullptr, 5, 5.0), 0U);
    EXPECT_EQ(ALGO_BinarySearch(nullptr, 0, 5.0), 0U);
}

// The largest size: the index arithmetic stays within 16 bits.
TEST(BinarySearch, LargestArray) {
    // Each entry equals its index, so the expected results can be read off the targets: 65533.5
    // lies between two entries and gives the upper one, 65534. A target above them all gives
    // 65535, which still fits uint16_t.
    std::vector<double> a(65535);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<double>(i);
    }
    EXPECT_EQ(ALGO_BinarySearch(a.data(), 65535, 70000.0), 65535U);
    EXPECT_EQ(ALGO_BinarySearch(a.data(), 65535, 65534.0), 65534U);
    EXPECT_EQ(ALGO_BinarySearch(a.data(), 65535, 65533.5), 65534U);
    EXPECT_EQ(ALGO_BinarySearch(a.data(), 65535, -1.0), 0U);
}

// ---------------------------------------------------------- RMS and filters

TEST(Rms, Steps) {
    struct Case {
        uint16_t value, num;
        float sum;
        uint16_t whole;
        double rms;
    };
    // The new sample's square joins the running sum: (16 + 3 * 3) / 2 = 12.5. While num is below
    // whole the result is 0. With num = 3 and whole = 2 the mean is (8 + 1) / 3 = 3, so the
    // divisor is num, not whole. The rows with num = 0 must give 0 rather than divide by zero.
    const Case cases[] = {
        {3, 2, 16.0F, 2, std::sqrt(12.5)},
        {3, 1, 16.0F, 2, 0.0},
        {0, 4, 0.0F, 4, 0.0},
        {65535, 1, 0.0F, 1, 65535.0},  // the square does not fit an int
        {1, 3, 8.0F, 2, std::sqrt(3.0)},
        {5, 0, 7.0F, 0, 0.0},  // no samples
        {0, 0, 0.0F, 0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ALGO_GetRms(c.value, c.num, c.sum, c.whole), c.rms, c.rms * 2.0 * kUlp)
            << c.value << " " << c.num << " " << c.sum << " " << c.whole;
    }
}

// A caller running over a block of samples, as the function is meant to be
// used: the result comes with the last sample only.
TEST(Rms, RunningOverABlock) {
    const uint16_t samples[] = {100, 2000, 0, 65535, 1234, 40000, 7, 30000};
    const uint16_t whole = sizeof(samples) / sizeof(samples[0]);
    float sum = 0.0F;
    // A double adds these integer squares without rounding, so the reference is free of the float
    // sum's error.
    double exactSum = 0.0;
    for (uint16_t i = 0; i < whole; ++i) {
        const float r = ALGO_GetRms(samples[i], static_cast<uint16_t>(i + 1), sum, whole);
        exactSum += static_cast<double>(samples[i]) * samples[i];
        if (i + 1 < whole) {
            EXPECT_EQ(r, 0.0F);
        } else {
            const double ref = std::sqrt(exactSum / whole);
            // Twice the tolerance of the single-step test, because the float sum has been rounded
            // over several additions.
            EXPECT_NEAR(r, ref, ref * 4.0 * kUlp);
        }
        // The caller keeps the sum and updates it after the call, since the function adds the
        // current square itself; updating first would count the sample twice. The cast matters
        // because uint16_t operands promote to int, where 65535 * 65535 = 4294836225 overflows,
        // while uint32_t can hold it.
        sum += static_cast<float>(static_cast<uint32_t>(samples[i]) * samples[i]);
    }
}

TEST(RcFilter, LowPassStepResponse) {
    // From 0 towards a constant 1: lVal after n steps is 1 - (1 - k)^n.
    for (double k : {0.0, 0.1, 0.25, 0.5, 1.0}) {
        ALGO_RC_FilterPara_t f{k, 0.0};
        for (int n = 1; n <= 20; ++n) {
            const double out = ALGO_RC_LpFilter(&f, 1.0);
            // With k = 0.25 the first two outputs are 0.25 and 0.4375, and 1 - 0.75^2 is 0.4375.
            EXPECT_NEAR(out, 1.0 - std::pow(1.0 - k, n), 1e-12) << "k " << k << " n " << n;
            // The output is also the state for the next call, so one filter object must serve one
            // signal.
            EXPECT_EQ(f.lVal, out);
        }
    }
    // A coefficient of 0 holds the state whatever the input, and a coefficient of 1 passes the
    // input straight through.
    ALGO_RC_FilterPara_t keep{0.0, 42.5};
    EXPECT_EQ(ALGO_RC_LpFilter(&keep, -7.0), 42.5);
    EXPECT_EQ(ALGO_RC_LpFilter(&keep, 1e9), 42.5);
    ALGO_RC_FilterPara_t pass{1.0, 42.5};
    EXPECT_EQ(ALGO_RC_LpFilter(&pass, -7.0), -7.0);
}

// The high-pass result is the low-pass output minus the input.
TEST(RcFilter, HighPassIsLowPassMinusInput) {
    ALGO_RC_FilterPara_t pass{1.0, 3.0};
    EXPECT_EQ(ALGO_RC_HpFilter(&pass, 5.0), 0.0);
    // The low-pass state goes from 0 to 1 and then 1.5 for a constant input of 2, so the results
    // are 1 - 2 = -1 and 1.5 - 2 = -0.5. The call also advances lVal, exactly as the low-pass call
    // does.
    ALGO_RC_FilterPara_t half{0.5, 0.0};
    EXPECT_EQ(ALGO_RC_HpFilter(&half, 2.0), -1.0);
    EXPECT_EQ(half.lVal, 1.0);
    EXPECT_EQ(ALGO_RC_HpFilter(&half, 2.0), -0.5);
    EXPECT_EQ(half.lVal, 1.5);
}

// ------------------------------------------------------------------ macros

#define ALGO_TEST_NUMBER 42

TEST(Macros, ArithmeticAndPrecedence) {
    int a = 2;
    int b = 5;
    // The operands hold operators to prove that the macros parenthesise: negating a - b without
    // parentheses would give -2 - 5 = -7 instead of 3. The multiplications by 2 below test the
    // parentheses around the whole expansion.
    EXPECT_EQ(ALGO_ABS(a - b), 3);
    EXPECT_EQ(ALGO_ABS(b - a), 3);
    EXPECT_EQ(-ALGO_ABS(a - b), -3);
    EXPECT_EQ(2 * ALGO_MAX(a, b - 1), 8);
    EXPECT_EQ(2 * ALGO_MIN(a + 1, b), 6);
    EXPECT_EQ(ALGO_MAX(-1.5, -2.5), -1.5);
    EXPECT_EQ(ALGO_MIN(-1.5, -2.5), -2.5);
    EXPECT_EQ(ALGO_BITMASK(0), 1U);
    EXPECT_EQ(ALGO_BITMASK(a + 1), 8U);
    // Bit 31 needs an unsigned operand, hence the check of the result type that follows.
    EXPECT_EQ(ALGO_BITMASK(31), 0x80000000U);
    EXPECT_TRUE((std::is_same_v<decltype(ALGO_BITMASK(3)), uint32_t>));
    int arr[7] = {};
    EXPECT_EQ(ALGO_ARR_SIZE(arr), 7U);
}

TEST(Macros, Characters) {
    // Runs over the whole ASCII range, so the neighbours of each letter and digit range are tested
    // too; characters outside a..z must come back unchanged.
    for (int c = 0; c < 128; ++c) {
        const bool lower = c >= 'a' && c <= 'z';
        EXPECT_EQ(ALGO_UPCASE(c), lower ? std::toupper(c) : c) << c;
        EXPECT_EQ(ALGO_DECCHK(c), std::isdigit(c) != 0) << c;
        EXPECT_EQ(ALGO_HEXCHK(c), std::isxdigit(c) != 0) << c;
    }
    char c = 'q';
    EXPECT_EQ(ALGO_UPCASE(c), 'Q');
}

TEST(Macros, BytesAndLogic) {
    EXPECT_EQ(ALGO_COMB16(0x12, 0x34), 0x1234U);
    EXPECT_EQ(ALGO_COMB16(0xFF, 0xFE), 0xFFFEU);
    EXPECT_EQ(ALGO_COMB32(0xDE, 0xAD, 0xBE, 0xEF), 0xDEADBEEFU);
    EXPECT_EQ(ALGO_COMB32(0x01, 0x02, 0x03, 0x04), 0x01020304U);
    // A uint8_t promotes to int, where 0x80 shifted by 24 reaches the sign bit; the result must
    // still be the unsigned 0x80000080.
    const uint8_t hi = 0x80;
    EXPECT_EQ(ALGO_COMB32(hi, 0, 0, hi), 0x80000080U);
    const uint16_t w = 0xA1B2;
    EXPECT_EQ(ALGO_UINT16_L(w), 0xB2U);
    EXPECT_EQ(ALGO_UINT16_H(w), 0xA1U);
    EXPECT_EQ(ALGO_COMB16(ALGO_UINT16_H(w), ALGO_UINT16_L(w)), w);
    struct Case {
        int x, y, boolX, notX, andXY, orXY;
    };
    // Any nonzero value counts as true, including -3, and results are exactly 0 or 1. The pair 7,
    // 9 tells logical from bitwise OR, which would give 15.
    const Case cases[] = {
        {0, 0, 0, 1, 0, 0}, {5, 0, 1, 0, 0, 1}, {0, -3, 0, 1, 0, 1}, {7, 9, 1, 0, 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_BOOL(c.x), c.boolX);
        EXPECT_EQ(ALGO_NOT(c.x), c.notX);
        EXPECT_EQ(ALGO_AND(c.x, c.y), c.andXY);
        EXPECT_EQ(ALGO_OR(c.x, c.y), c.orXY);
    }
}

TEST(Macros, TokensAndBinaryLiterals) {
    // The argument must be expanded before it becomes a string; otherwise the text would be the
    // macro's name instead of 42.
    EXPECT_STREQ(ALGO_NUM_TO_STR(ALGO_TEST_NUMBER), "42");
    EXPECT_STREQ(ALGO_NUM_TO_STR(7), "7");
    const int joined = ALGO_CAT(12, 34);
    EXPECT_EQ(joined, 1234);
    EXPECT_EQ(ALGO_Bin(10110011), 0xB3U);
    EXPECT_EQ(ALGO_Bin(0), 0U);
    EXPECT_EQ(ALGO_Bin(1), 1U);
    EXPECT_EQ(ALGO_Bin(101), 5U);
    EXPECT_EQ(ALGO_Bin(10000000), 0x80U);
    EXPECT_EQ(ALGO_Bin(11111111), 0xFFU);
    // The leading zero must not turn the digits into an octal number: 01010101 read as bits is
    // 0x55.
    EXPECT_EQ(ALGO_Bin(01010101), 0x55U);
}

TEST(Macros, InPlaceReversals) {
    uint16_t w = 0x1234;
    uint32_t d = 0x12345678U;
    uint8_t b = 0xAB;
    // Each expands to one statement: safe in an unbraced if/else.
    if (w != 0U)
        ALGO_INVERT_BELE(w);
    else
        ALGO_INVERT_BELE(d);
    // As w is nonzero, the else branch above did not run, so this is the only reversal of d.
    ALGO_INVERT_BELE(d);
    // A single byte has no order to reverse and stays as it is.
    ALGO_INVERT_BELE(b);
    EXPECT_EQ(w, 0x3412U);
    EXPECT_EQ(d, 0x78563412U);
    EXPECT_EQ(b, 0xABU);
    for (unsigned v = 0; v < 256; ++v) {
        uint8_t x = static_cast<uint8_t>(v);
        uint8_t ref = static_cast<uint8_t>(v);
        ALGO_INVERT_BITS_BYTE(x);
        // Compares the macro with the function for every byte value.
        ALGO_InvertUint8_Group(&ref, &ref);
        EXPECT_EQ(x, ref) << v;
    }
}

TEST(Macros, Swaps) {
    int a = -3;
    int b = 7;
    ALGO_SWAP(int, ab, a, b);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, -3);
    // Nested uses with different suffixes keep their temporaries apart.
    double arr[3] = {1.0, 2.0, 3.0};
    // The array goes from {1, 2, 3} to {3, 2, 1}, and the second swap makes it {2, 3, 1}.
    ALGO_SWAP(double, outer, arr[0], arr[2]);
    ALGO_SWAP(double, inner, arr[1], arr[0]);
    EXPECT_EQ(arr[0], 2.0);
    EXPECT_EQ(arr[1], 3.0);
    EXPECT_EQ(arr[2], 1.0);
    uint32_t x = 0xFFFFFFFFU;
    uint32_t y = 2U;
    ALGO_SWAP_ADDR(xy, x, y);
    EXPECT_EQ(x, 2U);
    EXPECT_EQ(y, 0xFFFFFFFFU);
    // 2 + 0xFFFFFFFF wraps to 1, and 1 - 0xFFFFFFFF wraps back to 2, so the exchange relies on
    // unsigned arithmetic.
    ALGO_SWAP_EASY(x, y);  // the sum wraps and unwraps
    EXPECT_EQ(x, 0xFFFFFFFFU);
    EXPECT_EQ(y, 2U);
}

TEST(Macros, SortsAgainstStdSort) {
    // Includes negative values and duplicates, and is copied before the macros sort it in place.
    int values[] = {5, -2, 9, 9, 0, -7, 3, 5, 1};
    std::vector<int> ascending(std::begin(values), std::end(values));
    std::sort(ascending.begin(), ascending.end());
    ALGO_Sort(int, up, values);
    EXPECT_EQ(std::vector<int>(std::begin(values), std::end(values)), ascending);
    // Starts from the ascending result, so the order has to be fully reversed.
    ALGO_Sort_High(int, down, values);
    std::reverse(ascending.begin(), ascending.end());
    EXPECT_EQ(std::vector<int>(std::begin(values), std::end(values)), ascending);
    // One element has no partner to compare with and must survive unchanged.
    float one[] = {4.0F};
    ALGO_Sort(float, single, one);
    EXPECT_EQ(one[0], 4.0F);
}

TEST(Macros, AverageWithoutExtremes) {
    // Dropping 1 and 9 leaves (3 + 5 + 7) / 3 = 5. The checks of a[0] and a[4] show that the array
    // is left in ascending order, so callers must not rely on its original order afterwards.
    int a[] = {5, 1, 9, 3, 7};
    int meanA = 0;
    ALGO_AverageInDelExtremum(int, a, a, meanA);
    EXPECT_EQ(meanA, 5);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[4], 9);
    int b[] = {10, 1, 2, 3};  // (2 + 3) / 2 truncates
    int meanB = 0;
    ALGO_AverageInDelExtremum(int, b, b, meanB);
    EXPECT_EQ(meanB, 2);
    int c[] = {-1, -2, -3, -4};  // -2.5 truncates toward zero
    int meanC = 0;
    ALGO_AverageInDelExtremum(int, c, c, meanC);
    EXPECT_EQ(meanC, -2);
    // Without 0 and 253 the sum is 250 + 251 + 252 = 753, which a uint8_t cannot hold, yet the
    // mean 251 fits.
    uint8_t d[] = {253, 0, 250, 252, 251};  // the sum exceeds the element type
    uint8_t meanD = 0;
    ALGO_AverageInDelExtremum(uint8_t, d, d, meanD);
    EXPECT_EQ(meanD, 251U);
    // For a float element type the mean keeps its fraction bits: (1.5 + 2.5) / 2 = 2, with both
    // 100 and -100 dropped.
    float e[] = {1.5F, 100.0F, -100.0F, 2.5F};
    float meanE = 0.0F;
    ALGO_AverageInDelExtremum(float, e, e, meanE);
    EXPECT_EQ(meanE, 2.0F);
}

}  // namespace

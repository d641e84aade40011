// The one saturating float-to-integer conversion, and the register file's
// whole-number reading built on it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "INCLUDE_ZYP.h"
#include "rgf.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One input and its expected reading at each width. The narrow columns are the low bits of u32,
// not limits of their own: 257 gives u8 1, not 255, and 65541.5 gives u16 5.
struct RegCase {
    float in;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
};

// Order matters here: the value is truncated and saturated at 32 bits first, then cut. So
// 4294967040, which is 0xFFFFFF00, reads as 0 in eight bits, while infinity reads as 0xFF.
TEST(RegisterConversion, TruncatesSaturatesAndCuts) {
    const RegCase cases[] = {
        {0.0f, 0, 0, 0},
        {3.9f, 3, 3, 3},
        {3.7f, 3, 3, 3},
        {-1.0f, 0, 0, 0},
        {-0.5f, 0, 0, 0},
        {kNaN, 0, 0, 0},
        {-kInf, 0, 0, 0},
        {257.0f, 257, 257, 1},
        {65536.0f + 5.5f, 65541, 5, 5},
        {4294967040.0f, 4294967040u, 0xFF00, 0x00},  // largest float below 2^32
        {4294967296.0f, 4294967295u, 0xFFFF, 0xFF},  // 2^32 saturates
        {1.0e30f, 4294967295u, 0xFFFF, 0xFF},
        {kInf, 4294967295u, 0xFFFF, 0xFF},
    };
    for (const RegCase& c : cases) {
        // The rows have no names, so the input identifies a failing one.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(RGF_ToU32(c.in), c.u32);
        EXPECT_EQ(RGF_ToU16(c.in), c.u16);
        EXPECT_EQ(RGF_ToU8(c.in), c.u8);
    }
}

TEST(FloatToInt, SignedAndNarrowTargetsSaturateAtTheirLimits) {
    EXPECT_EQ(ZYP_FloatToInt<int32_t>(-2.9f), -2);
    // A float cannot hold 2147483647; 2^31 is the next value up and already out of range, whereas
    // -2^31 below is exactly the minimum.
    EXPECT_EQ(ZYP_FloatToInt<int32_t>(2147483648.0f), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ZYP_FloatToInt<int32_t>(-2147483648.0f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ZYP_FloatToInt<int32_t>(-1.0e20f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ZYP_FloatToInt<int16_t>(40000.0), 32767);
    EXPECT_EQ(ZYP_FloatToInt<int16_t>(-40000.0), -32768);
    EXPECT_EQ(ZYP_FloatToInt<uint8_t>(255.99), 255);
    EXPECT_EQ(ZYP_FloatToInt<uint8_t>(256.0), 255);
    EXPECT_EQ(ZYP_FloatToInt<int64_t>(std::nan("")), 0);
    EXPECT_EQ(ZYP_FloatToInt<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
    // This literal is 2^64, one past the largest uint64_t.
    EXPECT_EQ(ZYP_FloatToInt<uint64_t>(1.8446744073709552e19),
              std::numeric_limits<uint64_t>::max());
    // Double precision keeps values a float would round.
    EXPECT_EQ(ZYP_FloatToInt<uint32_t>(4294967295.0), 4294967295u);
    // As a float this would round to 2^32 and saturate to 4294967295.
    EXPECT_EQ(ZYP_FloatToInt<uint32_t>(4294967294.75), 4294967294u);
}

// Evaluated at compile time, so the conversion must stay usable in constant expressions.
static_assert(ZYP_FloatToInt<uint16_t>(65535.9f) == 65535);
static_assert(ZYP_FloatToInt<int8_t>(-128.5) == -128);

}  // namespace

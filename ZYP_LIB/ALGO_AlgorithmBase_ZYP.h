// Basic algorithms of the library: bit reversal, integer and floating powers,
// roots and logarithm without the C maths library, binary search, RMS step,
// range folding, a first-order RC filter, and general-purpose macros.
#ifndef ALGO_ALGORITHMBASE_ZYP_H
#define ALGO_ALGORITHMBASE_ZYP_H

#include <cstddef>

#include "INCLUDE_ZYP.h"

// ------------------------------------------------------------------ macros
// Arguments are evaluated as often as they appear.

#define ALGO_BITMASK(n) (static_cast<uint32_t>(1U) << (n))  // n from 0 to 31

#define ALGO_ABS(x) (((x) < 0) ? -(x) : (x))
#define ALGO_MAX(x, y) (((x) > (y)) ? (x) : (y))
#define ALGO_MIN(x, y) (((x) < (y)) ? (x) : (y))

// Small ASCII letter to capital; anything else unchanged.
#define ALGO_UPCASE(c) ((((c) >= 'a') && ((c) <= 'z')) ? ((c)-0x20) : (c))
#define ALGO_DECCHK(c) (((c) >= '0') && ((c) <= '9'))
#define ALGO_HEXCHK(c) \
    (ALGO_DECCHK(c) || (((c) >= 'a') && ((c) <= 'f')) || (((c) >= 'A') && ((c) <= 'F')))

// Number of elements of an array (not of a pointer).
#define ALGO_ARR_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Bytes combined, most significant first.
#define ALGO_COMB16(a, b)                                                           \
    (static_cast<uint16_t>((static_cast<uint16_t>(static_cast<uint8_t>(a)) << 8U) | \
                           static_cast<uint8_t>(b)))
#define ALGO_COMB32(a, b, c, d)                                \
    ((static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24U) | \
     (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16U) | \
     (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8U) |  \
     static_cast<uint32_t>(static_cast<uint8_t>(d)))
#define ALGO_UINT16_L(x) (static_cast<uint8_t>((x)&0xFFU))
#define ALGO_UINT16_H(x) (static_cast<uint8_t>(((x) >> 8U) & 0xFFU))

// Logic giving 1 or 0.
#define ALGO_BOOL(x) ((x) ? 1 : 0)
#define ALGO_NOT(x) ((x) ? 0 : 1)
#define ALGO_AND(x, y) (((x) && (y)) ? 1 : 0)
#define ALGO_OR(x, y) (((x) || (y)) ? 1 : 0)

// The argument after macro expansion as a string literal; two tokens joined.
#define ALGO_NUM_TO_STR_RAW(num) #num
#define ALGO_NUM_TO_STR(num) ALGO_NUM_TO_STR_RAW(num)
#define ALGO_CAT(a, b) a##b

// Reverses the byte order of an integer variable in place; a single byte is
// left as it is.
#define ALGO_INVERT_BELE(x)                                                        \
    do {                                                                           \
        uint8_t* const algoBelePtr = reinterpret_cast<uint8_t*>(&(x));             \
        for (size_t algoBeleI = 0; 2U * algoBeleI + 1U < sizeof(x); ++algoBeleI) { \
            const uint8_t algoBeleTmp = algoBelePtr[algoBeleI];                    \
            algoBelePtr[algoBeleI] = algoBelePtr[sizeof(x) - 1U - algoBeleI];      \
            algoBelePtr[sizeof(x) - 1U - algoBeleI] = algoBeleTmp;                 \
        }                                                                          \
    } while (0)

// Reverses the bits of a byte variable in place: nibbles, pairs, single bits.
#define ALGO_INVERT_BITS_BYTE(x)                                               \
    do {                                                                       \
        (x) = static_cast<uint8_t>((((x)&0xF0U) >> 4U) | (((x)&0x0FU) << 4U)); \
        (x) = static_cast<uint8_t>((((x)&0xCCU) >> 2U) | (((x)&0x33U) << 2U)); \
        (x) = static_cast<uint8_t>((((x)&0xAAU) >> 1U) | (((x)&0x55U) << 1U)); \
    } while (0)

// A byte written as up to eight binary digits: ALGO_Bin(10110011) is 0xB3.
// The digits are read as a hexadecimal literal, one nibble per bit.
#define ALGO_Bin(n) ALGO_BIN_NIBBLES(0x##n##UL)
#define ALGO_BIN_NIBBLES(h)                                                                       \
    (static_cast<uint8_t>((((h)&0x0000000FUL) ? 0x01U : 0U) | (((h)&0x000000F0UL) ? 0x02U : 0U) | \
                          (((h)&0x00000F00UL) ? 0x04U : 0U) | (((h)&0x0000F000UL) ? 0x08U : 0U) | \
                          (((h)&0x000F0000UL) ? 0x10U : 0U) | (((h)&0x00F00000UL) ? 0x20U : 0U) | \
                          (((h)&0x0F000000UL) ? 0x40U : 0U) | (((h)&0xF0000000UL) ? 0x80U : 0U)))

// Exchanges a and b through a temporary of the given type, named after
// `name` so that nested uses keep apart.
#define ALGO_SWAP(type, name, a, b)    \
    do {                               \
        type algoSwapTmp_##name = (a); \
        (a) = (b);                     \
        (b) = algoSwapTmp_##name;      \
    } while (0)
// Exchanges two integer values of at most 32 bits through a uint32_t.
#define ALGO_SWAP_ADDR(name, a, b)                                        \
    do {                                                                  \
        const uint32_t algoSwapAddrTmp_##name = static_cast<uint32_t>(a); \
        (a) = (b);                                                        \
        (b) = algoSwapAddrTmp_##name;                                     \
    } while (0)
// Exchanges by addition and subtraction: for unsigned integers (wrapping
// arithmetic) and two distinct objects; the same object twice gives 0.
#define ALGO_SWAP_EASY(a, b) \
    do {                     \
        (a) = (a) + (b);     \
        (b) = (a) - (b);     \
        (a) = (a) - (b);     \
    } while (0)

// Sorts a fixed-size array of `type` in place by exchanging every pair out of
// order: ascending, or descending with ALGO_Sort_High.
#define ALGO_SORT_BY(type, name, arr, outOfOrder)                                            \
    do {                                                                                     \
        for (size_t algoSortI_##name = 0; algoSortI_##name < ALGO_ARR_SIZE(arr);             \
             ++algoSortI_##name) {                                                           \
            for (size_t algoSortJ_##name = algoSortI_##name + 1U;                            \
                 algoSortJ_##name < ALGO_ARR_SIZE(arr); ++algoSortJ_##name) {                \
                if ((arr)[algoSortI_##name] outOfOrder(arr)[algoSortJ_##name]) {             \
                    ALGO_SWAP(type, name, (arr)[algoSortI_##name], (arr)[algoSortJ_##name]); \
                }                                                                            \
            }                                                                                \
        }                                                                                    \
    } while (0)
#define ALGO_Sort(type, name, arr) ALGO_SORT_BY(type, name, arr, >)
#define ALGO_Sort_High(type, name, arr) ALGO_SORT_BY(type, name, arr, <)

// Sum type of ALGO_AverageInDelExtremum: double for floating types, else the
// 64-bit integer of the same signedness.
template <typename T>
using ALGO_SumType_t =
    std::conditional_t<std::is_floating_point_v<T>, double,
                       std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;

// Sorts a fixed-size array of `type` ascending and stores in `out` the mean
// of all entries but the smallest and the largest (an integer mean truncates
// toward zero). The array needs at least three entries.
#define ALGO_AverageInDelExtremum(type, name, arr, out)                                        \
    do {                                                                                       \
        static_assert(ALGO_ARR_SIZE(arr) > 2U, "needs at least three entries");                \
        ALGO_Sort(type, name, arr);                                                            \
        ALGO_SumType_t<type> algoAvgSum_##name = 0;                                            \
        for (size_t algoAvgI_##name = 1U; algoAvgI_##name + 1U < ALGO_ARR_SIZE(arr);           \
             ++algoAvgI_##name) {                                                              \
            algoAvgSum_##name += (arr)[algoAvgI_##name];                                       \
        }                                                                                      \
        (out) = static_cast<type>(algoAvgSum_##name /                                          \
                                  static_cast<ALGO_SumType_t<type>>(ALGO_ARR_SIZE(arr) - 2U)); \
    } while (0)

// ---------------------------------------------------------------- functions

// First-order RC filter state, one per filtered signal.
struct ALGO_RC_FilterPara {
    double k;     // weight of the new sample, 0..1 (1 = no smoothing)
    double lVal;  // last low-pass output; the caller sets its start value
};
using ALGO_RC_FilterPara_t = ALGO_RC_FilterPara;

// Stores at genBuf the byte at srcBuf with its bits reversed; the two may be the same.
void ALGO_InvertUint8_Group(uint8_t* genBuf, uint8_t* srcBuf);
// Stores at genBuf the word at srcBuf with its 16 bits reversed; the two may be the same.
void ALGO_InvertUint16_Group(uint16_t* genBuf, uint16_t* srcBuf);
// Stores at genBuf the word at srcBuf with its 32 bits reversed; the two may be the same.
void ALGO_InvertUint32_Group(uint32_t* genBuf, uint32_t* srcBuf);
// Stores at genBuf the lowest len bits of the word at srcBuf in reverse order
// (higher bits dropped); len 0 stores 0, len above 32 counts as 32.
void ALGO_InvertBitsN_Group(uint32_t* genBuf, uint32_t* srcBuf, uint8_t len);

// x to the power n by n multiplications; n 0 gives 1.
float ALGO_MATH_POW_EASY(float x, uint8_t n);
// x to the power n by binary exponentiation in single precision, truncated
// to int and saturated. A negative n gives 1 for x 1, +-1 for x -1, and 0
// otherwise (the truncated reciprocal; x 0 has no power to give).
int ALGO_MATH_POW_QUICK(int x, int n);
// x to the power n, halving n recursively; a negative n gives the
// reciprocal, an infinity when the power is 0.
float ALGO_MATH_POW(float x, int n);
// Integer square root rounded down; 0 for x of 0 or below.
int ALGO_MATH_SQRT(int x);
// Natural logarithm by the series 2(a + a^3/3 + ... + a^31/31) with
// a = (x - 1)/(x + 1): accurate near 1, falling short far from it.
// 0 gives -inf, +inf gives +inf, negative x and NaN give NaN.
float ALGO_MATH_LogLn(float x);
// Square root by three reciprocal-square-root Newton steps. Zero and
// subnormal x give 0, +inf gives +inf, negative x and NaN give NaN.
float ALGO_Sqrt_NewtonNumber(float x);
// valueIn moved by whole steps into [scopMin, scopMax]. A step below 1 leaves
// the value as it is; -1 when 60000 steps do not reach the range.
float ALGO_NumberSuitScop(float valueIn, float scopMin, float scopMax, float step);
// Index of the first entry of the ascending arr not below target; size when
// every entry is below it, 0 for an empty or missing array.
uint16_t ALGO_BinarySearch(const double* arr, uint16_t size, double target);
// One step of a root mean square: sumValue is the sum of the squares of the
// earlier samples. Gives sqrt((sumValue + currentValue^2) / currentNum) once
// currentNum reaches wholeNum, else 0 (also for a count of 0).
float ALGO_GetRms(uint16_t currentValue, uint16_t currentNum, float sumValue, uint16_t wholeNum);
// Low-pass step: lVal = (1 - k) lVal + k val; returns lVal.
double ALGO_RC_LpFilter(ALGO_RC_FilterPara_t* rcPara, double val);
// High-pass step: the low-pass step, returning lVal - val.
double ALGO_RC_HpFilter(ALGO_RC_FilterPara_t* rcPara, double val);

#endif

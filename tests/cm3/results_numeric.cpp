// Library results of one group of modules; see lib_results.cpp.
// RTD, thermocouple and table conversions, and the numeric helpers.
#include <bit>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "ALGO_AlgorithmBase_ZYP.h"
#include "ALGO_Temperature_ZYP.h"
#include "results_out.h"

namespace {

// Doubles that go through the C library's sqrt, compared within a tolerance
// by run.sh; numbered apart from the thermistor lines.
uint32_t g_numericLibmIndex = 100000U;

// Ends the caller's line with no value on it, then writes v as its raw 64-bit pattern on a
// separate "libm" row. The index rises by one per call and is never reset here, so adding,
// dropping or moving a call renumbers the rows after it. The caller passes a line it has started
// but not ended.
void LibmRow(const Line& line, double v) {
    line.end();
    Line().s("libm ").u(g_numericLibmIndex++).s(" ").x(std::bit_cast<uint64_t>(v), 16).end();
}

// ------------------------------------------------------------ temperature

void Rtd() {
    // The pairs -200.0001/-200.0 and 850.0/850.0001 sit on either side of the two ends of the
    // range swept below, and both signed zeros are present because the output can tell them apart.
    const double temps[] = {-300.0, -200.0001, -200.0, -150.0, -100.0, -0.5,  -0.0,
                            0.0,    1e-300,    0.5,    100.0,  200.0,  500.0, 849.9,
                            850.0,  850.0001,  1e6,    kNaN,   kInf,   -kInf};
    for (double t : temps) {
        Line().s("rtd R(T) T=").d(t).s(" -> ").d(ALGO_Temp_RTD_T(t)).end();
    }
    // Close pairs such as 18.5199/18.52 and 390.481/390.4811 differ only in the last digit, so a
    // shifted limit in one of the conversions shows up as a changed row.
    const double res[] = {-100.0, 0.0,     18.0,  18.5199,  18.52, 50.0,    60.25584, 99.999,
                          100.0,  100.001, 138.5, 138.5055, 200.0, 390.481, 390.4811, 400.0,
                          700.0,  761.0,   762.0, 1e300,    kNaN,  kInf,    -kInf};
    for (double r : res) {
        // The same resistance goes through four conversions on one row. The PT1000 call gets ten
        // times r, so r = 100 becomes 1000 there and its result can be read against the PT100 one.
        Line()
            .s("rtd T(R) R=")
            .d(r)
            .s(" fast ")
            .d(ALGO_Temp_RTD_Res_Fast(r))
            .s(" below ")
            .d(ALGO_Temp_RTD_Res_Below(r))
            .s(" pt100 ")
            .d(ALGO_Temp_RTD_Res_PT100(r))
            .s(" pt1000 ")
            .d(ALGO_Temp_RTD_Res_PT1000(10.0 * r))
            .end();
        // Kept off the row above because its value belongs with the tolerance-compared results;
        // the row written here holds only the input.
        LibmRow(Line().s("rtd above R=").d(r), ALGO_Temp_RTD_Res_Above(r));
    }
    // The Newton iteration over the whole range, every 12.5 degC.
    for (int i = -16; i <= 68; ++i) {
        // i runs from -16 to 68, giving -200 to 850 degC. 12.5 * i is exact in a double, so no
        // step error builds up. The resistance is fed straight back into the inverse, which makes
        // the last column comparable with 12.5 * i.
        const double r = ALGO_Temp_RTD_T(12.5 * i);
        Line().s("rtd sweep ").i(i).s(" ").d(r).s(" ").d(ALGO_Temp_RTD_Res_PT100(r)).end();
    }
}

void Thermocouple() {
    const double temps[] = {-300.0, -270.0, -200.0, -100.0, -1e-6,  -0.0, 0.0,  1e-6, 100.0,
                            200.0,  400.0,  500.0,  1e300,  -1e300, kNaN, kInf, -kInf};
    const double volts[] = {-7.0,  -5.603, -3.379, -1e-9, -0.0, 0.0,  1e-9, 4.279,
                            9.288, 20.872, 30.0,   1e300, kNaN, kInf, -kInf};
    // Lower-case 't' is included to record how a code differing only in case is handled. The type
    // is printed as a number, so 'T' rows begin with 84, 'K' with 75 and 't' with 116.
    for (uint8_t type : {uint8_t{'T'}, uint8_t{'K'}, uint8_t{'t'}}) {
        for (double t : temps) {
            Line()
                .s("tc ")
                .u(type)
                .s(" E(t) t=")
                .d(t)
                .s(" -> ")
                .d(ALGO_Temp_TC_TempToVol(type, t))
                .end();
        }
        for (double v : volts) {
            Line()
                .s("tc ")
                .u(type)
                .s(" t(E) E=")
                .d(v)
                .s(" -> ")
                .d(ALGO_Temp_TC_VolToTemp(type, v))
                .end();
        }
    }
    // Round trip for type 'T': the voltage computed from t is the input of the reverse conversion,
    // so the last column can be compared with t. Steps of 5 land exactly on -270, 0 and 400.
    for (int t = -270; t <= 400; t += 5) {
        const double e = ALGO_Temp_TC_TempToVol('T', t);
        Line().s("tc sweep ").i(t).s(" ").d(e).s(" ").d(ALGO_Temp_TC_VolToTemp('T', e)).end();
    }
}

void Tables() {
    const double temps[] = {-20.0, 0.0, 25.0, 50.0, 100.0};
    const double falling[] = {67.77, 27.28, 10.0, 4.16, 0.97};
    const double rising[] = {92.16, 100.0, 109.73, 119.40, 138.51};
    const double withNaN[] = {92.16, kNaN, 109.73, 119.40, 138.51};
    const double one[] = {10.0};
    // Borrows its arrays from the enclosing function and owns nothing. size is the element count
    // handed to the lookups and may be smaller than the arrays behind it.
    struct Table {
        const char* name;
        const double* t;
        const double* r;
        uint16_t size;
    };
    // "pair" uses just the first two entries of five-element arrays, and "empty" has valid
    // pointers with size 0. The two null rows keep size 5, so the missing array is their one
    // irregular part.
    const Table tables[] = {
        {"falling", temps, falling, 5}, {"rising", temps, rising, 5}, {"nan", temps, withNaN, 5},
        {"pair", temps, rising, 2},     {"one", one, one, 1},         {"empty", one, one, 0},
        {"no T", nullptr, rising, 5},   {"no R", temps, nullptr, 5},
    };
    // Values come from the ends of both curves and just outside them: 0.96 and 67.78 for falling,
    // 92.15 and 138.52 for rising. 104.865 is halfway between 100.0 and 109.73, which matches 12.5
    // degC in the list below.
    const double rs[] = {0.96,  0.97,  4.0,     10.0,   27.28,  67.77, 67.78, 92.15,
                         92.16, 100.0, 104.865, 138.51, 138.52, kNaN,  kInf,  -kInf};
    const double ts[] = {-20.001, -20.0, -5.0,    0.0,  12.5, 25.0,
                         99.9,    100.0, 100.001, kNaN, kInf, -kInf};
    for (const Table& tb : tables) {
        for (double r : rs) {
            Line()
                .s("table ")
                .s(tb.name)
                .s(" R2T R=")
                .d(r)
                .s(" -> ")
                .d(ALGO_RT_Table_R2T(r, tb.t, tb.r, tb.size))
                .end();
        }
        for (double t : ts) {
            Line()
                .s("table ")
                .s(tb.name)
                .s(" T2R T=")
                .d(t)
                .s(" -> ")
                .d(ALGO_RT_Table_T2R(t, tb.t, tb.r, tb.size))
                .end();
        }
    }
}

// ---------------------------------------------------------------- numeric

void Bits() {
    const uint32_t words[] = {0U, 1U, 0xF1U, 0x12345678U, 0x80000001U, 0xA5C3E10FU, kU32Max};
    // Lengths above 32 exceed the width of the word and are passed on purpose, as is 0.
    const uint8_t lens[] = {0, 1, 4, 8, 13, 16, 31, 32, 33, 64, 255};
    for (uint32_t w : words) {
        uint32_t out = 0;
        uint32_t in = w;
        ALGO_InvertUint32_Group(&out, &in);
        Line().s("bits ").x(w, 8).s(" rev32 ").x(out, 8).end();
        for (uint8_t len : lens) {
            // out is not cleared between lengths, so a call that left it untouched would repeat
            // the previous row's value. The order of lens therefore matters.
            ALGO_InvertBitsN_Group(&out, &in, len);
            Line().s("bits ").x(w, 8).s(" len ").u(len).s(" -> ").x(out, 8).end();
        }
    }
}

void Powers() {
    const float xs[] = {0.0F,  -0.0F, 1.0F,  -1.0F,  2.0F,  -2.0F, 0.5F,  1.1F,
                        -0.9F, 3.0F,  7.25F, 1e-30F, 1e30F, kNaNf, kInff, -kInff};
    // INT_MIN is the exponent that cannot be negated within int; INT_MAX is its odd, positive
    // counterpart.
    const int ns[] = {INT_MIN, -127, -30, -3, -2, -1, 0, 1, 2, 3, 7, 30, 127, 255, INT_MAX};
    for (float x : xs) {
        for (int n : ns) {
            Line().s("pow ").f(x).s(" ").i(n).s(" -> ").f(ALGO_MATH_POW(x, n)).end();
        }
        // The list holds ints that are converted to uint8_t, so entries must stay within 0 to 255.
        for (uint8_t n : {0, 1, 2, 7, 20, 128, 255}) {
            Line().s("pow easy ").f(x).s(" ").u(n).s(" -> ").f(ALGO_MATH_POW_EASY(x, n)).end();
        }
    }
    // 46340 squared is 2147395600 and fits in int, while 46341 squared is 2147488281 and does not.
    // 65536 squared is 2^32, whose low 32 bits are all zero.
    const int bases[] = {0, 1, -1, 2, -2, 3, -3, 10, 46340, 46341, 65536, -65536, INT_MAX, INT_MIN};
    // 3^19 is the last power of 3 that fits in int, and 2^30 the last of 2, while (-2)^31 is
    // exactly INT_MIN. INT_MAX - 1 and INT_MAX are an even and an odd exponent, which matters for
    // base -1.
    const int exps[] = {INT_MIN, -3, -2, -1, 0,  1,  2,           3,
                        5,       9,  19, 30, 31, 32, INT_MAX - 1, INT_MAX};
    for (int x : bases) {
        for (int n : exps) {
            Line().s("pow quick ").i(x).s(" ").i(n).s(" -> ").i(ALGO_MATH_POW_QUICK(x, n)).end();
        }
    }
}

void Roots() {
    // 2147395600 is 46340 squared, the largest perfect square in int; the value before it has a
    // whole-number root of 46339. 15, 16, 17 and 99, 100 test the same step at small sizes.
    const int ints[] = {INT_MIN, -1, 0,  1,   2,          3,          4,      15,
                        16,      17, 99, 100, 2147395599, 2147395600, INT_MAX};
    for (int x : ints) {
        Line().s("isqrt ").i(x).s(" -> ").i(ALGO_MATH_SQRT(x)).end();
    }
    // 1e-38 is already subnormal, since the smallest normal float is about 1.18e-38.
    const float awkward[] = {0.0F,
                             -0.0F,
                             std::numeric_limits<float>::denorm_min(),
                             1e-39F,
                             -1e-39F,
                             -1.0F,
                             -1e-30F,
                             1.0F,
                             2.0F,
                             4.0F,
                             0.5F,
                             1e-38F,
                             std::numeric_limits<float>::max(),
                             kInff,
                             -kInff,
                             kNaNf};
    for (float x : awkward) {
        Line()
            .s("root ")
            .f(x)
            .s(" -> ")
            .f(ALGO_Sqrt_NewtonNumber(x))
            .s(" ln ")
            .f(ALGO_MATH_LogLn(x))
            .end();
    }
    // Every binary exponent, at three points of its significand range.
    for (int e = -149; e <= 127; ++e) {
        // Builds 2^e from its bits. For normal values e + 127 goes into the exponent field, so e =
        // 0 gives 0x3F800000, which is 1.0. Below -126 a single significand bit is set instead: e
        // = -149 gives bit 0, e = -127 bit 22.
        const float p = (e >= -126) ? std::bit_cast<float>(static_cast<uint32_t>(e + 127) << 23U)
                                    : std::bit_cast<float>(1U << (e + 149));
        for (float m : {1.0F, 1.4142135F, 1.9999999F}) {
            // At the smallest exponents the product is rounded to the few bits left, so several
            // inputs can coincide: 1.4142135 * 2^-149 is again 2^-149. At e = 127 the largest
            // factor still gives a finite value, the maximum float.
            const float x = p * m;
            Line()
                .s("root sweep ")
                .f(x)
                .s(" -> ")
                .f(ALGO_Sqrt_NewtonNumber(x))
                .s(" ln ")
                .f(ALGO_MATH_LogLn(x))
                .end();
        }
    }
}

void Folding() {
    struct Case {
        float value, lo, hi, step;
    };
    // 1085 is three steps above 5, and -725.3 two steps below -5.3. With step 100, 505 can reach
    // 5, but 550 passes from 50 to -50 and never lands in 0 to 10. At 1e30 a step of 360 is lost
    // in rounding. 60000.5 and 60001.5 need 60000 and 60001 steps to reach 0.5.
    const Case cases[] = {
        {370.0F, 0.0F, 360.0F, 360.0F},      {-30.0F, 0.0F, 360.0F, 360.0F},
        {1085.0F, 0.0F, 360.0F, 360.0F},     {100.0F, 0.0F, 360.0F, 360.0F},
        {360.0F, 0.0F, 360.0F, 360.0F},      {12.5F, 0.0F, 10.0F, 1.0F},
        {400.0F, 0.0F, 360.0F, 0.5F},        {400.0F, 0.0F, 360.0F, -360.0F},
        {400.0F, 0.0F, 360.0F, kNaNf},       {505.0F, 0.0F, 10.0F, 100.0F},
        {550.0F, 0.0F, 10.0F, 100.0F},       {5.0F, 10.0F, 0.0F, 1.0F},
        {1e30F, 0.0F, 360.0F, 360.0F},       {kInff, 0.0F, 360.0F, 360.0F},
        {kNaNf, 0.0F, 360.0F, 360.0F},       {60000.5F, 0.0F, 1.0F, 1.0F},
        {60001.5F, 0.0F, 1.0F, 1.0F},        {-725.3F, -180.0F, 180.0F, 360.0F},
        {1e9F, 0.0F, 360.0F, 4294967296.0F},
    };
    for (const Case& c : cases) {
        Line()
            .s("fold ")
            .f(c.value)
            .s(" ")
            .f(c.lo)
            .s(" ")
            .f(c.hi)
            .s(" ")
            .f(c.step)
            .s(" -> ")
            .f(ALGO_NumberSuitScop(c.value, c.lo, c.hi, c.step))
            .end();
    }
}

void Search() {
    // Must stay in ascending order for a binary search. The three equal 2.0 entries record which
    // index is reported for duplicates; size 5 ends at the first of them.
    const double arr[] = {-5.0, -1.0, 0.0, 0.5, 2.0, 2.0, 2.0, 10.0, 1e300};
    const double targets[] = {-1e308, -5.0, -2.0, 0.0, 0.25, 2.0, 3.0, 1e300, 1e308, kNaN, kInf};
    for (uint16_t size : {uint16_t{0}, uint16_t{1}, uint16_t{5}, uint16_t{9}}) {
        for (double t : targets) {
            Line()
                .s("search ")
                .u(size)
                .s(" ")
                .d(t)
                .s(" -> ")
                .u(ALGO_BinarySearch(arr, size, t))
                .end();
        }
    }
    Line().s("search null -> ").u(ALGO_BinarySearch(nullptr, 9, 1.0)).end();
}

void RmsAndFilters() {
    struct Rms {
        uint16_t value, num;
        float sum;
        uint16_t whole;
    };
    // 65535 squared is 4294836225, which fits in uint32_t but not in int. The first two rows
    // differ only in num, and two rows have whole set to 0.
    const Rms rms[] = {
        {3, 2, 16.0F, 2},
        {3, 1, 16.0F, 2},
        {65535, 1, 0.0F, 1},
        {65535, 3, 1e10F, 2},
        {1, 3, 8.0F, 2},
        {5, 0, 7.0F, 0},
        {0, 0, 0.0F, 0},
        {7, 1, -100.0F, 1},
        {9, 4, kInff, 4},
        {9, 4, kNaNf, 4},
        {1000, 65535, 3e38F, 65535},
    };
    for (const Rms& c : rms) {
        Line()
            .s("rms ")
            .u(c.value)
            .s(" ")
            .u(c.num)
            .s(" ")
            .f(c.sum)
            .s(" ")
            .u(c.whole)
            .s(" -> ")
            .f(ALGO_GetRms(c.value, c.num, c.sum, c.whole))
            .end();
    }
    const double inputs[] = {1.0, 1.0, 0.0, -3.5, 1e300, -1e300, 0.1, kNaN, 2.0};
    for (double k : {0.0, 0.1, 0.5, 1.0, 1.5}) {
        // Each k starts with fresh filter structs, one per filter, so neither sees the other's
        // state. They live across the whole input list, so a row may depend on the inputs before
        // it, and the 2.0 after NaN shows whether NaN persists.
        ALGO_RC_FilterPara_t lp{k, 0.25};
        ALGO_RC_FilterPara_t hp{k, 0.25};
        for (double v : inputs) {
            const double lo = ALGO_RC_LpFilter(&lp, v);
            const double hi = ALGO_RC_HpFilter(&hp, v);
            Line().s("rc k=").d(k).s(" in ").d(v).s(" lp ").d(lo).s(" hp ").d(hi).end();
        }
    }
}

void Macros() {
    // The bytes of w and d all differ and the bits of b are not symmetric, so a changed order is
    // visible. The macros take the variables themselves, which are then printed.
    uint16_t w = 0x1234;
    uint32_t d = 0x12345678U;
    uint8_t b = 0xB1;
    ALGO_INVERT_BELE(w);
    ALGO_INVERT_BELE(d);
    ALGO_INVERT_BITS_BYTE(b);
    Line().s("macro bele ").x(w, 4).s(" ").x(d, 8).s(" bits ").x(b, 2).end();
    Line()
        .s("macro comb ")
        .x(ALGO_COMB16(0xFE, 0x01), 4)
        .s(" ")
        .x(ALGO_COMB32(0xDE, 0xAD, 0xBE, 0xEF), 8)
        .s(" bin ")
        .x(ALGO_Bin(10110011), 2)
        .s(" mask ")
        .x(ALGO_BITMASK(31), 8)
        .end();
    float f[] = {3.5F, -1.0F, 1e30F, 0.25F, -kInff, 2.0F};
    float meanF = 0.0F;
    // Runs before the sort below on the same array, so swapping the two could change what either
    // one receives.
    ALGO_AverageInDelExtremum(float, f, f, meanF);
    // Three INT_MAX entries add up to far more than int32_t can hold.
    int32_t n[] = {INT_MAX, 7, INT_MAX, -4, INT_MIN, INT_MAX};
    int32_t meanN = 0;
    ALGO_AverageInDelExtremum(int32_t, n, n, meanN);
    Line().s("macro average ").f(meanF).s(" ").i(meanN).end();
    // high is not declared in this function; the macro takes it as a bare name.
    ALGO_Sort_High(float, high, f);
    Line().s("macro sort high");
    // None of these pieces calls end(), so all six values stay on the row opened above until the
    // final Line().end().
    for (float v : f) {
        PutC(' ');
        Line().f(v);
    }
    Line().end();
}

}  // namespace

// The call order fixes the order of the output rows, so a new group shifts what follows it. Only
// Rtd writes "libm" rows, and a second call would continue their numbering instead of restarting
// it.
void ResultsNumeric() {
    Rtd();
    Thermocouple();
    Tables();
    Bits();
    Powers();
    Roots();
    Folding();
    Search();
    RmsAndFilters();
    Macros();
}

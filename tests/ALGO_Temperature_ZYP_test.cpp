#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ALGO_Temperature_ZYP.h"

namespace {

constexpr double kR25 = 10.0;  // kilo-ohm
constexpr double kB = 3950.0;
constexpr double kVRef = 3300.0;  // millivolt
constexpr double kAbsZeroC = -273.15;

// Independent model of the thermistor: R(T) = R25 * exp(B * (1/T - 1/T0)).
double NtcResistance(double celsius, double r25, double b) {
    const long double t = static_cast<long double>(celsius) + 273.15L;
    return static_cast<double>(r25 * std::exp(b * (1.0L / t - 1.0L / 298.15L)));
}

TEST(ResToKelvinTemp, NominalPointIs25C) {
    EXPECT_NEAR(ALGO_ResToKelvinTemp(10.0, 10.0, 3950.0), 25.0, 1e-9);
    EXPECT_NEAR(ALGO_ResToKelvinTemp(10000.0, 10000.0, 3435.0), 25.0, 1e-9);
}

TEST(ResToKelvinTemp, InvertsTheBParameterModel) {
    struct Case {
        double celsius, r25, b;
    };
    const Case cases[] = {
        {-40.0, 10.0, 3950.0}, {0.0, 10.0, 3950.0},       {85.0, 10.0, 3950.0},
        {150.0, 10.0, 3950.0}, {-20.0, 100.0, 4250.0},    {60.0, 47.0, 4050.0},
        {37.5, 2.2, 3500.0},   {120.0, 100000.0, 3435.0},
    };
    for (const Case& c : cases) {
        const double r = NtcResistance(c.celsius, c.r25, c.b);
        EXPECT_NEAR(ALGO_ResToKelvinTemp(r, c.r25, c.b), c.celsius, 1e-9)
            << "T=" << c.celsius << " R25=" << c.r25 << " B=" << c.b;
    }
}

TEST(ResToKelvinTemp, RejectedArgumentsGiveZero) {
    struct Case {
        double rntc, r25, b;
    };
    const Case cases[] = {
        {0.0, 10.0, 3950.0},  {10.0, 0.0, 3950.0}, {-5.0, 10.0, 3950.0}, {10.0, -1.0, 3950.0},
        {-0.0, 10.0, 3950.0}, {10.0, 10.0, 0.0},   {12.0, 10.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_ResToKelvinTemp(c.rntc, c.r25, c.b), 0.0)
            << "Rntc=" << c.rntc << " R25=" << c.r25 << " B=" << c.b;
    }
}

TEST(ResToKelvinTemp, InfiniteResistanceIsAbsoluteZero) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_DOUBLE_EQ(ALGO_ResToKelvinTemp(inf, kR25, kB), kAbsZeroC);
}

// A resistance for which 1/T comes out exactly 0 must not be divided by.
TEST(ResToKelvinTemp, ZeroReciprocalTemperatureIsRejected) {
    const double invT0 = 1.0 / 298.15;
    const double rntc = 1e-6;
    const double l = -std::log(rntc);  // log(R25 = 1) - log(Rntc)
    double b = l / invT0;
    for (int i = 0; i < 64 && l / b != invT0; ++i) {
        b = std::nextafter(b, (l / b > invT0) ? 1e300 : 0.0);
    }
    if (l / b != invT0) {
        GTEST_SKIP() << "no B found that makes 1/T exactly zero";
    }
    EXPECT_EQ(ALGO_ResToKelvinTemp(rntc, 1.0, b), 0.0);
}

TEST(VolToKelvinTemp, HalfSupplyWithEqualResistorsIs25C) {
    for (uint8_t pos : {uint8_t{1}, uint8_t{0}, uint8_t{2}, uint8_t{255}}) {
        EXPECT_NEAR(ALGO_VolToKelvinTemp(1650.0, kVRef, kR25, kR25, kB, pos), 25.0, 1e-9)
            << "rRefPos=" << int(pos);
    }
}

// Node voltage produced by an NTC at a known temperature, fed back in.
TEST(VolToKelvinTemp, RecoversTemperatureOfBothArrangements) {
    const double rRef = 4.7;
    for (double celsius : {-30.0, 0.0, 40.0, 100.0}) {
        const double r = NtcResistance(celsius, kR25, kB);
        const double vNtcLow = kVRef * r / (r + rRef);
        const double vNtcHigh = kVRef * rRef / (r + rRef);
        EXPECT_NEAR(ALGO_VolToKelvinTemp(vNtcLow, kVRef, rRef, kR25, kB, 1), celsius, 1e-9);
        EXPECT_NEAR(ALGO_VolToKelvinTemp(vNtcHigh, kVRef, rRef, kR25, kB, 0), celsius, 1e-9);
    }
}

TEST(VolToKelvinTemp, DirectionOfVoltageWithTemperature) {
    struct Case {
        uint8_t pos;
        bool hotterWhenHigher;
    };
    const Case cases[] = {{1, false}, {0, true}, {7, true}};
    const double volts[] = {100.0, 600.0, 1200.0, 1650.0, 2100.0, 2700.0, 3200.0};
    for (const Case& c : cases) {
        double prev = ALGO_VolToKelvinTemp(volts[0], kVRef, kR25, kR25, kB, c.pos);
        for (size_t i = 1; i < sizeof(volts) / sizeof(volts[0]); ++i) {
            const double t = ALGO_VolToKelvinTemp(volts[i], kVRef, kR25, kR25, kB, c.pos);
            if (c.hotterWhenHigher) {
                EXPECT_GT(t, prev) << "rRefPos=" << int(c.pos) << " v=" << volts[i];
            } else {
                EXPECT_LT(t, prev) << "rRefPos=" << int(c.pos) << " v=" << volts[i];
            }
            prev = t;
        }
    }
}

// Open or shorted dividers: an infinite NTC resistance reads as absolute zero,
// a zero or negative one as 0.0, with no division by zero on the way.
TEST(VolToKelvinTemp, DegenerateDividerVoltages) {
    struct Case {
        double vADC, vRef;
        uint8_t pos;
        double expected;
    };
    const Case cases[] = {
        {3300.0, 3300.0, 1, kAbsZeroC},  // NTC open
        {3300.5, 3300.0, 1, 0.0},        // above the supply
        {0.0, 3300.0, 1, 0.0},           // NTC shorted
        {0.0, 0.0, 1, 0.0},              // no supply
        {0.0, 3300.0, 0, kAbsZeroC},     // NTC open
        {-0.0, 3300.0, 0, 0.0},          // 3300 / -0 is -inf: a negative resistance
        {3300.0, 3300.0, 0, 0.0},        // NTC shorted
        {3400.0, 3300.0, 0, 0.0},        // above the supply
        {0.0, 0.0, 0, 0.0},              // no supply
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ALGO_VolToKelvinTemp(c.vADC, c.vRef, kR25, kR25, kB, c.pos), c.expected)
            << "vADC=" << c.vADC << " vRef=" << c.vRef << " rRefPos=" << int(c.pos);
    }
}

TEST(ResToKelvinTempABC, MatchesIndependentSteinhartHart) {
    const long double a = 1.009249522e-3L, b = 2.378405444e-4L, c = 2.019202697e-7L;
    for (double r : {680.0, 3275.0, 10000.0, 32650.0, 336450.0}) {
        const long double l = std::log(static_cast<long double>(r));
        const double expected = static_cast<double>(1.0L / (a + b * l + c * l * l * l) - 273.15L);
        EXPECT_NEAR(ALGO_ResToKelvinTempABC(r, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7),
                    expected, 1e-9)
            << "R=" << r;
    }
    // A 10 k part with these coefficients sits close to room temperature at 10 k.
    EXPECT_NEAR(ALGO_ResToKelvinTempABC(10000.0, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7),
                24.68, 0.01);
}

TEST(ResToKelvinTempABC, UnguardedAndZeroDenominator) {
    // Negative resistance has no logarithm.
    EXPECT_TRUE(std::isnan(ALGO_ResToKelvinTempABC(-1.0, 1e-3, 2e-4, 2e-7)));
    // Coefficients making 1/T exactly zero are not divided by.
    EXPECT_EQ(ALGO_ResToKelvinTempABC(1.0, 0.0, 2e-4, 2e-7), 0.0);
    // B-parameter model as a special case: A = 1/T0 - ln(R25)/B, B' = 1/B, C = 0.
    const double a = 1.0 / 298.15 - std::log(kR25) / kB;
    const double r = NtcResistance(70.0, kR25, kB);
    EXPECT_NEAR(ALGO_ResToKelvinTempABC(r, a, 1.0 / kB, 0.0), 70.0, 1e-9);
}

TEST(TemperatureMacros, UnitConversions) {
    EXPECT_DOUBLE_EQ(ALGO_TEMP_CtoF(100), 212.0);
    EXPECT_DOUBLE_EQ(ALGO_TEMP_FtoC(212), 100.0);
    EXPECT_DOUBLE_EQ(ALGO_TEMP_CtoF(-40), -40.0);
    EXPECT_DOUBLE_EQ(ALGO_TEMP_TtoC(273.15), 0.0);
    EXPECT_DOUBLE_EQ(ALGO_TEMP_CtoT(0), 273.15);
    EXPECT_DOUBLE_EQ(ALGO_TEMP_FtoT(32), 273.15);
    EXPECT_DOUBLE_EQ(ALGO_TEMP_TtoF(373.15), 212.0);
    // Integer arguments are computed in double.
    EXPECT_NEAR(ALGO_TEMP_TtoC(300), 26.85, 1e-12);
    EXPECT_DOUBLE_EQ(ALGO_TEMP_FtoC(33), 1.0 / 1.8);

    for (double v : {-273.15, -40.0, 0.0, 21.5, 100.0, 1000.0}) {
        EXPECT_NEAR(ALGO_TEMP_TtoC(ALGO_TEMP_CtoT(v)), v, 1e-9);
        EXPECT_NEAR(ALGO_TEMP_FtoC(ALGO_TEMP_CtoF(v)), v, 1e-9);
        EXPECT_NEAR(ALGO_TEMP_TtoF(ALGO_TEMP_FtoT(v)), v, 1e-9);
        EXPECT_NEAR(ALGO_TEMP_FtoT(ALGO_TEMP_CtoF(v)), ALGO_TEMP_CtoT(v), 1e-9);
    }
}

TEST(TemperatureMacros, DividerResistances) {
    EXPECT_DOUBLE_EQ(ALGO_VoltageToResDown(1000.0, 3000.0, 10.0), 5.0);
    EXPECT_DOUBLE_EQ(ALGO_VoltageToResUp(1000.0, 3000.0, 10.0), 20.0);
    EXPECT_DOUBLE_EQ(ALGO_VoltageToResDown(1650, 3300, 10), 10.0);
    // Integer arguments must not be divided as integers.
    EXPECT_DOUBLE_EQ(ALGO_VoltageToResDown(1, 4, 10), 10.0 / 3.0);
    EXPECT_DOUBLE_EQ(ALGO_VoltageToResUp(3, 4, 10), 10.0 / 3.0);
}

}  // namespace

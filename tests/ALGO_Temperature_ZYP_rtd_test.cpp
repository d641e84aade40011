#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ALGO_Temperature_ZYP.h"

// Platinum RTD, type T thermocouple and calibration-table conversions.
// Reference values come from the published tables (IEC 60751 for PT100, the
// NIST ITS-90 table for type T), which are rounded to 3 decimals.

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTableRounding = 0.0005;  // half a unit in the third decimal
constexpr uint8_t kTypeT = 'T';

struct TablePoint {
    double celsius;
    double value;  // ohm or mV, as printed in the table
};

// IEC 60751 PT100 table.
constexpr TablePoint kPt100Table[] = {
    {0.0, 100.000},
    {100.0, 138.506},
    {-100.0, 60.256},
    {200.0, 175.856},
};

// NIST ITS-90 type T table (mV, cold junction at 0 degC).
constexpr TablePoint kTypeTTable[] = {
    {100.0, 4.279},
    {-100.0, -3.379},
    {200.0, 9.288},
};

// ------------------------------------------------------------ platinum RTD

TEST(RtdResistance, MatchesTheIecTable) {
    for (const TablePoint& p : kPt100Table) {
        EXPECT_NEAR(ALGO_Temp_RTD_T(p.celsius), p.value, kTableRounding + 1e-9)
            << "T=" << p.celsius;
    }
}

TEST(RtdResistance, RangeEndsAndOutside) {
    struct Case {
        double t, ohm;
    };
    const Case cases[] = {
        {-200.0, 18.52008}, {850.0, 390.481125}, {-200.0001, 0.0}, {850.0001, 0.0}, {-1000.0, 0.0},
        {1e6, 0.0},         {kNaN, 0.0},         {kInf, 0.0},      {-kInf, 0.0},    {-0.0, 100.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ALGO_Temp_RTD_T(c.t), c.ohm, 1e-9) << "T=" << c.t;
    }
}

// The lower branch carries the C term: at -100 degC it adds
// 100 * C * (-200) * (-1e6) = -0.08366 ohm to the quadratic.
TEST(RtdResistance, LowerBranchUsesTheCubicTerm) {
    const double quadratic = 100.0 * (1.0 + RTD_A * -100.0 + RTD_B * 10000.0);
    EXPECT_NEAR(ALGO_Temp_RTD_T(-100.0) - quadratic, -0.08366, 1e-12);
    EXPECT_NEAR(ALGO_Temp_RTD_T(-100.0), 60.25584, 1e-9);
}

// Each inverse at the table's resistances, within the table rounding
// (0.0005 ohm is at most 0.0014 degC, the slope being above 0.36 ohm/degC
// up to 200 degC) plus the method's own error.
TEST(RtdTemperature, InversesAtTableValues) {
    const double roundingDegC = kTableRounding / 0.36;
    for (const TablePoint& p : kPt100Table) {
        EXPECT_NEAR(ALGO_Temp_RTD_Res_PT100(p.value), p.celsius, roundingDegC + 1e-6)
            << "R=" << p.value;
        EXPECT_NEAR(ALGO_Temp_RTD_Res_PT1000(10.0 * p.value), p.celsius, roundingDegC + 1e-6)
            << "R=" << 10.0 * p.value;
        if (p.celsius >= 0.0) {
            EXPECT_NEAR(ALGO_Temp_RTD_Res_Above(p.value), p.celsius, roundingDegC + 1e-9)
                << "R=" << p.value;
        } else {
            // The fifth-order fit stays within 0.0011 degC over -200..0 degC.
            EXPECT_NEAR(ALGO_Temp_RTD_Res_Below(p.value), p.celsius, roundingDegC + 0.0011)
                << "R=" << p.value;
        }
    }
}

// T -> R -> T over the whole range, every quarter degree.
TEST(RtdTemperature, RoundTrips) {
    for (int q = -800; q < 3400; ++q) {
        const double t = q / 4.0;
        const double r = ALGO_Temp_RTD_T(t);
        EXPECT_NEAR(ALGO_Temp_RTD_Res_PT100(r), t, 1e-6) << "T=" << t;
        EXPECT_NEAR(ALGO_Temp_RTD_Res_PT1000(10.0 * r), t, 1e-6) << "T=" << t;
        if (t >= 0.0) {
            EXPECT_NEAR(ALGO_Temp_RTD_Res_Above(r), t, 1e-9) << "T=" << t;
        } else {
            EXPECT_NEAR(ALGO_Temp_RTD_Res_Below(r), t, 0.0011) << "T=" << t;
        }
    }
}

TEST(RtdTemperature, NewtonEdgeCases) {
    struct Case {
        double ohm, celsius, tolerance;
    };
    const Case cases[] = {
        {138.5055, 100.0, 1e-9}, {60.25584, -100.0, 1e-3}, {100.0, 0.0, 0.0},
        {18.52, -200.0, 1e-3},   {390.481, 850.0, 1e-3},   {18.0, 0.0, 0.0},
        {18.5199, 0.0, 0.0},     {390.4811, 0.0, 0.0},     {400.0, 0.0, 0.0},
        {0.0, 0.0, 0.0},         {-100.0, 0.0, 0.0},       {kNaN, 0.0, 0.0},
        {kInf, 0.0, 0.0},        {-kInf, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ALGO_Temp_RTD_Res_PT100(c.ohm), c.celsius, c.tolerance) << "R=" << c.ohm;
    }
    EXPECT_EQ(ALGO_Temp_RTD_Res_PT1000(1385.055), ALGO_Temp_RTD_Res_PT100(138.5055));
    EXPECT_EQ(ALGO_Temp_RTD_Res_PT1000(4000.0), 0.0);
}

TEST(RtdTemperature, LinearEstimate) {
    EXPECT_EQ(ALGO_Temp_RTD_Res_Fast(138.5), 100.0);
    EXPECT_EQ(ALGO_Temp_RTD_Res_Fast(100.0), 0.0);
    EXPECT_NEAR(ALGO_Temp_RTD_Res_Fast(61.5), -100.0, 1e-12);
}

// Past the vertex of the quadratic (about 761 ohm) there is no root; below
// 100 ohm the closed form still inverts the quadratic.
TEST(RtdTemperature, ClosedFormOutsideItsBranch) {
    const double vertexOhm = 100.0 * (1.0 - 1.527480889e-5 / (4.0 * RTD_B));
    EXPECT_TRUE(std::isfinite(ALGO_Temp_RTD_Res_Above(vertexOhm - 1e-6)));
    for (double r : {vertexOhm + 1e-3, 1000.0, 1e300, kInf, kNaN}) {
        EXPECT_TRUE(std::isnan(ALGO_Temp_RTD_Res_Above(r))) << "R=" << r;
    }
    const double r = 100.0 * (1.0 + RTD_A * -50.0 + RTD_B * 2500.0);
    EXPECT_NEAR(ALGO_Temp_RTD_Res_Above(r), -50.0, 1e-9);
}

// ---------------------------------------------------- type T thermocouple

TEST(TypeT, VoltageMatchesTheNistTable) {
    for (const TablePoint& p : kTypeTTable) {
        EXPECT_NEAR(ALGO_Temp_TC_TempToVol(kTypeT, p.celsius), p.value, kTableRounding + 1e-9)
            << "T=" << p.celsius;
    }
    // Range ends of the reference functions: 400 degC and -270 degC.
    EXPECT_NEAR(ALGO_Temp_TC_TempToVol(kTypeT, 400.0), 20.872, kTableRounding);
    EXPECT_NEAR(ALGO_Temp_TC_TempToVol(kTypeT, -200.0), -5.603, kTableRounding);
    EXPECT_NEAR(ALGO_Temp_TC_TempToVol(kTypeT, -270.0), -6.258, kTableRounding);
}

// The inverse at the table voltages: the published error of the inverse
// (0..400 degC: within +-0.03; -200..0 degC: -0.02..+0.04) plus the table
// rounding divided by the slope (at least 28 uV/degC at these points).
TEST(TypeT, TemperatureAtTableVoltages) {
    const double roundingDegC = kTableRounding / 0.028;
    for (const TablePoint& p : kTypeTTable) {
        EXPECT_NEAR(ALGO_Temp_TC_VolToTemp(kTypeT, p.value), p.celsius, 0.04 + roundingDegC)
            << "E=" << p.value;
    }
    EXPECT_NEAR(ALGO_Temp_TC_VolToTemp(kTypeT, 4.279), 100.015, 0.001);
}

// T -> mV -> T every tenth of a degree, inside the inverse's error band.
TEST(TypeT, RoundTripsWithinThePublishedErrorBands) {
    for (int d = -2000; d <= 4000; ++d) {
        if (d == 0) {
            continue;
        }
        const double t = d / 10.0;
        const double err = ALGO_Temp_TC_VolToTemp(kTypeT, ALGO_Temp_TC_TempToVol(kTypeT, t)) - t;
        if (t > 0.0) {
            EXPECT_LE(std::fabs(err), 0.03) << "T=" << t;
        } else {
            EXPECT_GE(err, -0.02) << "T=" << t;
            EXPECT_LE(err, 0.04) << "T=" << t;
        }
    }
}

TEST(TypeT, OtherTypesAndZero) {
    for (uint8_t type : {uint8_t{'K'}, uint8_t{'t'}, uint8_t{'J'}, uint8_t{0}, uint8_t{0xD4}}) {
        EXPECT_EQ(ALGO_Temp_TC_TempToVol(type, 100.0), 0.0) << "type " << int(type);
        EXPECT_EQ(ALGO_Temp_TC_VolToTemp(type, 4.279), 0.0) << "type " << int(type);
    }
    EXPECT_EQ(ALGO_Temp_TC_TempToVol(kTypeT, 0.0), 0.0);
    EXPECT_EQ(ALGO_Temp_TC_TempToVol(kTypeT, -0.0), 0.0);
    EXPECT_EQ(ALGO_Temp_TC_VolToTemp(kTypeT, 0.0), 0.0);
    EXPECT_TRUE(std::isnan(ALGO_Temp_TC_TempToVol(kTypeT, kNaN)));
}

// Both sides of 0 join continuously, with the same first coefficient.
TEST(TypeT, BranchesMeetAtZero) {
    const double e = 1e-6;
    EXPECT_NEAR(ALGO_Temp_TC_TempToVol(kTypeT, e), 3.8748106364e-2 * e, 1e-15);
    EXPECT_NEAR(ALGO_Temp_TC_TempToVol(kTypeT, -e), -3.8748106364e-2 * e, 1e-15);
    EXPECT_NEAR(ALGO_Temp_TC_VolToTemp(kTypeT, e), 25.928 * e, 1e-12);
    EXPECT_NEAR(ALGO_Temp_TC_VolToTemp(kTypeT, -e), -25.949192 * e, 1e-12);
}

// ------------------------------------------------------ calibration tables

// A falling, thermistor-like table and a rising, RTD-like one.
constexpr double kTempsC[] = {-20.0, 0.0, 25.0, 50.0, 100.0};
constexpr double kFallingR[] = {67.77, 27.28, 10.0, 4.16, 0.97};
constexpr double kRisingR[] = {92.16, 100.0, 109.73, 119.40, 138.51};
constexpr uint16_t kSize = 5;

TEST(TableR2T, EntriesAreReturnedExactly) {
    for (uint16_t i = 0; i + 1U < kSize; ++i) {
        EXPECT_EQ(ALGO_RT_Table_R2T(kFallingR[i], kTempsC, kFallingR, kSize), kTempsC[i]);
        EXPECT_EQ(ALGO_RT_Table_R2T(kRisingR[i], kTempsC, kRisingR, kSize), kTempsC[i]);
    }
    // The last entry closes the last interval.
    EXPECT_NEAR(ALGO_RT_Table_R2T(0.97, kTempsC, kFallingR, kSize), 100.0, 1e-12);
    EXPECT_NEAR(ALGO_RT_Table_R2T(138.51, kTempsC, kRisingR, kSize), 100.0, 1e-12);
}

TEST(TableR2T, InterpolatesInEitherDirection) {
    struct Case {
        const double* tableR;
        double r, celsius;
    };
    const Case cases[] = {
        {kFallingR, (27.28 + 10.0) / 2.0, 12.5},
        {kFallingR, 10.0 - 0.25 * (10.0 - 4.16), 31.25},
        {kFallingR, 60.0, -20.0 + (60.0 - 67.77) * 20.0 / (27.28 - 67.77)},
        {kRisingR, 104.865, 12.5},
        {kRisingR, 129.0, 50.0 + (129.0 - 119.40) * 50.0 / (138.51 - 119.40)},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ALGO_RT_Table_R2T(c.r, kTempsC, c.tableR, kSize), c.celsius, 1e-9)
            << "R=" << c.r;
    }
}

TEST(TableR2T, OutsideOrUnusableTables) {
    const double one[] = {10.0};
    struct Case {
        double r;
        const double* tableT;
        const double* tableR;
        uint16_t size;
    };
    const Case cases[] = {
        {67.78, kTempsC, kFallingR, kSize},
        {0.96, kTempsC, kFallingR, kSize},
        {92.15, kTempsC, kRisingR, kSize},
        {138.52, kTempsC, kRisingR, kSize},
        {kNaN, kTempsC, kRisingR, kSize},
        {kInf, kTempsC, kRisingR, kSize},
        {10.0, one, one, 1},
        {10.0, one, one, 0},
        {100.0, nullptr, kRisingR, kSize},
        {100.0, kTempsC, nullptr, kSize},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALGO_RT_Table_R2T(c.r, c.tableT, c.tableR, c.size), -273.15)
            << "R=" << c.r << " size " << c.size;
    }
}

// The smallest usable table: one interval.
TEST(TableR2T, TwoEntryTable) {
    const double t[] = {0.0, 100.0};
    const double r[] = {100.0, 138.5055};
    EXPECT_NEAR(ALGO_RT_Table_R2T(119.25275, t, r, 2), 50.0, 1e-9);
    EXPECT_EQ(ALGO_RT_Table_R2T(100.0, t, r, 2), 0.0);
}

TEST(TableT2R, EntriesInterpolationAndOutside) {
    struct Case {
        double t, ohm, tolerance;
    };
    const Case cases[] = {
        {-20.0, 92.16, 0.0},
        {25.0, 109.73, 0.0},
        {100.0, 138.51, 1e-12},
        {12.5, 104.865, 1e-9},
        {75.0, (119.40 + 138.51) / 2.0, 1e-9},
        {-20.001, 0.0, 0.0},
        {100.001, 0.0, 0.0},
        {kNaN, 0.0, 0.0},
        {-kInf, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ALGO_RT_Table_T2R(c.t, kTempsC, kRisingR, kSize), c.ohm, c.tolerance)
            << "T=" << c.t;
    }
    const double one[] = {10.0};
    EXPECT_EQ(ALGO_RT_Table_T2R(10.0, one, one, 1), 0.0);
    EXPECT_EQ(ALGO_RT_Table_T2R(10.0, one, one, 0), 0.0);
    EXPECT_EQ(ALGO_RT_Table_T2R(0.0, nullptr, kRisingR, kSize), 0.0);
    EXPECT_EQ(ALGO_RT_Table_T2R(0.0, kTempsC, nullptr, kSize), 0.0);
}

}  // namespace

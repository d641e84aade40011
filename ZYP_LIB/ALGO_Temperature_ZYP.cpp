#include "ALGO_Temperature_ZYP.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

constexpr double kInvT0 = 1.0 / 298.15;  // reciprocal of 25 degC in kelvin
constexpr double kKelvinOffset = 273.15;
constexpr double kInf = std::numeric_limits<double>::infinity();

// n / den without ever dividing by zero. A zero divisor gives the signed
// infinity IEEE division would give; 0/0 gives 0 instead of NaN, so a divider
// with no voltage anywhere reads as a zero resistance and is rejected by the
// resistance guard.
double QuotientNoZeroDivide(double n, double den) {
    if (den != 0.0) {
        return n / den;
    }
    if (std::isnan(n)) {
        return n;
    }
    if (n == 0.0) {
        return 0.0;
    }
    return (std::signbit(n) != std::signbit(den)) ? -kInf : kInf;
}

}  // namespace

// B-parameter equation: 1/T = 1/T0 + ln(Rntc/R25)/B. An infinite Rntc gives
// 1/(+inf) = 0 kelvin, i.e. -273.15.
double ALGO_ResToKelvinTemp(double Rntc, double R25, double B) {
    if (Rntc <= 0.0 || R25 <= 0.0) {
        return 0.0;
    }
    // B == 0 has no meaning and would divide by zero; treated like a bad resistance.
    if (B == 0.0) {
        return 0.0;
    }
    // Logarithms taken separately: the ratio Rntc/R25 could overflow or underflow.
    const double x = (std::log(R25) - std::log(Rntc)) / B;
    const double invT = kInvT0 - x;
    // 1/T is exactly 0 only when x lands on 1/T0 (an extreme Rntc/R25 ratio);
    // rejected rather than divided by.
    if (invT == 0.0) {
        return 0.0;
    }
    return 1.0 / invT - kKelvinOffset;
}

// rRefPos 1: reference resistor from vRef to the node, NTC from the node to
// ground. Otherwise the NTC is on top and the reference resistor to ground.
double ALGO_VolToKelvinTemp(double vADC, double vRef, double rRefK, double R25, double B,
                            uint8_t rRefPos) {
    const double d = vRef - vADC;
    double rntc;
    if (rRefPos == 1U) {
        rntc = QuotientNoZeroDivide(rRefK * vADC, d);
    } else {
        rntc = QuotientNoZeroDivide(d * rRefK, vADC);
    }
    return ALGO_ResToKelvinTemp(rntc, R25, B);
}

// Steinhart-Hart equation: 1/T = A + B ln R + C (ln R)^3. Arguments are not
// checked; Rntc < 0 gives NaN through log.
double ALGO_ResToKelvinTempABC(double Rntc, double A, double B, double C) {
    const double L = std::log(Rntc);
    const double s = (A + B * L) + ((C * L) * L) * L;
    // Zero only for coefficients that do not describe a thermistor; never divided by.
    if (s == 0.0) {
        return 0.0;
    }
    return 1.0 / s - kKelvinOffset;
}

// ------------------------------------------------------------ platinum RTD

namespace {

constexpr double kRtdR0 = 100.0;        // ohm at 0 degC
constexpr double kRtdMinRes = 18.52;    // ohm at -200 degC
constexpr double kRtdMaxRes = 390.481;  // ohm at 850 degC
constexpr double kRtdASquared = 1.527480889e-5;
constexpr int kNewtonSteps = 50;
constexpr double kNewtonTolerance = 0.001;  // degC

}  // namespace

double ALGO_Temp_RTD_T(double T) {
    if (T >= -200.0 && T < 0.0) {
        return kRtdR0 * (1.0 + RTD_A * T + RTD_B * T * T + RTD_C * (T - 100.0) * T * T * T);
    }
    if (T >= 0.0 && T <= 850.0) {
        return kRtdR0 * (1.0 + RTD_A * T + RTD_B * T * T);
    }
    return 0.0;
}

double ALGO_Temp_RTD_Res_Fast(double rtdRes) {
    return (rtdRes - 100.0) / 0.385;
}

// T = (-A + sqrt(A^2 - 4B(1 - R/R0))) / 2B. The discriminant turns negative
// past the vertex of the quadratic; there is no temperature for such a
// resistance, so the result is NaN rather than the root of a negative number.
double ALGO_Temp_RTD_Res_Above(double rtdRes) {
    const double disc = kRtdASquared - 4.0 * RTD_B * (1.0 - rtdRes / kRtdR0);
    if (!(disc >= 0.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return (-RTD_A + std::sqrt(disc)) / (2.0 * RTD_B);
}

double ALGO_Temp_RTD_Res_Below(double rtdRes) {
    const double r = rtdRes;
    const double r2 = r * r;
    const double r3 = r2 * r;
    const double r4 = r3 * r;
    const double r5 = r4 * r;
    return -242.02 + 2.2228 * r + 2.5859e-3 * r2 - 4.826e-6 * r3 - 2.8183e-8 * r4 + 1.5243e-10 * r5;
}

// Newton's method on the Callendar-Van Dusen equation, started from the
// linear estimate. The branch is chosen once from the resistance.
double ALGO_Temp_RTD_Res_PT100(double resist) {
    bool below;
    if (resist >= kRtdMinRes && resist < kRtdR0) {
        below = true;
    } else if (resist >= kRtdR0 && resist <= kRtdMaxRes) {
        below = false;
    } else {
        return 0.0;  // out of range, NaN included
    }
    double t = (resist / kRtdR0 - 1.0) / RTD_A;
    for (int step = 0; step < kNewtonSteps; ++step) {
        double f;
        double df;
        if (below) {
            f = kRtdR0 * (1.0 + RTD_A * t + RTD_B * t * t + RTD_C * (t - 100.0) * t * t * t);
            df = kRtdR0 *
                 (RTD_A + 2.0 * RTD_B * t - 300.0 * RTD_C * t * t + 4.0 * RTD_C * t * t * t);
        } else {
            f = kRtdR0 * (1.0 + RTD_A * t + RTD_B * t * t);
            df = kRtdR0 * (RTD_A + 2.0 * RTD_B * t);
        }
        // The slope stays near 0.39 ohm per degC over the range; a flat or
        // non-finite one would only come from a runaway iterate.
        if (!(df != 0.0) || !std::isfinite(df)) {
            return 0.0;
        }
        const double next = t + (resist - f) / df;
        if (!std::isfinite(next)) {
            return 0.0;
        }
        if (std::fabs(next - t) < kNewtonTolerance) {
            return next;
        }
        t = next;
    }
    return 0.0;
}

double ALGO_Temp_RTD_Res_PT1000(double resist) {
    return ALGO_Temp_RTD_Res_PT100(resist / 10.0);
}

// ---------------------------------------------------- type T thermocouple

namespace {

constexpr uint8_t kTypeT = 'T';

// ITS-90 reference function E(t) in mV (t in degC), constant terms 0.
constexpr double kTypeTAbove0[] = {
    0.0,
    3.8748106364e-2,
    3.3292227880e-5,
    2.0618243404e-7,
    -2.1882256846e-9,
    1.0996880928e-11,
    -3.0815758772e-14,
    4.5479135290e-17,
    -2.7512901673e-20,
};
constexpr double kTypeTBelow0[] = {
    0.0,
    3.8748106364e-2,
    4.4194434347e-5,
    1.1844323105e-7,
    2.0032973554e-8,
    9.0138019559e-10,
    2.2651156593e-11,
    3.6071154205e-13,
    3.8493939883e-15,
    2.8213521925e-17,
    1.4251594779e-19,
    4.8768662286e-22,
    1.0795539270e-24,
    1.3945027062e-27,
    7.9795153927e-31,
};

// Inverse functions t(E) in degC (E in mV): 0..20.872 mV (error -0.03..0.03
// degC) and -5.603..0 mV (error -0.02..0.04 degC).
constexpr double kTypeTInvAbove0[] = {
    0.0, 2.592800e1, -7.602961e-1, 4.637791e-2, -2.165394e-3, 6.048144e-5, -7.293422e-7,
};
constexpr double kTypeTInvBelow0[] = {
    0.0,          2.5949192e1,  -2.1316967e-1, 7.9018692e-1,
    4.2527777e-1, 1.3304473e-1, 2.0241446e-2,  1.2668171e-3,
};

// Sum of c[i] * x^i, each power formed by repeated multiplication so that
// every build rounds the same way.
template <size_t N>
double PowerSeries(const double (&c)[N], double x) {
    double sum = c[0];
    double power = 1.0;
    for (size_t i = 1; i < N; ++i) {
        power *= x;
        sum += c[i] * power;
    }
    return sum;
}

}  // namespace

double ALGO_Temp_TC_TempToVol(uint8_t type, double Temp) {
    if (type != kTypeT || Temp == 0.0) {
        return 0.0;
    }
    return (Temp > 0.0) ? PowerSeries(kTypeTAbove0, Temp) : PowerSeries(kTypeTBelow0, Temp);
}

double ALGO_Temp_TC_VolToTemp(uint8_t type, double voltage) {
    if (type != kTypeT || voltage == 0.0) {
        return 0.0;
    }
    return (voltage > 0.0) ? PowerSeries(kTypeTInvAbove0, voltage)
                           : PowerSeries(kTypeTInvBelow0, voltage);
}

// ------------------------------------------------------ calibration tables

namespace {

constexpr double kNoTemperature = -273.15;

// Whether v lies between a and b, both ends included, in either order given
// by `rising`.
bool Between(double v, double a, double b, bool rising) {
    return rising ? (v >= a && v <= b) : (v <= a && v >= b);
}

}  // namespace

double ALGO_RT_Table_R2T(double R, const double* tableT, const double* tableR, uint16_t tableSize) {
    // Nothing to interpolate in, and the direction test reads two entries.
    if (tableT == nullptr || tableR == nullptr || tableSize < 2U) {
        return kNoTemperature;
    }
    const bool rising = tableR[1] >= tableR[0];
    if (!Between(R, tableR[0], tableR[tableSize - 1U], rising)) {
        return kNoTemperature;
    }
    for (uint16_t i = 0; i + 1U < tableSize; ++i) {
        const double r1 = tableR[i];
        const double r2 = tableR[i + 1U];
        if (R == r1) {
            return tableT[i];
        }
        // R differs from r1 here, so r2 - r1 is not 0.
        if (Between(R, r1, r2, rising)) {
            const double t1 = tableT[i];
            const double t2 = tableT[i + 1U];
            return t1 + (R - r1) * (t2 - t1) / (r2 - r1);
        }
    }
    return kNoTemperature;
}

double ALGO_RT_Table_T2R(double T, const double* tableT, const double* tableR, uint16_t tableSize) {
    if (tableT == nullptr || tableR == nullptr || tableSize < 2U) {
        return 0.0;
    }
    if (T > tableT[tableSize - 1U] || T < tableT[0]) {
        return 0.0;
    }
    for (uint16_t i = 0; i + 1U < tableSize; ++i) {
        const double t1 = tableT[i];
        const double t2 = tableT[i + 1U];
        if (T == t1) {
            return tableR[i];
        }
        if (T >= t1 && T <= t2) {
            const double r1 = tableR[i];
            const double r2 = tableR[i + 1U];
            return r1 + (T - t1) * (r2 - r1) / (t2 - t1);
        }
    }
    return 0.0;
}

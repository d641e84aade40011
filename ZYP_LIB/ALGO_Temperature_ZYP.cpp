#include "ALGO_Temperature_ZYP.h"

#include <cmath>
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

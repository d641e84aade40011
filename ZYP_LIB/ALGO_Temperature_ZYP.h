// Temperature conversions: NTC thermistors (B parameter and Steinhart-Hart),
// divider voltages to resistances, unit conversions, platinum RTDs, type T
// thermocouples and calibration tables. Results in degrees Celsius; double
// precision throughout.
#ifndef ALGO_TEMPERATURE_ZYP_H
#define ALGO_TEMPERATURE_ZYP_H

#include "INCLUDE_ZYP.h"

#define ALGO_TEMP_Kelvin_T0 0
#define ALGO_TEMP_Celsius_C0 0
#define ALGO_TEMP_Fahrenheit_F0 0

#define ALGO_TEMP_TtoC(T) ((double)(T)-273.15)
#define ALGO_TEMP_CtoT(C) ((double)(C) + 273.15)
#define ALGO_TEMP_CtoF(C) ((double)(C)*1.8 + 32.0)
#define ALGO_TEMP_FtoC(F) (((double)(F)-32.0) / 1.8)
#define ALGO_TEMP_FtoT(F) ALGO_TEMP_CtoT(ALGO_TEMP_FtoC(F))
#define ALGO_TEMP_TtoF(T) ALGO_TEMP_CtoF(ALGO_TEMP_TtoC(T))
// Lower resistor of a divider fed with vRef whose upper resistor is rRefK.
#define ALGO_VoltageToResDown(vADC, vRef, rRefK) \
    ((double)(rRefK) * (double)(vADC) / ((double)(vRef) - (double)(vADC)))
// Upper resistor of a divider whose lower resistor is rRefK.
#define ALGO_VoltageToResUp(vADC, vRef, rRefK) \
    ((double)(rRefK) * ((double)(vRef) - (double)(vADC)) / (double)(vADC))

double ALGO_ResToKelvinTemp(double Rntc, double R25, double B);
double ALGO_VolToKelvinTemp(double vADC, double vRef, double rRefK, double R25, double B,
                            uint8_t rRefPos);
double ALGO_ResToKelvinTempABC(double Rntc, double A, double B, double C);

// Callendar-Van Dusen coefficients of industrial platinum thermometers
// (IEC 60751); R0 is 100 ohm. C applies below 0 degC only.
constexpr double RTD_A = 3.9083e-3;   // per degC
constexpr double RTD_B = -5.775e-7;   // per degC^2
constexpr double RTD_C = -4.183e-12;  // per degC^4

// PT100 resistance at T degC; 0 outside -200..850 degC.
double ALGO_Temp_RTD_T(double T);
// Straight-line estimate, 0.385 ohm per degC through 100 ohm at 0 degC.
double ALGO_Temp_RTD_Res_Fast(double rtdRes);
// Exact inverse of the quadratic branch (resistances of 100 ohm and more).
// NaN beyond the top of the quadratic (about 761 ohm), where it has no root.
double ALGO_Temp_RTD_Res_Above(double rtdRes);
// Polynomial estimate for resistances below 100 ohm.
double ALGO_Temp_RTD_Res_Below(double rtdRes);
// Newton iteration over 18.52..390.481 ohm. 0 when out of range or not
// converged, which callers tell from 0 degC by the resistance.
double ALGO_Temp_RTD_Res_PT100(double resist);
// PT1000: the PT100 conversion of resist / 10.
double ALGO_Temp_RTD_Res_PT1000(double resist);

// Type T thermocouple, cold junction at 0 degC: voltage in mV at Temp degC,
// and temperature at voltage mV. Only type 'T' is known; any other gives 0.
// No range check: outside -270..400 degC (-5.603..20.872 mV for the inverse)
// the polynomials are extrapolated.
double ALGO_Temp_TC_TempToVol(uint8_t type, double Temp);
double ALGO_Temp_TC_VolToTemp(uint8_t type, double voltage);

// Piecewise linear interpolation in a pair of calibration tables of
// tableSize entries each. R2T accepts a rising or falling tableR and gives
// -273.15 for R outside it; T2R needs a rising tableT and gives 0 for T
// outside it. Tables with fewer than two entries, or missing, give the same
// out-of-table result.
double ALGO_RT_Table_R2T(double R, const double* tableT, const double* tableR, uint16_t tableSize);
double ALGO_RT_Table_T2R(double T, const double* tableT, const double* tableR, uint16_t tableSize);

#endif

// Temperature conversions: NTC thermistors (B parameter and Steinhart-Hart),
// divider voltages to resistances, and unit conversions. Results in degrees
// Celsius; double precision throughout.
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

#endif

// Basic algorithms of the library: bit reversal.
#ifndef ALGO_ALGORITHMBASE_ZYP_H
#define ALGO_ALGORITHMBASE_ZYP_H

#include "INCLUDE_ZYP.h"

// Stores at genBuf the byte at srcBuf with its bits reversed; the two may be the same.
void ALGO_InvertUint8_Group(uint8_t* genBuf, uint8_t* srcBuf);
// Stores at genBuf the word at srcBuf with its 16 bits reversed; the two may be the same.
void ALGO_InvertUint16_Group(uint16_t* genBuf, uint16_t* srcBuf);

#endif

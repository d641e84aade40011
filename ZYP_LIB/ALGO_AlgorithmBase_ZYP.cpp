#include "ALGO_AlgorithmBase_ZYP.h"

// The source is read into a local before the destination is written, so the
// two pointers may name the same location.

void ALGO_InvertUint8_Group(uint8_t* genBuf, uint8_t* srcBuf) {
    const uint8_t src = *srcBuf;
    uint8_t result = 0U;
    for (uint8_t i = 0U; i < 8U; ++i) {
        if ((src & (1U << i)) != 0U) {
            result = static_cast<uint8_t>(result | (1U << (7U - i)));
        }
    }
    *genBuf = result;
}

void ALGO_InvertUint16_Group(uint16_t* genBuf, uint16_t* srcBuf) {
    const uint16_t src = *srcBuf;
    uint16_t result = 0U;
    for (uint8_t i = 0U; i < 16U; ++i) {
        if ((src & (1U << i)) != 0U) {
            result = static_cast<uint16_t>(result | (1U << (15U - i)));
        }
    }
    *genBuf = result;
}

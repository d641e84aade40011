#include "ALGO_AlgorithmBase_ZYP.h"

namespace {

// Bit i of the value moves to bit (width - 1 - i). The source is read into a
// local before the destination is written, so the two may be the same.
template <typename T>
void ReverseBits(T* genBuf, const T* srcBuf) {
    constexpr unsigned kWidth = 8U * sizeof(T);
    const T src = *srcBuf;
    T result = 0U;
    for (unsigned i = 0U; i < kWidth; ++i) {
        if ((src & (1U << i)) != 0U) {
            result = static_cast<T>(result | (1U << (kWidth - 1U - i)));
        }
    }
    *genBuf = result;
}

}  // namespace

void ALGO_InvertUint8_Group(uint8_t* genBuf, uint8_t* srcBuf) {
    ReverseBits(genBuf, srcBuf);
}

void ALGO_InvertUint16_Group(uint16_t* genBuf, uint16_t* srcBuf) {
    ReverseBits(genBuf, srcBuf);
}

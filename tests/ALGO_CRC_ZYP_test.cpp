#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ALGO_AlgorithmBase_ZYP.h"
#include "ALGO_CRC_ZYP.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Independent oracle: the usual right-shifting form with the reflected
// polynomial 0xA001, which must agree with the module's reflect-and-shift-left
// form for every input.
uint16_t ReferenceCrc(const Bytes& data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U)
                             : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

uint16_t Crc(Bytes data) {
    return GenCrc16Modbus(data.data(), static_cast<uint8_t>(data.size()));
}

uint8_t Check(Bytes frame) {
    return CheckCrc16Modbus(frame.data(), static_cast<uint8_t>(frame.size()));
}

Bytes Ascii(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The poll frame: 01 03 20 1A 00 02 sealed with 0x0CEE, low byte first.
const Bytes kPollFrame = {0x01, 0x03, 0x20, 0x1A, 0x00, 0x02, 0xEE, 0x0C};

uint8_t Rev8(uint8_t v) {
    uint8_t out = 0;
    ALGO_InvertUint8_Group(&out, &v);
    return out;
}

uint16_t Rev16(uint16_t v) {
    uint16_t out = 0;
    ALGO_InvertUint16_Group(&out, &v);
    return out;
}

TEST(Crc16ModbusTest, KnownValues) {
    EXPECT_EQ(Crc({}), 0xFFFF);
    EXPECT_EQ(Crc(Ascii("123456789")), 0x4B37);
    EXPECT_EQ(Crc({0x01, 0x03, 0x20, 0x1A, 0x00, 0x02}), 0x0CEE);
}

// Every size an 8-bit count allows, on varied data; each buffer is exactly
// its size, so reading past it is caught by the sanitizer.
TEST(Crc16ModbusTest, AgreesWithReferenceForEverySize) {
    uint32_t seed = 12345;
    for (unsigned size = 0; size <= 255; ++size) {
        Bytes data(size);
        for (uint8_t& b : data) {
            seed = seed * 1664525U + 1013904223U;
            b = static_cast<uint8_t>(seed >> 24);
        }
        const Bytes before = data;
        EXPECT_EQ(GenCrc16Modbus(data.data(), static_cast<uint8_t>(size)), ReferenceCrc(data))
            << "size " << size;
        EXPECT_EQ(data, before) << "input modified, size " << size;
    }
}

TEST(Crc16ModbusTest, HighLowSelectsOneByte) {
    Bytes data = {0x01, 0x03, 0x20, 0x1A, 0x00, 0x02};
    EXPECT_EQ(GenCrc16ModbusHL(data.data(), 6, 0), 0xEE);
    for (uint8_t highLow : {1, 2, 0x80, 0xFF}) {
        EXPECT_EQ(GenCrc16ModbusHL(data.data(), 6, highLow), 0x0C) << int(highLow);
    }
}

TEST(Crc16ModbusTest, CheckAcceptsOnlyAnIntactFrame) {
    EXPECT_EQ(Check(kPollFrame), 0);
    EXPECT_EQ(Check({0xFF, 0xFF}), 0);  // covers nothing: the initial value

    Bytes swapped = kPollFrame;
    std::swap(swapped[6], swapped[7]);
    EXPECT_EQ(Check(swapped), 1);

    // Any single flipped bit, in the data or in either checksum byte.
    for (size_t i = 0; i < kPollFrame.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = kPollFrame;
            damaged[i] ^= static_cast<uint8_t>(1U << bit);
            EXPECT_EQ(Check(damaged), 1) << "byte " << i << " bit " << bit;
        }
    }
}

TEST(Crc16ModbusTest, CheckReportsMismatchBelowTwoBytes) {
    EXPECT_EQ(CheckCrc16Modbus(nullptr, 0), 1);
    for (uint8_t b : {0x00, 0xFF}) {
        EXPECT_EQ(Check({b}), 1);
    }
}

TEST(BitReversalTest, SingleBitsMoveToTheMirrorPosition) {
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Rev8(static_cast<uint8_t>(1U << i)), 1U << (7 - i)) << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(Rev16(static_cast<uint16_t>(1U << i)), 1U << (15 - i)) << i;
    }
    EXPECT_EQ(Rev8(0x12), 0x48);
    EXPECT_EQ(Rev16(0x1234), 0x2C48);
}

// Exhaustive: reversing twice is the identity, and a 16-bit reversal is the
// two reversed bytes exchanged.
TEST(BitReversalTest, InvolutionAndWidthsAgree) {
    for (unsigned v = 0; v <= 0xFF; ++v) {
        const uint8_t b = static_cast<uint8_t>(v);
        ASSERT_EQ(Rev8(Rev8(b)), b);
    }
    for (unsigned v = 0; v <= 0xFFFF; ++v) {
        const uint16_t w = static_cast<uint16_t>(v);
        ASSERT_EQ(Rev16(Rev16(w)), w);
        ASSERT_EQ(Rev16(w),
                  (Rev8(static_cast<uint8_t>(w)) << 8) | Rev8(static_cast<uint8_t>(w >> 8)))
            << v;
    }
}

TEST(BitReversalTest, InPlace) {
    uint8_t b = 0x01;
    ALGO_InvertUint8_Group(&b, &b);
    EXPECT_EQ(b, 0x80);
    uint8_t b2 = 0x3A;
    ALGO_InvertUint8_Group(&b2, &b2);
    EXPECT_EQ(b2, 0x5C);

    uint16_t w = 0x0001;
    ALGO_InvertUint16_Group(&w, &w);
    EXPECT_EQ(w, 0x8000);
    uint16_t w2 = 0x1234;
    ALGO_InvertUint16_Group(&w2, &w2);
    EXPECT_EQ(w2, 0x2C48);
}

}  // namespace

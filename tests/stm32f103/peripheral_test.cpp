// The bus helpers every register block uses.
#include <gtest/gtest.h>

#include "peripheral.h"

namespace {

using vsim::regs::ClearByZero;
using vsim::regs::Merge;

// A block of two plain words, for the byte accesses of the base class.
class TwoWords : public vsim::regs::Peripheral {
  public:
    uint32_t w[2] = {};
    const char* name() const override { return "two words"; }
    uint32_t size() const override { return 8; }
    uint32_t read(uint32_t offset) override { return offset < 8 ? w[offset / 4] : 0U; }
    void write(uint32_t offset, uint32_t value) override {
        if (offset < 8) {
            w[offset / 4] = value;
        }
    }
    void reset() override { w[0] = w[1] = 0; }
};

TEST(Peripheral, ByteAccessesReachOneByteOfTheWord) {
    TwoWords b;
    b.write(4, 0x11223344U);
    EXPECT_EQ(b.read8(4), 0x44);
    EXPECT_EQ(b.read8(7), 0x11);
    b.write8(6, 0xAB);
    EXPECT_EQ(b.read(4), 0x11AB3344U);
    EXPECT_EQ(b.read(0), 0U);
}

TEST(Peripheral, WritesKeepReadOnlyBitsAndClearFlagsByZero) {
    EXPECT_EQ(Merge(0xF0F0U, 0x0F0FU, 0x00FFU), 0xF00FU);
    // Writing 0 clears a flag, 1 leaves it; bits outside the clearable set
    // stay whatever is written.
    EXPECT_EQ(ClearByZero(0b1011U, 0b1110U, 0b0011U), 0b1010U);
    EXPECT_EQ(ClearByZero(0b0011U, 0xFFFFFFFFU, 0b0011U), 0b0011U);
}

TEST(Peripheral, BusAddressesOfFirmwareMemoryComeBack) {
    static uint8_t memory[64];
    vsim::regs::SetMemoryWindow(memory);
    const uint32_t a = vsim::regs::BusAddress(&memory[10]);
    EXPECT_EQ(vsim::regs::HostPointer(a), &memory[10]);
}

// Wherever the loader puts the image, a buffer on the other side of a 4 GiB
// boundary from the object the window is set by comes back as itself; taking
// the upper bits from that object put a receive buffer 4 GiB off.
TEST(Peripheral, BusAddressesComeBackAcrossA4GiBBoundary) {
    using vsim::regs::HostAddress;
    struct Case {
        uintptr_t reference;  // the object the window is set by
        uintptr_t buffer;     // a DMA buffer of the same image
    };
    const Case cases[] = {
        {0x7F0000000010ULL, 0x7EFFFFFFFFF0ULL},  // buffer just below the boundary
        {0x7EFFFFFFFFF0ULL, 0x7F0000000010ULL},  // buffer just above it
        {0x7F0000000010ULL, 0x7F0000000010ULL}, {0x7F00001234ABULL, 0x7F0000125000ULL},
        {0x55554FFF0000ULL, 0x555550004000ULL}, {0x555550004000ULL, 0x55554FFF0000ULL},
        {0x000000010000ULL, 0x000000020000ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostAddress(c.reference, static_cast<uint32_t>(c.buffer)), c.buffer)
            << std::hex << c.reference << " " << c.buffer;
    }
}

}  // namespace

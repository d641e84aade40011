// The chip backend's registers on the twin's bus: every access of a block a
// peripheral owns reaches that peripheral, at the register's offset and as
// one read or one write each, as on the chip; other blocks are memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peripheral.h"
#include "stm32f1_reg.h"

namespace {

struct Block {
    Reg A, B;
    Reg8 BYTES[4];
};

// Answers every word with its offset plus 0x100 and logs each access.
class Logger : public vsim::regs::Peripheral {
  public:
    std::vector<std::string> log;
    const char* name() const override { return "logger"; }
    uint32_t size() const override { return sizeof(Block); }
    uint32_t read(uint32_t offset) override {
        log.push_back("r" + std::to_string(offset));
        return 0x100U + offset;
    }
    void write(uint32_t offset, uint32_t value) override {
        log.push_back("w" + std::to_string(offset) + "=" + std::to_string(value));
    }
    uint8_t read8(uint32_t offset) override {
        log.push_back("r8:" + std::to_string(offset));
        return static_cast<uint8_t>(offset);
    }
    void write8(uint32_t offset, uint8_t value) override {
        log.push_back("w8:" + std::to_string(offset) + "=" + std::to_string(value));
    }
    void reset() override {}
};

TEST(Bus, AccessesOfAnOwnedBlockReachItsPeripheral) {
    Block block;
    Logger p;
    vsim::regs::Attach(&block, sizeof block, &p);
    const uint32_t a = block.A;  // one read
    block.B = 7U;                // one write
    block.B |= 0x10U;            // read, then write of the result
    block.A &= ~1U;
    block.BYTES[2] = 9U;
    const uint8_t b = block.BYTES[3];
    vsim::regs::DetachAll();
    EXPECT_EQ(a, 0x100U);
    EXPECT_EQ(b, 11U);
    const std::vector<std::string> want = {"r0", "w4=7",   "r4",      "w4=276",
                                           "r0", "w0=256", "w8:10=9", "r8:11"};
    EXPECT_EQ(p.log, want);
}

int g_accesses = 0;

TEST(Bus, EveryAccessOfAPeripheralIsCountedOnce) {
    Block block;
    Block memory;
    Logger p;
    vsim::regs::Attach(&block, sizeof block, &p);
    vsim::regs::OnAccess([] { ++g_accesses; });
    block.A = 1U;                         // 1
    block.B |= 2U;                        // 2 more
    memory.A = 3U;                        // memory: none
    const uint8_t byte = block.BYTES[0];  // 1 more
    (void)byte;
    vsim::regs::OnAccess(nullptr);
    vsim::regs::DetachAll();
    EXPECT_EQ(g_accesses, 4);
}

TEST(Bus, BlocksNobodyOwnsAreMemory) {
    Block block;
    block.A = 5U;
    block.A |= 2U;
    block.BYTES[1] = 0xABU;
    EXPECT_EQ(static_cast<uint32_t>(block.A), 7U);
    EXPECT_EQ(static_cast<uint8_t>(block.BYTES[1]), 0xABU);
    // Attached elsewhere, a block stays memory.
    Block other;
    Logger p;
    vsim::regs::Attach(&other, sizeof other, &p);
    block.B = 3U;
    EXPECT_EQ(static_cast<uint32_t>(block.B), 3U);
    vsim::regs::DetachAll();
    EXPECT_TRUE(p.log.empty());
}

}  // namespace

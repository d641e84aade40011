// The flash interface: register facts, the key sequence, programming and
// erase on the array with their busy times, the flags and their interrupt.
#include <gtest/gtest.h>

#include "flash.h"

namespace {

using vsim::Mcu;
using vsim::regs::Flash;

constexpr uint32_t kBsy = 1U << 0, kPgerr = 1U << 2, kWrprterr = 1U << 4, kEop = 1U << 5;
constexpr uint32_t kPg = 1U << 0, kPer = 1U << 1, kMer = 1U << 2, kStrt = 1U << 6, kLock = 1U << 7,
                   kErrie = 1U << 10, kEopie = 1U << 12;
constexpr uint32_t kPage5 = Flash::kBase + 5U * Flash::kPageBytes;

struct FlashTest : testing::Test {
    Mcu& m = vsim::resetMcu();
    Flash flash{m};

    void unlock() {
        flash.write(Flash::kKeyr, Flash::kKey1);
        flash.write(Flash::kKeyr, Flash::kKey2);
    }
    // Programs one half-word and waits for the end of it.
    void program(uint32_t address, uint16_t value) {
        flash.write(Flash::kCr, kPg);
        flash.writeHalfWord(address, value);
        m.advance(Flash::kProgramNs);
        flash.write(Flash::kCr, 0);
    }
};

struct Fact {
    const char* what;
    uint32_t offset;
    uint32_t write;  // kNoWrite: the reset value is checked
    uint32_t expect;
};
constexpr uint32_t kNoWrite = 0xDEADBEEFU;

constexpr Fact kFacts[] = {
    {"PM0075 FLASH_ACR reset: prefetch on", Flash::kAcr, kNoWrite, 0x30},
    {"PM0075 FLASH_ACR: PRFTBS follows PRFTBE", Flash::kAcr, 0x02, 0x02},
    {"PM0075 FLASH_ACR: PRFTBS read-only", Flash::kAcr, 0xFFFFFFFF, 0x3F},
    {"PM0075 FLASH_SR reset", Flash::kSr, kNoWrite, 0},
    {"PM0075 FLASH_CR reset: locked", Flash::kCr, kNoWrite, 0x80},
    {"PM0075 FLASH_CR: no write while locked", Flash::kCr, 0x1601, 0x80},
    {"PM0075 FLASH_AR reset", Flash::kAr, kNoWrite, 0},
    {"PM0075 FLASH_OBR: erased option bytes, no read protection", Flash::kObr, kNoWrite,
     0x03FFFFFC},
    {"PM0075 FLASH_WRPR: no page protected", Flash::kWrpr, kNoWrite, 0xFFFFFFFF},
    {"PM0075 FLASH_KEYR reads 0", Flash::kKeyr, Flash::kKey1, 0},
};

TEST(Flash, RegisterFacts) {
    for (const Fact& f : kFacts) {
        Mcu& m = vsim::resetMcu();
        Flash flash{m};
        if (f.write != kNoWrite) {
            flash.write(f.offset, f.write);
        }
        EXPECT_EQ(flash.read(f.offset), f.expect) << f.what;
    }
}

// PM0075, unlocking the flash memory: KEY1 then KEY2 unlocks; anything else locks until reset.
TEST_F(FlashTest, KeySequence) {
    unlock();
    EXPECT_EQ(flash.read(Flash::kCr), 0U);
    flash.write(Flash::kCr, kLock);
    EXPECT_EQ(flash.read(Flash::kCr), kLock);

    flash.write(Flash::kKeyr, Flash::kKey2);  // wrong order
    unlock();
    EXPECT_EQ(flash.read(Flash::kCr), kLock);
    flash.reset();
    unlock();
    EXPECT_EQ(flash.read(Flash::kCr), 0U);
}

// PM0075, main flash memory programming: a half-word is programmed in tprog with BSY set, then EOP;
// a half-word not erased is skipped with PGERR, unless 0 is written.
TEST_F(FlashTest, HalfWordProgramming) {
    EXPECT_EQ(flash.readHalfWord(kPage5 + 2), 0xFFFFU);
    flash.writeHalfWord(kPage5, 0x1234);  // locked: ignored
    m.advance(Flash::kProgramNs);
    EXPECT_EQ(flash.read(Flash::kSr), 0U);

    unlock();
    flash.write(Flash::kCr, kPg | kEopie);
    flash.writeHalfWord(kPage5 + 2, 0xA55A);
    EXPECT_EQ(flash.read(Flash::kSr), kBsy);
    m.advance(Flash::kProgramNs - 1);
    EXPECT_EQ(flash.readHalfWord(kPage5 + 2), 0xFFFFU);
    EXPECT_FALSE(m.nvic.pending(Flash::kExc));
    m.advance(1);
    EXPECT_EQ(flash.read(Flash::kSr), kEop);
    EXPECT_TRUE(m.nvic.pending(Flash::kExc));
    EXPECT_EQ(m.readWord(kPage5), 0xA55AFFFFU);  // the neighbour stays erased
    flash.write(Flash::kSr, kEop);               // cleared by writing 1
    EXPECT_EQ(flash.read(Flash::kSr), 0U);

    flash.write(Flash::kCr, kPg | kErrie);
    flash.writeHalfWord(kPage5 + 2, 0x0001);
    EXPECT_EQ(flash.read(Flash::kSr), kPgerr);
    m.nvic.clearPending(Flash::kExc);
    flash.write(Flash::kSr, kPgerr);
    flash.writeHalfWord(kPage5 + 2, 0x0000);
    m.advance(Flash::kProgramNs);
    EXPECT_EQ(flash.read(Flash::kSr), kEop);
    EXPECT_EQ(flash.readHalfWord(kPage5 + 2), 0U);
}

// PM0075, page and mass erase: page erase of the page AR points into, mass erase of
// all; STRT and BSY for the erase time.
TEST_F(FlashTest, PageAndMassErase) {
    unlock();
    program(kPage5 + 0x3FE, 0x1111);
    program(kPage5 + Flash::kPageBytes, 0x2222);  // the next page
    flash.write(Flash::kSr, kEop);

    flash.write(Flash::kCr, kPer);
    flash.write(Flash::kAr, kPage5 + 0x100);
    flash.write(Flash::kCr, kPer | kStrt);
    EXPECT_EQ(flash.read(Flash::kCr), kPer | kStrt);
    flash.write(Flash::kAr, 0);  // not while busy
    EXPECT_EQ(flash.read(Flash::kAr), kPage5 + 0x100);
    m.advance(Flash::kPageEraseNs - 1);
    EXPECT_EQ(flash.read(Flash::kSr), kBsy);
    m.advance(1);
    EXPECT_EQ(flash.read(Flash::kSr), kEop);
    EXPECT_EQ(flash.read(Flash::kCr), kPer);
    EXPECT_EQ(flash.readHalfWord(kPage5 + 0x3FE), 0xFFFFU);
    EXPECT_EQ(flash.readHalfWord(kPage5 + Flash::kPageBytes), 0x2222U);

    flash.write(Flash::kCr, kMer | kStrt);
    m.advance(Flash::kMassEraseNs);
    EXPECT_EQ(flash.readHalfWord(kPage5 + Flash::kPageBytes), 0xFFFFU);
}

// PM0075 FLASH_WRPR: a write-protected page takes neither programming nor erase.
TEST_F(FlashTest, WriteProtection) {
    flash.wrpr = ~(1U << 1);  // pages 4 to 7
    unlock();
    flash.write(Flash::kCr, kPg);
    flash.writeHalfWord(kPage5, 0x1234);
    EXPECT_EQ(flash.read(Flash::kSr), kWrprterr);
    flash.write(Flash::kSr, kWrprterr);
    flash.writeHalfWord(Flash::kBase + 8U * Flash::kPageBytes, 0x1234);
    m.advance(Flash::kProgramNs);
    EXPECT_EQ(flash.read(Flash::kSr), kEop);
    flash.write(Flash::kCr, kPer);
    flash.write(Flash::kAr, kPage5);
    flash.write(Flash::kCr, kPer | kStrt);
    EXPECT_EQ(flash.read(Flash::kSr) & (kWrprterr | kBsy), kWrprterr);
}

}  // namespace

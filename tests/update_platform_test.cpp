// The platform operations a bootloader and an updatable application use, run
// by the chip backend on the twin's register model: flash programming and
// page erase with their flags and busy times in virtual time, the flash
// interface's lock, a backup data register as a boot marker, and the system
// reset request.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip.h"
#include "mcu.h"
#include "stm32f1xx_hal.h"

namespace {

using vsim::Mcu;
using vsim::Time;
using vsim::regs::Bkp;
using vsim::regs::Chip;
using vsim::regs::Flash;
using vsim::regs::Rcc;

constexpr uint32_t kPage = PLATFORM_FLASH_PAGE_BYTES;
// Pages of the application area, away from the bootloader's.
constexpr uint32_t kPage40 = PLATFORM_FLASH_BASE + 40U * kPage;
constexpr uint32_t kPage41 = kPage40 + kPage;
constexpr uint32_t kLastHalfWord = PLATFORM_FLASH_BASE + PLATFORM_FLASH_BYTES - 2U;

constexpr uint32_t kSrPgerr = 1U << 2;
constexpr uint32_t kBkpEn = 1U << 27;

uint16_t HalfWordAt(uint32_t address) {
    return static_cast<uint16_t>(PLATFORM_ReadWord(address & ~3U) >> ((address & 2U) * 8U));
}

bool PageErased(uint32_t page) {
    for (uint32_t a = page; a < page + kPage; a += 4U) {
        if (PLATFORM_ReadWord(a) != 0xFFFFFFFFU) {
            return false;
        }
    }
    return true;
}

// What the twin has of a system reset: every register model back to its
// reset state, which keeps what the backup domain holds (BKP, the RTC, the
// RCC's backup domain control) and leaves the flash array alone. Nothing
// clears the firmware's memory or runs it again from its reset entry.
void ResetRegisterModels() {
    Chip& c = vsim::chip();
    vsim::regs::Peripheral* const models[] = {
        &c.pwr,   &c.rcc,   &c.flash, &c.bkp,   &c.rtc,  &c.exti,   &c.afio,    &c.gpioA,
        &c.gpioB, &c.gpioC, &c.gpioD, &c.gpioE, &c.nvic, &c.scb,    &c.sysTick, &c.tim1,
        &c.tim2,  &c.tim3,  &c.tim4,  &c.spi1,  &c.dma1, &c.usart2, &c.adc1,    &c.can1};
    for (vsim::regs::Peripheral* p : models) {
        p->reset();
    }
}

// A bootloader's start: a fresh chip with the 1 ms tick running at the
// reset clock.
class UpdatePlatform : public ::testing::Test {
  protected:
    void SetUp() override {
        vsim::resetMcu();
        ASSERT_EQ(HAL_Init(), HAL_OK);
    }
    static Mcu& m() { return vsim::mcu(); }
    static Flash& flash() { return vsim::chip().flash; }
    // Runs op and returns the virtual time it took.
    static Time Timed(const std::function<void()>& op) {
        const Time from = m().now();
        op();
        return m().now() - from;
    }
};

// An image's block programmed half-word by half-word, both halves of each
// word, then read back word by word; the interface ends with no flag and
// no operation selected.
TEST_F(UpdatePlatform, UnlockProgramAndVerifyABlock) {
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    for (uint32_t i = 0; i < 64U; ++i) {
        ASSERT_EQ(
            PLATFORM_FLASH_ProgramHalfWord(kPage40 + 2U * i, static_cast<uint16_t>(0xA500U + i)),
            HAL_OK)
            << i;
    }
    for (uint32_t i = 0; i < 32U; ++i) {
        const uint32_t want = (0xA500U + 2U * i) | (0xA501U + 2U * i) << 16;
        EXPECT_EQ(PLATFORM_ReadWord(kPage40 + 4U * i), want) << i;
    }
    EXPECT_EQ(PLATFORM_ReadWord(kPage40 + 128U), 0xFFFFFFFFU);  // past the block
    EXPECT_EQ(flash().read(Flash::kSr), 0U);
    EXPECT_EQ(flash().read(Flash::kCr), 0U);

    // The last half-word of the array is one to program too.
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kLastHalfWord, 0x1234U), HAL_OK);
    EXPECT_EQ(HalfWordAt(kLastHalfWord), 0x1234U);
    EXPECT_EQ(HAL_FLASH_Lock(), HAL_OK);
    EXPECT_NE(flash().read(Flash::kCr) & (1U << 7), 0U);
}

// A programmed half-word takes no value again (the interface skips it with
// PGERR), not even its own, except 0x0000; the flag is cleared for the next
// operation.
TEST_F(UpdatePlatform, ProgrammedHalfWordRefusesAnotherValue) {
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    ASSERT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + 6U, 0x1234U), HAL_OK);

    // With ERRIE the flag raises the interface's line, whose pending bit
    // stays after the operation has cleared the flag.
    flash().write(Flash::kCr, 1U << 10);
    ASSERT_FALSE(m().nvic.pending(Flash::kExc));
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + 6U, 0x5678U), HAL_ERROR);
    EXPECT_TRUE(m().nvic.pending(Flash::kExc));
    EXPECT_EQ(HalfWordAt(kPage40 + 6U), 0x1234U);
    EXPECT_EQ(flash().read(Flash::kSr) & kSrPgerr, 0U);
    flash().write(Flash::kCr, 0U);
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + 6U, 0x1234U), HAL_ERROR);

    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + 4U, 0x9ABCU), HAL_OK);
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + 6U, 0x0000U), HAL_OK);
    EXPECT_EQ(PLATFORM_ReadWord(kPage40 + 4U), 0x00009ABCU);
}

// A page erase clears the page the address lies in, whatever the address
// within it, and no other; its half-words then take new values.
TEST_F(UpdatePlatform, PageEraseThenProgramAgain) {
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    ASSERT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40, 0x1111U), HAL_OK);
    ASSERT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + kPage - 2U, 0x2222U), HAL_OK);
    ASSERT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage41, 0x3333U), HAL_OK);
    ASSERT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 - 2U, 0x4444U), HAL_OK);

    ASSERT_EQ(PLATFORM_FLASH_ErasePage(kPage40 + 0x1F6U), HAL_OK);
    EXPECT_TRUE(PageErased(kPage40));
    EXPECT_EQ(HalfWordAt(kPage41), 0x3333U);
    EXPECT_EQ(HalfWordAt(kPage40 - 2U), 0x4444U);
    EXPECT_EQ(flash().read(Flash::kSr), 0U);
    EXPECT_EQ(flash().read(Flash::kCr), 0U);

    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40, 0x5555U), HAL_OK);
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + kPage - 2U, 0x6666U), HAL_OK);
    EXPECT_EQ(HalfWordAt(kPage40), 0x5555U);
    EXPECT_EQ(HalfWordAt(kPage40 + kPage - 2U), 0x6666U);
}

// Neither operation touches flash while the interface is locked, nor where
// it has nothing to program, nor on a write-protected page.
TEST_F(UpdatePlatform, RefusedOperationsLeaveFlashAsItIs) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        uint32_t programAt, eraseAt;
        uint16_t value = 0x1234U;
    };
    const Case cases[] = {
        {"never unlocked", [] {}, kPage40, kPage40},
        {"locked again",
         [] {
             HAL_FLASH_Unlock();
             HAL_FLASH_Lock();
         },
         kPage40, kPage40},
        {"odd address", [] { HAL_FLASH_Unlock(); }, kPage40 + 1U, 0U},
        {"below the array", [] { HAL_FLASH_Unlock(); }, PLATFORM_FLASH_BASE - 2U,
         PLATFORM_FLASH_BASE - 4U},
        {"past the array", [] { HAL_FLASH_Unlock(); }, PLATFORM_FLASH_BASE + PLATFORM_FLASH_BYTES,
         PLATFORM_FLASH_BASE + PLATFORM_FLASH_BYTES},
        {"write-protected page",
         [] {
             vsim::chip().flash.wrpr = ~(1U << 10);  // pages 40 to 43
             HAL_FLASH_Unlock();
         },
         kPage40, kPage40},
        // The half-word reads as asked, but the interface refused it.
        {"write-protected page, erased value",
         [] {
             vsim::chip().flash.wrpr = ~(1U << 10);
             HAL_FLASH_Unlock();
         },
         kPage40, 0U, 0xFFFFU},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const uint32_t word = c.programAt & ~3U;   // erased
        m().writeWord(kPage41 - 4U, 0x00000000U);  // for an erase to clear
        c.setUp();
        EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(c.programAt, c.value), HAL_ERROR);
        EXPECT_EQ(PLATFORM_ReadWord(word), 0xFFFFFFFFU);
        if (c.eraseAt != 0U) {
            EXPECT_EQ(PLATFORM_FLASH_ErasePage(c.eraseAt), HAL_ERROR);
        }
        EXPECT_EQ(PLATFORM_ReadWord(kPage41 - 4U), 0x00000000U);
        EXPECT_EQ(flash().read(Flash::kCr) & 3U, 0U);  // neither PG nor PER left on
    }
}

// A wrong key locks the interface out: the keys no longer open it, until a
// reset.
TEST_F(UpdatePlatform, WrongKeyLocksOutUntilReset) {
    flash().write(Flash::kKeyr, 0x12345678U);
    EXPECT_EQ(HAL_FLASH_Unlock(), HAL_ERROR);
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40, 0x1234U), HAL_ERROR);
    EXPECT_EQ(HalfWordAt(kPage40), 0xFFFFU);

    ResetRegisterModels();
    EXPECT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40, 0x1234U), HAL_OK);
}

// Each operation holds the caller for the interface's busy time and not
// longer than a turn of the polling loop after it (the tick's handlers run
// meanwhile). An operation finds the interface busy with an erase started
// before it and waits for that first.
TEST_F(UpdatePlatform, OperationsLastTheirBusyTime) {
    constexpr Time kTurn = 10000;  // the 1 ms tick's handler and a poll
    struct Case {
        const char* what;
        std::function<void()> before;
        std::function<HAL_StatusTypeDef()> op;
        Time busy;
    };
    const Case cases[] = {
        {"half-word", [] {}, [] { return PLATFORM_FLASH_ProgramHalfWord(kPage40, 0x0F0FU); },
         Flash::kProgramNs},
        {"page erase", [] {}, [] { return PLATFORM_FLASH_ErasePage(kPage40); },
         Flash::kPageEraseNs},
        {"half-word after an erase under way",
         [] {
             Flash& f = vsim::chip().flash;
             f.write(Flash::kCr, 1U << 1);  // PER
             f.write(Flash::kAr, kPage41);
             f.write(Flash::kCr, 1U << 1 | 1U << 6);  // STRT
             vsim::mcu().advance(Flash::kPageEraseNs / 2U);
             f.write(Flash::kCr, 0U);  // PER off: the erase goes on
         },
         [] { return PLATFORM_FLASH_ProgramHalfWord(kPage40, 0x0F0FU); },
         Flash::kPageEraseNs / 2U + Flash::kProgramNs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m().writeWord(kPage40, 0x0000FFFFU);  // the half-word erased, something to clear
        ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
        c.before();
        HAL_StatusTypeDef st = HAL_ERROR;
        const Time took = Timed([&] { st = c.op(); });
        EXPECT_EQ(st, HAL_OK);
        EXPECT_GE(took, c.busy);
        EXPECT_LT(took, c.busy + kTurn);
    }
}

// The boot marker: each data register by its number, written with the
// interfaces off and the domain write-protected as after a reset.
TEST_F(UpdatePlatform, BackupRegistersByNumber) {
    EXPECT_EQ(PLATFORM_BKP_Write(1U, 0xB007U), HAL_OK);
    EXPECT_EQ(PLATFORM_BKP_Write(PLATFORM_BKP_REGISTERS, 0x0A0AU), HAL_OK);
    Bkp& bkp = vsim::chip().bkp;
    EXPECT_EQ(bkp.read(Bkp::kDr1), 0xB007U);
    EXPECT_EQ(bkp.read(Bkp::kDr1 + 4U * (PLATFORM_BKP_REGISTERS - 1U)), 0x0A0AU);
    EXPECT_EQ(bkp.read(Bkp::kDr1 + 4U), 0U);
    EXPECT_EQ(PLATFORM_BKP_Read(1U), 0xB007U);
    EXPECT_EQ(PLATFORM_BKP_Read(PLATFORM_BKP_REGISTERS), 0x0A0AU);

    for (uint32_t index : {0U, PLATFORM_BKP_REGISTERS + 1U}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(PLATFORM_BKP_Write(index, 0x1234U), HAL_ERROR);
        EXPECT_EQ(PLATFORM_BKP_Read(index), 0U);
    }
}

// Where a final stop or a reset request lands instead of ending the run:
// true when op got there. Nothing with a destructor lives in the frames the
// jump leaves.
std::jmp_buf g_back;
std::string g_haltedIn;

bool Landed(const std::function<void()>& op) {
    if (setjmp(g_back) == 0) {
        op();
        return false;
    }
    return true;
}

bool RunUntilHalt(const std::function<void()>& op) {
    g_haltedIn.clear();
    vsim::mcu().onHalt = [](const std::string& where) {
        g_haltedIn = where;
        std::longjmp(g_back, 1);
    };
    return Landed(op);
}

bool RunUntilResetRequest(const std::function<void()>& op) {
    vsim::chip().scb.onSystemReset = [] { std::longjmp(g_back, 1); };
    return Landed(op);
}

// The request: interrupts masked, a barrier, AIRCR with its key, SYSRESETREQ
// and the grouping as it was, a barrier; then the core waits, halted, for
// the reset. The twin's SCB passes the request to its hook.
TEST_F(UpdatePlatform, SystemResetRequestsTheResetAndDoesNotReturn) {
    int hooked = 0;
    std::vector<std::string> logAtHook;
    vsim::chip().scb.onSystemReset = [&] {
        ++hooked;
        logAtHook = m().log;
    };
    m().traceCore = true;
    m().log.clear();
    bool returned = false;
    ASSERT_TRUE(RunUntilHalt([&] {
        PLATFORM_SystemReset();
        returned = true;
    }));
    EXPECT_FALSE(returned);
    EXPECT_EQ(g_haltedIn, "system reset");
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(vsim::chip().scb.resetRequests(), 1);
    const std::vector<std::string> before = {"PRIMASK 1", "DSB", "write SCB",
                                             "system reset request"};
    EXPECT_EQ(logAtHook, before);
    const std::vector<std::string> all = {"PRIMASK 1", "DSB", "write SCB", "system reset request",
                                          "DSB"};
    EXPECT_EQ(m().log, all);
    EXPECT_TRUE(m().nvic.primask());
    // The grouping HAL_Init chose is still in place.
    EXPECT_EQ(vsim::chip().scb.read(vsim::regs::ScbRegs::kAircr), 0xFA050300U);
}

// A marker written before the reset request reads back after it, as does
// flash; the flash interface is locked again, and the backup interface
// unclocked until the read clocks it.
TEST_F(UpdatePlatform, MarkerAndFlashOutlastASystemReset) {
    ASSERT_EQ(PLATFORM_BKP_Write(1U, 0xB007U), HAL_OK);
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    ASSERT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40, 0xC0DEU), HAL_OK);
    ASSERT_TRUE(RunUntilResetRequest([] { PLATFORM_SystemReset(); }));
    ResetRegisterModels();

    EXPECT_EQ(vsim::chip().rcc.read(Rcc::kApb1Enr) & kBkpEn, 0U);
    EXPECT_EQ(PLATFORM_BKP_Read(1U), 0xB007U);
    EXPECT_EQ(HalfWordAt(kPage40), 0xC0DEU);
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + 2U, 0x1234U), HAL_ERROR);
    EXPECT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    EXPECT_EQ(PLATFORM_FLASH_ProgramHalfWord(kPage40 + 2U, 0x1234U), HAL_OK);
}

}  // namespace

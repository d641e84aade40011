// The bootloader hand-off on the simulated microcontroller: the order of each
// operation's steps, the state another image is entered with, the refusal of
// an image whose vector words cannot be right, and the USB reconnect pulse.
#include <gtest/gtest.h>

#include <csetjmp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HW_RESET_ZYP.h"
#include "main.h"
#include "mcu.h"

namespace {

using vsim::ExcOf;
using vsim::Mcu;
using vsim::Time;
using Log = std::vector<std::string>;

constexpr Time kMs = 1000000;
constexpr uint32_t kSp = 0x20005000U;  // the top of the 20 KiB RAM: still accepted
constexpr uint32_t kEntry = 0x08006131U;
// A second image 64 bytes further on, off the 128-byte grid of vector tables.
constexpr uint32_t kOffGrid = APPLICATION_ADDRESS + 0x40U;
constexpr uint32_t kOffGridSp = 0x20004000U;
constexpr uint32_t kOffGridEntry = 0x08006201U;

// Where a start of another image lands instead of ending the run.
struct Entered {
    bool jumped;
    uint32_t sp, entry;
};
std::jmp_buf g_back;
Entered g_entered;

// Runs op; a jump into another image returns here with what the core loaded.
// Nothing with a destructor lives in the frames the jump leaves.
Entered RunUntilJump(const std::function<void()>& op) {
    g_entered = {false, 0, 0};
    vsim::mcu().onJump = [](uint32_t sp, uint32_t entry) {
        g_entered = {true, sp, entry};
        std::longjmp(g_back, 1);
    };
    if (setjmp(g_back) == 0) {
        op();
    }
    return g_entered;
}

bool AnyLineEnabledOrPending(const Mcu& m) {
    for (int exc = 16; exc < vsim::Nvic::kExceptions; ++exc) {
        if (m.nvic.enabled(exc) || m.nvic.pending(exc)) {
            return true;
        }
    }
    return false;
}

// A bootloader at work: core at 72 MHz with the 1 ms tick, two lines enabled
// and a third pending, the process stack selected, a timer counting and a pin
// driven high; the images' vector words in flash.
class HandOff : public ::testing::Test {
  protected:
    // BASEPRI and FAULTMASK set as well (they would stop the tick).
    static void MaskAll() {
        vsim::mcu().nvic.setBasepri(0x40);
        vsim::mcu().nvic.setFaultmask(true);
    }

    void SetUp() override {
        Mcu& m = vsim::resetMcu();
        ASSERT_EQ(HAL_Init(), HAL_OK);
        SystemClock_Config();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        __HAL_RCC_GPIOB_CLK_ENABLE();
        HAL_NVIC_EnableIRQ(TIM4_IRQn);
        HAL_NVIC_EnableIRQ(USART2_IRQn);
        HAL_NVIC_SetPendingIRQ(CAN1_RX1_IRQn);
        m.control = 2;
        m.tim2.init(71, 999);
        m.tim2.start();
        m.gpioB.configure(7, vsim::PinMode::Output, GPIO_NOPULL, 0);
        m.gpioB.write(7, true);
        m.writeWord(APPLICATION_ADDRESS, kSp);
        m.writeWord(APPLICATION_ADDRESS + 4U, kEntry);
        m.writeWord(kOffGrid, kOffGridSp);
        m.writeWord(kOffGrid + 4U, kOffGridEntry);
        m.traceCore = true;
        m.log.clear();
    }
};

TEST_F(HandOff, EachOperationRunsItsStepsInOrder) {
    const std::string start = "start image sp 0x20005000 entry 0x08006131";
    struct Case {
        const char* name;
        std::function<void()> op;
        Log steps;
    };
    const Case cases[] = {
        {"ResetBeforeJumpToApp",
         [] { ResetBeforeJumpToApp(); },
         {"PRIMASK 1", "write SysTick", "write RCC", "write FLASH", "write RCC", "write NVIC",
          "PRIMASK 0", "CONTROL 0", "write SCB"}},
        {"Bootloader_DeInit",
         [] { Bootloader_DeInit(); },
         {"PRIMASK 1", "write RCC", "write FLASH", "write RCC", "write SysTick", "write RCC",
          "write SysTick", "write NVIC", "BASEPRI 0", "FAULTMASK 0", "PRIMASK 0", "CONTROL 0",
          "write SCB"}},
        {"JumpToApp", [] { JumpToApp(APPLICATION_ADDRESS); }, {start}},
        {"BL_JumpToAppFull",
         [] { BL_JumpToAppFull(APPLICATION_ADDRESS); },
         {"PRIMASK 1", "write SysTick", "write RCC", "write FLASH", "write RCC", "write NVIC",
          "BASEPRI 0", "FAULTMASK 0", "write SCB", "DSB", "ISB", start}},
        {"APP_StartupInit", [] { APP_StartupInit(); }, {"BASEPRI 0", "FAULTMASK 0", "PRIMASK 0"}},
        {"UsbReconnect",
         [] { UsbReconnect(); },
         {"write RCC", "write GPIOA", "write EXTI", "write GPIOA"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        RunUntilJump(c.op);
        EXPECT_EQ(vsim::mcu().log, c.steps);
    }
}

// The vector table base is rounded down to the 128-byte grid; stack pointer
// and entry come from the address as given.
TEST_F(HandOff, FullHandOffEntersTheImageMaskedWithEverythingReset) {
    struct Case {
        uint32_t addr, sp, entry, vtor;
    };
    const Case cases[] = {
        {APPLICATION_ADDRESS, kSp, kEntry, APPLICATION_ADDRESS},
        {kOffGrid, kOffGridSp, kOffGridEntry, APPLICATION_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        SetUp();
        MaskAll();
        const Entered e = RunUntilJump([&] { BL_JumpToAppFull(c.addr); });
        const Mcu& m = vsim::mcu();
        ASSERT_TRUE(e.jumped);
        EXPECT_EQ(e.sp, c.sp);
        EXPECT_EQ(m.msp, c.sp);
        EXPECT_EQ(e.entry, c.entry);
        EXPECT_EQ(m.vtor, c.vtor);
        EXPECT_TRUE(m.nvic.primask()) << "the image unmasks interrupts itself";
        EXPECT_EQ(m.nvic.basepri(), 0);
        EXPECT_FALSE(m.nvic.faultmask());
        EXPECT_FALSE(AnyLineEnabledOrPending(m));
        EXPECT_FALSE(m.sysTickRunning());
        EXPECT_EQ(m.hclk, 8000000u);
        EXPECT_EQ(m.pclk1, 8000000u);
        EXPECT_EQ(SystemCoreClock, 8000000u);
        EXPECT_FALSE(m.tim2.running());
        EXPECT_EQ(m.gpioB.pin(7).mode, vsim::PinMode::Input);
        EXPECT_FALSE(m.gpioB.level(7));
    }
}

TEST_F(HandOff, ResetOperationsLeaveInterruptsUnmaskedWithNoLineEnabled) {
    struct Case {
        const char* name;
        void (*op)();
        bool full;  // also GPIO clocks, peripherals, BASEPRI and FAULTMASK
    };
    const Case cases[] = {
        {"ResetBeforeJumpToApp", ResetBeforeJumpToApp, false},
        {"Bootloader_DeInit", Bootloader_DeInit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MaskAll();
        c.op();
        const Mcu& m = vsim::mcu();
        EXPECT_FALSE(m.nvic.primask());
        EXPECT_FALSE(AnyLineEnabledOrPending(m));
        EXPECT_FALSE(m.sysTickRunning());
        EXPECT_EQ(m.hclk, 8000000u);
        EXPECT_EQ(m.control, 0u);
        EXPECT_EQ(m.vtor, APPLICATION_ADDRESS);
        EXPECT_EQ(m.gates[RCC_GATE_GPIOA], !c.full);
        EXPECT_EQ(m.gates[RCC_GATE_GPIOB], !c.full);
        EXPECT_EQ(m.tim2.running(), !c.full);
        EXPECT_EQ(m.nvic.basepri(), c.full ? 0 : 0x40);
        EXPECT_EQ(m.nvic.faultmask(), !c.full);
    }
}

// An interrupt that became pending after the hand-off waits for the
// application's start-up to unmask it.
TEST_F(HandOff, ApplicationStartupTakesInterruptsAgain) {
    ASSERT_TRUE(RunUntilJump([] { BL_JumpToAppFull(APPLICATION_ADDRESS); }).jumped);
    Mcu& m = vsim::mcu();
    int taken = 0;
    m.nvic.setHandler(ExcOf(TIM4_IRQn), [&] { ++taken; });
    m.nvic.setFaultmask(true);
    m.nvic.setBasepri(0x10);
    HAL_NVIC_SetPriority(TIM4_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(TIM4_IRQn);
    HAL_NVIC_SetPendingIRQ(TIM4_IRQn);
    m.advance(kMs);
    EXPECT_EQ(taken, 0);
    APP_StartupInit();
    m.drain();  // the handler's body runs when it would end on the chip
    EXPECT_EQ(taken, 1);
    EXPECT_FALSE(m.nvic.primask());
    EXPECT_EQ(m.nvic.basepri(), 0);
    EXPECT_FALSE(m.nvic.faultmask());
}

// Erased flash reads all ones; the stack pointer must be a word-aligned
// address above the RAM's start and at most its end, the entry odd (Thumb).
TEST_F(HandOff, JumpsRefuseAnImageWithoutValidVectorsAndChangeNothing) {
    struct Image {
        const char* what;
        bool written;
        uint32_t sp, entry;
    };
    const Image images[] = {
        {"erased flash", false, 0, 0},
        {"stack pointer at the start of RAM", true, 0x20000000U, kEntry},
        {"stack pointer past the end of RAM", true, kSp + 4U, kEntry},
        {"stack pointer in flash", true, 0x08001000U, kEntry},
        {"stack pointer not word-aligned", true, kSp - 2U, kEntry},
        {"even entry", true, kSp, kEntry - 1U},
    };
    const std::pair<const char*, uint8_t (*)(uint32_t)> jumps[] = {
        {"JumpToApp", JumpToApp},
        {"BL_JumpToAppFull", BL_JumpToAppFull},
    };
    constexpr uint32_t kAddr = 0x08008000U;
    for (const Image& img : images) {
        for (const auto& [name, jump] : jumps) {
            SCOPED_TRACE(std::string(img.what) + ", " + name);
            SetUp();
            Mcu& m = vsim::mcu();
            if (img.written) {
                m.writeWord(kAddr, img.sp);
                m.writeWord(kAddr + 4U, img.entry);
            }
            uint8_t result = __ZYP_OK;
            EXPECT_FALSE(RunUntilJump([&] { result = jump(kAddr); }).jumped);
            EXPECT_EQ(result, __ZYP_ERROR);
            EXPECT_TRUE(m.log.empty());
            EXPECT_FALSE(m.nvic.primask());
            EXPECT_TRUE(m.sysTickRunning());
            EXPECT_TRUE(m.nvic.enabled(ExcOf(TIM4_IRQn)));
            EXPECT_EQ(m.hclk, 72000000u);
            EXPECT_EQ(m.vtor, 0u);
            EXPECT_TRUE(m.tim2.running());
        }
    }
}

TEST_F(HandOff, UsbReconnectHoldsTheDataLineLowFor200MsThenHigh) {
    Mcu& m = vsim::mcu();
    m.gpioA.drive(12, 1);  // the host's pull-up while the pin is an input
    std::vector<std::pair<Time, bool>> edges;
    m.pinObservers.push_back([&](Time t, const vsim::GpioPort& port, int pin, bool level) {
        if (&port == &m.gpioA && pin == 12) {
            edges.push_back({t, level});
        }
    });
    const Time start = m.now();
    UsbReconnect();
    const Time took = m.now() - start;
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0], std::make_pair(start, false));
    EXPECT_TRUE(edges[1].second);
    EXPECT_GE(edges[1].first - start, 200 * kMs);
    EXPECT_LE(edges[1].first - start, 202 * kMs);
    EXPECT_GE(took, 400 * kMs);
    EXPECT_LE(took, 404 * kMs);
    EXPECT_EQ(m.gpioA.pin(12).mode, vsim::PinMode::Output);
    EXPECT_TRUE(m.gpioA.level(12));
    EXPECT_TRUE(m.gates[RCC_GATE_GPIOA]);
}

TEST_F(HandOff, WithoutAHandlerTheJumpEndsTheRunNamingTheImage) {
    vsim::mcu().onJump = nullptr;
    EXPECT_EXIT(BL_JumpToAppFull(APPLICATION_ADDRESS), ::testing::ExitedWithCode(4),
                "velkor-sim: jumped to the image entry 0x08006131 \\(stack pointer 0x20005000, "
                "vector table 0x08006000\\)");
}

}  // namespace

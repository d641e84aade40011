// The simulated microcontroller: its engines (engines/: the virtual clock
// and its events, the interrupt controller, I/O ports, timers, SPI, serial,
// CAN and ADC), SysTick and the clock tree, as one object. The chip's
// registers in front of the engines are in stm32f103/.
//
// Main-loop code runs without time passing; time advances only when the
// program ends a loop pass (a fixed cost) or the firmware blocks (HAL_Delay and
// the transfers of later peripherals). While time advances every event fires
// at its exact time and the interrupts it raises run then, in the chip's order.
#ifndef VSIM_MCU_H
#define VSIM_MCU_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/adc.h"
#include "engines/bxcan.h"
#include "engines/gpio_port.h"
#include "engines/nvic.h"
#include "engines/scheduler.h"
#include "engines/spi_bus.h"
#include "engines/timer.h"
#include "engines/uart.h"
#include "stm32f1xx_hal.h"

namespace vsim {

// Everything the firmware sees, as one object. HAL functions reach it through
// mcu(); tests and the virtual node program build a fresh one with reset().
class Mcu {
  public:
    struct Config {
        Time loopPassNs = 5000;  // cost of one main-loop pass
        IsrTiming isr = IsrTiming::Chip();
        // The run loop may skip main-loop passes that provably repeat
        // earlier ones (same outcome, less work).
        bool skipRepeatedPasses = true;
    };
    // Observer of every pin level change, with its time.
    using PinObserver = std::function<void(Time, const GpioPort&, int pin, bool level)>;
    // What to do when the processor stops for good (default: print and exit 3).
    using HaltHandler = std::function<void(const std::string& where)>;

    explicit Mcu(const Config& cfg);

    Config config;
    Scheduler sched;
    Nvic nvic;
    GpioPort gpioA{'A', 0}, gpioB{'B', 1}, gpioD{'D', 3};
    Timer tim1{"TIM1", TIM1_UP_IRQn, TIM1_CC_IRQn, true};
    Timer tim2{"TIM2", TIM2_IRQn, TIM2_IRQn, false};
    Timer tim3{"TIM3", TIM3_IRQn, TIM3_IRQn, false};
    Timer tim4{"TIM4", TIM4_IRQn, TIM4_IRQn, false};
    SpiBus spi1;
    Uart usart2{USART2_IRQn, DMA1_Channel6_IRQn};
    BxCan can1{USB_LP_CAN1_RX0_IRQn, CAN1_RX1_IRQn};
    Adc adc1;

    // Clock tree, as configured.
    uint32_t sysclk = 8000000, hclk = 8000000, pclk1 = 8000000, pclk2 = 8000000;
    uint32_t adcclk = 4000000;
    uint32_t pllOut = 0;
    uint16_t extiPending = 0;  // EXTI lines waiting for their handler
    // Called after a pin edge has set its line in extiPending.
    std::function<void(int line)> onExtiEdge;
    std::array<bool, RCC_GATE_COUNT> gates{};
    std::array<bool, AFIO_REMAP_COUNT> remaps{};
    uint32_t apb1TimerClock() const { return pclk1 == hclk ? pclk1 : 2 * pclk1; }
    uint32_t apb2TimerClock() const { return pclk2 == hclk ? pclk2 : 2 * pclk2; }

    // SysTick.
    void configSysTick(uint32_t reload);  // reload + 1 core clocks per tick; 0 stops
    volatile uint32_t uwTick = 0;         // the HAL tick count
    bool sysTickRunning() const { return sysTickPeriod_ != 0; }
    // When the counter next reaches 0 (kForever when stopped).
    Time sysTickDue() const { return sysTick_.at(); }
    // Called at each wrap, before the interrupt is requested; the interrupt
    // is requested only while sysTickInterrupt is set.
    std::function<void()> onSysTickWrap;
    bool sysTickInterrupt = true;

    Time now() const { return sched.now(); }
    // The main loop waits until t (for a transfer, a conversion), firing every
    // event on the way; a handler running at t finishes before the loop goes
    // on.
    void advanceTo(Time t) {
        if (t < sched.next() && t <= sched.limit()) {
            if (t > sched.now()) {
                sched.moveTo(t);  // nothing due: the common idle pass
            }
            return;
        }
        advanceThroughEvents(t);
        drain();
    }
    void advance(Time dt) { advanceTo(now() + dt); }
    // The main loop computes for `ns` of processor time: time that handlers
    // take meanwhile is added. Stops at `deadline` even in a handler.
    void runThread(Time ns, Time deadline = kForever) {
        const Time now = sched.now();
        const Time end = deadline - now < ns ? deadline : now + ns;
        if (end < sched.next() && end <= sched.limit() && !nvic.busy() && deadline >= now) {
            sched.moveTo(end);  // nothing due: the common idle pass
            return;
        }
        runThreadThroughEvents(ns, deadline);
    }
    // Ends a main-loop pass: its cost passes.
    void endLoopPass() { runThread(config.loopPassNs); }
    // Lets running handlers finish.
    void drain() {
        if (nvic.busy()) {
            drainThroughEvents();
        }
    }
    // Moves to the next event and fires it; false if nothing is scheduled.
    bool step();

    // Log of configuration steps and peripheral starts, in order.
    std::vector<std::string> log;
    void note(const std::string& s) { log.push_back(s); }

    std::vector<PinObserver> pinObservers;
    void pinChanged(const GpioPort& port, int pin, bool level);
    HaltHandler onHalt;
    [[noreturn]] void halt(const std::string& where);

    // Core registers beyond the interrupt masks (those live in nvic).
    uint32_t control = 0;  // 0: privileged thread mode on the main stack
    uint32_t vtor = 0;     // vector table base
    uint32_t msp = 0;      // main stack pointer, as an image start loads it
    // Interrupt masking is frequent in the firmware and not logged, unless
    // this is set (for tests of code whose masking order matters).
    bool traceCore = false;

    // Memory outside the firmware's own: the words a test places (another
    // image's vector table in flash); every byte never written reads as
    // erased flash, 0xFF.
    void writeWord(uint32_t address, uint32_t value);
    uint32_t readWord(uint32_t address) const;

    // What to do when the processor starts another image (default: print
    // one line and exit 4). A handler that returns gets the default.
    using JumpHandler = std::function<void(uint32_t stackPointer, uint32_t entry)>;
    JumpHandler onJump;
    [[noreturn]] void jump(uint32_t stackPointer, uint32_t entry);

  private:
    void advanceThroughEvents(Time t);
    void runThreadThroughEvents(Time ns, Time deadline);
    void drainThroughEvents();
    void fireNextEvents();
    Event sysTick_;
    Time sysTickPeriod_ = 0;
    std::map<uint32_t, uint8_t> memory_;  // bytes written by writeWord
};

Mcu& mcu();
namespace regs {
class Chip;
}
// The register model in front of mcu()'s engines (see stm32f103/chip.h).
regs::Chip& chip();
// How many times the program has reached the microcontroller through mcu():
// all it sees of the hardware, time included, passes there.
extern uint64_t g_hardwareAccesses;
inline uint64_t HardwareAccesses() {
    return g_hardwareAccesses;
}

// The writable memory of the program around some code (its data and zeroed
// data, less what the loader has made read-only after relocation): the RAM
// in which the firmware keeps all of its state. The firmware uses no heap.
class ProgramMemory {
  public:
    explicit ProgramMemory(const void* code);
    // Keeps a copy of it.
    void take();
    // Whether it holds what the last take() copied.
    bool unchanged() const;

  private:
    struct Range {
        const unsigned char* begin;
        size_t size;
    };
    std::vector<Range> ranges_;
    std::vector<unsigned char> copy_;
    static constexpr size_t kHintBytes = 64;
    struct Hint {
        const unsigned char* copy;
        const unsigned char* live;
        size_t size;
    };
    mutable Hint hint_{nullptr, nullptr, 0};  // where it last differed
};

// Points every vector at its handler (the firmware's, or the default one).
void installVectors(Nvic& nvic);
// Replaces the microcontroller with a fresh one at time 0: the chip's
// registers in front of its engines, or (for tests of an engine alone,
// driven through its own operations) the engines alone.
Mcu& resetMcu(const Mcu::Config& cfg = Mcu::Config(), bool registers = true);

}  // namespace vsim

#endif

// The core's exceptions: their timing on the chip and the interrupt controller.
#ifndef VSIM_ENGINE_NVIC_H
#define VSIM_ENGINE_NVIC_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scheduler.h"
#include "stm32f1xx_hal.h"

namespace vsim {

constexpr int kExceptions = 16 + 43;

// Time the core spends on exceptions, in ns at a 72 MHz core clock (scaled
// when the core runs slower). Entry stacks eight registers and fetches the
// vector; a handler that follows another without a return to the interrupted
// code is tail-chained. `handlerNs` runs from a handler's first instruction
// to its return. All zero: handlers run at once, in no time.
struct IsrTiming {
    Time entryNs = 0;
    Time tailChainNs = 0;
    std::array<Time, kExceptions> handlerNs{};
    // The figures of this firmware on the chip (see isr_timing.cpp).
    static IsrTiming Chip();
    bool zero() const;
    // Sets one figure by name: a vector as its handler is named without the
    // suffix (`TIM1_CC`, `SysTick`, `USB_LP_CAN1_RX0`, ...), or `entry`,
    // `tail-chain`, or `all` of them. False for an unknown name.
    bool set(const std::string& name, Time ns);
    static const std::vector<std::string>& names();
};

// Nested vectored interrupt controller with the board's 4 pre-emption bits.
// Exceptions are numbered as on the core: IRQ n is exception 16 + n,
// SysTick is 15. Lower priority value wins, then lower exception number.
//
// With an IsrTiming that is not zero, taking an exception takes time: the
// handler's body, and so everything it does to pins and peripherals, happens
// when the handler would finish on the chip, entry latency and its own
// duration after it was taken. Until then it is active, so an interrupt of
// the same or a lower priority waits, and one of a higher priority pre-empts
// it and delays its end by its own time. Interrupted code (the main loop, or
// a lower-priority handler) makes no progress meanwhile.
class Nvic {
  public:
    static constexpr int kExceptions = vsim::kExceptions;
    using Handler = std::function<void()>;
    // Told of every exception taken, with the time its entry begins.
    using TakeObserver = std::function<void(Time, int exc)>;

    Nvic();
    // Timed execution on this scheduler, with the core clock in *hclk.
    void attachCore(Scheduler* sched, const IsrTiming* timing, const uint32_t* hclk);
    // A handler has been taken and has not finished yet.
    bool busy() const { return !frames_.empty(); }
    void setPriority(int exc, uint8_t prio);
    uint8_t priority(int exc) const { return prio_[exc]; }
    void enable(int exc, bool on);
    bool enabled(int exc) const { return enabled_[exc]; }
    void setPending(int exc);
    void clearPending(int exc);
    bool pending(int exc) const { return ((pending_ >> exc) & 1U) != 0U; }
    // Peripheral request line: a rising line sets the pending bit, and a line
    // still high when its handler returns sets it again.
    void setLine(int exc, bool high);
    void setPrimask(bool masked);
    bool primask() const { return primask_; }
    // BASEPRI: 0 masks nothing, else every exception whose priority value is
    // its upper four bits or more. FAULTMASK: masks every exception modelled.
    void setBasepri(uint8_t value);
    uint8_t basepri() const { return basepri_; }
    void setFaultmask(bool masked);
    bool faultmask() const { return faultmask_; }
    void setHandler(int exc, Handler h) { handlers_[exc] = std::move(h); }
    // While held, pending interrupts wait: events due at one instant all fire
    // before any handler runs.
    void hold(bool on) { hold_ = on; }
    // Runs every pending interrupt that may pre-empt the present execution
    // priority, highest first; called at the defined dispatch points.
    void dispatch();
    int active() const { return activeCount_; }
    // Exception `exc` has been taken and its handler has not returned.
    bool isActive(int exc) const { return activeExc_[exc]; }
    // Exceptions in the order they were entered (for tests and traces).
    const std::vector<int>& history() const { return history_; }
    void keepHistory(bool on) { keepHistory_ = on; }
    std::vector<TakeObserver> takeObservers;

  private:
    struct Frame {
        int exc;
        Time end;        // when its handler finishes, while it runs
        Time remaining;  // time it still needs, while pre-empted
    };
    int runnable() const;
    void take(int exc, bool chained);
    void finish();
    Time scaled(Time ns72) const;
    Scheduler* sched_ = nullptr;
    const IsrTiming* timing_ = nullptr;
    const uint32_t* hclk_ = nullptr;
    std::vector<Frame> frames_;
    Event end_{[this] { finish(); }};
    bool chainable_ = false;  // a handler has just returned
    std::array<uint8_t, kExceptions> prio_{};
    std::array<bool, kExceptions> enabled_{};
    uint64_t pending_ = 0;  // one bit per exception
    std::array<bool, kExceptions> line_{};
    std::array<bool, kExceptions> activeExc_{};
    std::array<Handler, kExceptions> handlers_;
    std::vector<int> history_;
    bool keepHistory_ = false;
    bool primask_ = false;
    uint8_t basepri_ = 0;
    bool faultmask_ = false;
    bool hold_ = false;
    int activeCount_ = 0;
};

constexpr int ExcOf(IRQn_Type irq) {
    return 16 + static_cast<int>(irq);
}

}  // namespace vsim

#endif

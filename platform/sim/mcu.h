// The simulated microcontroller: virtual clock, event scheduler, interrupt
// controller, GPIO ports, SysTick, clock tree and timers.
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

#include "stm32f1xx_hal.h"

namespace vsim {

class Mcu;
class Scheduler;
using Time = uint64_t;  // nanoseconds since reset
constexpr Time kForever = UINT64_MAX;

// One source of timed events. A source has at most one pending event; the
// scheduler fires the earliest, and sources due at the same instant fire in
// the order they were registered, so every run takes the same path.
class Event {
  public:
    explicit Event(std::function<void()> fire) : fire_(std::move(fire)) {}
    Time at() const { return at_; }
    bool armed() const { return at_ != kForever; }

  private:
    friend class Scheduler;
    std::function<void()> fire_;
    Time at_ = kForever;
    const Scheduler* owner_ = nullptr;  // the one it was added to
    uint32_t order_ = 0;
};

class Scheduler {
  public:
    Time now() const { return now_; }
    void add(Event* ev);  // registration order is the tie-break
    void schedule(Event* ev, Time at);
    void cancel(Event* ev);
    // Earliest pending event, kForever if none.
    Time next() const {
        if (dirty_) {
            recompute();
        }
        return next_;
    }
    // Fires every event due at next() (including those scheduled for that
    // same instant while firing) after moving the clock there.
    void fireNext();
    // Moves the clock to t, nothing being due before. False if it stopped at
    // the bound instead: the hook has run, events may have been scheduled
    // meanwhile, so the caller looks again before going on.
    bool moveTo(Time t) {
        if (t > limit_ && onLimit_) {
            pauseAtLimit(t);
            return false;
        }
        now_ = t;
        return true;
    }
    // A bound that the clock does not pass on its own: moving past it first
    // moves the clock to the bound and calls the hook, which returns once
    // the bound has moved on (events may have been scheduled meanwhile). A
    // node that runs in step with others gets each step's end as its bound.
    void setLimit(Time limit) { limit_ = limit; }
    Time limit() const { return limit_; }
    void onLimit(std::function<void()> hook) { onLimit_ = std::move(hook); }

    // How often something else than the clock's owner has run: events fired
    // and calls of the bound's hook. Unchanged, nothing but the owner's own
    // code can have changed anything.
    uint64_t activity() const { return activity_; }
    // Moves the clock to t across a stretch in which nothing is due and the
    // owner does nothing (the caller knows). At each bound on the way the
    // hook runs, as moveTo does; when the hook returns with the stretch
    // broken (an event scheduled or cancelled meanwhile, or breakCoast()),
    // the clock stays at that bound and this returns false.
    bool coast(Time t);
    bool coasting() const { return coasting_; }
    // Where the clock moves while the hook runs, 0 when it does not.
    Time heading() const { return heading_; }
    void breakCoast() {
        if (coasting_) {
            coasting_ = false;
            heading_ = 0;
        }
    }
    // Something changed while the owner waits in the hook: it must look
    // again when the hook returns, so the bound cannot simply be passed.
    void breakWait() {
        coasting_ = false;
        heading_ = 0;
    }
    // Instead of calling back into an owner that waits in the hook while the
    // clock moves to a later time (moveTo, coast): when it would only stop at
    // the new bound again, moves the clock and the bound there, as the hook's
    // return and the next turn of the move would, and returns true.
    bool passLimit(Time limit) {
        if (heading_ <= limit) {
            return false;
        }
        limit_ = limit;
        if (limit > now_) {
            now_ = limit;
        }
        ++activity_;
        return true;
    }

  private:
    void recompute() const;
    void pauseAtLimit(Time heading);
    // The sources' times side by side, for the scans.
    void mirror(const Event* ev) {
        if (ev->owner_ == this) {
            times_[ev->order_] = ev->at_;
        }
    }
    std::vector<Event*> events_;
    std::vector<Time> times_;
    Time limit_ = kForever;
    std::function<void()> onLimit_;
    Time now_ = 0;
    mutable Time next_ = kForever;  // cached minimum of the events' times
    mutable bool dirty_ = false;
    uint64_t activity_ = 0;
    bool dueNow_ = false;    // a source was scheduled for the present instant
    bool coasting_ = false;  // in an unbroken coast
    Time heading_ = 0;       // where the clock moves while the hook runs (0: nowhere)
};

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

enum class PinMode : uint8_t { Input, Output, AltOutput, Analog };

// One I/O port of 16 pins. The level of a pin comes from its output latch
// (output), its peripheral (alternate function output) or, for an input, an
// outside driver, else its pull resistor (a floating input reads 0).
class GpioPort {
  public:
    struct Pin {
        PinMode mode = PinMode::Input;
        uint8_t pull = GPIO_NOPULL;
        bool odr = false;
        bool af = false;       // level the peripheral drives
        int8_t external = -1;  // -1 not driven from outside, else 0 or 1
        bool level = false;    // resolved level
        uint8_t extiEdge = 0;  // 1 rising, 2 falling, 3 both
    };
    GpioPort(char name, int portIndex) : name_(name), index_(portIndex) {}
    void attach(Mcu* m) { m_ = m; }
    int index() const { return index_; }
    char name() const { return name_; }
    const Pin& pin(int n) const { return pins_[n]; }
    bool level(int n) const { return pins_[n].level; }
    void configure(int n, PinMode mode, uint8_t pull, uint8_t extiEdge);
    void write(int n, bool high);
    void setAf(int n, bool high);
    void drive(int n, int level);  // outside world: 0, 1, or -1 to release
    // What a read by the processor sees, for contacts that bounce between
    // reads; by default the pin's level.
    std::function<bool(int pin, bool level)> readHook;
    bool read(int n) { return readHook ? readHook(n, pins_[n].level) : pins_[n].level; }

  private:
    void resolve(int n);
    Mcu* m_ = nullptr;
    char name_;
    int index_;
    std::array<Pin, 16> pins_{};
};

// General 16-bit up-counting timer with four compare channels.
class Timer {
  public:
    struct Channel {
        uint32_t ccr = 0;      // active compare value
        uint32_t written = 0;  // value last written by software
        bool preload = false;  // PWM channels take a new value at the next update
        uint8_t mode = TIM_OCMODE_TIMING;
        bool outputEnabled = false;
        bool ref = false;  // OCxREF
        bool polarityLow = false;
        GpioPort* port = nullptr;  // pin the channel drives, if any
        int pin = -1;
    };
    Timer(const char* name, IRQn_Type updateIrq, IRQn_Type ccIrq, bool apb2);
    const char* name() const { return name_; }
    void attach(Mcu* m);

    void init(uint32_t psc, uint32_t arr);
    void start();
    void stop();
    bool running() const { return running_; }
    void setCompare(int ch, uint32_t v);
    uint32_t compare(int ch) const { return ch_[ch].written; }
    void setAutoreload(uint32_t v);
    uint32_t autoreload() const { return arr_; }
    uint32_t prescaler() const { return psc_; }
    void setCounter(uint32_t v);
    uint32_t counter() const;
    void enableIt(uint32_t bits, bool on);
    uint32_t dier() const { return dier_; }
    uint32_t sr() const { return sr_; }
    void clearFlags(uint32_t bits);
    void configChannel(int ch, uint8_t mode, uint32_t pulse, bool polarityLow);
    // The mode alone, as a write of the mode bits does: no forced level, no
    // change until the next match (forced modes act at once).
    void setOutputCompareMode(int ch, uint8_t mode);
    uint8_t outputCompareMode(int ch) const { return ch_[ch].mode; }
    void enableChannel(int ch, bool on);
    bool channelEnabled(int ch) const { return ch_[ch].outputEnabled; }
    void bindPin(int ch, GpioPort* port, int pin);
    // Register-level access (the timer's register block). The prescaler
    // takes effect at once: the block keeps the preload and calls this at an
    // update event.
    void setPrescaler(uint32_t psc);
    // Compare preload: a value written while it is on waits for the next
    // update event; turning it off makes the written value active.
    void setComparePreload(int ch, bool on);
    bool comparePreload(int ch) const { return ch_[ch].preload; }
    void setPolarity(int ch, bool low);
    // Flags set by software (event generation): the interrupt lines follow.
    void raiseFlags(uint32_t bits);
    // An update event made by software: counter and prescaler count restart
    // at 0; with `transfer` the preloaded compare values become active, with
    // `flag` UIF is set.
    void generateUpdate(bool transfer, bool flag);
    // Called when the counter wraps to 0; false when that overflow makes no
    // update event (no UIF, no preload transfer). Unset: every overflow does.
    std::function<bool()> onOverflow;

    // Back to the state after reset (the peripheral reset register): stopped,
    // every register at its reset value; the board wiring of its pins stays.
    void reset();

  private:
    Time tickTime(uint64_t ticks) const;          // time of the n-th tick after ref
    uint64_t ticksAt(Time t) const;               // whole ticks elapsed since ref at t
    uint32_t counterAfter(uint64_t ticks) const;  // counter value that many ticks after ref
    uint64_t clock() const;
    void sync();  // bring ref to the last tick boundary
    void reschedule();
    void onEvent();
    void updateIrq();
    void applyOutput(int ch);
    void refAtCount(int ch, uint32_t cnt, bool atMatch);

    Mcu* m_ = nullptr;
    const char* name_;
    int updateExc_, ccExc_;
    bool apb2_;
    uint32_t psc_ = 0, arr_ = 0xFFFF;
    uint32_t dier_ = 0, sr_ = 0;
    bool running_ = false;
    Time refTime_ = 0;     // a tick boundary
    uint32_t refCnt_ = 0;  // counter value at refTime_
    struct Synced {
        Time at;
        Time ref;
        uint32_t psc;
        uint64_t clk;
    };
    Synced synced_{kForever, 0, 0, 0};  // the last sync, and what it depended on
    std::array<Channel, 4> ch_{};
    Event ev_;
};

// SPI master with the devices on its bus. A transfer clocks whole bytes; each
// byte takes 8 bus clocks at PCLK2 / prescaler, and the selected device sees
// it and answers when its last bit has been clocked.
class SpiBus {
  public:
    struct Device {
        virtual ~Device() = default;
        virtual bool selected() const = 0;  // its chip-select line is active
        // One byte each way; mode3 and msbFirst tell whether the master's
        // framing is the one the device expects.
        virtual uint8_t exchange(uint8_t mosi, bool mode3, bool msbFirst) = 0;
    };
    bool configured = false;
    bool master = false;
    bool mode3 = false;  // clock idle high, data captured on the second edge
    bool msbFirst = true;
    bool eightBit = true;
    uint32_t prescaler = 2;
    std::vector<Device*> devices;  // not owned

    // One byte on the bus; a bus without a selected device reads 0xFF.
    uint8_t exchange(uint8_t mosi) const;
};

// USART2 with its receive DMA channel (DMA1 channel 6), at byte level: a byte
// on the RX pin arrives when its stop bit ends; the transmitter hands each
// byte to `onTransmit` when its stop bit has left. 8N1: ten bit times a byte.
class Uart {
  public:
    explicit Uart(IRQn_Type usartIrq, IRQn_Type dmaIrq);
    void attach(Mcu* m);

    bool configured = false;
    uint32_t baud = 115200;
    Time charNs() const { return (10ULL * 1000000000ULL + baud / 2) / baud; }

    // Reception by DMA into `buf`, at most `size` bytes, normal mode.
    bool rxArmed() const { return armed_; }
    void arm(uint8_t* buf, uint16_t size);
    // Ends the reception: DMA requests and the receive interrupts off.
    void stopDma() {
        armed_ = false;
        idleIt = false;
        errorIt = false;
        updateIrqs();
    }
    uint16_t remaining() const { return remaining_; }
    uint16_t rxSize() const { return size_; }
    void setHalfTransferIt(bool on);

    // A byte whose stop bit ends now; `error` is a HAL_UART_ERROR_ bit or 0.
    void receive(uint8_t byte, uint32_t error = 0);
    // A start bit began on the RX pin: the line is not idle.
    void rxStartBit();
    // The same for a start bit at t, told a little later (t is not after now,
    // and not after the line would have gone idle).
    void rxStartBitAt(Time t);
    // A byte starts to shift out (its start bit begins now), and it has left.
    std::function<void(uint8_t)> onTxStart;
    std::function<void(uint8_t)> onTransmit;
    // A register model listening: every byte as it arrives (before the DMA
    // takes it); and every change of the status below, after which the
    // model takes the pending flags and drives the interrupt lines itself.
    std::function<void(uint8_t, uint32_t)> onReceive;
    std::function<void()> onStatus;

    // Interrupt status, as the HAL's handlers see it.
    bool idlePending = false;
    bool tcPending = false;
    bool htPending = false;
    uint32_t errorPending = 0;
    bool idleIt = false;
    bool errorIt = false;
    void clearIdle();
    void clearDma(bool tc, bool ht);
    void clearError();

  private:
    void updateIrqs();
    Mcu* m_ = nullptr;
    int usartExc_, dmaExc_;
    Event idleEvent_;
    bool armed_ = false;
    uint8_t* buf_ = nullptr;
    uint16_t size_ = 0;
    uint16_t remaining_ = 0;
    bool htIt_ = true;
    bool tcIt_ = true;
    bool sinceIdle_ = false;  // a byte arrived since the line was last idle
};

// One CAN frame as it travels on the bus.
struct CanFrame {
    uint32_t id = 0;  // 11-bit standard or 29-bit extended identifier
    bool ext = false;
    bool rtr = false;
    uint8_t dlc = 0;  // 0 to 8
    uint8_t data[8] = {};
    // Arbitration order: a lower key wins the bus. The base identifier comes
    // first; a standard frame beats an extended one with the same base, and a
    // data frame the remote frame of the same identifier.
    uint64_t arbitrationKey() const;
    // Bits on the wire at 1 Mbit/s, stuff bits estimated at their worst
    // case, with the three bits of interframe space.
    uint32_t bits() const;
};

// The bxCAN controller: bit timing, 14 filter banks (identifier/mask, 32-bit
// scale), two receive FIFOs of three frames, three transmit mailboxes that
// leave in identifier order. The bus around it lives outside the chip.
class BxCan {
  public:
    struct Filter {
        bool active = false;
        uint32_t id = 0;
        uint32_t mask = 0;
        int fifo = 0;
    };
    BxCan(IRQn_Type fifo0Irq, IRQn_Type fifo1Irq);
    void attach(Mcu* m);

    bool initialised = false;
    bool started = false;
    uint32_t bitrate = 0;     // from the bit timing, bit/s
    bool fifoLocked = false;  // a full FIFO keeps its frames (else the newest replaces the last)
    std::array<Filter, 14> filters{};
    std::array<std::vector<CanFrame>, 2> fifo;
    std::array<bool, 2> overrun{};
    std::array<bool, 2> notify{};
    std::array<bool, 3> mailboxBusy{};
    std::array<CanFrame, 3> mailbox{};

    // On the bus: started at exactly 1 Mbit/s (a controller at another rate
    // never synchronises with the bus).
    bool onBus() const { return started && bitrate == 1000000U; }
    // The bus asks for the frame this controller would send next.
    int nextMailbox() const;
    void transmitted(int mailboxIndex);
    // A frame from the bus: through the filters into a FIFO.
    void receive(const CanFrame& f);
    std::function<void()> onTxRequest;  // a mailbox was filled
    // Register-level observers: a mailbox's frame has left; a frame matched
    // `bank` and went into (or overran) `fifo`, before the lines are updated.
    std::function<void(int mailbox)> onTransmitted;
    std::function<void(int fifo, int bank)> onReceived;
    // Further requests on each FIFO's line (full and overrun interrupts).
    std::array<bool, 2> fifoFlagIrq{};
    void updateIrqs();

  private:
    Mcu* m_ = nullptr;
    int fifoExc_[2];
};

// ADC1: one regular channel at a time, software-started single conversions of
// sampling time + 12.5 ADC clock cycles. The board around the chip supplies
// the count of each channel (`sample`).
class Adc {
  public:
    bool configured = false;
    uint32_t channel = 0;
    uint32_t sampleHalfCycles = 3;  // sampling time of the selected channel
    bool sensorsOn = false;         // temperature sensor and reference powered
    uint32_t state = 0;             // HAL_ADC_STATE_ bits
    bool running = false;
    Time doneAt = 0;
    uint16_t value = 0;
    bool stuck = false;  // a conversion that never ends (fault injection)
    std::function<uint16_t(uint32_t channel)> sample;
    Time conversionNs(uint32_t adcclk) const {
        return (static_cast<Time>(sampleHalfCycles) + 25U) * 1000000000ULL / (2ULL * adcclk);
    }
};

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

// The timers' counters, compare channels and their outputs.
#ifndef VSIM_TIMER_H
#define VSIM_TIMER_H

#include <array>
#include <cstdint>
#include <functional>

#include "gpio_port.h"
#include "scheduler.h"
#include "stm32f1xx_hal.h"

namespace vsim {

class Mcu;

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

}  // namespace vsim

#endif

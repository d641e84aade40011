// The timers' register block: TIM1 (advanced-control, on APB2) and TIM2..4
// (general-purpose, on APB1), over the counting and compare engine `Timer`.
//
// The engine keeps the counter, the active (shadow) prescaler, auto-reload
// and compare values, the compare outputs and the flags UIF and CCxIF (and
// TIF of a general-purpose timer, whose one vector serves it); the block
// keeps the preload registers it owns (PSC, ARR with ARPE, RCR), the control
// bits and the remaining flags, and feeds the engine at each update event.
//
// Up-counting with the internal clock only: the direction, centre-aligned
// modes, slave modes, input capture, dead time, complementary outputs and
// DMA bursts keep their bits without acting.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"

namespace vsim {
class Timer;
}

namespace vsim::regs {

class Tim : public Peripheral {
  public:
    enum class Kind { Advanced, General };

    // Register offsets.
    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10,
                              kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24,
                              kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34, kCcr2 = 0x38,
                              kCcr3 = 0x3C, kCcr4 = 0x40, kBdtr = 0x44, kDcr = 0x48, kDmar = 0x4C;

    // CR1.
    static constexpr uint32_t kCen = 1U << 0, kUdis = 1U << 1, kUrs = 1U << 2, kOpm = 1U << 3,
                              kArpe = 1U << 7;
    // SR / DIER interrupt bits, EGR event bits (same positions).
    static constexpr uint32_t kUif = 1U << 0, kCc1if = 1U << 1, kComif = 1U << 5, kTif = 1U << 6,
                              kBif = 1U << 7, kCc1of = 1U << 9;
    // BDTR.
    static constexpr uint32_t kLockShift = 8, kOssi = 1U << 10, kOssr = 1U << 11, kAoe = 1U << 14,
                              kMoe = 1U << 15;

    // Starts at the reset state, and so resets the engine.
    Tim(Mcu& mcu, Timer& engine, Kind kind);
    ~Tim() override;
    Tim(const Tim&) = delete;
    Tim& operator=(const Tim&) = delete;

    const char* name() const override;
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

  private:
    bool advanced() const { return kind_ == Kind::Advanced; }
    // SR bits the engine holds.
    uint32_t engineFlags() const;
    uint32_t lockLevel() const { return (bdtr_ >> kLockShift) & 3U; }
    bool isOutput(int ch) const { return ((ccmr_[ch / 2] >> (8 * (ch % 2))) & 3U) == 0U; }
    void writeCr1(uint32_t value);
    void writeSr(uint32_t value);
    void writeEgr(uint32_t value);
    void writeCcmr(int index, uint32_t value);
    void writeCcer(uint32_t value);
    void writeBdtr(uint32_t value);
    // The preloaded prescaler and auto-reload into the engine.
    void transferPreloads();
    // The engine's view of each channel's output enable: CCxE of an output
    // channel, and on TIM1 the main output enable.
    void applyEnables();
    // TIM1's break and trigger/commutation vectors, served by the block.
    void updateLines();
    // The engine's counter wrapped: whether that is an update event.
    bool overflow();

    Mcu& mcu_;
    Timer& t_;
    Kind kind_;
    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, ownFlags_ = 0, ccer_ = 0;
    std::array<uint32_t, 2> ccmr_{};
    uint32_t psc_ = 0, arr_ = 0xFFFF, rcr_ = 0, repetitions_ = 0;
    uint32_t bdtr_ = 0, dcr_ = 0;
    bool lockFrozen_ = false;  // BDTR written since reset: LOCK keeps its value
};

}  // namespace vsim::regs

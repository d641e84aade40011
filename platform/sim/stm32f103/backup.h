// The backup domain and its power control: PWR at 0x40007000 (the write
// access to the domain), BKP at 0x40006C00 (ten data registers, the RTC
// output and tamper control) and the RTC at 0x40002800 (a prescaler and a
// 32-bit seconds counter with alarm, clocked as RCC_BDCR selects, written
// only in configuration mode through the RTOFF handshake).
//
// reset() is a system reset: what lies in the backup domain (the BKP
// registers, the RTC's prescaler, divider, counter and alarm) stays; a
// backup domain reset (RCC_BDCR.BDRST) clears it.
#pragma once

#include <cstdint>

#include "mcu.h"
#include "peripheral.h"
#include "rcc.h"

namespace vsim::regs {

class Pwr : public Peripheral {
  public:
    static constexpr uint32_t kCr = 0x00, kCsr = 0x04;
    explicit Pwr(Mcu& m) : m_(m) {}
    const char* name() const override { return "PWR"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override { cr_ = csr_ = 0; }
    // CR.DBP: the backup domain (RCC_BDCR, BKP, RTC) takes writes.
    bool backupWritable() const { return (cr_ & (1U << 8)) != 0U; }

  private:
    Mcu& m_;
    uint32_t cr_ = 0, csr_ = 0;
};

class Bkp : public Peripheral {
  public:
    static constexpr uint32_t kDr1 = 0x04, kRtccr = 0x2C, kCr = 0x30, kCsr = 0x34;
    Bkp(Mcu& m, Rcc& rcc, const Pwr& pwr);
    const char* name() const override { return "BKP"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override { csr_ = 0; }
    void resetDomain();
    // Data register 1 to 10 as the domain holds it, for what outlives the
    // program (a reset of the twin's node).
    uint16_t data(size_t n) const { return dr_.at(n - 1); }
    void setData(size_t n, uint16_t v) { dr_.at(n - 1) = v; }

  private:
    Mcu& m_;
    const Pwr& pwr_;
    std::array<uint16_t, 10> dr_{};
    uint32_t rtccr_ = 0, cr_ = 0, csr_ = 0;
};

class Rtc : public Peripheral {
  public:
    static constexpr uint32_t kCrh = 0x00, kCrl = 0x04, kPrlh = 0x08, kPrll = 0x0C, kDivh = 0x10,
                              kDivl = 0x14, kCnth = 0x18, kCntl = 0x1C, kAlrh = 0x20, kAlrl = 0x24;
    // The RTC global interrupt (second, alarm, overflow).
    static constexpr int kExc = 16 + 3;
    // RTCCLK cycles from the end of configuration mode until the written
    // values are in the RTC and RTOFF is back.
    static constexpr uint64_t kWriteCycles = 3;

    Rtc(Mcu& m, Rcc& rcc, const Pwr& pwr);
    ~Rtc() override;
    const char* name() const override { return "RTC"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;
    void resetDomain();

  private:
    // The registers written in configuration mode, waiting for its end.
    enum Staged { kPrlH, kPrlL, kCntH, kCntL, kAlrH, kAlrL, kStaged };
    void sync();
    void rebase();
    Time tickTime(uint64_t tick) const;
    void seconds(uint64_t n);
    void writeDone();
    void schedule();
    void updateIrq();

    Mcu& m_;
    Rcc& rcc_;
    const Pwr& pwr_;
    uint32_t crh_ = 0, crl_ = 0;
    uint32_t prl_ = 0, div_ = 0, cnt_ = 0, alr_ = 0;
    std::array<uint16_t, kStaged> staged_{};
    uint32_t stagedMask_ = 0;
    // The RTC clock since `ref_`: its rate, and the cycles already counted.
    Time ref_ = 0;
    uint32_t hz_ = 0;
    uint64_t ticks_ = 0;
    uint64_t writeDoneTick_ = 0;  // while RTOFF is 0
    Event irqEv_, writeEv_;
};

}  // namespace vsim::regs

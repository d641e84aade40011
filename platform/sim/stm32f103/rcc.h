// Reset and clock control (RCC) at 0x40021000: the oscillators and the PLL
// with their start-up times in virtual time, the system clock switch and the
// bus dividers (their frequencies go into the Mcu's clock fields), the ready
// interrupts, the peripheral resets and clock gates, the backup domain
// control and the reset flags.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mcu.h"
#include "peripheral.h"

namespace vsim::regs {

class Pwr;

class Rcc : public Peripheral {
  public:
    // Register offsets.
    static constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C,
                              kApb1Rstr = 0x10, kAhbEnr = 0x14, kApb2Enr = 0x18, kApb1Enr = 0x1C,
                              kBdcr = 0x20, kCsr = 0x24;
    // Start-up times (datasheet typical figures): HSI 2 us, HSE crystal 2 ms,
    // PLL lock 200 us, LSI 85 us, LSE crystal 3 s.
    static constexpr Time kHsiStartNs = 2000, kHseStartNs = 2000000, kPllLockNs = 200000,
                          kLsiStartNs = 85000, kLseStartNs = 3000000000;
    static constexpr uint32_t kHsiHz = 8000000, kLsiHz = 40000, kLseHz = 32768;
    // The factory calibration of this part's HSI (CR.HSICAL).
    static constexpr uint32_t kHsiCal = 0x5A;
    // The RCC global interrupt (ready flags).
    static constexpr int kExc = 16 + 5;

    // Powered on: every register at its reset value, backup domain included.
    Rcc(Mcu& m, const Pwr& pwr);
    ~Rcc() override;
    const char* name() const override { return "RCC"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    // A system reset (the NRST pin): PINRSTF is set, the backup domain
    // (BDCR) and the other reset flags stay.
    void reset() override;

    // The board: the crystal on OSC_IN/OUT and whether it oscillates at all,
    // and whether a 32.768 kHz crystal is fitted.
    uint32_t hseHz = 8000000;
    bool hseFitted = true;
    bool lseFitted = true;

    // The RTC clock as selected and enabled (BDCR), 0 while it does not run.
    uint32_t rtcClockHz() const;
    // Called before and after anything that changes rtcClockHz(), and on a
    // backup domain reset (after BDCR is cleared).
    std::vector<std::function<void()>> beforeRtcClockChange, afterRtcClockChange;
    std::vector<std::function<void()>> onBackupDomainReset;
    // A rising reset bit of APB1RSTR (bus 1) or APB2RSTR (bus 2): the block
    // models of that peripheral go back to their reset state. The timer
    // engines are reset here already.
    std::function<void(int bus, int bit)> onPeripheralReset;

  private:
    enum Osc { kHsi, kHse, kPll, kLsi, kLse, kOscs };
    void start(Osc o);
    void stop(Osc o);
    void ready(Osc o);
    void setReady(Osc o, bool on);
    bool isReady(Osc o) const;
    void startPllIfInputReady();
    bool pllInputReady() const;
    uint32_t pllHz() const;
    void trySwitch();
    void applyClocks();
    void updateIrq();
    void writeBdcr(uint32_t value);
    void resetPeripherals(int bus, uint32_t old, uint32_t value);
    void setGates();
    void rtcClockChanging(const std::function<void()>& change);

    Mcu& m_;
    const Pwr& pwr_;
    uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
    uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    std::array<Event, kOscs> startUp_;
};

}  // namespace vsim::regs

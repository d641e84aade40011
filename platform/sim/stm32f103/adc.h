// ADC1 at 0x40012400: power-up, calibration, and single or continuous
// conversions of the first regular rank, started by software (SWSTART, or
// ADON written again), timed from the channel's sampling time plus 12.5 ADC
// clocks. The count comes from the engine's board (`Adc::sample`); the
// result goes to DR, EOC and the analog watchdog flag follow it.
#pragma once

#include "mcu.h"
#include "peripheral.h"

namespace vsim::regs {

class AdcRegs : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40012400U;
    static constexpr uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10,
                              kJofr1 = 0x14, kHtr = 0x24, kLtr = 0x28, kSqr1 = 0x2C, kSqr2 = 0x30,
                              kSqr3 = 0x34, kJsqr = 0x38, kJdr1 = 0x3C, kDr = 0x4C;
    // SR
    static constexpr uint32_t kAwd = 1U << 0, kEoc = 1U << 1, kJeoc = 1U << 2, kJstrt = 1U << 3,
                              kStrt = 1U << 4;
    // CR2
    static constexpr uint32_t kAdon = 1U << 0, kCont = 1U << 1, kCal = 1U << 2, kRstCal = 1U << 3,
                              kAlign = 1U << 11, kExtSelSwStart = 7U << 17, kExtTrig = 1U << 20,
                              kSwStart = 1U << 22, kTsVrefE = 1U << 23;
    // Calibration and its reset, in ADC clocks: 83 for the calibration
    // (datasheet tCAL); the reset of the calibration registers takes a few.
    static constexpr uint32_t kCalClocks = 83, kRstCalClocks = 4;

    // The block must not outlive `m`.
    explicit AdcRegs(Mcu& m);
    ~AdcRegs() override;
    AdcRegs(const AdcRegs&) = delete;
    AdcRegs& operator=(const AdcRegs&) = delete;
    const char* name() const override { return "ADC1"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

  private:
    void writeCr2(uint32_t value);
    Time adcClocks(uint64_t n) const;
    void startConversion();
    void conversionDone();
    void calibrationDone(uint32_t bit);
    void powerDown();
    void updateIrq();

    Mcu& m_;
    Adc& adc_;
    Event conversion_, cal_, rstCal_;
    uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0;
    uint32_t jofr_[4] = {};
    uint32_t htr_ = 0xFFF, ltr_ = 0;
    uint32_t sqr1_ = 0, sqr2_ = 0, sqr3_ = 0, jsqr_ = 0;
    uint32_t dr_ = 0;
};

}  // namespace vsim::regs

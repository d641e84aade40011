// The core's 24-bit SysTick timer at 0xE000E010: control and status, reload,
// current value and calibration. The engine's SysTick event marks each time
// the counter reaches 0; between wraps the current value is worked out from
// the time left to the next one.
#pragma once

#include "peripheral.h"

namespace vsim {
namespace regs {

class SysTickRegs : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0xE000E010U;
    static constexpr uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
    static constexpr uint32_t kEnable = 1U << 0, kTickInt = 1U << 1, kClkSource = 1U << 2,
                              kCountFlag = 1U << 16;
    // 9000 reference clocks (HCLK / 8 at 72 MHz) make 1 ms.
    static constexpr uint32_t kCalibValue = 0x00002328U;

    explicit SysTickRegs(Mcu& m);
    ~SysTickRegs() override;
    SysTickRegs(const SysTickRegs&) = delete;
    SysTickRegs& operator=(const SysTickRegs&) = delete;
    const char* name() const override { return "SysTick"; }
    uint32_t size() const override { return 0x10; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

  private:
    bool running() const { return (ctrl_ & kEnable) != 0U && load_ != 0U; }
    uint32_t clockHz() const;
    uint32_t current() const;
    // Lets the engine's next wrap come `clocks` counter clocks from now.
    void runFor(uint32_t clocks);
    void wrapped();

    Mcu& m_;
    uint32_t ctrl_ = 0;  // ENABLE, TICKINT, CLKSOURCE
    uint32_t load_ = 0;
    uint32_t val_ = 0;        // the counter while stopped
    uint32_t engineRun_ = 0;  // counter clocks between the engine's wraps, 0 stopped
    bool countFlag_ = false;
};

}  // namespace regs
}  // namespace vsim

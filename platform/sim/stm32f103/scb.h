// The system control block at 0xE000ED00: core identity, interrupt control
// and state, vector table base, reset control and priority grouping, the
// priorities, enables and state of the system handlers, and the fault status
// registers. Pending and active states and priorities live in the engine
// (Mcu::nvic), the vector table base in Mcu::vtor.
// Construction leaves the engine as it is; reset() brings it to the
// chip's reset state.
#pragma once

#include <functional>

#include "peripheral.h"

namespace vsim {
class Nvic;
namespace regs {

class ScbRegs : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0xE000ED00U;
    static constexpr uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10,
                              kCcr = 0x14, kShpr1 = 0x18, kShpr2 = 0x1C, kShpr3 = 0x20,
                              kShcsr = 0x24, kCfsr = 0x28, kHfsr = 0x2C, kDfsr = 0x30,
                              kMmfar = 0x34, kBfar = 0x38, kAfsr = 0x3C;

    explicit ScbRegs(Mcu& m);
    const char* name() const override { return "SCB"; }
    uint32_t size() const override { return 0x40; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint8_t read8(uint32_t offset) override;
    void write8(uint32_t offset, uint8_t value) override;
    void reset() override;

    // A write of SYSRESETREQ with the key asks for a system reset: counted,
    // and passed on to the hook if one is set.
    std::function<void()> onSystemReset;
    int resetRequests() const { return resetRequests_; }
    // Fault status bits as the core would set them (there is no fault engine
    // yet): they stay until software writes 1 to them.
    void raiseFault(uint32_t cfsr, uint32_t hfsr);

  private:
    Mcu& m_;
    Nvic& nvic_;
    uint32_t prigroup_ = 0;
    uint32_t scr_ = 0;
    uint32_t ccr_ = 0;
    uint32_t shcsrEnables_ = 0;
    uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0;
    int resetRequests_ = 0;
};

}  // namespace regs
}  // namespace vsim

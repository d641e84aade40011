// The interrupt controller's registers at 0xE000E100: enable, pending and
// active bits of the 43 peripheral interrupts, their priority bytes, and the
// software trigger. The state lives in the engine (Mcu::nvic).
// Construction leaves the engine as it is; reset() brings it to the
// chip's reset state.
#pragma once

#include "peripheral.h"

namespace vsim {
class Nvic;
namespace regs {

class NvicRegs : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0xE000E100U;
    static constexpr int kIrqs = 43;  // interrupt lines of this chip
    // Offsets from the base.
    static constexpr uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180,
                              kIabr = 0x200, kIpr = 0x300, kStir = 0xE00;

    explicit NvicRegs(Mcu& m);
    const char* name() const override { return "NVIC"; }
    uint32_t size() const override { return kStir + 4; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint8_t read8(uint32_t offset) override;
    void write8(uint32_t offset, uint8_t value) override;
    void reset() override;

  private:
    // Bit n of word `word` of a bank, or -1 where no interrupt is wired.
    static int irqOf(uint32_t word, int bit);
    uint32_t bank(uint32_t word, bool (Nvic::*get)(int) const) const;
    Nvic& nvic_;
};

}  // namespace regs
}  // namespace vsim

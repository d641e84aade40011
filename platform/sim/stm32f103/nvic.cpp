#include "nvic.h"

#include "mcu.h"

namespace vsim::regs {

namespace {
constexpr int kFirstIrq = 16;  // exception number of IRQ 0
// Only the upper four bits of a priority byte are implemented.
constexpr uint8_t kPrioMask = 0xF0;
}  // namespace

NvicRegs::NvicRegs(Mcu& m) : nvic_(m.nvic) {}

int NvicRegs::irqOf(uint32_t word, int bit) {
    const int irq = static_cast<int>(word) * 32 + bit;
    return irq < kIrqs ? irq : -1;
}

uint32_t NvicRegs::bank(uint32_t word, bool (Nvic::*get)(int) const) const {
    uint32_t v = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int irq = irqOf(word, bit);
        if (irq >= 0 && (nvic_.*get)(kFirstIrq + irq)) {
            v |= 1U << bit;
        }
    }
    return v;
}

uint32_t NvicRegs::read(uint32_t offset) {
    const uint32_t word = (offset & 0x7FU) / 4U;
    if (offset >= kIpr && offset < kIpr + 0xF0U) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(read8(offset + i)) << (8U * i);
        }
        return v;
    }
    if (offset >= kIabr + 0x20U || word >= 8U) {
        return 0;  // reserved, and STIR (write-only)
    }
    switch (offset & ~0x7FU) {
        case kIser:
        case kIcer:
            return bank(word, &Nvic::enabled);
        case kIspr:
        case kIcpr:
            return bank(word, &Nvic::pending);
        case kIabr:
            return bank(word, &Nvic::isActive);
        default:
            return 0;
    }
}

void NvicRegs::write(uint32_t offset, uint32_t value) {
    if (offset >= kIpr && offset < kIpr + 0xF0U) {
        for (uint32_t i = 0; i < 4; ++i) {
            write8(offset + i, static_cast<uint8_t>(value >> (8U * i)));
        }
        return;
    }
    if (offset == kStir) {
        const int irq = static_cast<int>(value & 0x1FFU);
        if (irq < kIrqs) {
            nvic_.setPending(kFirstIrq + irq);
        }
        return;
    }
    const uint32_t word = (offset & 0x7FU) / 4U;
    if (offset >= kIabr || word >= 8U) {
        return;  // IABR is read-only
    }
    const uint32_t base = offset & ~0x7FU;
    for (int bit = 0; bit < 32; ++bit) {
        const int irq = irqOf(word, bit);
        if (irq < 0 || ((value >> bit) & 1U) == 0U) {
            continue;  // writing 0 has no effect
        }
        const int exc = kFirstIrq + irq;
        switch (base) {
            case kIser:
                nvic_.enable(exc, true);
                break;
            case kIcer:
                nvic_.enable(exc, false);
                break;
            case kIspr:
                nvic_.setPending(exc);
                break;
            case kIcpr:
                nvic_.clearPending(exc);
                break;
            default:
                break;
        }
    }
}

uint8_t NvicRegs::read8(uint32_t offset) {
    if (offset >= kIpr && offset < kIpr + kIrqs) {
        // The engine keeps the four implemented bits as 0..15.
        return static_cast<uint8_t>(nvic_.priority(kFirstIrq + static_cast<int>(offset - kIpr))
                                    << 4);
    }
    if (offset >= kIpr) {
        return 0;
    }
    return Peripheral::read8(offset);
}

void NvicRegs::write8(uint32_t offset, uint8_t value) {
    if (offset >= kIpr && offset < kIpr + kIrqs) {
        nvic_.setPriority(kFirstIrq + static_cast<int>(offset - kIpr),
                          static_cast<uint8_t>((value & kPrioMask) >> 4));
        return;
    }
    if (offset >= kIpr) {
        return;
    }
    // Set/clear banks: the other bytes written as 0 leave their bits alone.
    write(offset & ~3U, static_cast<uint32_t>(value) << ((offset & 3U) * 8U));
}

void NvicRegs::reset() {
    for (int irq = 0; irq < kIrqs; ++irq) {
        const int exc = kFirstIrq + irq;
        nvic_.enable(exc, false);
        nvic_.clearPending(exc);
        nvic_.setPriority(exc, 0);
    }
}

}  // namespace vsim::regs

#include "scb.h"

#include "mcu.h"

namespace vsim::regs {

namespace {

constexpr uint32_t kCpuidValue = 0x411FC231U;  // Cortex-M3 r1p1

// ICSR
constexpr uint32_t kIcsrVectActiveMask = 0x1FFU;
constexpr uint32_t kIcsrRetToBase = 1U << 11;
constexpr uint32_t kIcsrVectPendingShift = 12;
constexpr uint32_t kIcsrIsrPending = 1U << 22;
constexpr uint32_t kIcsrPendStClr = 1U << 25;
constexpr uint32_t kIcsrPendStSet = 1U << 26;
constexpr uint32_t kIcsrPendSvClr = 1U << 27;
constexpr uint32_t kIcsrPendSvSet = 1U << 28;
constexpr uint32_t kIcsrNmiPendSet = 1U << 31;

// VTOR: TBLOFF and TBLBASE, a table on a 128-byte boundary.
constexpr uint32_t kVtorMask = 0x3FFFFF80U;

// AIRCR
constexpr uint32_t kAircrWriteKey = 0x05FAU;
constexpr uint32_t kAircrReadKey = 0xFA05U;
constexpr uint32_t kAircrPrigroupShift = 8;
constexpr uint32_t kAircrSysResetReq = 1U << 2;

constexpr uint32_t kScrMask =
    (1U << 1) | (1U << 2) | (1U << 4);  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
// NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN
constexpr uint32_t kCcrMask = 0x31BU;

// SHCSR: active and pended bits of the system handlers, and the fault enables.
struct ShcsrBit {
    uint32_t bit;
    int exc;
};
constexpr ShcsrBit kShcsrActive[] = {{0, 4}, {1, 5}, {3, 6}, {7, 11}, {8, 12}, {10, 14}, {11, 15}};
constexpr ShcsrBit kShcsrPended[] = {{12, 6}, {13, 4}, {14, 5}, {15, 11}};
constexpr uint32_t kShcsrEnables = 7U << 16;

// The status bits each fault register implements; all clear by writing 1.
constexpr uint32_t kCfsrMask = 0x030F9F9BU;
constexpr uint32_t kHfsrMask = 0xC0000002U;
constexpr uint32_t kDfsrMask = 0x1FU;

// System handlers whose priority byte is implemented (the others read 0).
bool hasPriority(int exc) {
    return exc == 4 || exc == 5 || exc == 6 || exc == 11 || exc == 14 || exc == 15;
}

}  // namespace

ScbRegs::ScbRegs(Mcu& m) : m_(m), nvic_(m.nvic) {}

uint32_t ScbRegs::read(uint32_t offset) {
    switch (offset) {
        case kCpuid:
            return kCpuidValue;
        case kIcsr: {
            // The running handler is the most urgent active one (it pre-empted
            // the others); the pending one the most urgent that is enabled.
            int active = 0;
            int pending = 0;
            bool irqPending = false;
            for (int exc = 1; exc < Nvic::kExceptions; ++exc) {
                if (nvic_.isActive(exc) &&
                    (active == 0 || nvic_.priority(exc) < nvic_.priority(active))) {
                    active = exc;
                }
                if (nvic_.pending(exc) && nvic_.enabled(exc) &&
                    (pending == 0 || nvic_.priority(exc) < nvic_.priority(pending))) {
                    pending = exc;
                }
                irqPending = irqPending || (exc >= 16 && nvic_.pending(exc));
            }
            uint32_t v = static_cast<uint32_t>(active) & kIcsrVectActiveMask;
            v |= static_cast<uint32_t>(pending) << kIcsrVectPendingShift;
            v |= nvic_.active() <= 1 ? kIcsrRetToBase : 0U;
            v |= irqPending ? kIcsrIsrPending : 0U;
            v |= nvic_.pending(15) ? kIcsrPendStSet : 0U;
            v |= nvic_.pending(14) ? kIcsrPendSvSet : 0U;
            v |= nvic_.pending(2) ? kIcsrNmiPendSet : 0U;
            return v;
        }
        case kVtor:
            return m_.vtor & kVtorMask;
        case kAircr:
            return (kAircrReadKey << 16) | (prigroup_ << kAircrPrigroupShift);
        case kScr:
            return scr_;
        case kCcr:
            return ccr_;
        case kShpr1:
        case kShpr2:
        case kShpr3: {
            uint32_t v = 0;
            for (uint32_t i = 0; i < 4; ++i) {
                v |= static_cast<uint32_t>(read8(offset + i)) << (8U * i);
            }
            return v;
        }
        case kShcsr: {
            uint32_t v = shcsrEnables_;
            for (const ShcsrBit& b : kShcsrActive) {
                v |= nvic_.isActive(b.exc) ? 1U << b.bit : 0U;
            }
            for (const ShcsrBit& b : kShcsrPended) {
                v |= nvic_.pending(b.exc) ? 1U << b.bit : 0U;
            }
            return v;
        }
        case kCfsr:
            return cfsr_;
        case kHfsr:
            return hfsr_;
        case kDfsr:
            return dfsr_;
        case kMmfar:
            return mmfar_;
        case kBfar:
            return bfar_;
        default:
            return 0;  // AFSR: no auxiliary faults on this core
    }
}

void ScbRegs::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kIcsr:
            if ((value & kIcsrPendStClr) != 0U) {
                nvic_.clearPending(15);
            }
            if ((value & kIcsrPendSvClr) != 0U) {
                nvic_.clearPending(14);
            }
            if ((value & kIcsrPendStSet) != 0U) {
                nvic_.setPending(15);
            }
            if ((value & kIcsrPendSvSet) != 0U) {
                nvic_.setPending(14);
            }
            if ((value & kIcsrNmiPendSet) != 0U) {
                nvic_.setPending(2);
            }
            break;
        case kVtor:
            m_.vtor = value & kVtorMask;
            break;
        case kAircr:
            if ((value >> 16) != kAircrWriteKey) {
                break;  // without the key the write is ignored
            }
            prigroup_ = (value >> kAircrPrigroupShift) & 7U;
            if ((value & kAircrSysResetReq) != 0U) {
                ++resetRequests_;
                m_.note("system reset request");
                if (onSystemReset) {
                    onSystemReset();
                }
            }
            break;
        case kScr:
            scr_ = value & kScrMask;
            break;
        case kCcr:
            ccr_ = value & kCcrMask;
            break;
        case kShpr1:
        case kShpr2:
        case kShpr3:
            for (uint32_t i = 0; i < 4; ++i) {
                write8(offset + i, static_cast<uint8_t>(value >> (8U * i)));
            }
            break;
        case kShcsr:
            // Enables and pended bits; the active bits follow the engine.
            shcsrEnables_ = value & kShcsrEnables;
            for (const ShcsrBit& b : kShcsrPended) {
                if (((value >> b.bit) & 1U) != 0U) {
                    nvic_.setPending(b.exc);
                } else {
                    nvic_.clearPending(b.exc);
                }
            }
            break;
        case kCfsr:
            cfsr_ &= ~(value & kCfsrMask);
            break;
        case kHfsr:
            hfsr_ &= ~(value & kHfsrMask);
            break;
        case kDfsr:
            dfsr_ &= ~(value & kDfsrMask);
            break;
        case kMmfar:
            mmfar_ = value;
            break;
        case kBfar:
            bfar_ = value;
            break;
        default:
            break;
    }
}

uint8_t ScbRegs::read8(uint32_t offset) {
    if (offset >= kShpr1 && offset < kShcsr) {
        const int exc = 4 + static_cast<int>(offset - kShpr1);
        return hasPriority(exc) ? static_cast<uint8_t>(nvic_.priority(exc) << 4) : 0U;
    }
    return Peripheral::read8(offset);
}

void ScbRegs::write8(uint32_t offset, uint8_t value) {
    if (offset >= kShpr1 && offset < kShcsr) {
        const int exc = 4 + static_cast<int>(offset - kShpr1);
        if (hasPriority(exc)) {
            nvic_.setPriority(exc, static_cast<uint8_t>(value >> 4));
        }
        return;
    }
    const uint32_t word = offset & ~3U;
    if (word == kIcsr || word == kAircr || word == kCfsr || word == kHfsr || word == kDfsr) {
        // Bits that act when written as 1: the other bytes must not act again.
        write(word, static_cast<uint32_t>(value) << ((offset & 3U) * 8U));
        return;
    }
    Peripheral::write8(offset, value);
}

void ScbRegs::raiseFault(uint32_t cfsr, uint32_t hfsr) {
    cfsr_ |= cfsr & kCfsrMask;
    hfsr_ |= hfsr & kHfsrMask;
}

void ScbRegs::reset() {
    m_.vtor = 0;
    prigroup_ = 0;
    scr_ = ccr_ = shcsrEnables_ = 0;
    cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = 0;
    for (int exc = 4; exc < 16; ++exc) {
        if (hasPriority(exc)) {
            nvic_.setPriority(exc, 0);
        }
        nvic_.clearPending(exc);
    }
    nvic_.clearPending(2);
}

}  // namespace vsim::regs

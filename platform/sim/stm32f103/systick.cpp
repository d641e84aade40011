#include "systick.h"

#include "mcu.h"

namespace vsim::regs {

namespace {
constexpr uint32_t kCounterMask = 0x00FFFFFFU;
constexpr uint32_t kCtrlMask =
    SysTickRegs::kEnable | SysTickRegs::kTickInt | SysTickRegs::kClkSource;
}  // namespace

SysTickRegs::SysTickRegs(Mcu& m) : m_(m) {
    m_.onSysTickWrap = [this] { wrapped(); };
    reset();
}

SysTickRegs::~SysTickRegs() {
    m_.onSysTickWrap = nullptr;
}

// CLKSOURCE 1: the core clock; 0: the external reference, HCLK / 8.
uint32_t SysTickRegs::clockHz() const {
    return (ctrl_ & kClkSource) != 0U ? m_.hclk : m_.hclk / 8U;
}

// Counter clocks left to the next wrap, rounded down: at most the value the
// counter started this run from.
uint32_t SysTickRegs::current() const {
    if (engineRun_ == 0U) {
        return val_;
    }
    const Time due = m_.sysTickDue();
    const Time left = due > m_.now() ? due - m_.now() : 0;
    const uint64_t clocks = left * clockHz() / 1000000000ULL;
    const uint32_t top = engineRun_ == load_ + 1U ? load_ : engineRun_;
    return clocks < top ? static_cast<uint32_t>(clocks) : top;
}

void SysTickRegs::runFor(uint32_t clocks) {
    engineRun_ = clocks;
    if (clocks == 0U) {
        m_.configSysTick(0);
        return;
    }
    // The engine counts core clocks; the reference clock is eight of them.
    const uint32_t coreClocks = (ctrl_ & kClkSource) != 0U ? clocks : clocks * 8U;
    m_.configSysTick(coreClocks - 1U);
}

// The counter reached 0: COUNTFLAG, and the reload value (which may have
// changed since the last reload, or the first run may have started from a
// value other than it) decides when the next wrap comes.
void SysTickRegs::wrapped() {
    countFlag_ = true;
    val_ = 0;
    if (engineRun_ != load_ + 1U) {
        runFor(load_ == 0U ? 0U : load_ + 1U);
    }
}

uint32_t SysTickRegs::read(uint32_t offset) {
    switch (offset) {
        case kCtrl: {
            const uint32_t v = ctrl_ | (countFlag_ ? kCountFlag : 0U);
            countFlag_ = false;  // cleared by this read
            return v;
        }
        case kLoad:
            return load_;
        case kVal:
            return current();
        case kCalib:
            return kCalibValue;
        default:
            return 0;
    }
}

void SysTickRegs::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCtrl: {
            const bool was = engineRun_ != 0U;
            const uint32_t valNow = current();
            const uint32_t changed = ctrl_ ^ (value & kCtrlMask);
            ctrl_ = value & kCtrlMask;
            m_.sysTickInterrupt = (ctrl_ & kTickInt) != 0U;
            if (!running()) {
                if (was) {
                    val_ = valNow;
                    runFor(0);
                }
            } else if (!was || (changed & kClkSource) != 0U) {
                // From 0 the counter first loads the reload value.
                runFor(valNow == 0U ? load_ + 1U : valNow);
            }
            break;
        }
        case kLoad:
            load_ = value & kCounterMask;  // taken at the next reload
            if (running() && engineRun_ == 0U) {
                runFor(load_ + 1U);
            }
            break;
        case kVal:
            // Any write clears the counter and COUNTFLAG; a running counter
            // reloads on its next clock.
            val_ = 0;
            countFlag_ = false;
            if (running()) {
                runFor(load_ + 1U);
            }
            break;
        default:
            break;
    }
}

void SysTickRegs::reset() {
    ctrl_ = 0;
    load_ = 0;
    val_ = 0;
    countFlag_ = false;
    m_.sysTickInterrupt = false;
    runFor(0);
}

}  // namespace vsim::regs

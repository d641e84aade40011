#include "gpio.h"

#include "mcu.h"

namespace vsim::regs {

namespace {

constexpr uint32_t kPins = 0xFFFFU;

// A pin's CNF bits in an input (MODE 00) and an output field.
constexpr uint32_t kCnfAnalog = 0U;
constexpr uint32_t kCnfPull = 2U;
constexpr uint32_t kCnfAlternate = 2U;  // bit 3 of an output field

}  // namespace

Gpio::Gpio(char port, GpioPort* engine) : engine_(engine) {
    name_[4] = port;
    reset();
}

void Gpio::reset() {
    cr_[0] = cr_[1] = 0x44444444U;  // every pin a floating input
    odr_ = 0;
    lck_ = 0;
    lockStep_ = 0;
    locked_ = false;
    if (engine_ != nullptr) {
        for (int n = 0; n < 16; ++n) {
            // Input first, so that an output going to 0 does not glitch.
            configureEngine(n);
            engine_->write(n, false);
        }
    }
}

uint32_t Gpio::read(uint32_t offset) {
    switch (offset) {
        case kCrl:
            return cr_[0];
        case kCrh:
            return cr_[1];
        case kIdr: {
            uint32_t idr = 0;
            for (int n = 0; n < 16; ++n) {
                if (inputLevel(n)) {
                    idr |= 1U << n;
                }
            }
            return idr;
        }
        case kOdr:
            return odr_;
        case kLckr:
            return readLock();
        default:
            return 0;  // BSRR and BRR are write-only
    }
}

void Gpio::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCrl:
            writeConfig(0, value);
            break;
        case kCrh:
            writeConfig(1, value);
            break;
        case kOdr:
            writeOdr(value & kPins);
            break;
        case kBsrr: {
            // Set wins over reset for a pin whose two bits are both 1.
            const uint32_t set = value & kPins;
            const uint32_t clear = value >> 16;
            writeOdr((odr_ & ~clear) | set);
            break;
        }
        case kBrr:
            writeOdr(odr_ & ~(value & kPins));
            break;
        case kLckr:
            writeLock(value);
            break;
        default:
            break;
    }
}

void Gpio::writeConfig(int half, uint32_t value) {
    const uint32_t old = cr_[half];
    uint32_t frozen = 0;
    if (locked_) {
        for (int i = 0; i < 8; ++i) {
            if (((lck_ >> (half * 8 + i)) & 1U) != 0U) {
                frozen |= 0xFU << (i * 4);
            }
        }
    }
    cr_[half] = Merge(old, value, ~frozen);
    for (int i = 0; i < 8; ++i) {
        if (((old ^ cr_[half]) >> (i * 4) & 0xFU) != 0U) {
            configureEngine(half * 8 + i);
        }
    }
}

void Gpio::writeOdr(uint32_t value) {
    const uint32_t changed = odr_ ^ value;
    odr_ = value;
    if (engine_ == nullptr) {
        return;
    }
    for (int n = 0; n < 16; ++n) {
        if (((changed >> n) & 1U) == 0U) {
            continue;
        }
        engine_->write(n, ((odr_ >> n) & 1U) != 0U);
        if ((field(n) >> 2) == kCnfPull && (field(n) & 3U) == 0U) {
            configureEngine(n);  // the latch chooses the pull of an input
        }
    }
}

// The engine's view of the pin's field. The engine drives both levels of an
// open-drain output; reserved input configuration 11 acts as a floating input.
void Gpio::configureEngine(int n) {
    if (engine_ == nullptr) {
        return;
    }
    const uint32_t f = field(n);
    const uint32_t cnf = f >> 2;
    PinMode mode = PinMode::Input;
    uint8_t pull = GPIO_NOPULL;
    if ((f & 3U) != 0U) {
        mode = (cnf & kCnfAlternate) != 0U ? PinMode::AltOutput : PinMode::Output;
    } else if (cnf == kCnfAnalog) {
        mode = PinMode::Analog;
    } else if (cnf == kCnfPull) {
        pull = ((odr_ >> n) & 1U) != 0U ? GPIO_PULLUP : GPIO_PULLDOWN;
    }
    engine_->configure(n, mode, pull, engine_->pin(n).extiEdge);
}

// What IDR shows of a pin: the Schmitt trigger's output, off (0) in analog
// mode. Without an engine nothing drives the pin but the port itself.
bool Gpio::inputLevel(int n) {
    const uint32_t f = field(n);
    const bool output = (f & 3U) != 0U;
    if (!output && (f >> 2) == kCnfAnalog) {
        return false;
    }
    if (engine_ != nullptr) {
        return engine_->read(n);
    }
    if (output) {
        return ((f >> 2) & kCnfAlternate) == 0U && ((odr_ >> n) & 1U) != 0U;
    }
    return pulledUp(n);
}

// LCKK 1, 0, 1 with LCK unchanged, then a read that sees LCKK 0: from then
// on the locked pins' fields and LCKR itself stay until reset. Anything else
// aborts the sequence; a write of LCKK 1 starts it again.
void Gpio::writeLock(uint32_t value) {
    if (locked_) {
        return;
    }
    const uint32_t lck = value & kPins;
    const bool key = (value & kLckk) != 0U;
    const bool expected = lockStep_ != 1;  // 1, 0, 1
    if (lockStep_ < 3 && key == expected && (lockStep_ == 0 || lck == lck_)) {
        ++lockStep_;
    } else {
        lockStep_ = key ? 1 : 0;
    }
    lck_ = lck;
}

uint32_t Gpio::readLock() {
    if (locked_) {
        return lck_ | kLckk;
    }
    if (lockStep_ == 3) {
        locked_ = true;
        lockStep_ = 0;
    }
    return lck_;
}

}  // namespace vsim::regs

#include "tim.h"

#include "mcu.h"

namespace vsim::regs {

namespace {

// Writable bits of each register, by kind: advanced then general-purpose.
struct Masks {
    uint32_t cr2, dier, sr, egr, ccer;
};
constexpr Masks kAdvanced{0x7FFDU, 0x7FFFU, 0x1EFFU, 0xFFU, 0x3FFFU};
constexpr Masks kGeneral{0x00F8U, 0x5F5FU, 0x1E5FU, 0x5FU, 0x3333U};
constexpr uint32_t kCr1Mask = 0x03FFU;
constexpr uint32_t kSmcrMask = 0xFFF7U;
constexpr uint32_t kDcrMask = 0x1F1FU;

constexpr uint32_t kCompareFlags = 0x1EU;  // CC1IF..CC4IF
constexpr uint32_t kOisBits = 0x7F00U;     // CR2 output idle states
constexpr uint32_t kCcxS = 3U;             // per CCMR channel byte
constexpr uint32_t kOcPreload = 1U << 3;
constexpr uint32_t kOcModeShift = 4;
constexpr uint32_t kOcLockedByLevel3 = kOcPreload | (7U << kOcModeShift);
constexpr uint32_t kCcE = 1U << 0;  // per CCER channel nibble
constexpr uint32_t kCcP = 1U << 1;
constexpr uint32_t kCcNP = 1U << 3;
constexpr uint32_t kBdtrLock = 3U << Tim::kLockShift;
constexpr uint32_t kBdtrLevel1 = 0x00FFU | (1U << 12) | (1U << 13) | Tim::kAoe;  // DTG BKE BKP AOE

// TIM1's break and trigger/commutation interrupts.
constexpr int kTim1BrkExc = 16 + 24;
constexpr int kTim1TrgComExc = 16 + 26;

const Masks& MasksOf(bool advanced) {
    return advanced ? kAdvanced : kGeneral;
}

}  // namespace

Tim::Tim(Mcu& mcu, Timer& engine, Kind kind) : mcu_(mcu), t_(engine), kind_(kind) {
    t_.onOverflow = [this] { return overflow(); };
    reset();
}

Tim::~Tim() {
    t_.onOverflow = nullptr;
}

const char* Tim::name() const {
    return t_.name();
}

uint32_t Tim::engineFlags() const {
    // A general-purpose timer has one vector for every event: the engine's
    // line serves TIF too.
    return kUif | kCompareFlags | (advanced() ? 0U : kTif);
}

void Tim::reset() {
    t_.reset();
    cr1_ = cr2_ = smcr_ = dier_ = ownFlags_ = ccer_ = 0;
    ccmr_ = {};
    psc_ = 0;
    arr_ = 0xFFFF;
    rcr_ = repetitions_ = 0;
    bdtr_ = dcr_ = 0;
    lockFrozen_ = false;
    updateLines();
}

uint32_t Tim::read(uint32_t offset) {
    const bool adv = advanced();
    switch (offset) {
        case kCr1:
            return cr1_;
        case kCr2:
            return cr2_;
        case kSmcr:
            return smcr_;
        case kDier:
            return dier_;
        case kSr:
            return (t_.sr() & engineFlags()) | ownFlags_;
        case kCcmr1:
        case kCcmr2:
            return ccmr_[(offset - kCcmr1) / 4];
        case kCcer:
            return ccer_;
        case kCnt:
            return t_.counter();
        case kPsc:
            return psc_;
        case kArr:
            return arr_;
        case kRcr:
            return adv ? rcr_ : 0U;
        case kCcr1:
        case kCcr2:
        case kCcr3:
        case kCcr4:
            return t_.compare(static_cast<int>((offset - kCcr1) / 4));
        case kBdtr:
            return adv ? bdtr_ : 0U;
        case kDcr:
            return dcr_;
        case kDmar: {
            // Outside a DMA burst the access reaches the register at DBA.
            const uint32_t target = (dcr_ & 0x1FU) * 4U;
            return target < kDmar ? read(target) : 0U;
        }
        default:
            return 0;  // EGR is write-only; reserved offsets
    }
}

void Tim::write(uint32_t offset, uint32_t value) {
    const bool adv = advanced();
    const Masks& mask = MasksOf(adv);
    switch (offset) {
        case kCr1:
            writeCr1(value);
            break;
        case kCr2: {
            uint32_t writable = mask.cr2;
            if (lockLevel() >= 1U) {
                writable &= ~kOisBits;
            }
            cr2_ = Merge(cr2_, value, writable);
            break;
        }
        case kSmcr:
            smcr_ = value & kSmcrMask;
            break;
        case kDier: {
            dier_ = value & mask.dier;
            const uint32_t engineBits = engineFlags();
            // Off first, then on: a source that stays enabled keeps its line.
            t_.enableIt(engineBits & ~dier_, false);
            t_.enableIt(engineBits & dier_, true);
            updateLines();
            break;
        }
        case kSr:
            writeSr(value & 0xFFFFU);
            break;
        case kEgr:
            writeEgr(value & mask.egr);
            break;
        case kCcmr1:
        case kCcmr2:
            writeCcmr(static_cast<int>((offset - kCcmr1) / 4), value & 0xFFFFU);
            break;
        case kCcer:
            writeCcer(value & mask.ccer);
            break;
        case kCnt:
            t_.setCounter(value & 0xFFFFU);
            break;
        case kPsc:
            psc_ = value & 0xFFFFU;  // taken at the next update event
            break;
        case kArr:
            arr_ = value & 0xFFFFU;
            if ((cr1_ & kArpe) == 0U) {
                t_.setAutoreload(arr_);
            }
            break;
        case kRcr:
            if (adv) {
                rcr_ = value & 0xFFU;  // taken at the next update event
            }
            break;
        case kCcr1:
        case kCcr2:
        case kCcr3:
        case kCcr4: {
            // An input channel's register holds captures: software cannot write it.
            const int ch = static_cast<int>((offset - kCcr1) / 4);
            if (isOutput(ch)) {
                t_.setCompare(ch, value & 0xFFFFU);
            }
            break;
        }
        case kBdtr:
            if (adv) {
                writeBdtr(value & 0xFFFFU);
            }
            break;
        case kDcr:
            dcr_ = value & kDcrMask;
            break;
        case kDmar: {
            const uint32_t target = (dcr_ & 0x1FU) * 4U;
            if (target < kDmar) {
                write(target, value);
            }
            break;
        }
        default:
            break;
    }
}

void Tim::writeCr1(uint32_t value) {
    const uint32_t old = cr1_;
    cr1_ = value & kCr1Mask;
    // Preload off: the preload register is the active one again.
    if ((cr1_ & kArpe) == 0U && arr_ != t_.autoreload()) {
        t_.setAutoreload(arr_);
    }
    if ((cr1_ & kCen) != 0U && (old & kCen) == 0U) {
        t_.start();
    } else if ((cr1_ & kCen) == 0U && (old & kCen) != 0U) {
        t_.stop();
    }
}

void Tim::writeSr(uint32_t value) {
    const uint32_t clearable = MasksOf(advanced()).sr;
    const uint32_t engineBits = engineFlags();
    const uint32_t clear = engineBits & ~value & t_.sr();
    if (clear != 0U) {
        t_.clearFlags(clear);
    }
    ownFlags_ = ClearByZero(ownFlags_, value, clearable & ~engineBits);
    updateLines();
}

void Tim::writeEgr(uint32_t value) {
    if ((value & kUif) != 0U) {
        // UG: counter and prescaler restart; unless updates are disabled, the
        // preloads are transferred and (URS clear) UIF is set.
        if ((cr1_ & kUdis) != 0U) {
            t_.generateUpdate(false, false);
        } else {
            transferPreloads();
            repetitions_ = rcr_;
            t_.generateUpdate(true, (cr1_ & kUrs) == 0U);
            if (advanced() && (bdtr_ & kAoe) != 0U) {
                bdtr_ |= kMoe;
                applyEnables();
            }
        }
    }
    uint32_t engineRaise = 0;
    for (int ch = 0; ch < 4; ++ch) {
        const uint32_t bit = kCc1if << ch;
        if ((value & bit) == 0U) {
            continue;
        }
        // An input channel that captures over an unread capture overruns.
        if (!isOutput(ch) && (t_.sr() & bit) != 0U) {
            ownFlags_ |= kCc1of << ch;
        }
        engineRaise |= bit;
    }
    if ((value & kTif) != 0U) {
        if (advanced()) {
            ownFlags_ |= kTif;
        } else {
            engineRaise |= kTif;
        }
    }
    if ((value & kComif) != 0U) {
        ownFlags_ |= kComif;  // EGR only has COMG on TIM1
    }
    if ((value & kBif) != 0U) {
        // A break: outputs off, flag set.
        ownFlags_ |= kBif;
        bdtr_ &= ~kMoe;
        applyEnables();
    }
    if (engineRaise != 0U) {
        t_.raiseFlags(engineRaise);
    }
    updateLines();
}

void Tim::writeCcmr(int index, uint32_t value) {
    const uint32_t old = ccmr_[index];
    uint32_t next = value;
    for (int k = 0; k < 2; ++k) {
        const int ch = index * 2 + k;
        const uint32_t shift = 8U * static_cast<uint32_t>(k);
        // The selection only changes while the channel is off.
        if ((ccer_ & (kCcE << (4 * ch))) != 0U) {
            next = (next & ~(kCcxS << shift)) | (old & (kCcxS << shift));
        }
        if (advanced() && lockLevel() == 3U && ((old >> shift) & kCcxS) == 0U) {
            const uint32_t locked = kOcLockedByLevel3 << shift;
            next = (next & ~locked) | (old & locked);
        }
    }
    ccmr_[index] = next;
    for (int k = 0; k < 2; ++k) {
        const int ch = index * 2 + k;
        const uint32_t byte = (next >> (8 * k)) & 0xFFU;
        const uint32_t oldByte = (old >> (8 * k)) & 0xFFU;
        if ((byte & kCcxS) != 0U) {
            continue;  // an input: the compare engine does not see it
        }
        t_.setComparePreload(ch, (byte & kOcPreload) != 0U);
        const auto mode = static_cast<uint8_t>((byte >> kOcModeShift) & 7U);
        if (mode != ((oldByte >> kOcModeShift) & 7U) || (oldByte & kCcxS) != 0U) {
            t_.setOutputCompareMode(ch, mode);
        }
    }
    applyEnables();
}

void Tim::writeCcer(uint32_t value) {
    uint32_t next = value;
    if (advanced() && lockLevel() >= 2U) {
        for (int ch = 0; ch < 4; ++ch) {
            if (isOutput(ch)) {
                const uint32_t locked = (kCcP | kCcNP) << (4 * ch);
                next = (next & ~locked) | (ccer_ & locked);
            }
        }
    }
    ccer_ = next;
    for (int ch = 0; ch < 4; ++ch) {
        t_.setPolarity(ch, (ccer_ & (kCcP << (4 * ch))) != 0U);
    }
    applyEnables();
}

void Tim::writeBdtr(uint32_t value) {
    uint32_t writable = 0xFFFFU;
    if (lockFrozen_) {
        writable &= ~kBdtrLock;
    }
    const uint32_t level = lockLevel();
    if (level >= 1U) {
        writable &= ~kBdtrLevel1;
    }
    if (level >= 2U) {
        writable &= ~(kOssi | kOssr);
    }
    bdtr_ = Merge(bdtr_, value, writable);
    lockFrozen_ = true;
    applyEnables();
}

void Tim::transferPreloads() {
    if (t_.prescaler() != psc_) {
        t_.setPrescaler(psc_);
    }
    if ((cr1_ & kArpe) != 0U && t_.autoreload() != arr_) {
        t_.setAutoreload(arr_);
    }
}

void Tim::applyEnables() {
    const bool main = !advanced() || (bdtr_ & kMoe) != 0U;
    for (int ch = 0; ch < 4; ++ch) {
        const bool on = main && isOutput(ch) && (ccer_ & (kCcE << (4 * ch))) != 0U;
        if (t_.channelEnabled(ch) != on) {
            t_.enableChannel(ch, on);
        }
    }
}

void Tim::updateLines() {
    if (!advanced()) {
        return;
    }
    const uint32_t active = ownFlags_ & dier_;
    mcu_.nvic.setLine(kTim1BrkExc, (active & kBif) != 0U);
    mcu_.nvic.setLine(kTim1TrgComExc, (active & (kTif | kComif)) != 0U);
}

bool Tim::overflow() {
    if ((cr1_ & kUdis) != 0U) {
        return false;
    }
    if (advanced()) {
        // The repetition counter lets RCR + 1 overflows make one update.
        if (repetitions_ > 0U) {
            --repetitions_;
            return false;
        }
        repetitions_ = rcr_;
    }
    transferPreloads();
    if (advanced() && (bdtr_ & kAoe) != 0U && (bdtr_ & kMoe) == 0U) {
        bdtr_ |= kMoe;
        applyEnables();
    }
    if ((cr1_ & kOpm) != 0U) {
        cr1_ &= ~kCen;
        t_.stop();
    }
    return true;
}

}  // namespace vsim::regs

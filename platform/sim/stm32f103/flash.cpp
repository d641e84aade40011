#include "flash.h"

namespace vsim::regs {

namespace {

// ACR: LATENCY, HLFCYA, PRFTBE; PRFTBS shows whether the prefetch buffer
// is on.
constexpr uint32_t kAcrWritable = 0x1FU, kPrftbe = 1U << 4, kPrftbs = 1U << 5;

// SR.
constexpr uint32_t kBsy = 1U << 0, kPgerr = 1U << 2, kWrprterr = 1U << 4, kEop = 1U << 5;
constexpr uint32_t kSrClearable = kPgerr | kWrprterr | kEop;

// CR.
constexpr uint32_t kPg = 1U << 0, kPer = 1U << 1, kMer = 1U << 2, kStrt = 1U << 6;
constexpr uint32_t kLock = 1U << 7, kOptwre = 1U << 9, kErrie = 1U << 10, kEopie = 1U << 12;
constexpr uint32_t kCrWritable = kPg | kPer | kMer | (3U << 4) | kErrie | kEopie;

}  // namespace

Flash::Flash(Mcu& m) : m_(m), ev_([this] { done(); }) {
    m_.sched.add(&ev_);
    reset();
}

Flash::~Flash() {
    m_.sched.cancel(&ev_);
}

void Flash::reset() {
    m_.sched.cancel(&ev_);
    op_ = Op::kNone;
    acr_ = kPrftbe | kPrftbs;
    sr_ = 0;
    cr_ = kLock;
    ar_ = 0;
    keyStep_ = optKeyStep_ = 0;
    lockedOut_ = false;
    updateIrq();
}

uint16_t Flash::readHalfWord(uint32_t address) const {
    const uint32_t word = m_.readWord(address & ~3U);
    return static_cast<uint16_t>(word >> ((address & 2U) * 8U));
}

bool Flash::protectedPage(uint32_t address) const {
    const uint32_t page = (address - kBase) / kPageBytes;
    return ((wrpr >> (page / 4U)) & 1U) == 0U;
}

void Flash::writeHalfWord(uint32_t address, uint16_t value) {
    if ((cr_ & (kPg | kLock)) != kPg || op_ != Op::kNone || address < kBase ||
        address - kBase >= kBytes || (address & 1U) != 0U) {
        return;
    }
    if (protectedPage(address)) {
        sr_ |= kWrprterr;
        updateIrq();
        return;
    }
    // Only an erased half-word takes a value, save 0x0000 which any takes.
    if (readHalfWord(address) != 0xFFFFU && value != 0U) {
        sr_ |= kPgerr;
        updateIrq();
        return;
    }
    opAddress_ = address;
    opValue_ = value;
    begin(Op::kProgram, kProgramNs);
}

void Flash::begin(Op op, Time ns) {
    op_ = op;
    sr_ |= kBsy;
    m_.sched.schedule(&ev_, m_.now() + ns);
}

void Flash::done() {
    switch (op_) {
        case Op::kProgram: {
            const uint32_t at = opAddress_ & ~3U;
            const uint32_t shift = (opAddress_ & 2U) * 8U;
            const uint32_t word = m_.readWord(at);
            m_.writeWord(at, (word & ~(0xFFFFU << shift)) | (uint32_t{opValue_} << shift));
            break;
        }
        case Op::kPageErase:
        case Op::kMassErase: {
            const uint32_t from = op_ == Op::kMassErase ? kBase : opAddress_;
            const uint32_t bytes = op_ == Op::kMassErase ? kBytes : kPageBytes;
            for (uint32_t a = from; a < from + bytes; a += 4U) {
                m_.writeWord(a, 0xFFFFFFFFU);
            }
            cr_ &= ~kStrt;
            break;
        }
        default:
            break;
    }
    op_ = Op::kNone;
    sr_ = (sr_ & ~kBsy) | kEop;
    updateIrq();
}

void Flash::updateIrq() {
    const bool eop = (sr_ & kEop) != 0U && (cr_ & kEopie) != 0U;
    const bool err = (sr_ & (kPgerr | kWrprterr)) != 0U && (cr_ & kErrie) != 0U;
    m_.nvic.setLine(kExc, eop || err);
}

uint32_t Flash::read(uint32_t offset) {
    switch (offset) {
        case kAcr:
            return acr_;
        case kSr:
            return sr_;
        case kCr:
            return cr_;
        case kAr:
            return ar_;
        case kObr:
            return obr;
        case kWrpr:
            return wrpr;
        default:
            return 0;  // the key registers are write-only
    }
}

void Flash::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kAcr:
            acr_ = Merge(acr_, value, kAcrWritable);
            acr_ = (acr_ & ~kPrftbs) | ((acr_ & kPrftbe) != 0U ? kPrftbs : 0U);
            break;
        case kKeyr:
            if ((cr_ & kLock) == 0U || lockedOut_) {
                break;
            }
            if (keyStep_ == 0 && value == kKey1) {
                keyStep_ = 1;
            } else if (keyStep_ == 1 && value == kKey2) {
                keyStep_ = 0;
                cr_ &= ~kLock;
            } else {
                lockedOut_ = true;
            }
            break;
        case kOptkeyr:
            if ((cr_ & kLock) != 0U) {
                break;
            }
            if (optKeyStep_ == 0 && value == kKey1) {
                optKeyStep_ = 1;
            } else if (optKeyStep_ == 1 && value == kKey2) {
                optKeyStep_ = 0;
                cr_ |= kOptwre;
            } else {
                optKeyStep_ = 0;
            }
            break;
        case kSr:
            sr_ &= ~(value & kSrClearable);
            updateIrq();
            break;
        case kCr: {
            if ((cr_ & kLock) != 0U) {
                break;  // locked: only the key sequence opens it
            }
            cr_ = Merge(cr_, value, kCrWritable);
            cr_ &= (value & kOptwre) | ~kOptwre;  // OPTWRE is cleared by writing 0
            cr_ |= value & kLock;
            if ((value & kStrt) != 0U && op_ == Op::kNone && (cr_ & kLock) == 0U) {
                if ((cr_ & kMer) != 0U) {
                    cr_ |= kStrt;
                    begin(Op::kMassErase, kMassEraseNs);
                } else if ((cr_ & kPer) != 0U && ar_ >= kBase && ar_ - kBase < kBytes) {
                    opAddress_ = ar_ & ~(kPageBytes - 1U);
                    if (protectedPage(opAddress_)) {
                        sr_ |= kWrprterr;
                    } else {
                        cr_ |= kStrt;
                        begin(Op::kPageErase, kPageEraseNs);
                    }
                }
            }
            updateIrq();
            break;
        }
        case kAr:
            if (op_ == Op::kNone) {
                ar_ = value;
            }
            break;
        default:
            break;
    }
}

}  // namespace vsim::regs

#include "backup.h"

namespace vsim::regs {

namespace {

constexpr Time kNsPerSecond = 1000000000ULL;

// PWR_CR: LPDS, PDDS, PVDE, PLS, DBP; CWUF and CSBF clear the flags and
// read 0. PWR_CSR: EWUP writable, WUF, SBF, PVDO read-only.
constexpr uint32_t kPwrCrStored = 0x1F3U, kPwrCwuf = 1U << 2, kPwrCsbf = 1U << 3;
constexpr uint32_t kPwrEwup = 1U << 8, kPwrWuf = 1U << 0, kPwrSbf = 1U << 1;

// BKP_CSR: CTE and CTI clear TEF and TIF and read 0; TPIE is stored.
constexpr uint32_t kBkpCte = 1U << 0, kBkpCti = 1U << 1, kBkpTpie = 1U << 2;
constexpr uint32_t kBkpTef = 1U << 8, kBkpTif = 1U << 9;

// RTC_CRL.
constexpr uint32_t kSecf = 1U << 0, kAlrf = 1U << 1, kOwf = 1U << 2, kRsf = 1U << 3;
constexpr uint32_t kCnf = 1U << 4, kRtoff = 1U << 5;
constexpr uint32_t kCrlFlags = kSecf | kAlrf | kOwf | kRsf;

}  // namespace

// ---------------------------------------------------------------- PWR

uint32_t Pwr::read(uint32_t offset) {
    if (!m_.gates[RCC_GATE_PWR]) {
        return 0;
    }
    if (offset == kCr) {
        return cr_;
    }
    return offset == kCsr ? csr_ : 0U;
}

void Pwr::write(uint32_t offset, uint32_t value) {
    if (!m_.gates[RCC_GATE_PWR]) {
        return;
    }
    if (offset == kCr) {
        cr_ = value & kPwrCrStored;
        csr_ &= ~(((value & kPwrCwuf) != 0U ? kPwrWuf : 0U) |
                  ((value & kPwrCsbf) != 0U ? kPwrSbf : 0U));
    } else if (offset == kCsr) {
        csr_ = Merge(csr_, value, kPwrEwup);
    }
}

// ---------------------------------------------------------------- BKP

Bkp::Bkp(Mcu& m, Rcc& rcc, const Pwr& pwr) : m_(m), pwr_(pwr) {
    rcc.onBackupDomainReset.push_back([this] { resetDomain(); });
}

void Bkp::resetDomain() {
    dr_ = {};
    rtccr_ = cr_ = csr_ = 0;
}

uint32_t Bkp::read(uint32_t offset) {
    if (!m_.gates[RCC_GATE_BKP]) {
        return 0;
    }
    if (offset >= kDr1 && offset < kDr1 + 4U * dr_.size()) {
        return dr_[(offset - kDr1) / 4U];
    }
    switch (offset) {
        case kRtccr:
            return rtccr_;
        case kCr:
            return cr_;
        case kCsr:
            return csr_;
        default:
            return 0;
    }
}

void Bkp::write(uint32_t offset, uint32_t value) {
    if (!m_.gates[RCC_GATE_BKP] || !pwr_.backupWritable()) {
        return;
    }
    if (offset >= kDr1 && offset < kDr1 + 4U * dr_.size()) {
        dr_[(offset - kDr1) / 4U] = static_cast<uint16_t>(value);
        return;
    }
    switch (offset) {
        case kRtccr:
            rtccr_ = value & 0x3FFU;  // CAL, CCO, ASOE, ASOS
            break;
        case kCr:
            cr_ = value & 3U;  // TPE, TPAL
            break;
        case kCsr:
            csr_ = Merge(csr_, value, kBkpTpie);
            csr_ &= ~(((value & kBkpCte) != 0U ? kBkpTef : 0U) |
                      ((value & kBkpCti) != 0U ? kBkpTif : 0U));
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- RTC

Rtc::Rtc(Mcu& m, Rcc& rcc, const Pwr& pwr)
    : m_(m),
      rcc_(rcc),
      pwr_(pwr),
      irqEv_([this] {
          sync();
          schedule();
      }),
      writeEv_([this] { writeDone(); }) {
    m_.sched.add(&irqEv_);
    m_.sched.add(&writeEv_);
    rcc_.beforeRtcClockChange.push_back([this] { sync(); });
    rcc_.afterRtcClockChange.push_back([this] { rebase(); });
    rcc_.onBackupDomainReset.push_back([this] { resetDomain(); });
    resetDomain();
}

Rtc::~Rtc() {
    m_.sched.cancel(&irqEv_);
    m_.sched.cancel(&writeEv_);
}

void Rtc::reset() {
    sync();
    m_.sched.cancel(&writeEv_);
    stagedMask_ = 0;
    crh_ = 0;
    crl_ = kRtoff;  // RSF is set again at the next RTCCLK cycle
    schedule();
}

void Rtc::resetDomain() {
    prl_ = 0x8000;
    div_ = 0x8000;
    cnt_ = 0;
    alr_ = 0xFFFFFFFFU;
    reset();
    rebase();
}

// The time of RTC clock cycle `tick` after ref_: the first instant at or
// after tick / hz seconds.
Time Rtc::tickTime(uint64_t tick) const {
    if (hz_ == 0U) {
        return kForever;
    }
    const uint64_t s = tick / hz_;
    const uint64_t part = tick % hz_;
    return ref_ + s * kNsPerSecond + (part * kNsPerSecond + hz_ - 1U) / hz_;
}

// Counts the RTC clock cycles up to now: the divider, the counter and the
// flags they set.
void Rtc::sync() {
    if (hz_ == 0U) {
        return;
    }
    const Time dt = m_.now() - ref_;
    const uint64_t total = (dt / kNsPerSecond) * hz_ + (dt % kNsPerSecond) * hz_ / kNsPerSecond;
    uint64_t n = total - ticks_;
    ticks_ = total;
    if (n == 0U) {
        return;
    }
    crl_ |= kRsf;  // the bus side of CNT and DIV has been refreshed
    // DIV counts down each cycle; a cycle at 0 reloads PRL and makes a second.
    if (n <= div_) {
        div_ -= static_cast<uint32_t>(n);
        return;
    }
    n -= uint64_t{div_} + 1U;
    const uint64_t period = uint64_t{prl_} + 1U;
    div_ = prl_ - static_cast<uint32_t>(n % period);
    seconds(1U + n / period);
}

void Rtc::seconds(uint64_t n) {
    crl_ |= kSecf;
    const uint64_t to = uint64_t{cnt_} + n;
    // The alarm matches when the counter reaches ALR on the way.
    const uint64_t toAlarm = (uint64_t{alr_} - cnt_) & 0xFFFFFFFFU;
    if (toAlarm != 0U && toAlarm <= n) {
        crl_ |= kAlrf;
    } else if (toAlarm == 0U && n >= (uint64_t{1} << 32)) {
        crl_ |= kAlrf;
    }
    if (to > 0xFFFFFFFFU) {
        crl_ |= kOwf;
    }
    cnt_ = static_cast<uint32_t>(to);
    updateIrq();
}

// The clock changed rate or stopped: counting starts afresh from now, and
// a write in progress keeps the cycles it still needs.
void Rtc::rebase() {
    const uint64_t left =
        (crl_ & kRtoff) == 0U && writeDoneTick_ > ticks_ ? writeDoneTick_ - ticks_ : 0U;
    ref_ = m_.now();
    hz_ = rcc_.rtcClockHz();
    ticks_ = 0;
    if ((crl_ & kRtoff) == 0U) {
        writeDoneTick_ = left;
        m_.sched.schedule(&writeEv_, tickTime(writeDoneTick_));
        if (hz_ == 0U) {
            m_.sched.cancel(&writeEv_);
        }
    }
    schedule();
}

// The next second that sets a flag whose interrupt is enabled.
void Rtc::schedule() {
    updateIrq();
    uint64_t secs = 0;
    const auto earliest = [&secs](uint64_t s) { secs = secs == 0U || s < secs ? s : secs; };
    if ((crh_ & kSecf) != 0U) {
        earliest(1);
    }
    if ((crh_ & kAlrf) != 0U) {
        const uint64_t s = (uint64_t{alr_} - cnt_) & 0xFFFFFFFFU;
        earliest(s == 0U ? uint64_t{1} << 32 : s);
    }
    if ((crh_ & kOwf) != 0U) {
        const uint64_t s = (uint64_t{0} - cnt_) & 0xFFFFFFFFU;
        earliest(s == 0U ? uint64_t{1} << 32 : s);
    }
    if (secs == 0U || hz_ == 0U) {
        m_.sched.cancel(&irqEv_);
        return;
    }
    const uint64_t cycles = uint64_t{div_} + 1U + (secs - 1U) * (uint64_t{prl_} + 1U);
    m_.sched.schedule(&irqEv_, tickTime(ticks_ + cycles));
}

void Rtc::updateIrq() {
    m_.nvic.setLine(kExc, (crl_ & crh_ & (kSecf | kAlrf | kOwf)) != 0U);
}

// The end of configuration mode has reached the RTC: the staged values take
// effect.
void Rtc::writeDone() {
    sync();
    const auto half = [this](Staged hi, Staged lo, uint32_t old, uint32_t hiMask) {
        uint32_t v = old;
        if ((stagedMask_ & (1U << hi)) != 0U) {
            v = (v & 0xFFFFU) | ((staged_[hi] & hiMask) << 16);
        }
        if ((stagedMask_ & (1U << lo)) != 0U) {
            v = (v & ~0xFFFFU) | staged_[lo];
        }
        return v;
    };
    prl_ = half(kPrlH, kPrlL, prl_, 0xFU);
    cnt_ = half(kCntH, kCntL, cnt_, 0xFFFFU);
    alr_ = half(kAlrH, kAlrL, alr_, 0xFFFFU);
    stagedMask_ = 0;
    crl_ |= kRtoff;
    schedule();
}

uint32_t Rtc::read(uint32_t offset) {
    sync();
    switch (offset) {
        case kCrh:
            return crh_;
        case kCrl:
            return crl_;
        case kDivh:
            return div_ >> 16;
        case kDivl:
            return div_ & 0xFFFFU;
        case kCnth:
            return cnt_ >> 16;
        case kCntl:
            return cnt_ & 0xFFFFU;
        default:
            return 0;  // PRL and ALR are write-only
    }
}

void Rtc::write(uint32_t offset, uint32_t value) {
    if (!pwr_.backupWritable() || (crl_ & kRtoff) == 0U) {
        return;
    }
    sync();
    switch (offset) {
        case kCrh:
            crh_ = value & 7U;  // SECIE, ALRIE, OWIE
            schedule();
            break;
        case kCrl: {
            const bool leaving = (crl_ & kCnf) != 0U && (value & kCnf) == 0U;
            crl_ = ClearByZero(crl_, value, kCrlFlags);
            crl_ = Merge(crl_, value, kCnf);
            if (leaving) {
                crl_ &= ~kRtoff;
                writeDoneTick_ = ticks_ + kWriteCycles;
                m_.sched.schedule(&writeEv_, tickTime(writeDoneTick_));
                if (hz_ == 0U) {
                    m_.sched.cancel(&writeEv_);  // no clock: the write never ends
                }
            }
            updateIrq();
            break;
        }
        case kPrlh:
        case kPrll:
        case kCnth:
        case kCntl:
        case kAlrh:
        case kAlrl:
            if ((crl_ & kCnf) != 0U) {
                const uint32_t i = (offset - kPrlh) / 4U - (offset >= kCnth ? 2U : 0U);
                staged_[i] = static_cast<uint16_t>(value);
                stagedMask_ |= 1U << i;
            }
            break;
        default:
            break;
    }
}

}  // namespace vsim::regs

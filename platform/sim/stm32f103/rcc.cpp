#include "rcc.h"

#include "backup.h"

namespace vsim::regs {

namespace {

// CR.
constexpr uint32_t kHsiOn = 1U << 0, kHsiRdy = 1U << 1, kHsiTrim = 0x1FU << 3;
constexpr uint32_t kHseOn = 1U << 16, kHseRdy = 1U << 17, kHseByp = 1U << 18, kCssOn = 1U << 19;
constexpr uint32_t kPllOn = 1U << 24, kPllRdy = 1U << 25;

// CFGR.
constexpr uint32_t kSw = 3U, kSwsShift = 2, kSws = 3U << kSwsShift;
constexpr uint32_t kPllSrc = 1U << 16, kPllXtpre = 1U << 17, kPllMulShift = 18;
constexpr uint32_t kPllConfig = kPllSrc | kPllXtpre | (0xFU << kPllMulShift);
constexpr uint32_t kCfgrWritable = 0x07FFFFF3U;  // all but SWS and the reserved top
constexpr uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;

// CIR: ready flags (read), their enables, the clear bits (write, read 0).
constexpr uint32_t kCirFlags = 0x9FU, kCirEnables = 0x1F00U;

// Reset and enable bits of the medium-density parts.
constexpr uint32_t kApb2Bits = 0x00005E7DU;
constexpr uint32_t kApb1Bits = 0x1AE64807U;
constexpr uint32_t kAhbBits = 0x00000055U;  // DMA1, SRAM, FLITF, CRC
constexpr uint32_t kAhbReset = 0x00000014U;

// BDCR.
constexpr uint32_t kLseOn = 1U << 0, kLseRdy = 1U << 1, kLseByp = 1U << 2;
constexpr uint32_t kRtcSelShift = 8, kRtcSel = 3U << kRtcSelShift, kRtcEn = 1U << 15;
constexpr uint32_t kBdRst = 1U << 16;

// CSR.
constexpr uint32_t kLsiOn = 1U << 0, kLsiRdy = 1U << 1, kRmvf = 1U << 24;
constexpr uint32_t kPinRstf = 1U << 26, kPorRstf = 1U << 27, kResetFlags = 0xFC000000U;

// The Mcu's gates and the enable bit that drives each: bus (0 AHB, 1 APB1,
// 2 APB2, 3 BDCR) and bit, in RCC_Gate order.
struct Gate {
    uint8_t bus, bit;
};
constexpr Gate kGates[RCC_GATE_COUNT] = {
    {2, 0}, {1, 28}, {1, 27}, {2, 2},  {2, 3}, {2, 5},  {0, 0},  {2, 11}, {1, 0},
    {1, 1}, {1, 2},  {2, 12}, {1, 17}, {2, 9}, {1, 25}, {3, 15}, {2, 4},  {2, 6},
};

// AHB divider code to divisor: 0xxx is 1, then 2, 4, 8, 16, 64, 128, 256, 512.
uint32_t AhbDivisor(uint32_t code) {
    static constexpr uint16_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (code & 8U) == 0U ? 1U : kDiv[code & 7U];
}

// APB divider code to divisor: 0xx is 1, then 2, 4, 8, 16.
uint32_t ApbDivisor(uint32_t code) {
    return (code & 4U) == 0U ? 1U : 2U << (code & 3U);
}

}  // namespace

Rcc::Rcc(Mcu& m, const Pwr& pwr)
    : m_(m),
      pwr_(pwr),
      startUp_{Event([this] { ready(kHsi); }), Event([this] { ready(kHse); }),
               Event([this] { ready(kPll); }), Event([this] { ready(kLsi); }),
               Event([this] { ready(kLse); })} {
    for (Event& ev : startUp_) {
        m_.sched.add(&ev);
    }
    bdcr_ = 0;
    csr_ = kPorRstf | kPinRstf;
    reset();
}

Rcc::~Rcc() {
    for (Event& ev : startUp_) {
        m_.sched.cancel(&ev);
    }
}

void Rcc::reset() {
    for (Osc o : {kHsi, kHse, kPll, kLsi}) {
        m_.sched.cancel(&startUp_[o]);
    }
    // The HSI runs from reset on; the LSI stops. BDCR is in the backup
    // domain and keeps its value, the LSE with it.
    rtcClockChanging([this] {
        cr_ = (kHsiCal << 8) | (16U << 3) | kHsiOn | kHsiRdy;
        csr_ = (csr_ & kResetFlags) | kPinRstf;
    });
    cfgr_ = 0;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = kAhbReset;
    apb2enr_ = apb1enr_ = 0;
    setGates();
    applyClocks();
    updateIrq();
}

bool Rcc::isReady(Osc o) const {
    switch (o) {
        case kHsi:
            return (cr_ & kHsiRdy) != 0U;
        case kHse:
            return (cr_ & kHseRdy) != 0U;
        case kPll:
            return (cr_ & kPllRdy) != 0U;
        case kLsi:
            return (csr_ & kLsiRdy) != 0U;
        default:
            return (bdcr_ & kLseRdy) != 0U;
    }
}

void Rcc::start(Osc o) {
    if (isReady(o) || startUp_[o].armed()) {
        return;
    }
    switch (o) {
        case kHsi:
            m_.sched.schedule(&startUp_[o], m_.now() + kHsiStartNs);
            break;
        case kHse:
            // A bypassed clock is there at once; a missing crystal never starts.
            if ((cr_ & kHseByp) != 0U) {
                m_.sched.schedule(&startUp_[o], m_.now());
            } else if (hseFitted) {
                m_.sched.schedule(&startUp_[o], m_.now() + kHseStartNs);
            }
            break;
        case kPll:
            startPllIfInputReady();
            break;
        case kLsi:
            m_.sched.schedule(&startUp_[o], m_.now() + kLsiStartNs);
            break;
        default:
            if ((bdcr_ & kLseByp) != 0U) {
                m_.sched.schedule(&startUp_[o], m_.now());
            } else if (lseFitted) {
                m_.sched.schedule(&startUp_[o], m_.now() + kLseStartNs);
            }
            break;
    }
}

// The ready flag drops as the oscillator stops.
void Rcc::stop(Osc o) {
    m_.sched.cancel(&startUp_[o]);
    rtcClockChanging([&] { setReady(o, false); });
}

// LSE, LSI and HSE can each clock the RTC.
void Rcc::setReady(Osc o, bool on) {
    uint32_t* reg = &cr_;
    uint32_t bit = kHsiRdy;
    switch (o) {
        case kHsi:
            break;
        case kHse:
            bit = kHseRdy;
            break;
        case kPll:
            bit = kPllRdy;
            break;
        case kLsi:
            reg = &csr_;
            bit = kLsiRdy;
            break;
        default:
            reg = &bdcr_;
            bit = kLseRdy;
            break;
    }
    *reg = on ? (*reg | bit) : (*reg & ~bit);
}

bool Rcc::pllInputReady() const {
    return (cfgr_ & kPllSrc) != 0U ? isReady(kHse) : isReady(kHsi);
}

// The PLL locks once its input runs.
void Rcc::startPllIfInputReady() {
    if ((cr_ & kPllOn) != 0U && !isReady(kPll) && !startUp_[kPll].armed() && pllInputReady()) {
        m_.sched.schedule(&startUp_[kPll], m_.now() + kPllLockNs);
    }
}

void Rcc::ready(Osc o) {
    // The flag in CIR bit o (LSI 0, LSE 1, HSI 2, HSE 3, PLL 4) when its
    // interrupt is enabled.
    static constexpr uint32_t kCirBit[kOscs] = {2, 3, 4, 0, 1};
    rtcClockChanging([&] { setReady(o, true); });
    const uint32_t flag = 1U << kCirBit[o];
    if ((cir_ & (flag << 8)) != 0U) {
        cir_ |= flag;
    }
    startPllIfInputReady();
    trySwitch();
    applyClocks();
    updateIrq();
}

uint32_t Rcc::pllHz() const {
    uint32_t in = kHsiHz / 2U;
    if ((cfgr_ & kPllSrc) != 0U) {
        in = (cfgr_ & kPllXtpre) != 0U ? hseHz / 2U : hseHz;
    }
    const uint32_t code = (cfgr_ >> kPllMulShift) & 0xFU;
    return in * (code >= 14U ? 16U : code + 2U);  // 1110 and 1111 both give 16
}

// SWS follows SW once the selected source is ready.
void Rcc::trySwitch() {
    const uint32_t sw = cfgr_ & kSw;
    const bool ok = (sw == kSwHsi && isReady(kHsi)) || (sw == kSwHse && isReady(kHse)) ||
                    (sw == kSwPll && isReady(kPll));
    if (ok) {
        cfgr_ = (cfgr_ & ~kSws) | (sw << kSwsShift);
    }
}

void Rcc::applyClocks() {
    uint32_t sys = kHsiHz;
    switch ((cfgr_ & kSws) >> kSwsShift) {
        case kSwHse:
            sys = hseHz;
            break;
        case kSwPll:
            sys = pllHz();
            break;
        default:
            break;
    }
    const uint32_t hclk = sys / AhbDivisor((cfgr_ >> 4) & 0xFU);
    m_.sysclk = sys;
    m_.hclk = hclk;
    m_.pclk1 = hclk / ApbDivisor((cfgr_ >> 8) & 7U);
    m_.pclk2 = hclk / ApbDivisor((cfgr_ >> 11) & 7U);
    m_.adcclk = m_.pclk2 / (2U * (((cfgr_ >> 14) & 3U) + 1U));
    m_.pllOut = isReady(kPll) ? pllHz() : 0U;
}

void Rcc::updateIrq() {
    m_.nvic.setLine(kExc, (cir_ & (cir_ >> 8) & 0x1FU) != 0U);
}

uint32_t Rcc::rtcClockHz() const {
    if ((bdcr_ & kRtcEn) == 0U) {
        return 0;
    }
    switch ((bdcr_ & kRtcSel) >> kRtcSelShift) {
        case 1:
            return isReady(kLse) ? kLseHz : 0U;
        case 2:
            return isReady(kLsi) ? kLsiHz : 0U;
        case 3:
            return isReady(kHse) ? hseHz / 128U : 0U;
        default:
            return 0;
    }
}

void Rcc::rtcClockChanging(const std::function<void()>& change) {
    for (auto& f : beforeRtcClockChange) {
        f();
    }
    change();
    for (auto& f : afterRtcClockChange) {
        f();
    }
}

void Rcc::setGates() {
    for (int g = 0; g < RCC_GATE_COUNT; ++g) {
        const uint32_t regs[4] = {ahbenr_, apb1enr_, apb2enr_, bdcr_};
        m_.gates[g] = ((regs[kGates[g].bus] >> kGates[g].bit) & 1U) != 0U;
    }
}

void Rcc::resetPeripherals(int bus, uint32_t old, uint32_t value) {
    const uint32_t rising = value & ~old;
    for (int bit = 0; bit < 32; ++bit) {
        if ((rising & (1U << bit)) == 0U) {
            continue;
        }
        if (bus == 2 && bit == 11) {
            m_.tim1.reset();
        } else if (bus == 1 && bit <= 2) {
            Timer* t[3] = {&m_.tim2, &m_.tim3, &m_.tim4};
            t[bit]->reset();
        }
        if (onPeripheralReset) {
            onPeripheralReset(bus, bit);
        }
    }
}

// Write-protected unless PWR_CR.DBP; BDRST clears the domain while it is set.
void Rcc::writeBdcr(uint32_t value) {
    if (!pwr_.backupWritable()) {
        return;
    }
    if ((value & kBdRst) != 0U) {
        if ((bdcr_ & kBdRst) == 0U) {
            rtcClockChanging([this] {
                m_.sched.cancel(&startUp_[kLse]);
                bdcr_ = kBdRst;
            });
            setGates();
            for (auto& f : onBackupDomainReset) {
                f();
            }
        }
        return;
    }
    rtcClockChanging([&] {
        uint32_t next = bdcr_ & ~(kBdRst | kLseOn | kRtcEn);
        next |= value & (kLseOn | kRtcEn);
        // LSEBYP only with the oscillator off; the RTC clock is chosen once.
        if ((bdcr_ & (kLseOn | kLseRdy)) == 0U) {
            next = (next & ~kLseByp) | (value & kLseByp);
        }
        if ((bdcr_ & kRtcSel) == 0U) {
            next = (next & ~kRtcSel) | (value & kRtcSel);
        }
        const uint32_t was = bdcr_;
        bdcr_ = next;
        if ((next & kLseOn) != 0U && (was & kLseOn) == 0U) {
            start(kLse);
        } else if ((next & kLseOn) == 0U && (was & kLseOn) != 0U) {
            m_.sched.cancel(&startUp_[kLse]);
            setReady(kLse, false);
        }
    });
    setGates();
}

uint32_t Rcc::read(uint32_t offset) {
    switch (offset) {
        case kCr:
            return cr_;
        case kCfgr:
            return cfgr_;
        case kCir:
            return cir_ & (kCirFlags | kCirEnables);
        case kApb2Rstr:
            return apb2rstr_;
        case kApb1Rstr:
            return apb1rstr_;
        case kAhbEnr:
            return ahbenr_;
        case kApb2Enr:
            return apb2enr_;
        case kApb1Enr:
            return apb1enr_;
        case kBdcr:
            return bdcr_;
        case kCsr:
            return csr_;
        default:
            return 0;
    }
}

void Rcc::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCr: {
            const uint32_t sws = (cfgr_ & kSws) >> kSwsShift;
            const uint32_t sw = cfgr_ & kSw;
            const bool pllFromHse = (cfgr_ & kPllSrc) != 0U;
            const bool pllUsed = sws == kSwPll || sw == kSwPll;
            // An oscillator that runs the system (or is about to) stays on.
            const bool hsiUsed = sws == kSwHsi || sw == kSwHsi || (pllUsed && !pllFromHse);
            const bool hseUsed = sws == kSwHse || sw == kSwHse || (pllUsed && pllFromHse);
            uint32_t next = Merge(cr_, value, kHsiOn | kHsiTrim | kHseOn | kCssOn | kPllOn);
            if (hsiUsed) {
                next |= kHsiOn;
            }
            if (hseUsed && (cr_ & kHseOn) != 0U) {
                next |= kHseOn;
            }
            if (pllUsed && (cr_ & kPllOn) != 0U) {
                next |= kPllOn;
            }
            if ((cr_ & kHseOn) == 0U && (next & kHseOn) == 0U) {
                next = Merge(next, value, kHseByp);  // only with the crystal off
            }
            const uint32_t was = cr_;
            cr_ = next;
            const std::pair<uint32_t, Osc> kOn[3] = {
                {kHsiOn, kHsi}, {kHseOn, kHse}, {kPllOn, kPll}};
            for (const auto& [bit, osc] : kOn) {
                if ((next & bit) != 0U && (was & bit) == 0U) {
                    start(osc);
                } else if ((next & bit) == 0U && (was & bit) != 0U) {
                    stop(osc);
                }
            }
            // A PLL whose input stopped loses its lock (or stops locking).
            if (!pllInputReady() && (isReady(kPll) || startUp_[kPll].armed())) {
                stop(kPll);
            }
            applyClocks();
            break;
        }
        case kCfgr: {
            uint32_t writable = kCfgrWritable;
            if ((cr_ & kPllOn) != 0U) {
                writable &= ~kPllConfig;  // the PLL is configured while it is off
            }
            cfgr_ = Merge(cfgr_, value, writable);
            trySwitch();
            applyClocks();
            break;
        }
        case kCir:
            cir_ = Merge(cir_, value, kCirEnables);
            cir_ &= ~((value >> 16) & kCirFlags);
            updateIrq();
            break;
        case kApb2Rstr: {
            const uint32_t old = apb2rstr_;
            apb2rstr_ = value & kApb2Bits;
            resetPeripherals(2, old, apb2rstr_);
            break;
        }
        case kApb1Rstr: {
            const uint32_t old = apb1rstr_;
            apb1rstr_ = value & kApb1Bits;
            resetPeripherals(1, old, apb1rstr_);
            break;
        }
        case kAhbEnr:
            ahbenr_ = value & kAhbBits;
            setGates();
            break;
        case kApb2Enr:
            apb2enr_ = value & kApb2Bits;
            setGates();
            break;
        case kApb1Enr:
            apb1enr_ = value & kApb1Bits;
            setGates();
            break;
        case kBdcr:
            writeBdcr(value);
            break;
        case kCsr: {
            const uint32_t was = csr_;
            csr_ = Merge(csr_, value, kLsiOn);
            if ((value & kRmvf) != 0U) {
                csr_ &= ~kResetFlags;
            }
            if ((csr_ & kLsiOn) != 0U && (was & kLsiOn) == 0U) {
                start(kLsi);
            } else if ((csr_ & kLsiOn) == 0U && (was & kLsiOn) != 0U) {
                stop(kLsi);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace vsim::regs

#include "adc.h"

namespace vsim::regs {

namespace {

constexpr uint32_t kSrFlags = 0x1FU;
// CR1: AWDCH, EOCIE, AWDIE, JEOCIE, SCAN, AWDSGL, JAUTO, DISCEN, JDISCEN,
// DISCNUM, DUALMOD, JAWDEN, AWDEN
constexpr uint32_t kCr1Mask = 0x00CFFFFFU;
constexpr uint32_t kAwdChMask = 0x1FU;
constexpr uint32_t kEocie = 1U << 5;
constexpr uint32_t kAwdie = 1U << 6;
constexpr uint32_t kJeocie = 1U << 7;
constexpr uint32_t kAwdSgl = 1U << 9;
constexpr uint32_t kAwdEn = 1U << 23;
constexpr uint32_t kCr2Mask = 0x00FEF90FU;
constexpr uint32_t kExtSelMask = 7U << 17;
// Bits software sets and hardware clears: a write of 0 leaves them.
constexpr uint32_t kCr2SetOnly =
    AdcRegs::kCal | AdcRegs::kRstCal | AdcRegs::kSwStart | (1U << 21);  // JSWSTART

constexpr int kIrq = 18;  // ADC1 and ADC2
constexpr uint32_t kSensorChannel = 16;

// Sampling time of each SMP code, in half ADC clocks.
constexpr uint32_t kSampleHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};

}  // namespace

AdcRegs::AdcRegs(Mcu& m)
    : m_(m),
      adc_(m.adc1),
      conversion_([this] { conversionDone(); }),
      cal_([this] { calibrationDone(kCal); }),
      rstCal_([this] { calibrationDone(kRstCal); }) {
    for (Event* e : {&conversion_, &cal_, &rstCal_}) {
        m_.sched.add(e);
    }
    reset();
}

AdcRegs::~AdcRegs() {
    for (Event* e : {&conversion_, &cal_, &rstCal_}) {
        m_.sched.cancel(e);
    }
}

Time AdcRegs::adcClocks(uint64_t n) const {
    return n * 1000000000ULL / m_.adcclk;
}

// The first regular rank is converted: its channel and sampling time go to
// the engine, which gives the conversion time.
void AdcRegs::startConversion() {
    const uint32_t ch = sqr3_ & 0x1FU;
    const uint32_t code =
        ch < 10U ? (smpr2_ >> (3U * ch)) & 7U : (smpr1_ >> (3U * (ch - 10U))) & 7U;
    adc_.channel = ch;
    adc_.sampleHalfCycles = kSampleHalfCycles[code];
    adc_.running = true;
    adc_.doneAt = m_.now() + adc_.conversionNs(m_.adcclk);
    sr_ |= kStrt;
    cr2_ &= ~kSwStart;  // cleared as the conversion starts
    if (adc_.stuck) {
        m_.sched.cancel(&conversion_);  // it never ends
    } else {
        m_.sched.schedule(&conversion_, adc_.doneAt);
    }
}

// The internal channels read 0 while the sensor and reference are off.
void AdcRegs::conversionDone() {
    const bool internal = adc_.channel >= kSensorChannel;
    uint16_t v = (!internal || adc_.sensorsOn) && adc_.sample ? adc_.sample(adc_.channel) : 0U;
    v &= 0x0FFFU;
    adc_.value = v;
    adc_.running = false;
    dr_ = (cr2_ & kAlign) != 0U ? static_cast<uint32_t>(v) << 4 : v;
    sr_ |= kEoc;
    const bool watched = (cr1_ & kAwdSgl) == 0U || (cr1_ & kAwdChMask) == adc_.channel;
    if ((cr1_ & kAwdEn) != 0U && watched && (v > htr_ || v < ltr_)) {
        sr_ |= kAwd;
    }
    if ((cr2_ & kCont) != 0U) {
        startConversion();
    }
    updateIrq();
}

void AdcRegs::calibrationDone(uint32_t bit) {
    cr2_ &= ~bit;
}

void AdcRegs::powerDown() {
    for (Event* e : {&conversion_, &cal_, &rstCal_}) {
        m_.sched.cancel(e);
    }
    cr2_ &= ~kCr2SetOnly;  // requests die with the power
    adc_.running = false;
}

void AdcRegs::writeCr2(uint32_t value) {
    const uint32_t old = cr2_;
    const uint32_t next = (value & kCr2Mask & ~kCr2SetOnly) | ((value | old) & kCr2SetOnly);
    // ADON written as 1 again with every other bit as it reads: a conversion.
    const bool adonAgain = (old & kAdon) != 0U && (value & kCr2Mask) == old;
    cr2_ = next;
    adc_.sensorsOn = (cr2_ & kTsVrefE) != 0U;
    if ((cr2_ & kAdon) == 0U) {
        powerDown();
        return;
    }
    if ((next & ~old & kRstCal) != 0U) {
        m_.sched.schedule(&rstCal_, m_.now() + adcClocks(kRstCalClocks));
    }
    if ((next & ~old & kCal) != 0U) {
        m_.sched.schedule(&cal_, m_.now() + adcClocks(kCalClocks));
    }
    const bool swTrigger = (cr2_ & (kExtTrig | kExtSelMask)) == (kExtTrig | kExtSelSwStart);
    if (adonAgain || (swTrigger && (cr2_ & kSwStart) != 0U)) {
        startConversion();
    }
}

void AdcRegs::updateIrq() {
    const bool line = ((cr1_ & kEocie) != 0U && (sr_ & kEoc) != 0U) ||
                      ((cr1_ & kAwdie) != 0U && (sr_ & kAwd) != 0U) ||
                      ((cr1_ & kJeocie) != 0U && (sr_ & kJeoc) != 0U);
    m_.nvic.setLine(16 + kIrq, line);
}

uint32_t AdcRegs::read(uint32_t offset) {
    switch (offset) {
        case kSr:
            return sr_;
        case kCr1:
            return cr1_;
        case kCr2:
            return cr2_;
        case kSmpr1:
            return smpr1_;
        case kSmpr2:
            return smpr2_;
        case kHtr:
            return htr_;
        case kLtr:
            return ltr_;
        case kSqr1:
            return sqr1_;
        case kSqr2:
            return sqr2_;
        case kSqr3:
            return sqr3_;
        case kJsqr:
            return jsqr_;
        case kDr:
            sr_ &= ~kEoc;  // reading the result clears EOC
            updateIrq();
            return dr_;
        default:
            if (offset >= kJofr1 && offset < kHtr) {
                return jofr_[(offset - kJofr1) / 4U];
            }
            return 0;  // JDR1..4: injected conversions are not modelled
    }
}

void AdcRegs::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kSr:
            sr_ = ClearByZero(sr_, value, kSrFlags);
            break;
        case kCr1:
            cr1_ = value & kCr1Mask;
            break;
        case kCr2:
            writeCr2(value);
            break;
        case kSmpr1:
            smpr1_ = value & 0x00FFFFFFU;
            break;
        case kSmpr2:
            smpr2_ = value & 0x3FFFFFFFU;
            break;
        case kHtr:
            htr_ = value & 0xFFFU;
            break;
        case kLtr:
            ltr_ = value & 0xFFFU;
            break;
        case kSqr1:
            sqr1_ = value & 0x00FFFFFFU;
            break;
        case kSqr2:
            sqr2_ = value & 0x3FFFFFFFU;
            break;
        case kSqr3:
            sqr3_ = value & 0x3FFFFFFFU;
            break;
        case kJsqr:
            jsqr_ = value & 0x003FFFFFU;
            break;
        default:
            if (offset >= kJofr1 && offset < kHtr) {
                jofr_[(offset - kJofr1) / 4U] = value & 0xFFFU;
            }
            break;
    }
    updateIrq();
}

void AdcRegs::reset() {
    powerDown();
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = 0;
    for (uint32_t& j : jofr_) {
        j = 0;
    }
    htr_ = 0xFFF;
    ltr_ = 0;
    sqr1_ = sqr2_ = sqr3_ = jsqr_ = 0;
    dr_ = 0;
    adc_.sensorsOn = false;
    updateIrq();
}

}  // namespace vsim::regs

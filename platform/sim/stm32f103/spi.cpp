#include "spi.h"

namespace vsim::regs {

namespace {

// CR1
constexpr uint32_t kCpha = 1U << 0;
constexpr uint32_t kCpol = 1U << 1;
constexpr uint32_t kMstr = 1U << 2;
constexpr uint32_t kBrShift = 3;
constexpr uint32_t kSpe = 1U << 6;
constexpr uint32_t kLsbFirst = 1U << 7;
constexpr uint32_t kSsi = 1U << 8;
constexpr uint32_t kSsm = 1U << 9;
constexpr uint32_t kDff = 1U << 11;
constexpr uint32_t kCr1Mask = 0xFFFFU;
// CR2: RXDMAEN, TXDMAEN, SSOE, ERRIE, RXNEIE, TXEIE
constexpr uint32_t kSsoe = 1U << 2;
constexpr uint32_t kErrie = 1U << 5;
constexpr uint32_t kRxneie = 1U << 6;
constexpr uint32_t kTxeie = 1U << 7;
constexpr uint32_t kCr2Mask = 0xE7U;

constexpr int kIrq = 35;    // SPI1 global interrupt
constexpr int kNssPin = 4;  // PA4

}  // namespace

Spi::Spi(Mcu& m) : m_(m), bus_(m.spi1), done_([this] { frameDone(); }) {
    m_.sched.add(&done_);
    reset();
}

Spi::~Spi() {
    m_.sched.cancel(&done_);
}

bool Spi::master() const {
    return (cr1_ & (kMstr | kSpe)) == (kMstr | kSpe);
}

uint32_t Spi::status() const {
    const bool bsy = shifting_ || (txFull_ && master());
    return (rxne_ ? kRxne : 0U) | (txFull_ ? 0U : kTxe) | (crcErr_ ? kCrcErr : 0U) |
           (modf_ ? kModf : 0U) | (ovr_ ? kOvr : 0U) | (bsy ? kBsy : 0U);
}

// 8 or 16 bits at PCLK2 / 2^(BR + 1).
Time Spi::frameNs() const {
    const uint64_t bits = (cr1_ & kDff) != 0U ? 16U : 8U;
    const uint64_t divisor = 2ULL << ((cr1_ >> kBrShift) & 7U);
    return bits * divisor * 1000000000ULL / m_.pclk2;
}

void Spi::configureBus() {
    bus_.configured = (cr1_ & kSpe) != 0U;
    bus_.master = (cr1_ & kMstr) != 0U;
    bus_.mode3 = (cr1_ & (kCpol | kCpha)) == (kCpol | kCpha);
    bus_.msbFirst = (cr1_ & kLsbFirst) == 0U;
    bus_.eightBit = (cr1_ & kDff) == 0U;
    bus_.prescaler = 2U << ((cr1_ >> kBrShift) & 7U);
}

// A master whose slave select input goes low has met another master: MODF,
// and the block drops out of master mode and turns off.
void Spi::checkModeFault() {
    if (!master()) {
        return;
    }
    bool nss = true;
    if ((cr1_ & kSsm) != 0U) {
        nss = (cr1_ & kSsi) != 0U;
    } else if ((cr2_ & kSsoe) == 0U) {
        nss = m_.gpioA.level(kNssPin);
    }
    if (!nss) {
        modf_ = true;
        modfSrAccessed_ = false;
        cr1_ &= ~(kMstr | kSpe);
    }
}

// The transmit buffer goes to the shift register once the bus is free.
void Spi::startNext() {
    if (!txFull_ || shifting_ || !master()) {
        return;
    }
    shift_ = txBuf_;
    txFull_ = false;
    shifting_ = true;
    m_.sched.schedule(&done_, m_.now() + frameNs());
}

// The last bit has been clocked: the device has seen the frame and answered.
// A receive buffer still full keeps its data and flags the overrun.
void Spi::frameDone() {
    shifting_ = false;
    uint32_t answer = 0;
    if (bus_.eightBit) {
        answer = bus_.exchange(static_cast<uint8_t>(shift_));
    } else {
        const uint8_t hi = static_cast<uint8_t>(shift_ >> 8), lo = static_cast<uint8_t>(shift_);
        if (bus_.msbFirst) {
            answer = static_cast<uint32_t>(bus_.exchange(hi)) << 8;
            answer |= bus_.exchange(lo);
        } else {
            answer = bus_.exchange(lo);
            answer |= static_cast<uint32_t>(bus_.exchange(hi)) << 8;
        }
    }
    if (rxne_) {
        ovr_ = true;
        ovrDrRead_ = false;
    } else {
        rxBuf_ = answer;
        rxne_ = true;
    }
    startNext();
    updateIrq();
}

void Spi::updateIrq() {
    const uint32_t sr = status();
    const bool line = ((cr2_ & kTxeie) != 0U && (sr & kTxe) != 0U) ||
                      ((cr2_ & kRxneie) != 0U && (sr & kRxne) != 0U) ||
                      ((cr2_ & kErrie) != 0U && (sr & (kOvr | kModf | kCrcErr)) != 0U);
    m_.nvic.setLine(16 + kIrq, line);
}

uint32_t Spi::read(uint32_t offset) {
    switch (offset) {
        case kCr1:
            return cr1_;
        case kCr2:
            return cr2_;
        case kSr: {
            const uint32_t v = status();
            if (ovr_ && ovrDrRead_) {
                ovr_ = false;
                ovrDrRead_ = false;
                updateIrq();
            }
            modfSrAccessed_ = modf_;
            return v;
        }
        case kDr: {
            ovrDrRead_ = ovr_;
            rxne_ = false;
            updateIrq();
            return rxBuf_;
        }
        case kCrcpr:
            return crcpr_;
        default:
            return 0;  // RXCRCR, TXCRCR: no CRC is computed; I2S absent on this part
    }
}

void Spi::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCr1:
            if (modf_ && modfSrAccessed_) {
                modf_ = false;
                modfSrAccessed_ = false;
            }
            cr1_ = value & kCr1Mask;
            checkModeFault();
            configureBus();
            startNext();
            break;
        case kCr2:
            cr2_ = value & kCr2Mask;
            checkModeFault();
            configureBus();
            break;
        case kSr:
            crcErr_ = crcErr_ && (value & kCrcErr) != 0U;  // rc_w0; the rest read-only
            modfSrAccessed_ = modf_;
            break;
        case kDr:
            // A full buffer is overwritten: its frame is lost.
            txBuf_ = value & ((cr1_ & kDff) != 0U ? 0xFFFFU : 0xFFU);
            txFull_ = true;
            startNext();
            break;
        case kCrcpr:
            crcpr_ = value & 0xFFFFU;
            break;
        default:
            break;
    }
    updateIrq();
}

void Spi::reset() {
    m_.sched.cancel(&done_);
    cr1_ = cr2_ = 0;
    crcpr_ = 7;
    txBuf_ = shift_ = rxBuf_ = 0;
    txFull_ = shifting_ = false;
    rxne_ = ovr_ = modf_ = crcErr_ = false;
    ovrDrRead_ = modfSrAccessed_ = false;
    configureBus();
    updateIrq();
}

}  // namespace vsim::regs

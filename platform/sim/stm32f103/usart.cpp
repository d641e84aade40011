#include "usart.h"

#include "dma.h"

namespace vsim::regs {

namespace {

constexpr uint32_t kSrReset = Usart::kTxe | Usart::kTc;
// Flags software clears by writing 0; the others in SR are read-only.
constexpr uint32_t kSrClearable = Usart::kRxne | Usart::kTc | Usart::kLbd | Usart::kCts;
// Flags a read of SR followed by a read of DR clears.
constexpr uint32_t kSrReadClears =
    Usart::kIdle | Usart::kOre | Usart::kNe | Usart::kFe | Usart::kPe;
constexpr uint32_t kCr1Bits = 0x3FFFU;
constexpr uint32_t kCr2Bits = 0x7F6FU;  // bits 4, 7 and 15 reserved
constexpr uint32_t kCr3Bits = 0x07FFU;

}  // namespace

Usart::Usart(Mcu& m, Dma& dma)
    : m_(m), u_(m.usart2), dma_(dma), frameEnd_([this] { frameDone(); }) {
    m_.sched.add(&frameEnd_);
    u_.onReceive = [this](uint8_t byte, uint32_t error) { received(byte, error); };
    u_.onStatus = [this] { engineStatus(); };
    reset();
}

Usart::~Usart() {
    m_.sched.cancel(&frameEnd_);
    u_.onReceive = nullptr;
    u_.onStatus = nullptr;
}

uint32_t Usart::read(uint32_t offset) {
    switch (offset) {
        case kSr:
            seen_ = sr_;
            return sr_;
        case kDr: {
            sr_ &= ~(kRxne | (seen_ & kSrReadClears));
            seen_ &= ~kSrReadClears;
            updateLine();
            return dr_;
        }
        case kBrr:
            return brr_;
        case kCr1:
            return cr1_;
        case kCr2:
            return cr2_;
        case kCr3:
            return cr3_;
        case kGtpr:
            return gtpr_;
        default:
            return 0U;
    }
}

void Usart::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kSr:
            sr_ = ClearByZero(sr_, value, kSrClearable);
            break;
        case kDr:
            tdr_ = value & 0x1FFU;
            sr_ &= ~(kTxe | (seen_ & kTc));
            seen_ &= ~kTc;
            if (!shifting_ && transmitterOn()) {
                startFrame();
            }
            break;
        case kBrr:
            brr_ = value & 0xFFFFU;
            configureEngine();
            break;
        case kCr1: {
            const uint32_t was = cr1_;
            // A break is not sent: SBK reads 0 again at once.
            cr1_ = value & kCr1Bits & ~kSbk;
            if ((was & kTe) != 0U && (cr1_ & kTe) == 0U && shifting_) {
                // Turning the transmitter off loses the frame on the line.
                m_.sched.cancel(&frameEnd_);
                shifting_ = false;
            }
            configureEngine();
            if (!shifting_ && (sr_ & kTxe) == 0U && transmitterOn()) {
                startFrame();
            }
            break;
        }
        case kCr2:
            cr2_ = value & kCr2Bits;
            break;
        case kCr3:
            cr3_ = value & kCr3Bits;
            configureEngine();
            break;
        case kGtpr:
            gtpr_ = value & 0xFFFFU;
            break;
        default:
            return;
    }
    updateLine();
}

void Usart::write8(uint32_t offset, uint8_t value) {
    const uint32_t word = offset & ~3U;
    const uint32_t shift = (offset & 3U) * 8U;
    uint32_t held = 0U;
    if (word == kSr) {
        held = sr_;  // rc_w0 flags written back as they are stay as they are
    } else if (word != kDr) {
        held = read(word);  // no side effects on the other registers
    }
    write(word, (held & ~(0xFFU << shift)) | (static_cast<uint32_t>(value) << shift));
}

void Usart::reset() {
    m_.sched.cancel(&frameEnd_);
    shifting_ = false;
    sr_ = kSrReset;
    dr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    seen_ = tdr_ = shift_ = 0;
    configureEngine();
    updateLine();
}

Time Usart::frameNs() const {
    // Stop bits in halves: 1, 0.5, 2, 1.5.
    static constexpr uint64_t kStopHalves[4] = {2, 1, 4, 3};
    const uint64_t halves =
        2U * ((cr1_ & kM) != 0U ? 10U : 9U) + kStopHalves[(cr2_ >> kStopShift) & 3U];
    const uint64_t pclk = m_.pclk1;
    if (pclk == 0U) {
        return kForever;
    }
    return (halves * brr_ * 1000000000ULL + pclk) / (2U * pclk);
}

bool Usart::transmitterOn() const {
    return (cr1_ & (kUe | kTe)) == (kUe | kTe) && brr_ != 0U;
}

// The data register moves to the shift register: TXE again, and the byte
// leaves one frame later.
void Usart::startFrame() {
    shift_ = tdr_;
    sr_ |= kTxe;
    shifting_ = true;
    if (u_.onTxStart) {
        u_.onTxStart(static_cast<uint8_t>(shift_));
    }
    m_.sched.schedule(&frameEnd_, m_.now() + frameNs());
}

void Usart::frameDone() {
    shifting_ = false;
    if (u_.onTransmit) {
        u_.onTransmit(static_cast<uint8_t>(shift_));
    }
    if ((sr_ & kTxe) == 0U) {
        if (transmitterOn()) {
            startFrame();
        }
    } else {
        sr_ |= kTc;  // the last frame has left and nothing waits
    }
    updateLine();
}

void Usart::received(uint8_t byte, uint32_t error) {
    if ((cr1_ & (kUe | kRe)) != (kUe | kRe)) {
        return;  // the receiver is off
    }
    if ((error & HAL_UART_ERROR_PE) != 0U) {
        sr_ |= kPe;
    }
    if ((error & HAL_UART_ERROR_NE) != 0U) {
        sr_ |= kNe;
    }
    if ((error & HAL_UART_ERROR_FE) != 0U) {
        sr_ |= kFe;
    }
    if ((error & HAL_UART_ERROR_ORE) != 0U) {
        sr_ |= kOre;  // the byte is lost, DR keeps the one before
    } else if (error == 0U && u_.rxArmed()) {
        dr_ = byte;  // the DMA reads it at once
        sr_ &= ~kRxne;
    } else if ((sr_ & kRxne) != 0U) {
        sr_ |= kOre;  // the byte before is still unread: this one is lost
    } else {
        dr_ = byte;
        sr_ |= kRxne;
    }
    updateLine();
}

// The engine's pending flags become the registers' flags: the idle line in
// SR, the reception's progress in the DMA's.
void Usart::engineStatus() {
    const bool idle = u_.idlePending;
    const bool half = u_.htPending;
    const bool complete = u_.tcPending;
    u_.idlePending = u_.htPending = u_.tcPending = false;
    u_.errorPending = 0;  // the errors came with their bytes
    if (idle && (cr1_ & (kUe | kRe)) == (kUe | kRe)) {
        sr_ |= kIdle;
    }
    if (half || complete) {
        dma_.usart2RxEvents(half, complete);
    }
    updateLine();
}

// Baud rate and enable to the engine, and the receive request to the DMA
// while the receiver runs.
void Usart::configureEngine() {
    u_.configured = (cr1_ & kUe) != 0U;
    if (brr_ >= 16U && m_.pclk1 != 0U) {
        u_.baud = (m_.pclk1 + brr_ / 2U) / brr_;
    }
    dma_.setUsart2RxRequest((cr3_ & kDmar) != 0U && (cr1_ & (kUe | kRe)) == (kUe | kRe));
}

void Usart::updateLine() {
    const uint32_t s = sr_;
    const bool on =
        ((s & kTxe) != 0U && (cr1_ & kTxeie) != 0U) || ((s & kTc) != 0U && (cr1_ & kTcie) != 0U) ||
        ((s & (kRxne | kOre)) != 0U && (cr1_ & kRxneie) != 0U) ||
        ((s & kIdle) != 0U && (cr1_ & kIdleie) != 0U) ||
        ((s & kPe) != 0U && (cr1_ & kPeie) != 0U) || ((s & kLbd) != 0U && (cr2_ & kLbdie) != 0U) ||
        ((s & kCts) != 0U && (cr3_ & kCtsie) != 0U) ||
        ((s & (kFe | kNe | kOre)) != 0U && (cr3_ & (kEie | kDmar)) == (kEie | kDmar));
    m_.nvic.setLine(ExcOf(USART2_IRQn), on);
}

}  // namespace vsim::regs

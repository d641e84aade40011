#include "dma.h"

#include "mcu.h"

namespace vsim::regs {

namespace {

constexpr uint32_t kCcrBits = 0x7FFFU;
// What a write may change while the channel is on.
constexpr uint32_t kCcrWhileOn = Dma::kEn | Dma::kTcie | Dma::kHtie | Dma::kTeie;
constexpr uint32_t kIsrBits = 0x0FFFFFFFU;
constexpr int kRxChannel = 6;

// The channels' interrupts are consecutive, channel 1 at IRQ 11.
int ExcOfChannel(int n) {
    return ExcOf(DMA1_Channel6_IRQn) + (n - kRxChannel);
}

}  // namespace

Dma::Dma(Mcu& m) : m_(m), u_(m.usart2) {}

Dma::~Dma() {
    if (bound_ && u_.rxArmed()) {
        u_.stopDma();
    }
}

uint32_t Dma::read(uint32_t offset) {
    if (offset == kIsr) {
        return isr_;
    }
    if (offset < Ccr(1) || offset >= Ccr(kChannels + 1)) {
        return 0U;  // IFCR reads 0, the rest is reserved
    }
    const int n = static_cast<int>((offset - Ccr(1)) / 20U) + 1;
    Channel& c = ch(n);
    switch (offset - Ccr(n)) {
        case 0x00U:
            return c.ccr;
        case 0x04U:
            return n == kRxChannel && bound_ ? u_.remaining() : c.cndtr;
        case 0x08U:
            return c.cpar;
        case 0x0CU:
            return c.cmar;
        default:
            return 0U;
    }
}

void Dma::write(uint32_t offset, uint32_t value) {
    if (offset == kIfcr) {
        uint32_t clear = value & kIsrBits;
        for (int n = 1; n <= kChannels; ++n) {
            if ((value & Flags(n, kGif)) != 0U) {
                clear |= Flags(n, 0xFU);  // CGIF clears all four of the channel
            }
        }
        isr_ &= ~clear;
        for (int n = 1; n <= kChannels; ++n) {
            if ((clear & Flags(n, 0xFU)) != 0U) {
                updateLine(n);
            }
        }
        return;
    }
    if (offset < Ccr(1) || offset >= Ccr(kChannels + 1)) {
        return;
    }
    const int n = static_cast<int>((offset - Ccr(1)) / 20U) + 1;
    Channel& c = ch(n);
    const bool on = (c.ccr & kEn) != 0U;
    switch (offset - Ccr(n)) {
        case 0x00U: {
            c.ccr = Merge(c.ccr, value, on ? kCcrWhileOn : kCcrBits);
            if (n == kRxChannel) {
                if (!on && (c.ccr & kEn) != 0U) {
                    next_ = c.cmar;  // enabling starts again at CMAR
                }
                bindRx();
            }
            updateLine(n);
            break;
        }
        // The count and the addresses take writes only while the channel is
        // off.
        case 0x04U:
            if (!on) {
                c.cndtr = c.reload = value & 0xFFFFU;
            }
            break;
        case 0x08U:
            if (!on) {
                c.cpar = value;
            }
            break;
        case 0x0CU:
            if (!on) {
                c.cmar = value;
            }
            break;
        default:
            break;
    }
}

void Dma::reset() {
    // The request is the USART's: it outlives the channel's reset.
    const bool request = rxRequest_;
    rxRequest_ = false;
    bindRx();
    rxRequest_ = request;
    isr_ = 0;
    for (Channel& c : ch_) {
        c = Channel{};
    }
    next_ = 0;
    for (int n = 1; n <= kChannels; ++n) {
        m_.nvic.setLine(ExcOfChannel(n), false);
    }
}

void Dma::setUsart2RxRequest(bool on) {
    rxRequest_ = on;
    bindRx();
}

void Dma::usart2RxEvents(bool half, bool complete) {
    if (half) {
        isr_ |= Flags(kRxChannel, kGif | kHtif);
    }
    if (complete) {
        isr_ |= Flags(kRxChannel, kGif | kTcif);
        Channel& c = ch(kRxChannel);
        if ((c.ccr & kCirc) != 0U && bound_ && c.reload != 0U) {
            // Circular: the count and the address start over.
            next_ = c.cmar;
            boundSize_ = c.reload;
            u_.arm(HostPointer(next_), static_cast<uint16_t>(boundSize_));
        }
    }
    updateLine(kRxChannel);
}

void Dma::bindRx() {
    Channel& c = ch(kRxChannel);
    // The engine moves single bytes from the data register to successive
    // memory bytes: other sizes or directions do not move data.
    const bool serve =
        rxRequest_ && (c.ccr & (kEn | kDir | kMem2mem | kMinc | kMsize)) == (kEn | kMinc);
    if (serve && !bound_ && c.cndtr != 0U) {
        bound_ = true;
        boundSize_ = c.cndtr;
        u_.arm(HostPointer(next_), static_cast<uint16_t>(boundSize_));
    } else if (!serve && bound_) {
        // Paused or stopped: the count and the address keep where it was.
        bound_ = false;
        c.cndtr = u_.remaining();
        next_ += boundSize_ - c.cndtr;
        if (u_.rxArmed()) {
            u_.stopDma();
        }
    }
}

void Dma::updateLine(int n) {
    const uint32_t ccr = ch(n).ccr;
    const uint32_t f = isr_ >> (4U * static_cast<uint32_t>(n - 1));
    const bool high = ((f & kTcif) != 0U && (ccr & kTcie) != 0U) ||
                      ((f & kHtif) != 0U && (ccr & kHtie) != 0U) ||
                      ((f & kTeif) != 0U && (ccr & kTeie) != 0U);
    m_.nvic.setLine(ExcOfChannel(n), high);
}

}  // namespace vsim::regs

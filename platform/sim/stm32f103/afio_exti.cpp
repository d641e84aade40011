#include "afio_exti.h"

#include "mcu.h"

namespace vsim::regs {

namespace {

constexpr uint32_t kPinLines = 0xFFFFU;

// The vector each line requests (RM0008 10.1.2): lines 0..4 one each, 5..9
// and 10..15 one per group, 16 PVD, 17 RTC alarm, 18 USB wakeup.
struct Vector {
    int exc;
    uint32_t lines;
};
constexpr Vector kVectors[] = {
    {16 + 6, 1U << 0},
    {16 + 7, 1U << 1},
    {16 + 8, 1U << 2},
    {16 + 9, 1U << 3},
    {16 + 10, 1U << 4},
    {ExcOf(EXTI9_5_IRQn), 0x03E0U},
    {ExcOf(EXTI15_10_IRQn), 0xFC00U},
    {16 + 1, 1U << 16},
    {16 + 41, 1U << 17},
    {16 + 42, 1U << 18},
};

// MAPR: the remap fields (bits 20:0), and SWJ_CFG, which is write-only.
constexpr uint32_t kMaprRemaps = 0x001FFFFFU;
constexpr uint32_t kMaprSpi1Remap = 1U << 0;
constexpr uint32_t kMaprCanShift = 13;
constexpr uint32_t kCanRemapPb8Pb9 = 2U;
constexpr uint32_t kMaprSwjShift = 24;
constexpr uint32_t kSwjNoJtag = 2U;  // JTAG-DP off, SW-DP on
// MAPR2: TIM9..TIM14 and FSMC_NADV remaps (bits 10:5).
constexpr uint32_t kMapr2Remaps = 0x07E0U;
constexpr uint32_t kEvcrBits = 0xFFU;  // EVOE, PORT, PIN

}  // namespace

// ---------------------------------------------------------------- EXTI

Exti::Exti(Mcu& m) : m_(m) {
    m_.onExtiEdge = [this](int) { raise(); };
    reset();
}

Exti::~Exti() {
    m_.onExtiEdge = nullptr;
}

void Exti::reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = 0;
    prHigh_ = 0;
    m_.extiPending = 0;
    route(kPinLines);
    raise();
}

uint32_t Exti::pending() const {
    return m_.extiPending | prHigh_;
}

uint32_t Exti::read(uint32_t offset) {
    switch (offset) {
        case kImr:
            return imr_;
        case kEmr:
            return emr_;
        case kRtsr:
            return rtsr_;
        case kFtsr:
            return ftsr_;
        case kSwier:
            return swier_;
        case kPr:
            return pending();
        default:
            return 0;
    }
}

void Exti::write(uint32_t offset, uint32_t value) {
    value &= kLines;
    switch (offset) {
        case kImr: {
            const uint32_t changed = imr_ ^ value;
            imr_ = value;
            route(changed);
            break;
        }
        case kEmr:
            emr_ = value;  // events to the core are not modelled
            break;
        case kRtsr: {
            const uint32_t changed = rtsr_ ^ value;
            rtsr_ = value;
            route(changed);
            break;
        }
        case kFtsr: {
            const uint32_t changed = ftsr_ ^ value;
            ftsr_ = value;
            route(changed);
            break;
        }
        case kSwier: {
            // A bit going from 0 to 1 sets PR of an unmasked line.
            const uint32_t set = value & ~swier_ & imr_;
            swier_ = value;
            m_.extiPending = static_cast<uint16_t>(m_.extiPending | (set & kPinLines));
            prHigh_ |= set & ~kPinLines;
            raise();
            break;
        }
        case kPr:
            // A 1 clears the pending bit and the software request with it.
            m_.extiPending = static_cast<uint16_t>(m_.extiPending & ~value);
            prHigh_ &= ~value;
            swier_ &= ~value;
            raise();
            break;
        default:
            break;
    }
}

void Exti::setSource(int line, uint32_t port) {
    source_[line] = static_cast<uint8_t>(port & 0xFU);
    route(1U << line);
}

// Arms the edges of each line on the pin of its port and disarms the same pin
// of the other ports. A masked line sets no pending bit, so it arms nothing.
void Exti::route(uint32_t lines) {
    for (int n = 0; n < 16; ++n) {
        if (((lines >> n) & 1U) == 0U) {
            continue;
        }
        uint8_t edge = 0;
        if (((imr_ >> n) & 1U) != 0U) {
            edge = static_cast<uint8_t>(((rtsr_ >> n) & 1U) | (((ftsr_ >> n) & 1U) << 1));
        }
        for (GpioPort* port : {&m_.gpioA, &m_.gpioB, &m_.gpioD}) {
            const uint8_t want = port->index() == source_[n] ? edge : 0;
            const GpioPort::Pin& p = port->pin(n);
            if (p.extiEdge != want) {
                port->configure(n, p.mode, p.pull, want);
            }
        }
    }
}

void Exti::raise() {
    const uint32_t pr = pending();
    for (const Vector& v : kVectors) {
        m_.nvic.setLine(v.exc, (pr & v.lines) != 0U);
    }
}

// ---------------------------------------------------------------- AFIO

Afio::Afio(Mcu& m, Exti& exti) : m_(m), exti_(exti) {
    reset();
}

void Afio::reset() {
    evcr_ = mapr_ = mapr2_ = swj_ = 0;
    m_.remaps = {};
    for (int n = 0; n < 16; ++n) {
        exti_.setSource(n, 0);
    }
}

uint32_t Afio::read(uint32_t offset) {
    switch (offset) {
        case kEvcr:
            return evcr_;
        case kMapr:
            return mapr_;
        case kMapr2:
            return mapr2_;
        default:
            break;
    }
    if (offset >= kExticr1 && offset < kExticr1 + 16U) {
        const int first = static_cast<int>((offset - kExticr1) / 4U * 4U);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= exti_.source(first + i) << (i * 4);
        }
        return v;
    }
    return 0;
}

void Afio::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kEvcr:
            evcr_ = value & kEvcrBits;
            return;
        case kMapr:
            writeMapr(value);
            return;
        case kMapr2:
            mapr2_ = value & kMapr2Remaps;
            return;
        default:
            break;
    }
    if (offset >= kExticr1 && offset < kExticr1 + 16U) {
        const int first = static_cast<int>((offset - kExticr1) / 4U * 4U);
        for (int i = 0; i < 4; ++i) {
            const uint32_t port = (value >> (i * 4)) & 0xFU;
            if (port != exti_.source(first + i)) {
                exti_.setSource(first + i, port);
            }
        }
    }
}

void Afio::writeMapr(uint32_t value) {
    mapr_ = value & kMaprRemaps;
    swj_ = (value >> kMaprSwjShift) & 7U;
    m_.remaps[AFIO_REMAP_SWJ_NOJTAG] = swj_ == kSwjNoJtag;
    m_.remaps[AFIO_REMAP_SPI1_ENABLE] = (mapr_ & kMaprSpi1Remap) != 0U;
    m_.remaps[AFIO_REMAP_CAN1_2] = ((mapr_ >> kMaprCanShift) & 3U) == kCanRemapPb8Pb9;
}

}  // namespace vsim::regs

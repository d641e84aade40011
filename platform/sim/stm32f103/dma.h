// DMA1 at 0x40020000: the interrupt status and clear registers and seven
// channels of CCR, CNDTR, CPAR and CMAR. Data moves on channel 6 only, as
// USART2's receive channel: the engine (vsim::Uart) writes the received
// bytes to memory while the channel serves the USART's request.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace vsim {
class Uart;
}

namespace vsim::regs {

class Dma : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40020000U;
    static constexpr int kChannels = 7;

    static constexpr uint32_t kIsr = 0x00U;
    static constexpr uint32_t kIfcr = 0x04U;
    // Channel n (1 to 7) from 0x08, 20 bytes apart.
    static constexpr uint32_t Ccr(int n) { return 0x08U + 20U * static_cast<uint32_t>(n - 1); }
    static constexpr uint32_t Cndtr(int n) { return Ccr(n) + 0x04U; }
    static constexpr uint32_t Cpar(int n) { return Ccr(n) + 0x08U; }
    static constexpr uint32_t Cmar(int n) { return Ccr(n) + 0x0CU; }

    // ISR / IFCR: four flags a channel from bit 4 * (n - 1).
    static constexpr uint32_t kGif = 1U << 0;
    static constexpr uint32_t kTcif = 1U << 1;
    static constexpr uint32_t kHtif = 1U << 2;
    static constexpr uint32_t kTeif = 1U << 3;
    static constexpr uint32_t Flags(int n, uint32_t f) {
        return f << (4U * static_cast<uint32_t>(n - 1));
    }

    // CCR
    static constexpr uint32_t kEn = 1U << 0;
    static constexpr uint32_t kTcie = 1U << 1;
    static constexpr uint32_t kHtie = 1U << 2;
    static constexpr uint32_t kTeie = 1U << 3;
    static constexpr uint32_t kDir = 1U << 4;
    static constexpr uint32_t kCirc = 1U << 5;
    static constexpr uint32_t kPinc = 1U << 6;
    static constexpr uint32_t kMinc = 1U << 7;
    static constexpr uint32_t kPsize = 3U << 8;
    static constexpr uint32_t kMsize = 3U << 10;
    static constexpr uint32_t kPl = 3U << 12;
    static constexpr uint32_t kMem2mem = 1U << 14;

    explicit Dma(Mcu& m);
    ~Dma() override;

    const char* name() const override { return "DMA1"; }
    uint32_t size() const override { return 0x400U; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // USART2's receive request (its CR3.DMAR), which channel 6 serves.
    void setUsart2RxRequest(bool on);
    // The engine's reception reached half or the end of its buffer.
    void usart2RxEvents(bool half, bool complete);

  private:
    struct Channel {
        uint32_t ccr = 0;
        uint32_t cndtr = 0;
        uint32_t cpar = 0;
        uint32_t cmar = 0;
        uint32_t reload = 0;  // the count last written, for circular mode
    };
    Channel& ch(int n) { return ch_[n - 1]; }
    // Hands channel 6's transfer to the engine or takes it back, as the
    // channel and the request allow.
    void bindRx();
    void updateLine(int n);

    Mcu& m_;
    Uart& u_;
    uint32_t isr_ = 0;
    Channel ch_[kChannels];
    bool rxRequest_ = false;
    bool bound_ = false;      // the engine runs channel 6's transfer
    uint32_t next_ = 0;       // channel 6: bus address the next byte goes to
    uint32_t boundSize_ = 0;  // the count the engine started with
};

}  // namespace vsim::regs

// USART2 at 0x40004400: status, data, baud rate, three control registers
// and the guard time / prescaler. Reception comes from the engine
// (vsim::Uart): bytes and their errors, the idle line, and the DMA
// reception it runs for channel 6. The transmitter is kept here: the
// data register, the shift register and their flags, a frame's time per
// byte, with the engine's callbacks when a byte starts and has left.
#pragma once

#include <cstdint>

#include "mcu.h"
#include "peripheral.h"

namespace vsim::regs {

class Dma;

class Usart : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40004400U;

    static constexpr uint32_t kSr = 0x00U;
    static constexpr uint32_t kDr = 0x04U;
    static constexpr uint32_t kBrr = 0x08U;
    static constexpr uint32_t kCr1 = 0x0CU;
    static constexpr uint32_t kCr2 = 0x10U;
    static constexpr uint32_t kCr3 = 0x14U;
    static constexpr uint32_t kGtpr = 0x18U;

    // SR
    static constexpr uint32_t kPe = 1U << 0;
    static constexpr uint32_t kFe = 1U << 1;
    static constexpr uint32_t kNe = 1U << 2;
    static constexpr uint32_t kOre = 1U << 3;
    static constexpr uint32_t kIdle = 1U << 4;
    static constexpr uint32_t kRxne = 1U << 5;
    static constexpr uint32_t kTc = 1U << 6;
    static constexpr uint32_t kTxe = 1U << 7;
    static constexpr uint32_t kLbd = 1U << 8;
    static constexpr uint32_t kCts = 1U << 9;
    // CR1
    static constexpr uint32_t kSbk = 1U << 0;
    static constexpr uint32_t kRe = 1U << 2;
    static constexpr uint32_t kTe = 1U << 3;
    static constexpr uint32_t kIdleie = 1U << 4;
    static constexpr uint32_t kRxneie = 1U << 5;
    static constexpr uint32_t kTcie = 1U << 6;
    static constexpr uint32_t kTxeie = 1U << 7;
    static constexpr uint32_t kPeie = 1U << 8;
    static constexpr uint32_t kM = 1U << 12;
    static constexpr uint32_t kUe = 1U << 13;
    // CR2
    static constexpr uint32_t kLbdie = 1U << 6;
    static constexpr uint32_t kStopShift = 12;
    // CR3
    static constexpr uint32_t kEie = 1U << 0;
    static constexpr uint32_t kDmar = 1U << 6;
    static constexpr uint32_t kDmat = 1U << 7;
    static constexpr uint32_t kCtsie = 1U << 10;

    // Takes the engine's reception hooks; `dma` serves the receive requests.
    Usart(Mcu& m, Dma& dma);
    ~Usart() override;

    const char* name() const override { return "USART2"; }
    uint32_t size() const override { return 0x400U; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    // A byte write changes its byte over the register's held value, without
    // the read of SR or DR that would clear flags.
    void write8(uint32_t offset, uint8_t value) override;
    void reset() override;

    // One frame on the line: start bit, 8 or 9 data bits, the stop bits, at
    // PCLK1 / BRR bits a second.
    Time frameNs() const;

  private:
    bool transmitterOn() const;
    void startFrame();
    void frameDone();
    void received(uint8_t byte, uint32_t error);
    void engineStatus();
    void configureEngine();
    void updateLine();

    Mcu& m_;
    Uart& u_;
    Dma& dma_;
    uint32_t sr_ = 0;
    uint32_t dr_ = 0;  // the last byte received
    uint32_t brr_ = 0;
    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t cr3_ = 0;
    uint32_t gtpr_ = 0;
    // Flags the last SR read saw: a DR read, or a DR write for TC, clears
    // those of them it completes the sequence for.
    uint32_t seen_ = 0;
    uint32_t tdr_ = 0;  // waits while TXE is 0
    uint32_t shift_ = 0;
    bool shifting_ = false;
    Event frameEnd_;
};

}  // namespace vsim::regs

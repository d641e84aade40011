// SPI1 at 0x40013000 as a master: the byte written to DR moves to the shift
// register, is clocked out in 8 (or 16) SPI clock periods, and the answer of
// the selected device (the engine's SpiBus) lands in the receive buffer.
// Status flags, overrun and mode fault follow the set and clear sequences of
// the chip; the interrupt line is the OR of the enabled flags.
#pragma once

#include "mcu.h"
#include "peripheral.h"

namespace vsim::regs {

class Spi : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40013000U;
    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10,
                              kRxcrcr = 0x14, kTxcrcr = 0x18;
    // SR
    static constexpr uint32_t kRxne = 1U << 0, kTxe = 1U << 1, kCrcErr = 1U << 4, kModf = 1U << 5,
                              kOvr = 1U << 6, kBsy = 1U << 7;

    // The block must not outlive `m`.
    explicit Spi(Mcu& m);
    ~Spi() override;
    Spi(const Spi&) = delete;
    Spi& operator=(const Spi&) = delete;
    const char* name() const override { return "SPI1"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

  private:
    bool master() const;
    uint32_t status() const;
    Time frameNs() const;
    void configureBus();
    void checkModeFault();
    void startNext();
    void frameDone();
    void updateIrq();

    Mcu& m_;
    SpiBus& bus_;
    Event done_;
    uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 7;
    uint32_t txBuf_ = 0, shift_ = 0, rxBuf_ = 0;
    bool txFull_ = false;    // TXE clear
    bool shifting_ = false;  // a frame is on the bus
    bool rxne_ = false, ovr_ = false, modf_ = false, crcErr_ = false;
    bool ovrDrRead_ = false;       // DR read since OVR: the next SR read clears it
    bool modfSrAccessed_ = false;  // SR accessed since MODF: the next CR1 write clears it
};

}  // namespace vsim::regs

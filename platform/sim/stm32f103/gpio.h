// An I/O port's registers (RM0008 9.2): the configuration of its 16 pins in
// CRL/CRH, the output latch ODR with its atomic set/reset through BSRR and
// BRR, the pin levels in IDR, and the configuration lock in LCKR.
//
// Ports A, B and D have an engine (mcu.h GpioPort) that holds the pins'
// levels: a configuration or latch write reaches it, IDR reads it. Ports C
// and E have none: nothing is attached to their pins, so an input reads its
// pull and an output its latch.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace vsim {
class GpioPort;
}

namespace vsim::regs {

class Gpio : public Peripheral {
  public:
    static constexpr uint32_t kCrl = 0x00;
    static constexpr uint32_t kCrh = 0x04;
    static constexpr uint32_t kIdr = 0x08;
    static constexpr uint32_t kOdr = 0x0C;
    static constexpr uint32_t kBsrr = 0x10;
    static constexpr uint32_t kBrr = 0x14;
    static constexpr uint32_t kLckr = 0x18;
    static constexpr uint32_t kLckk = 1U << 16;

    // `engine` is null for a port with nothing attached.
    Gpio(char port, GpioPort* engine);
    const char* name() const override { return name_; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

  private:
    uint32_t field(int pin) const { return (cr_[pin / 8] >> ((pin % 8) * 4)) & 0xFU; }
    bool pulledUp(int pin) const { return field(pin) == 0x8U && ((odr_ >> pin) & 1U) != 0U; }
    void writeConfig(int half, uint32_t value);
    void writeOdr(uint32_t value);
    void configureEngine(int pin);
    bool inputLevel(int pin);
    void writeLock(uint32_t value);
    uint32_t readLock();

    char name_[6] = {'G', 'P', 'I', 'O', '?', '\0'};
    GpioPort* engine_;
    uint32_t cr_[2] = {};
    uint32_t odr_ = 0;
    uint32_t lck_ = 0;  // LCK[15:0]
    // The lock key sequence: how many of its three writes (LCKK 1, 0, 1 with
    // the same LCK) have arrived in order; the read after them locks.
    int lockStep_ = 0;
    bool locked_ = false;
};

}  // namespace vsim::regs

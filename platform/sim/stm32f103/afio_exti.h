// The external interrupt controller (RM0008 10.3) and the alternate function
// block (RM0008 9.4) whose EXTICR registers choose the port of each line.
//
// EXTI lines 0..15 follow pin n of the selected port. The port engine
// (mcu.h GpioPort) detects the edges: an unmasked line with a trigger edge
// arms that edge on its pin, and the engine sets the line in
// Mcu::extiPending, which is PR's lines 0..15; it sees the edges of input
// pins only, not those an output makes. Lines 16..18 (PVD, RTC alarm,
// USB wakeup) have no source here but software. A set PR bit holds its
// vector's request line high until software clears it.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"

namespace vsim::regs {

class Exti : public Peripheral {
  public:
    static constexpr uint32_t kImr = 0x00;
    static constexpr uint32_t kEmr = 0x04;
    static constexpr uint32_t kRtsr = 0x08;
    static constexpr uint32_t kFtsr = 0x0C;
    static constexpr uint32_t kSwier = 0x10;
    static constexpr uint32_t kPr = 0x14;
    static constexpr uint32_t kLines = 0x7FFFFU;  // lines 0..18

    explicit Exti(Mcu& m);
    ~Exti() override;
    Exti(const Exti&) = delete;
    Exti& operator=(const Exti&) = delete;
    const char* name() const override { return "EXTI"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // The port line n (0..15) listens to, as AFIO_EXTICR codes it (0 A, 1 B, ...).
    uint32_t source(int line) const { return source_[line]; }
    void setSource(int line, uint32_t port);

  private:
    uint32_t pending() const;
    void route(uint32_t lines);
    void raise();

    Mcu& m_;
    uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0;
    uint32_t prHigh_ = 0;  // PR of lines 16..18
    std::array<uint8_t, 16> source_{};
};

class Afio : public Peripheral {
  public:
    static constexpr uint32_t kEvcr = 0x00;
    static constexpr uint32_t kMapr = 0x04;
    static constexpr uint32_t kExticr1 = 0x08;  // EXTICR1..4 follow
    static constexpr uint32_t kMapr2 = 0x1C;

    Afio(Mcu& m, Exti& exti);
    const char* name() const override { return "AFIO"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // SWJ_CFG as last written: it reads back as 0.
    uint32_t swjConfig() const { return swj_; }

  private:
    void writeMapr(uint32_t value);

    Mcu& m_;
    Exti& exti_;
    uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    uint32_t swj_ = 0;
};

}  // namespace vsim::regs

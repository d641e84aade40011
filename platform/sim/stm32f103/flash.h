// The flash interface (FPEC) at 0x40022000 and the 64 KiB flash array at
// 0x08000000 it programs: wait states and prefetch, the key sequence that
// unlocks it, half-word programming, page and mass erase with their busy
// times, the end-of-operation and error flags and their interrupt. The
// array's contents are the Mcu's memory (readWord/writeWord), which reads
// erased (0xFF) wherever nothing was written.
#pragma once

#include <cstdint>

#include "mcu.h"
#include "peripheral.h"

namespace vsim::regs {

class Flash : public Peripheral {
  public:
    static constexpr uint32_t kAcr = 0x00, kKeyr = 0x04, kOptkeyr = 0x08, kSr = 0x0C, kCr = 0x10,
                              kAr = 0x14, kObr = 0x1C, kWrpr = 0x20;
    static constexpr uint32_t kKey1 = 0x45670123U, kKey2 = 0xCDEF89ABU;
    static constexpr uint32_t kBase = 0x08000000U, kBytes = 64U * 1024U, kPageBytes = 1024U;
    // Busy times (datasheet typical figures).
    static constexpr Time kProgramNs = 52500, kPageEraseNs = 20000000, kMassEraseNs = 20000000;
    // The flash global interrupt.
    static constexpr int kExc = 16 + 4;

    explicit Flash(Mcu& m);
    ~Flash() override;
    const char* name() const override { return "FLASH"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // The array on the bus: half-words at even addresses from kBase. A write
    // programs while CR.PG is set (else it is ignored).
    uint16_t readHalfWord(uint32_t address) const;
    void writeHalfWord(uint32_t address, uint16_t value);

    // The option bytes as loaded at reset: write protection (a 0 bit
    // protects four pages) and the user and data bytes seen in OBR.
    uint32_t wrpr = 0xFFFFFFFFU;
    uint32_t obr = 0x03FFFFFCU;

  private:
    enum class Op { kNone, kProgram, kPageErase, kMassErase };
    bool protectedPage(uint32_t address) const;
    void begin(Op op, Time ns);
    void done();
    void updateIrq();

    Mcu& m_;
    uint32_t acr_ = 0, sr_ = 0, cr_ = 0, ar_ = 0;
    int keyStep_ = 0;         // 1: the first key has been written
    bool lockedOut_ = false;  // a wrong key: locked until reset
    int optKeyStep_ = 0;
    Op op_ = Op::kNone;
    uint32_t opAddress_ = 0;
    uint16_t opValue_ = 0;
    Event ev_;
};

}  // namespace vsim::regs

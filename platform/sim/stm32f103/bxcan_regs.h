// The bxCAN controller (CAN1, 0x40006400) at register level, over the
// engine BxCan: operating modes and their handshakes, the transmit
// mailboxes, the receive FIFOs' output mailboxes, the filter banks and the
// interrupt lines.
//
// What the engine does not model stays as register content: time-triggered
// mode and time stamps, error counters, loop-back and silent modes (the
// controller stays off the bus in them), identifier lists and 16-bit filters
// (such banks admit nothing), wake-up on bus activity.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mcu.h"
#include "peripheral.h"

namespace vsim::regs {

class BxCanRegs : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40006400U;
    static constexpr int kBanks = 14;

    // Register offsets.
    static constexpr uint32_t kMcr = 0x000, kMsr = 0x004, kTsr = 0x008, kRf0r = 0x00C,
                              kRf1r = 0x010, kIer = 0x014, kEsr = 0x018, kBtr = 0x01C;
    static constexpr uint32_t kTx0 = 0x180;  // TIR, TDTR, TDLR, TDHR; 0x10 a mailbox
    static constexpr uint32_t kRx0 = 0x1B0;  // RIR, RDTR, RDLR, RDHR; 0x10 a FIFO
    static constexpr uint32_t kFmr = 0x200, kFm1r = 0x204, kFs1r = 0x20C, kFfa1r = 0x214,
                              kFa1r = 0x21C;
    static constexpr uint32_t kBank0 = 0x240;  // FR1, FR2; 8 a bank

    // Exception numbers of the transmit and status-change lines (IRQ 19, 22).
    static constexpr int kTxExc = 16 + 19;
    static constexpr int kSceExc = 16 + 22;

    // The model must not outlive `m`; it takes the engine's register hooks.
    BxCanRegs(Mcu& m, BxCan& can);
    ~BxCanRegs() override;
    BxCanRegs(const BxCanRegs&) = delete;
    BxCanRegs& operator=(const BxCanRegs&) = delete;

    const char* name() const override { return "CAN1"; }
    uint32_t size() const override { return 0x400; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

  private:
    enum class Mode : uint8_t { Sleep, Init, Normal };

    void writeMcr(uint32_t value);
    void writeTsr(uint32_t value);
    void writeRfr(int fifo, uint32_t value);
    void writeMailbox(int mb, uint32_t reg, uint32_t value);
    void writeFilter(uint32_t offset, uint32_t value);
    uint32_t readTsr() const;
    uint32_t readRfr(int fifo) const;
    uint32_t readFifoMailbox(int fifo, uint32_t reg) const;

    // Moves towards the mode that INRQ and SLEEP ask for.
    void followRequest();
    void enterInit();
    void enterSleep();
    void synchronised();  // 11 recessive bits seen: normal mode
    Time elevenBitsNs() const;
    uint32_t bitrate() const;

    void request(int mb);
    void transmitted(int mb);
    void received(int fifo, int bank);
    uint32_t matchIndex(int fifo, int bank) const;
    void syncFilters();
    void updateLines();
    // Everything but the filters, as MCR.RESET does.
    void resetController();

    Mcu& m_;
    BxCan& can_;
    Event sync_;

    Mode mode_ = Mode::Sleep;
    uint32_t mcr_ = 0;
    uint32_t msrFlags_ = 0;  // ERRI, WKUI, SLAKI
    uint32_t tsrFlags_ = 0;  // RQCP, TXOK, ALST, TERR of each mailbox
    std::array<bool, 3> abort_{};
    struct Mailbox {
        uint32_t tir = 0, tdtr = 0, tdlr = 0, tdhr = 0;
    };
    std::array<Mailbox, 3> tx_{};
    std::array<bool, 2> full_{};
    std::array<std::vector<uint8_t>, 2> fmi_;  // filter match index of each stored frame
    uint32_t ier_ = 0;
    uint32_t esr_ = 0;
    uint32_t btr_ = 0;
    uint32_t fmr_ = 0;
    uint32_t fm1r_ = 0, fs1r_ = 0, ffa1r_ = 0, fa1r_ = 0;
    std::array<std::array<uint32_t, 2>, kBanks> fr_{};
};

}  // namespace vsim::regs

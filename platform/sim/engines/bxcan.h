// CAN frames and the controller's filters, FIFOs and mailboxes.
#ifndef VSIM_BXCAN_H
#define VSIM_BXCAN_H

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "stm32f1xx_hal.h"

namespace vsim {

class Mcu;

// One CAN frame as it travels on the bus.
struct CanFrame {
    uint32_t id = 0;  // 11-bit standard or 29-bit extended identifier
    bool ext = false;
    bool rtr = false;
    uint8_t dlc = 0;  // 0 to 8
    uint8_t data[8] = {};
    // Arbitration order: a lower key wins the bus. The base identifier comes
    // first; a standard frame beats an extended one with the same base, and a
    // data frame the remote frame of the same identifier.
    uint64_t arbitrationKey() const;
    // Bits on the wire at 1 Mbit/s, stuff bits estimated at their worst
    // case, with the three bits of interframe space.
    uint32_t bits() const;
};

// The bxCAN controller: bit timing, 14 filter banks (identifier/mask, 32-bit
// scale), two receive FIFOs of three frames, three transmit mailboxes that
// leave in identifier order. The bus around it lives outside the chip.
class BxCan {
  public:
    struct Filter {
        bool active = false;
        uint32_t id = 0;
        uint32_t mask = 0;
        int fifo = 0;
    };
    BxCan(IRQn_Type fifo0Irq, IRQn_Type fifo1Irq);
    void attach(Mcu* m);

    bool initialised = false;
    bool started = false;
    uint32_t bitrate = 0;     // from the bit timing, bit/s
    bool fifoLocked = false;  // a full FIFO keeps its frames (else the newest replaces the last)
    std::array<Filter, 14> filters{};
    std::array<std::vector<CanFrame>, 2> fifo;
    std::array<bool, 2> overrun{};
    std::array<bool, 2> notify{};
    std::array<bool, 3> mailboxBusy{};
    std::array<CanFrame, 3> mailbox{};

    // On the bus: started at exactly 1 Mbit/s (a controller at another rate
    // never synchronises with the bus).
    bool onBus() const { return started && bitrate == 1000000U; }
    // The bus asks for the frame this controller would send next.
    int nextMailbox() const;
    void transmitted(int mailboxIndex);
    // A frame from the bus: through the filters into a FIFO.
    void receive(const CanFrame& f);
    std::function<void()> onTxRequest;  // a mailbox was filled
    // Register-level observers: a mailbox's frame has left; a frame matched
    // `bank` and went into (or overran) `fifo`, before the lines are updated.
    std::function<void(int mailbox)> onTransmitted;
    std::function<void(int fifo, int bank)> onReceived;
    // Further requests on each FIFO's line (full and overrun interrupts).
    std::array<bool, 2> fifoFlagIrq{};
    void updateIrqs();

  private:
    Mcu* m_ = nullptr;
    int fifoExc_[2];
};

}  // namespace vsim

#endif

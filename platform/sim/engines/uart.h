// The serial port's bytes on the line and the DMA that takes them.
#ifndef VSIM_UART_H
#define VSIM_UART_H

#include <cstdint>
#include <functional>

#include "scheduler.h"
#include "stm32f1xx_hal.h"

namespace vsim {

class Mcu;

// USART2 with its receive DMA channel (DMA1 channel 6), at byte level: a byte
// on the RX pin arrives when its stop bit ends; the transmitter hands each
// byte to `onTransmit` when its stop bit has left. 8N1: ten bit times a byte.
class Uart {
  public:
    explicit Uart(IRQn_Type usartIrq, IRQn_Type dmaIrq);
    void attach(Mcu* m);

    bool configured = false;
    uint32_t baud = 115200;
    Time charNs() const { return (10ULL * 1000000000ULL + baud / 2) / baud; }

    // Reception by DMA into `buf`, at most `size` bytes, normal mode.
    bool rxArmed() const { return armed_; }
    void arm(uint8_t* buf, uint16_t size);
    // Ends the reception: DMA requests and the receive interrupts off.
    void stopDma() {
        armed_ = false;
        idleIt = false;
        errorIt = false;
        updateIrqs();
    }
    uint16_t remaining() const { return remaining_; }
    uint16_t rxSize() const { return size_; }

    // A byte whose stop bit ends now; `error` is a HAL_UART_ERROR_ bit or 0.
    void receive(uint8_t byte, uint32_t error = 0);
    // A start bit began on the RX pin: the line is not idle.
    void rxStartBit();
    // The same for a start bit at t, told a little later (t is not after now,
    // and not after the line would have gone idle).
    void rxStartBitAt(Time t);
    // A byte starts to shift out (its start bit begins now), and it has left.
    std::function<void(uint8_t)> onTxStart;
    std::function<void(uint8_t)> onTransmit;
    // A register model listening: every byte as it arrives (before the DMA
    // takes it); and every change of the status below, after which the
    // model takes the pending flags and drives the interrupt lines itself.
    std::function<void(uint8_t, uint32_t)> onReceive;
    std::function<void()> onStatus;

    // Interrupt status, which the register model takes over (onStatus).
    bool idlePending = false;
    bool tcPending = false;
    bool htPending = false;
    uint32_t errorPending = 0;
    bool idleIt = false;
    bool errorIt = false;

  private:
    void updateIrqs();
    Mcu* m_ = nullptr;
    int usartExc_, dmaExc_;
    Event idleEvent_;
    bool armed_ = false;
    uint8_t* buf_ = nullptr;
    uint16_t size_ = 0;
    uint16_t remaining_ = 0;
    bool htIt_ = true;
    bool tcIt_ = true;
    bool sinceIdle_ = false;  // a byte arrived since the line was last idle
};

}  // namespace vsim

#endif

// USART2 and its receive DMA channel in the simulated microcontroller.
#include "mcu.h"

namespace vsim {

Uart::Uart(IRQn_Type usartIrq, IRQn_Type dmaIrq)
    : usartExc_(ExcOf(usartIrq)), dmaExc_(ExcOf(dmaIrq)), idleEvent_([this] {
          // One character time without a new byte: the line is idle.
          if (sinceIdle_) {
              sinceIdle_ = false;
              idlePending = true;
              updateIrqs();
          }
      }) {}

void Uart::attach(Mcu* m) {
    m_ = m;
    m->sched.add(&idleEvent_);
}

void Uart::arm(uint8_t* buf, uint16_t size) {
    buf_ = buf;
    size_ = size;
    remaining_ = size;
    armed_ = size > 0;
    htIt_ = true;  // starting a reception enables both DMA interrupts
    tcIt_ = true;
    idleIt = true;
    errorIt = true;
    tcPending = htPending = false;
    updateIrqs();
}

void Uart::receive(uint8_t byte, uint32_t error) {
    if (onReceive) {
        onReceive(byte, error);
    }
    sinceIdle_ = true;
    m_->sched.schedule(&idleEvent_, m_->now() + charNs());
    if (error != 0U) {
        errorPending |= error;
    } else if (armed_ && remaining_ > 0) {
        buf_[size_ - remaining_] = byte;
        remaining_ = static_cast<uint16_t>(remaining_ - 1U);
        if (remaining_ == size_ / 2U) {
            htPending = true;
        }
        if (remaining_ == 0U) {
            tcPending = true;
            armed_ = false;  // normal mode: the channel stops at the end of its buffer
        }
    }  // without a running reception the byte is lost
    updateIrqs();
}

// The character that starts now keeps the line busy until its stop bit, and
// the line is idle one character time after that. The stop bit re-arms the
// same time; a character the receiver stops hearing (the transceiver turned
// to send) leaves the line idle there all the same.
void Uart::rxStartBit() {
    rxStartBitAt(m_->now());
}

void Uart::rxStartBitAt(Time t) {
    m_->sched.schedule(&idleEvent_, t + 2 * charNs());
}

void Uart::updateIrqs() {
    if (onStatus) {
        onStatus();
        return;
    }
    m_->nvic.setLine(usartExc_, (idlePending && idleIt) || (errorPending != 0U && errorIt));
    m_->nvic.setLine(dmaExc_, (tcPending && tcIt_) || (htPending && htIt_));
}

}  // namespace vsim

// The I/O ports' pin levels.
#include "gpio_port.h"

#include "mcu.h"

namespace vsim {

void GpioPort::configure(int n, PinMode mode, uint8_t pull, uint8_t extiEdge) {
    pins_[n].mode = mode;
    pins_[n].pull = pull;
    pins_[n].extiEdge = extiEdge;
    resolve(n);
}

void GpioPort::write(int n, bool high) {
    pins_[n].odr = high;
    resolve(n);
}

void GpioPort::setAf(int n, bool high) {
    pins_[n].af = high;
    resolve(n);
}

void GpioPort::drive(int n, int level) {
    pins_[n].external = static_cast<int8_t>(level < 0 ? -1 : (level ? 1 : 0));
    resolve(n);
}

void GpioPort::resolve(int n) {
    Pin& p = pins_[n];
    bool lvl = false;
    switch (p.mode) {
        case PinMode::Output:
            lvl = p.odr;
            break;
        case PinMode::AltOutput:
            lvl = p.af;
            break;
        case PinMode::Input:
        case PinMode::Analog:
            if (p.external >= 0) {
                lvl = p.external != 0;
            } else {
                lvl = p.pull == GPIO_PULLUP;
            }
            break;
    }
    if (lvl == p.level) {
        return;
    }
    p.level = lvl;
    Mcu& m = *m_;
    m.pinChanged(*this, n, lvl);
    if (p.mode == PinMode::Input && ((lvl && (p.extiEdge & 1)) || (!lvl && (p.extiEdge & 2)))) {
        // EXTI lines 5..9 and 10..15 share one vector each; line 0..4 are not wired here.
        m.extiPending = static_cast<uint16_t>(m.extiPending | (1U << n));
        if (n >= 5 && n <= 9) {
            m.nvic.setPending(ExcOf(EXTI9_5_IRQn));
        } else if (n >= 10) {
            m.nvic.setPending(ExcOf(EXTI15_10_IRQn));
        }
        if (m.onExtiEdge) {
            m.onExtiEdge(n);
        }
    }
}

}  // namespace vsim

// The I/O ports' pins: levels, pulls, outside drivers and edges.
#ifndef VSIM_GPIO_PORT_H
#define VSIM_GPIO_PORT_H

#include <array>
#include <cstdint>
#include <functional>

#include "stm32f1xx_hal.h"

namespace vsim {

class Mcu;

enum class PinMode : uint8_t { Input, Output, AltOutput, Analog };

// One I/O port of 16 pins. The level of a pin comes from its output latch
// (output), its peripheral (alternate function output) or, for an input, an
// outside driver, else its pull resistor (a floating input reads 0).
class GpioPort {
  public:
    struct Pin {
        PinMode mode = PinMode::Input;
        uint8_t pull = GPIO_NOPULL;
        bool odr = false;
        bool af = false;       // level the peripheral drives
        int8_t external = -1;  // -1 not driven from outside, else 0 or 1
        bool level = false;    // resolved level
        uint8_t extiEdge = 0;  // 1 rising, 2 falling, 3 both
    };
    GpioPort(char name, int portIndex) : name_(name), index_(portIndex) {}
    void attach(Mcu* m) { m_ = m; }
    int index() const { return index_; }
    char name() const { return name_; }
    const Pin& pin(int n) const { return pins_[n]; }
    bool level(int n) const { return pins_[n].level; }
    void configure(int n, PinMode mode, uint8_t pull, uint8_t extiEdge);
    void write(int n, bool high);
    void setAf(int n, bool high);
    void drive(int n, int level);  // outside world: 0, 1, or -1 to release
    // What a read by the processor sees, for contacts that bounce between
    // reads; by default the pin's level.
    std::function<bool(int pin, bool level)> readHook;
    bool read(int n) { return readHook ? readHook(n, pins_[n].level) : pins_[n].level; }

  private:
    void resolve(int n);
    Mcu* m_ = nullptr;
    char name_;
    int index_;
    std::array<Pin, 16> pins_{};
};

}  // namespace vsim

#endif

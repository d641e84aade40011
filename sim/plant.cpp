/*
 * Models the hardware around the microcontroller: a step-pulse motor driver with its rotor, an SPI
 * angle sensor and the board's temperature. Each constructor hooks its object into the Mcu through
 * pin observers, scheduler events, the SPI device list or the ADC callback, and those hooks then
 * drive the model. Pulses on PA8 move the rotor, whose position the sensor turns into counts when
 * a read command arrives. The hooks capture `this`, so an object must stay at its address while
 * the Mcu can still call it.
 */
#include "plant.h"

#include <algorithm>
#include <cmath>

namespace vsim {

Motor::Motor(Mcu& m, Time minHighNs)
    : m_(m), minHighNs_(minHighNs), pulseEvent_([this] { takeStep(); }) {
    m_.sched.add(&pulseEvent_);
    m_.pinObservers.push_back([this](Time, const GpioPort& port, int pin, bool level) {
        if (port.name() == 'A' && pin == 8) {
            onStepEdge(level);
        }
    });
}

int Motor::microsteps() const {
    // MS_MS1 (PA12), MS_MS2 (PA11): low/low 8, high/high 16, low/high 32, high/low 64.
    const bool ms1 = m_.gpioA.level(12);
    const bool ms2 = m_.gpioA.level(11);
    if (ms1 == ms2) {
        return ms1 ? 16 : 8;
    }
    return ms2 ? 32 : 64;
}

// Direction and step size are taken at the rising edge, so pin changes during the pulse don't
// affect it. The step itself waits until the pin has been high for minHighNs_.
void Motor::onStepEdge(bool level) {
    if (!level) {
        m_.sched.cancel(&pulseEvent_);  // a pulse shorter than the minimum is no step
        return;
    }
    // Counts rising edges even when the driver is off or the pulse proves too short.
    ++stepPulses_;
    if (!enabled()) {
        return;
    }
    pendingForward_ = !m_.gpioB.level(0);  // MS_DIR low: direction 1
    pendingUnits_ = static_cast<int>(kUnitsPerFullStep / microsteps());
    m_.sched.schedule(&pulseEvent_, m_.now() + minHighNs_);
}

// A dropped step changes neither count; a stalled one still advances driverSteps_ but leaves the
// rotor behind.
void Motor::takeStep() {
    if (dropSteps_ > 0) {
        --dropSteps_;
        return;
    }
    const bool forward = pendingForward_;
    driverSteps_ += forward ? 1 : -1;
    if (stalled_) {
        return;
    }
    const int64_t units = pendingUnits_;
    units_ += forward ? units : -units;
    const Time now = m_.now();
    // Speed has no sign: 1/3200 turn after 312500 ns gives 1 rev/s. Two moves at the same instant
    // give 0 instead of dividing by zero.
    lastSpeed_ = now > lastMove_
                     ? static_cast<double>(units) * 1e9 / static_cast<double>(now - lastMove_) /
                           static_cast<double>(kUnitsPerRev)
                     : 0.0;
    lastMove_ = now;
}

double Motor::speedRevPerS() const {
    // No move for 1 ms reads as standstill, since no event marks the motor stopping.
    return m_.now() - lastMove_ < 1000000 ? lastSpeed_ : 0.0;
}

Mt6816::Mt6816(Mcu& m, const Motor& motor, uint16_t offset)
    : m_(m), motor_(motor), offset_(static_cast<uint16_t>(offset & 0x3FFF)) {
    // Selecting the chip starts a new command.
    m_.pinObservers.push_back([this](Time, const GpioPort& port, int pin, bool level) {
        if (port.name() == 'A' && pin == 15 && !level) {
            byteIndex_ = 0;
        }
    });
    m_.spi1.devices.push_back(this);
}

uint16_t Mt6816::raw() const {
    // Rotor position to 14-bit counts, floored, wrapped into one turn.
    constexpr int64_t kCounts = 16384;
    int64_t counts = motor_.rotorUnits() * kCounts;
    int64_t turnCounts = counts / Motor::kUnitsPerRev;
    // Division truncates toward zero, so negative positions need the extra decrement: -0.25 count
    // becomes -1, which with offset 0 wraps to 16383.
    if (counts % Motor::kUnitsPerRev < 0) {
        --turnCounts;
    }
    int64_t v = (turnCounts + offset_) % kCounts;
    if (v < 0) {
        v += kCounts;
    }
    return static_cast<uint16_t>(v);
}

// Freezes angle and flags together, so the bytes of one burst belong to the same instant even if
// the rotor moves between them.
void Mt6816::latch() {
    const uint16_t angle = raw();
    // Angle 5000 gives 0x4E20, which has five ones; parity makes it 0x4E21, stored as 0x4E and
    // 0x21.
    uint16_t word = static_cast<uint16_t>(angle << 2);
    if (noMagnet_) {
        word |= 0x02;
    }
    // Parity bit makes the number of ones in the word even.
    word |= static_cast<uint16_t>(__builtin_parity(word) ^ (badParity_ ? 1 : 0));
    const bool fast = motor_.speedRevPerS() > kOverSpeedRevPerS;
    regs_[3] = static_cast<uint8_t>(word >> 8);
    regs_[4] = static_cast<uint8_t>(word & 0xFF);
    regs_[5] = fast ? 0x08 : 0x00;
}

uint8_t Mt6816::reg(uint8_t addr) const {
    return addr < 8 ? regs_[addr] : 0x00;
}

uint8_t Mt6816::exchange(uint8_t mosi, bool mode3, bool msbFirst) {
    if (!mode3 || !msbFirst) {
        return 0xFF;  // the chip samples on the wrong edge or bit order: no valid answer
    }
    // The first byte after selection is the command, later ones return consecutive registers: 0x83
    // and two more bytes yield registers 3 and 4.
    if (byteIndex_++ == 0) {
        if ((mosi & 0x80) != 0) {
            addr_ = static_cast<uint8_t>(mosi & 0x7F);
            latch();
            if ((addr_ == 3 || addr_ == 4) && onReading) {
                onReading(m_.now(), raw());
            }
        }
        return 0xFF;
    }
    return reg(addr_++);
}

namespace {
constexpr Time kThermalStepNs = 10000000;  // 10 ms
constexpr Time kSecondNs = 1000000000;

uint16_t ToCount(double mv) {
    // 12 bits over the 3300 mV analog supply.
    const double c = std::floor(mv / 3300.0 * 4096.0);
    return static_cast<uint16_t>(c < 0.0 ? 0.0 : (c > 4095.0 ? 4095.0 : c));
}
}  // namespace

Thermal::Thermal(Mcu& m, double ambientC)
    : m_(m), tick_([this] { step(); }), ambient_(ambientC), board_(ambientC) {
    m_.sched.add(&tick_);
    m_.sched.schedule(&tick_, kThermalStepNs);
    m_.pinObservers.push_back([this](Time t, const GpioPort& port, int pin, bool level) {
        if (port.name() == 'A' && pin == 6) {
            if (level) {
                highSince_ = t;
            } else {
                // Only the part inside the current window counts. High from 0.6 s to 1.3 s adds
                // 0.4 s to a window ending at 1 s and 0.3 s to the next.
                highTime_ += t - std::max(highSince_, windowStart_);
            }
        }
    });
    m_.adc1.sample = [this](uint32_t channel) { return adcCount(channel); };
}

void Thermal::step() {
    const Time now = m_.now();
    if (now - windowStart_ >= kSecondNs) {
        Time high = highTime_;
        // A pulse still high has had no falling edge to add its time yet.
        if (m_.gpioA.level(6)) {
            high += now - std::max(highSince_, windowStart_);
        }
        duty_ = static_cast<double>(high) / static_cast<double>(now - windowStart_);
        windowStart_ = now;
        highTime_ = 0;
    }
    const bool driverOn = !m_.gpioB.level(7);
    const double power = kConstLoad + (driverOn ? kDriverLoad : 0.0);
    const double conductance = kStillAir + kFanFull * duty_;
    const double dt = static_cast<double>(kThermalStepNs) / 1e9;
    // One Euler step of the heat balance; the board settles at ambient_ + power / conductance.
    board_ += (power - conductance * (board_ - ambient_)) * dt / kCapacity;
    m_.sched.schedule(&tick_, now + kThermalStepNs);
}

uint16_t Thermal::adcCount(uint32_t channel) const {
    switch (channel) {
        case 9: {
            const double t = board_ + 273.15;
            // Thermistor below a 10 kΩ resistor: at 25 °C r is 10, giving 1650 mV and count 2048;
            // warming lowers the count.
            const double r = 10.0 * std::exp(3950.0 * (1.0 / t - 1.0 / 298.15));  // kΩ
            return ToCount(3300.0 * r / (10.0 + r));
        }
        case 16:
            return ToCount(1430.0 - 4.3 * (mcu() - 25.0));
        case 17:
            return ToCount(1200.0);
        default:
            return 0;  // nothing else is wired
    }
}

}  // namespace vsim

// The hardware around the microcontroller: the step/direction driver stage
// with its motor, and the MT6816 angle encoder on SPI1.
#pragma once

#include <cstdint>
#include <functional>

#include "mcu.h"

namespace vsim {

// Driver and motor. A rising edge of MS_STEP moves the rotor one microstep
// while MS_EN is low, in direction 1 (rotor angle rising) while MS_DIR is low,
// at the resolution MS_MS1/MS_MS2 select; 200 full steps per revolution.
// Like a real driver stage it needs the step input high for a minimum time:
// it takes the step when the pulse has lasted that long, with the enable,
// direction and resolution of the rising edge; a shorter glitch is no step.
// The rotor position is kept in 1/64 full steps, the finest resolution.
class Motor {
  public:
    static constexpr Time kMinHighNs = 1000;  // common drivers want 0.1 to 1.9 us
    static constexpr int64_t kUnitsPerFullStep = 64;
    static constexpr int64_t kFullStepsPerRev = 200;
    static constexpr int64_t kUnitsPerRev = kUnitsPerFullStep * kFullStepsPerRev;

    explicit Motor(Mcu& m, Time minHighNs = kMinHighNs);
    double rotorDeg() const {
        return static_cast<double>(units_) * 360.0 / static_cast<double>(kUnitsPerRev);
    }
    int64_t rotorUnits() const { return units_; }
    int64_t driverSteps() const { return driverSteps_; }
    // Rising edges of MS_STEP, whatever the driver made of them.
    int64_t stepPulses() const { return stepPulses_; }
    int microsteps() const;  // resolution the select inputs choose
    bool enabled() const { return !m_.gpioB.level(7); }
    // Speed of the last rotor step, revolutions per second; 0 once the rotor
    // has not moved for a millisecond.
    double speedRevPerS() const;

    // Fault injection.
    void dropSteps(uint32_t n) { dropSteps_ += n; }
    void setStalled(bool on) { stalled_ = on; }
    bool stalled() const { return stalled_; }
    // The rotor and the driver's count as another program left them.
    void restore(int64_t units, int64_t driverSteps) {
        units_ = units;
        driverSteps_ = driverSteps;
    }

  private:
    void onStepEdge(bool level);
    void takeStep();
    Mcu& m_;
    Time minHighNs_;
    Event pulseEvent_;
    bool pendingForward_ = false;
    int pendingUnits_ = 0;
    int64_t units_ = 0;
    int64_t driverSteps_ = 0;
    int64_t stepPulses_ = 0;
    uint64_t dropSteps_ = 0;
    bool stalled_ = false;
    Time lastMove_ = 0;
    double lastSpeed_ = 0.0;
};

// MT6816 on SPI1, selected while SPI1_NSS (PA15) is low. A read command
// (0x80 | address) is followed by consecutive registers: 0x03 angle bits
// 13..6; 0x04 angle bits 5..0, no-magnet flag, even parity over the word;
// 0x05 over-speed flag in bit 3. The angle is the rotor's, plus the mounting
// offset, sampled when the command byte arrives; a command that reads the
// angle's registers tells `onReading` the angle sampled.
class Mt6816 : public SpiBus::Device {
  public:
    // Speed above which the chip flags over-speed.
    static constexpr double kOverSpeedRevPerS = 100.0;

    Mt6816(Mcu& m, const Motor& motor, uint16_t offset);
    bool selected() const override { return !m_.gpioA.level(15); }
    uint8_t exchange(uint8_t mosi, bool mode3, bool msbFirst) override;
    uint16_t raw() const;  // 14-bit angle the chip measures now
    std::function<void(Time, uint16_t raw)> onReading;
    void setNoMagnet(bool on) { noMagnet_ = on; }
    bool noMagnet() const { return noMagnet_; }
    // Every reading's parity bit wrong, as a disturbed line gives.
    void setBadParity(bool on) { badParity_ = on; }

  private:
    void latch();
    uint8_t reg(uint8_t addr) const;
    Mcu& m_;
    const Motor& motor_;
    uint16_t offset_;
    bool noMagnet_ = false;
    bool badParity_ = false;
    int byteIndex_ = 0;
    uint8_t addr_ = 0;
    uint8_t regs_[8] = {};
};

// The board's heat: a small constant load, the driver stage while MS_EN is
// low, and cooling to the ambient air that grows with the fan's running
// share. The board's time constant is 40 s still air, 10 s with the fan
// full; the microcontroller runs 3 °C above the board. The ADC counts come
// from the physical circuits with a 3.3 V analog supply: the 10 kΩ
// reference to 3300 mV and the 10 kΩ (B 3950) thermistor to ground on
// channel 9, the 1.20 V internal reference on channel 17, and the internal
// sensor (1.43 V at 25 °C, falling 4.3 mV per °C) on channel 16.
class Thermal {
  public:
    static constexpr double kCapacity = 2.4;       // J/K
    static constexpr double kStillAir = 0.06;      // W/K
    static constexpr double kFanFull = 0.18;       // W/K more with the fan full
    static constexpr double kConstLoad = 0.1;      // W
    static constexpr double kDriverLoad = 1.0;     // W while energised
    static constexpr double kMcuAboveBoard = 3.0;  // °C

    Thermal(Mcu& m, double ambientC);
    void setAmbient(double c) { ambient_ = c; }
    double ambient() const { return ambient_; }
    double board() const { return board_; }
    double mcu() const { return board_ + kMcuAboveBoard; }
    double fanDuty() const { return duty_; }  // running share over the last second
    uint16_t adcCount(uint32_t channel) const;

  private:
    void step();
    Mcu& m_;
    Event tick_;
    double ambient_;
    double board_;
    double duty_ = 0.0;
    Time highSince_ = 0;  // when FAN last went high, if high
    Time highTime_ = 0;   // FAN high time in the present second
    Time windowStart_ = 0;
};

}  // namespace vsim

// The hardware around the microcontroller: the step/direction driver stage
// with its motor, and the MT6816 angle encoder on SPI1.
#pragma once

#include <cstdint>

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
    static constexpr Time kMinHighNs = 1000;
    static constexpr int64_t kUnitsPerFullStep = 64;
    static constexpr int64_t kFullStepsPerRev = 200;
    static constexpr int64_t kUnitsPerRev = kUnitsPerFullStep * kFullStepsPerRev;

    explicit Motor(Mcu& m);
    double rotorDeg() const {
        return static_cast<double>(units_) * 360.0 / static_cast<double>(kUnitsPerRev);
    }
    int64_t rotorUnits() const { return units_; }
    int64_t driverSteps() const { return driverSteps_; }
    int microsteps() const;  // resolution the select inputs choose
    bool enabled() const { return !m_.gpioB.level(7); }
    // Speed of the last rotor step, revolutions per second; 0 once the rotor
    // has not moved for a millisecond.
    double speedRevPerS() const;

    // Fault injection.
    void dropSteps(uint32_t n) { dropSteps_ += n; }
    void setStalled(bool on) { stalled_ = on; }

  private:
    void onStepEdge(bool level);
    void takeStep();
    Mcu& m_;
    Event pulseEvent_;
    bool pendingForward_ = false;
    int pendingUnits_ = 0;
    int64_t units_ = 0;
    int64_t driverSteps_ = 0;
    uint64_t dropSteps_ = 0;
    bool stalled_ = false;
    Time lastMove_ = 0;
    double lastSpeed_ = 0.0;
};

// MT6816 on SPI1, selected while SPI1_NSS (PA15) is low. A read command
// (0x80 | address) is followed by consecutive registers: 0x03 angle bits
// 13..6; 0x04 angle bits 5..0, no-magnet flag, even parity over the word;
// 0x05 over-speed flag in bit 3. The angle is the rotor's, plus the mounting
// offset, sampled when the command byte arrives.
class Mt6816 : public SpiBus::Device {
  public:
    // Speed above which the chip flags over-speed.
    static constexpr double kOverSpeedRevPerS = 100.0;

    Mt6816(Mcu& m, const Motor& motor, uint16_t offset);
    bool selected() const override { return !m_.gpioA.level(15); }
    uint8_t exchange(uint8_t mosi, bool mode3, bool msbFirst) override;
    uint16_t raw() const;  // 14-bit angle the chip measures now
    void setNoMagnet(bool on) { noMagnet_ = on; }
    bool noMagnet() const { return noMagnet_; }

  private:
    void latch();
    uint8_t reg(uint8_t addr) const;
    Mcu& m_;
    const Motor& motor_;
    uint16_t offset_;
    bool noMagnet_ = false;
    int byteIndex_ = 0;
    uint8_t addr_ = 0;
    uint8_t regs_[8] = {};
};

}  // namespace vsim

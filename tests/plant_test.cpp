// The driver stage: a step pulse counts only once it has been high for the
// driver's minimum high time.
#include <gtest/gtest.h>

#include "mcu.h"
#include "plant.h"

namespace {

using vsim::Time;

TEST(Driver, TakesAStepOnlyFromAPulseOfItsMinimumHighTime) {
    struct Case {
        Time minHighNs;
        Time pulseNs;
        int steps;
    };
    const Case cases[] = {
        {100, 99, 0},    {100, 100, 1},   {100, 2000, 1},  {1000, 999, 0},
        {1000, 1000, 1}, {1900, 1000, 0}, {1900, 1899, 0}, {1900, 1900, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.minHighNs << " ns driver, " << c.pulseNs << " ns pulse");
        vsim::Mcu& m = vsim::resetMcu();
        vsim::Motor motor(m, c.minHighNs);
        m.gpioB.configure(7, vsim::PinMode::Output, GPIO_NOPULL, 0);  // MS_EN low: energised
        m.gpioB.configure(0, vsim::PinMode::Output, GPIO_NOPULL, 0);  // MS_DIR low: direction 1
        m.gpioA.configure(8, vsim::PinMode::Output, GPIO_NOPULL, 0);  // MS_STEP
        for (int i = 0; i < 3; ++i) {
            m.gpioA.write(8, true);
            m.advance(c.pulseNs);
            m.gpioA.write(8, false);
            m.advance(10000);
        }
        EXPECT_EQ(motor.driverSteps(), 3 * c.steps);
        EXPECT_EQ(motor.rotorUnits(), 3 * c.steps * 8) << "8 microsteps: 8 units a step";
    }
}

}  // namespace

#include "LED_ZYP.h"

// Type seen at the previous call, shared by every record: a change of type
// restarts the pattern at its first step.
static uint8_t ledBlinkLastType = 0U;

namespace {

// Multi-pulse pattern: `pulseSteps` alternating levels starting at `firstLevel`,
// then silent steps until the step equals longSteps, where it restarts. With
// longSteps below pulseSteps the step passes it and the pattern stops.
void PulseStep(LED_ZYP_Dev* dev, uint32_t pulseSteps, uint8_t firstLevel) {
    const uint32_t step = dev->ledBlinkStep;
    if (step < pulseSteps) {
        dev->ledBlinkStep = step + 1U;
        dev->ioSet(((step & 1U) == 0U) ? firstLevel : static_cast<uint8_t>(firstLevel ^ 1U));
    } else if (step == dev->longSteps) {
        dev->ledBlinkStep = 0U;
    } else if (step < dev->longSteps) {
        dev->ledBlinkStep = step + 1U;
    }
}

}  // namespace

uint8_t SysLedBlink(LED_ZYP_Dev* dev) {
    if (dev->lock == __ZYP_LOCKED) {
        return __ZYP_BUSY;
    }
    dev->lock = __ZYP_LOCKED;

    if (dev->ledBlinkType != ledBlinkLastType) {
        ledBlinkLastType = dev->ledBlinkType;
        dev->ledBlinkStep = 0U;
    }

    switch (dev->ledBlinkType) {
        case LED_ZYP_TYPE_ON:
            dev->ledBlinkStep = 0U;
            dev->ioSet(1U);
            break;
        case LED_ZYP_TYPE_TOGGLE:
            if (dev->ledBlinkStep == 0U) {
                dev->ledBlinkStep = 1U;
                dev->ioSet(0U);
            } else {
                dev->ledBlinkStep = 0U;
                dev->ioSet(1U);
            }
            break;
        case LED_ZYP_TYPE_SLOW:
            dev->ledBlinkStep = dev->ledBlinkStep + 1U;
            if (dev->ledBlinkStep < 10U) {
                dev->ioSet(0U);
            } else if (dev->ledBlinkStep < 20U) {
                dev->ioSet(1U);
            } else {
                dev->ledBlinkStep = 0U;
            }
            break;
        case LED_ZYP_TYPE_2PULSE:
            PulseStep(dev, 4U, 0U);
            break;
        case LED_ZYP_TYPE_2PULSE_INV:
            PulseStep(dev, 4U, 1U);
            break;
        case LED_ZYP_TYPE_3PULSE:
            PulseStep(dev, 6U, 0U);
            break;
        case LED_ZYP_TYPE_3PULSE_INV:
            PulseStep(dev, 6U, 1U);
            break;
        default:
            break;  // unknown type: the LED keeps its level
    }

    dev->lock = __ZYP_UNLOCKED;
    return __ZYP_OK;
}

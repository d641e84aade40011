// Cost of the step timer's compare interrupt handler, per compare event, with
// board operations that do nothing but store the programmed interval.
//
//   FullRevolutionMove: a whole 1600-step move at the start values (open
//     distance mode, so it ends idle): acceleration, full speed, deceleration.
//   LongSpeedModeAcceleration: 100000 events of a speed-mode ramp that is
//     still accelerating at the end, i.e. a division on every step.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "MOTOR_STEP_SPEED_T_C_ZYP.h"

namespace {

volatile uint32_t g_compare = 0;
volatile uint8_t g_output = 0;

uint8_t PinSet(uint8_t level) {
    g_output = level;
    return 0;
}
void TimerStart() {}
void TimerStop() {}
void SetTimerCompare(uint32_t delay) {
    g_compare = delay;
}

MOTOR_STEP_SPEED_T_C_ZYP_Dev Record(uint8_t mode, uint32_t fullSpeed, uint32_t acceleration) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev dev{};
    dev.enSet = PinSet;
    dev.dirSet = PinSet;
    dev.start = TimerStart;
    dev.stop = TimerStop;
    dev.setTimerCompare = SetTimerCompare;
    dev.timerFreq = 500000;
    dev.fullSteps = 200;
    dev.microstepping = 8;
    dev.fullSpeed = fullSpeed;
    dev.unitDivision = 1;
    dev.acceleration = acceleration;
    dev.deceleration = 200;
    dev.mode = mode;
    dev.powerOnlyRun = 1;
    dev.turnBackAllowed = 1;
    dev.runState = MSSTC_STATE_STANDBY;
    dev.lock = __ZYP_UNLOCKED;
    return dev;
}

void BM_FullRevolutionMove(benchmark::State& state) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev dev = Record(MSSTC_MODE_DISTANCE_OPEN, 20, 100);
    int64_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MSSTC_PulseToggle = 0;
        if (MSSTC_Move(&dev, 1600, 0.0f) != 0) {
            state.SkipWithError("move refused");
            break;
        }
        state.ResumeTiming();
        while (dev.runState != MSSTC_STATE_STANDBY) {
            MSSTC_IRQHandler(&dev);
            ++events;
        }
    }
    state.SetItemsProcessed(events);
    state.counters["events_per_move"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullRevolutionMove);

void BM_LongSpeedModeAcceleration(benchmark::State& state) {
    constexpr int64_t kEvents = 100000;
    // Full-speed delay 2 counts, first delay 29955: after 50000 steps the ramp
    // is near 70 counts and still accelerating.
    MOTOR_STEP_SPEED_T_C_ZYP_Dev dev = Record(MSSTC_MODE_SPEED_OPEN, 2000, 1);
    for (auto _ : state) {
        state.PauseTiming();
        dev.runState = MSSTC_STATE_STANDBY;
        MSSTC_PulseToggle = 0;
        if (MSSTC_Move(&dev, 1600, 0.0f) != 0) {
            state.SkipWithError("move refused");
            break;
        }
        state.ResumeTiming();
        for (int64_t i = 0; i < kEvents; ++i) {
            MSSTC_IRQHandler(&dev);
        }
        if (dev.runState != MSSTC_STATE_ACCEL) {
            state.SkipWithError("acceleration ended early");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_LongSpeedModeAcceleration);

}  // namespace

BENCHMARK_MAIN();

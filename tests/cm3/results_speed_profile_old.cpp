// Library results of the older speed-profile module: plans, runs and
// position checks over a table of settings, as exact values and a hash of
// every programmed delay.
#include "MOTOR_CLOSE_PWM_SPEED_T_ZYP.h"
#include "results_out.h"

namespace {

// Running hash of the hook calls, sensitive to their order and values. It stands in for a listing
// that could reach many thousands of lines.
Fnv64 g_calls;
// Follows the module through Start and Stop, and is what ends the interrupt loops below.
bool g_on = false;

uint8_t EnSet(uint8_t v) {
    // The offsets keep the kinds of call apart in the hash: EnSet(1) adds 0x101, DirSet(1) adds
    // 0x201.
    g_calls.add(0x100U + v);
    return 0;
}
uint8_t DirSet(uint8_t v) {
    g_calls.add(0x200U + v);
    return 0;
}
void Start() {
    g_calls.add(0x300U);
    g_on = true;
}
void Stop() {
    g_calls.add(0x400U);
    g_on = false;
}
uint32_t Count() {
    // With the count fixed at 0, the values given to Compare cannot depend on elapsed time.
    return 0;
}
void Compare(uint32_t d) {
    g_calls.add(d);
}

struct Row {
    uint32_t timerFreq;
    uint16_t fullSteps, microstepping;
    uint32_t fullSpeed;
    uint8_t unitDivision;
    uint32_t acceleration, deceleration, steps;
    float start;
};

}  // namespace

void ResultsSpeedProfileOld() {
    const Row rows[] = {
        {500000, 200, 8, 20, 1, 100, 200, 1600, 10.0f},
        {500000, 200, 8, 1000, 1, 100, 200, 1600, 350.0f},
        {500000, 200, 8, 65536, 1, 100, 200, 400, 0.0f},
        {1000000, 400, 16, 7, 3, 55, 0, 3001, 123.456f},
        {2000000, 48, 1, 3, 100, 2, 9, 30, 700.0f},
        {72000, 1, 64, 12345, 0, 0, 77, 100, 359.9f},
        {500000, 200, 8, 20, 1, 100, 200, 1, 5.0f},
    };
    for (const Row& r : rows) {
        MOTOR_CLOSE_PWM_SPEED_T_ZYP_Dev d{};
        d.enSet = EnSet;
        d.dirSet = DirSet;
        d.start = Start;
        d.stop = Stop;
        d.getTimerCount = Count;
        d.setTimerCompare = Compare;
        d.fullSteps = r.fullSteps;
        d.microstepping = r.microstepping;
        d.timerFreq = r.timerFreq;
        d.powerOnlyRun = 1;
        d.unitDivision = r.unitDivision;
        d.acceleration = r.acceleration;
        d.deceleration = r.deceleration;
        d.fullSpeed = r.fullSpeed;
        // Cleared before the move, so the hash includes the calls made while planning.
        g_calls = Fnv64{};
        const uint8_t busy = Motor_SpeedT_Move(&d, r.steps, r.start);
        // The plan is printed before the first interrupt, since the handler works on the same
        // device. The delays go through the signed writer.
        Line()
            .s("speedt plan ")
            .u(busy)
            .s(" ")
            .u(d.fastStepDelay)
            .s(" ")
            .i(d.stepDelay)
            .s(" ")
            .u(d.accelSteps)
            .s(" ")
            .u(d.accelLimit)
            .s(" ")
            .u(d.decelSteps)
            .s(" ")
            .u(d.decelStart)
            .s(" ")
            .i(d.lastDelay)
            .s(" ")
            .u(Motor_SpeedT_TargetTurn)
            .s(" ")
            .f(Motor_SpeedT_TargetAngle)
            .s(" ")
            .f(Motor_SpeedT_AnglePerStep)
            .end();
        // Each handler call stands for one timer interrupt. The limit keeps a run that never stops
        // from hanging the program; it would print 100000 events.
        uint32_t events = 0;
        while (g_on && events < 100000U) {
            Motor_SpeedT_IRQHandler(&d);
            ++events;
        }
        Line()
            .s("speedt run ")
            .u(events)
            .s(" ")
            .u(d.stepCountCurrent)
            .s(" ")
            .x(g_calls.h, 16)
            .end();
        // Two checks: a few steps off, then on the grid of the target.
        const float angles[] = {Motor_SpeedT_TargetAngle - 1.3f, Motor_SpeedT_TargetAngle + 0.01f};
        // The two angles were computed once, after the run, so the first check cannot shift the
        // second. The turn is read again on each pass.
        for (float a : angles) {
            Motor_SpeedT_UpdateAngle(&d, Motor_SpeedT_TargetTurn, a);
            Line()
                .s("speedt check ")
                .f(angleDiff)
                .s(" ")
                .i(stepDiff)
                .s(" ")
                .u(d.runState)
                .s(" ")
                .i(d.celCount)
                .end();
            // Runs any movement the check started to its end before the next check. If g_on is
            // false, the loop is skipped.
            events = 0;
            while (g_on && events < 100000U) {
                Motor_SpeedT_IRQHandler(&d);
                ++events;
            }
        }
        // Ends the row with a stop, because the next row brings a new device but shares the
        // module's globals.
        Motor_SpeedT_Stop(&d);
    }
}

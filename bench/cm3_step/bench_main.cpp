// Drives the step compare path through the default 1600-step move on the
// Cortex-M3 and announces each measured call. count.sh traces every executed
// instruction and cuts the trace at the markers; each measured call is
// bench_run(handler), followed by a line "CASE <what> <case> <handler>".
// The firmware runs on the chip backend; its register blocks are RAM here
// (blocks.cpp), and the bench plays the hardware's part in them.
#include "gpio.h"
#include "motor.h"
#include "registers.h"
#include "runtime.h"
#include "stm32f1xx_it.h"
#include "tim.h"

extern "C" {
// The planner's call as the 100 ms cycle makes it, measured on its own.
[[gnu::noinline]] void bench_move(void) {
    if (MSSTC_Move(&MSSTC_Dev_1, 1600U, 0.0f) != 0U) {
        PLATFORM_Halt("move refused");
    }
}
}

namespace {

void Print(const char* s) {
    bench_semihost(0x04U, s);
}

[[noreturn]] void Fail(const char* what) {
    Print("FAIL ");
    Print(what);
    Print("\n");
    bench_exit(1);
}

void Expect(bool ok, const char* what) {
    if (!ok) {
        Fail(what);
    }
}

// In pieces: building the line in a buffer would cost more traced
// instructions than the handlers themselves.
void Announce(const char* what, const char* name, const char* handler) {
    Print("CASE ");
    Print(what);
    Print(" ");
    Print(name);
    Print(" ");
    Print(handler);
    Print("\n");
}

// The pins and the step timer as the firmware's MX_ set-up leaves them.
void Setup() {
    MX_GPIO_Init();
    MX_TIM1_Init();
}

// Kind of a compare event, from the state before and after it and whether it
// completes a step (the second event of a pair).
const char* StepCase(uint8_t before, uint8_t toggle, uint8_t after) {
    if (toggle == 0U) {
        return before == MSSTC_STATE_STOP ? "toggle-stop" : "toggle";
    }
    switch (before) {
        case MSSTC_STATE_ACCEL:
            return after == MSSTC_STATE_FULL    ? "accel-to-full"
                   : after == MSSTC_STATE_DECEL ? "accel-to-decel"
                                                : "accel";
        case MSSTC_STATE_FULL:
            return after == MSSTC_STATE_DECEL ? "full-to-decel" : "full";
        case MSSTC_STATE_DECEL:
            return after == MSSTC_STATE_STOP ? "decel-enters-stop" : "decel";
        case MSSTC_STATE_STOP:
            return after == MSSTC_STATE_COMPENSATE ? "stop-closed" : "stop-open";
        default:
            return "late";
    }
}

// Sum of the intervals the events program: printed, so that a change of the
// profile between two builds shows.
uint64_t g_intervals;

void StepEvent() {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev& d = MSSTC_Dev_1;
    const uint8_t before = d.runState;
    const uint8_t toggle = MSSTC_PulseToggle;
    TIM1->SR |= TIM_FLAG_CC1;
    TIM1->CNT = 1234U;  // each event restarts the count
    bench_run(TIM1_CC_IRQHandler);
    Announce("event", StepCase(before, toggle, d.runState), "TIM1_CC_IRQHandler");
    Expect((TIM1->SR & TIM_FLAG_CC1) == 0U, "compare flag cleared");
    Expect(TIM1->CCR1 >= MS_1_MIN_DELAY && TIM1->CCR1 == TIM1->ARR && TIM1->CNT == 0U,
           "interval programmed");
    g_intervals += TIM1->CCR1;
}

bool Running() {
    return (TIM1->DIER & TIM_IT_CC1) != 0U;
}

}  // namespace

int main() {
    // The counting itself, on loops of known length.
    bench_run(bench_loop_202);
    Announce("check", "loop-202", "bench_loop_202");
    bench_run(bench_loop_703);
    Announce("check", "loop-703", "bench_loop_703");

    Setup();
    MOTOR_STEP_SPEED_T_C_ZYP_Dev& d = MSSTC_Dev_1;
    Expect(d.mode == MSSTC_MODE_DISTANCE_CLOSE && d.timerFreq == 500000U, "default record");
    bench_run(bench_move);
    Announce("move", "plan-1600", "bench_move");
    Expect(Running() && d.runState == MSSTC_STATE_ACCEL, "move starts accelerating");

    // Every compare event up to the stop pass, which leaves the position
    // check to the 100 ms cycle.
    int events = 0;
    while (Running()) {
        StepEvent();
        Expect(++events <= 4000, "move ends");
    }
    Expect(d.runState == MSSTC_STATE_COMPENSATE && d.stepCountCurrent == 1600U,
           "move reaches its target count");
    Expect(events == 3201, "3201 compare events");
    // The sum of all intervals pins the profile: a changed delay changes it.
    char line[32] = "INTERVALS ";
    char* p = line + 10;
    char digits[20];
    int n = 0;
    uint64_t v = g_intervals;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10U));
        v /= 10U;
    } while (v != 0U);
    while (n > 0) {
        *p++ = digits[--n];
    }
    *p++ = '\n';
    *p = '\0';
    Print(line);
    Print("DONE\n");
    return 0;
}

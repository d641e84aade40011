// Millisecond tick and task flags: the 1 ms timer interrupt counts and raises
// flags, the main loop runs the work and lowers the flags it has served.
#ifndef HW_TIMER_ZYP_H
#define HW_TIMER_ZYP_H

#include "INCLUDE_ZYP.h"

// Ticks a period flag's counter must reach while the flag is lowered.
#define HW_TIMER_ZYP_MS10_TICKS 10U
#define HW_TIMER_ZYP_MS100_TICKS 100U
#define HW_TIMER_ZYP_S1_TICKS 1000U
#define HW_TIMER_ZYP_S2_TICKS 2000U
#define HW_TIMER_ZYP_S10_TICKS 10000U

// msN and the flags are shared between the interrupt and the main loop, which
// polls them, hence volatile. Each is one aligned 8- or 32-bit field, so no lock
// is needed. The counters belong to the interrupt alone.
struct HW_TIMER_ZYP_Dev {
    volatile uint32_t msN;  // milliseconds since the timer started, wraps to 0
    uint32_t ms10;
    uint32_t ms100;
    uint32_t s1;
    uint32_t s2;
    uint32_t s10;
    volatile uint8_t ms1_f;  // raised every tick
    volatile uint8_t ms10_f;
    volatile uint8_t ms100_f;
    volatile uint8_t s1_f;
    volatile uint8_t s2_f;
    volatile uint8_t s10_f;
    uint8_t timerInitFlag;                // 0 until timerInit has been called
    void (*timerInit)(void);              // starts the board's 1 ms timer and its interrupt
    void (*timerLoopProcess_User)(void);  // application task function, every loop pass
    uint8_t lock;                         // not used by this module
};

// Called from the 1 ms timer update interrupt.
void UserTimerLoop_Cycle1ms(HW_TIMER_ZYP_Dev* dev);

// Called on every main-loop pass; starts the timer on the first call.
void UserTimerLoopProcess(HW_TIMER_ZYP_Dev* dev);

#endif

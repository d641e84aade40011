// What both Cortex-M3 benches share: the exit through semihosting, the
// markers at which count.sh cuts the trace, and the halt that ends a run.
#include "runtime.h"

#include "stm32f1xx_hal.h"

extern "C" {
[[noreturn]] void bench_exit(int code) {
    constexpr uint32_t kSysExit = 0x18U;
    constexpr uint32_t kApplicationExit = 0x20026U;
    constexpr uint32_t kRunTimeError = 0x20023U;
    bench_semihost(kSysExit,
                   reinterpret_cast<const void*>(code == 0 ? kApplicationExit : kRunTimeError));
    for (;;) {
    }
}

volatile uint32_t bench_phase;

// Markers: distinct bodies, so no folding merges them.
[[gnu::noinline, gnu::noipa]] void bench_begin(void) {
    bench_phase = 1U;
}
[[gnu::noinline, gnu::noipa]] void bench_end(void) {
    bench_phase = 2U;
}
[[gnu::noinline, gnu::noipa]] void bench_run(void (*handler)(void)) {
    bench_begin();
    handler();
    bench_end();
}

// The chip's halt spins with interrupts masked, for a debugger to find. The
// bench links with --wrap=PLATFORM_Halt: every call lands here instead, and
// the run ends with the place named.
[[noreturn]] void __wrap_PLATFORM_Halt(const char* where) {
    __disable_irq();
    bench_semihost(0x04U, "HALT ");
    bench_semihost(0x04U, where);
    bench_semihost(0x04U, "\n");
    bench_exit(1);
}
}

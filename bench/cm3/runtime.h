// The Cortex-M3 benches' runtime (runtime.cpp, startup.S).
#ifndef BENCH_CM3_RUNTIME_H
#define BENCH_CM3_RUNTIME_H

#include <cstdint>

extern "C" {
uint32_t bench_semihost(uint32_t op, const void* arg);
void bench_loop_202(void);
void bench_loop_703(void);
[[noreturn]] void bench_exit(int code);
// Calls handler between the two markers: one measured call.
void bench_run(void (*handler)(void));
}

#endif

// Core instructions: interrupt masking, the final stop and the store that
// programs flash. Chip only.
#include "registers.h"

namespace {
// Where the firmware gave up, for a debugger to read.
const char* volatile g_haltedAt = nullptr;
}  // namespace

extern "C" {

void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}

void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}

uint32_t __get_PRIMASK(void) {
    uint32_t r;
    __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
    return r;
}

void PLATFORM_Halt(const char* where) {
    __asm volatile("cpsid i" ::: "memory");
    g_haltedAt = where;
    for (;;) {
        __asm volatile("" ::: "memory");
    }
}

// Polling loops need nothing per turn on the chip.
void PLATFORM_PollStep(void) {}

// The flash array is memory: the flash interface takes the store as the
// half-word to program.
void PLATFORM_WriteHalfWord(uint32_t address, uint16_t value) {
    *reinterpret_cast<volatile uint16_t*>(static_cast<uintptr_t>(address)) = value;
}

}  // extern "C"

// Core instructions of a hand-off to another image: the mask and control
// registers, the barriers, a read of the other image's memory and the jump
// into it. Chip only.
#include <cstdint>

#include "registers.h"

extern "C" {

void __set_BASEPRI(uint32_t basePri) {
    __asm volatile("msr basepri, %0" ::"r"(basePri) : "memory");
}

void __set_FAULTMASK(uint32_t faultMask) {
    __asm volatile("msr faultmask, %0" ::"r"(faultMask) : "memory");
}

// A new stack selection holds for the instructions after the barrier.
void __set_CONTROL(uint32_t control) {
    __asm volatile("msr control, %0\n\tisb" ::"r"(control) : "memory");
}

void __DSB(void) {
    __asm volatile("dsb" ::: "memory");
}

void __ISB(void) {
    __asm volatile("isb" ::: "memory");
}

uint32_t PLATFORM_ReadWord(uint32_t address) {
    return *reinterpret_cast<const volatile uint32_t*>(static_cast<uintptr_t>(address));
}

// Both values sit in registers before the stack pointer changes; nothing
// touches the stack after it.
void PLATFORM_StartImage(uint32_t stackPointer, uint32_t entry) {
    __asm volatile("msr msp, %0\n\tbx %1" ::"r"(stackPointer), "r"(entry) : "memory");
    __builtin_unreachable();
}

}  // extern "C"

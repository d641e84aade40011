// A register of the chip: a word (or byte) the bus reads and writes where
// the linker script places its block. The build picks this header by its
// include path; the twin's builds put their own in front, whose registers
// reach the simulated microcontroller's blocks.
#ifndef STM32F1_REG_H
#define STM32F1_REG_H

#include <cstdint>

using Reg = volatile uint32_t;
using Reg8 = volatile uint8_t;

#endif

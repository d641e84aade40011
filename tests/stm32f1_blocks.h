// The chip backend's register blocks in memory for host tests.
#ifndef STM32F1_BLOCKS_H
#define STM32F1_BLOCKS_H

#include "registers.h"

// Every block back to zero: each case starts from the same registers,
// whatever ran before it.
extern "C" void Stm32ResetBlocks(void);

// While true, polling loops let no time pass: the tick and SysTick stand
// still, as on the chip with SysTick stopped and interrupts masked.
extern "C" bool g_stm32TicksFrozen;

#endif

// The chip backend's register blocks in memory for host tests.
#ifndef STM32F1_BLOCKS_H
#define STM32F1_BLOCKS_H

#include "registers.h"

// Every block back to zero: each case starts from the same registers,
// whatever ran before it.
extern "C" void Stm32ResetBlocks(void);

#endif

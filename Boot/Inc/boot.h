// The bootloader's start-up and its main-loop pass; the chip's reset entry
// calls them (boot_entry.cpp).
#ifndef BOOT_H
#define BOOT_H

#include "stm32f1xx_hal.h"

void BootStart(void);
void BootLoopPass(void);

#endif

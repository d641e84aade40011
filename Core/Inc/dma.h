// DMA controller set-up.
#ifndef DMA_H
#define DMA_H

#include "main.h"

void MX_DMA_Init(void);

#endif

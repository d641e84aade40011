// The node's own image, from the start of flash: it starts by itself, and
// the reset registers are stored only. (The pair's application, started by
// the bootloader, links image_app.cpp instead.)
#include "main.h"

void NodeImage_Start(void) {}

void NodeImage_Cycle(void) {}

// The bootloader as the twin's node program runs it: its start-up and its
// main-loop pass are the program's. It keeps no register file; the node
// program's reports read a zeroed one.
#include "boot.h"
#include "main.h"
#include "rgf.h"

float rgf[RGF_SIZE];

void MainBoot(void) {
    BootStart();
}

void MainLoopPass(void) {
    BootLoopPass();
}

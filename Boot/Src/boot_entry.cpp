// Reset entry of the bootloader on the chip.
#include "boot.h"

int main(void) {
    BootStart();
    for (;;) {
        BootLoopPass();
    }
}

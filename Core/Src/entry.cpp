// Reset entry of the firmware on the chip. The virtual node calls the same
// MainBoot and MainLoopPass from its own program.
#include "main.h"

int main(void) {
    MainBoot();
    for (;;) {
        MainLoopPass();
    }
}

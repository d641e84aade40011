#include "main.h"

// Alternate-function and power blocks clocked; JTAG released, serial-wire
// debug kept, which frees PA15, PB3 and PB4.
void HAL_MspInit(void) {
    __HAL_RCC_AFIO_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
    __HAL_AFIO_REMAP_SWJ_NOJTAG();
}

// The simulated STM32F103 as the chip backend reaches it: one register model
// of each peripheral, attached to the block the backend names, with the
// microcontroller's engines behind them.
#pragma once

#include <cstdint>
#include <utility>

#include "adc.h"
#include "afio_exti.h"
#include "backup.h"
#include "bxcan_regs.h"
#include "dma.h"
#include "flash.h"
#include "gpio.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "spi.h"
#include "systick.h"
#include "tim.h"
#include "usart.h"

namespace vsim {

class Mcu;

namespace regs {

// [begin, end) of the memory that holds the register blocks.
std::pair<uintptr_t, uintptr_t> BlockSection();

class Chip {
  public:
    // Attaches every model to its block; from then on the backend's register
    // accesses reach `m`.
    explicit Chip(Mcu& m);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    Pwr pwr;
    Rcc rcc;
    Flash flash;
    Bkp bkp;
    Rtc rtc;
    Exti exti;
    Afio afio;
    Gpio gpioA, gpioB, gpioC, gpioD, gpioE;
    NvicRegs nvic;
    ScbRegs scb;
    SysTickRegs sysTick;
    Tim tim1, tim2, tim3, tim4;
    Spi spi1;
    Dma dma1;
    Usart usart2;
    AdcRegs adc1;
    BxCanRegs can1;
};

}  // namespace regs
}  // namespace vsim

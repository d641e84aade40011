// The chip backend's register blocks, for mps2-an385: the STM32F103's
// peripheral addresses hold nothing there, so every block is an ordinary
// zero-initialised object in RAM. The bench sets the flags a real event would
// set; the backend reads and writes them as it does on the chip. SCB, NVIC and
// SysTick are RAM copies as well: the bench calls the handlers directly, and
// qemu's own core registers stay as qemu has them.
#include "registers.h"

extern "C" {
RccRegs periph_rcc;
FlashRegs periph_flash;
AfioRegs periph_afio;
ExtiRegs periph_exti;
GPIO_TypeDef periph_gpioa;
GPIO_TypeDef periph_gpiob;
GPIO_TypeDef periph_gpiod;
TIM_TypeDef periph_tim1;
TIM_TypeDef periph_tim2;
TIM_TypeDef periph_tim3;
TIM_TypeDef periph_tim4;
SPI_TypeDef periph_spi1;
USART_TypeDef periph_usart2;
DmaRegs periph_dma1;
ADC_TypeDef periph_adc1;
CAN_TypeDef periph_can1;
RTC_TypeDef periph_rtc;
BkpRegs periph_bkp;
PwrRegs periph_pwr;
SysTickRegs core_systick;
NvicRegs core_nvic;
ScbRegs core_scb;
}

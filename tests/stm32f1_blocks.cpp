// The chip backend's register blocks in ordinary memory, for the host tests
// of its configuration steps, and the core operations it takes from the chip.
#include "stm32f1_blocks.h"

#include <cstdlib>
#include <cstring>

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

void Stm32ResetBlocks(void) {
    std::memset(&periph_rcc, 0, sizeof periph_rcc);
    std::memset(&periph_flash, 0, sizeof periph_flash);
    std::memset(&periph_afio, 0, sizeof periph_afio);
    std::memset(&periph_exti, 0, sizeof periph_exti);
    std::memset(&periph_gpioa, 0, sizeof periph_gpioa);
    std::memset(&periph_gpiob, 0, sizeof periph_gpiob);
    std::memset(&periph_gpiod, 0, sizeof periph_gpiod);
    std::memset(&periph_tim1, 0, sizeof periph_tim1);
    std::memset(&periph_tim2, 0, sizeof periph_tim2);
    std::memset(&periph_tim3, 0, sizeof periph_tim3);
    std::memset(&periph_tim4, 0, sizeof periph_tim4);
    std::memset(&periph_spi1, 0, sizeof periph_spi1);
    std::memset(&periph_usart2, 0, sizeof periph_usart2);
    std::memset(&periph_dma1, 0, sizeof periph_dma1);
    std::memset(&periph_adc1, 0, sizeof periph_adc1);
    std::memset(&periph_can1, 0, sizeof periph_can1);
    std::memset(&periph_rtc, 0, sizeof periph_rtc);
    std::memset(&periph_bkp, 0, sizeof periph_bkp);
    std::memset(&periph_pwr, 0, sizeof periph_pwr);
    std::memset(&core_systick, 0, sizeof core_systick);
    std::memset(&core_nvic, 0, sizeof core_nvic);
    std::memset(&core_scb, 0, sizeof core_scb);
}

bool g_stm32TicksFrozen = false;

// A polling loop lets a millisecond pass, so a flag that never comes ends
// in the time-out.
void PLATFORM_PollStep(void) {
    if (!g_stm32TicksFrozen) {
        HAL_IncTick();
    }
}

namespace {
uint32_t g_primask = 0;
}

void __disable_irq(void) {
    g_primask = 1;
}

void __enable_irq(void) {
    g_primask = 0;
}

uint32_t __get_PRIMASK(void) {
    return g_primask;
}

void PLATFORM_Halt(const char* where) {
    (void)where;
    std::abort();
}
}

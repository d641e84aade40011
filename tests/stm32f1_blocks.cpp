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
}

namespace {
// The blocks hold plain memory here: all bits 0.
template <typename Block>
void Zero(Block& block) {
    std::memset(static_cast<void*>(&block), 0, sizeof block);
}
}  // namespace

extern "C" {
void Stm32ResetBlocks(void) {
    Zero(periph_rcc);
    Zero(periph_flash);
    Zero(periph_afio);
    Zero(periph_exti);
    Zero(periph_gpioa);
    Zero(periph_gpiob);
    Zero(periph_gpiod);
    Zero(periph_tim1);
    Zero(periph_tim2);
    Zero(periph_tim3);
    Zero(periph_tim4);
    Zero(periph_spi1);
    Zero(periph_usart2);
    Zero(periph_dma1);
    Zero(periph_adc1);
    Zero(periph_can1);
    Zero(periph_rtc);
    Zero(periph_bkp);
    Zero(periph_pwr);
    Zero(core_systick);
    Zero(core_nvic);
    Zero(core_scb);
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

void __DSB(void) {}

void PLATFORM_Halt(const char* where) {
    (void)where;
    std::abort();
}

// No flash array lies behind the blocks: it reads erased and takes no store.
uint32_t PLATFORM_ReadWord(uint32_t address) {
    (void)address;
    return 0xFFFFFFFFU;
}

void PLATFORM_WriteHalfWord(uint32_t address, uint16_t value) {
    (void)address;
    (void)value;
}
}

#include "chip.h"

#include <string>

#include "mcu.h"
#include "registers.h"

// The blocks the backend reaches, by the names the chip's linker script
// places at the peripherals' addresses. Here they are ordinary memory whose
// every access the bus hands to the model attached to it, side by side in a
// section of their own (the run loop leaves it out of the memory it
// compares: it is no memory of the program).
#define VSIM_BLOCK __attribute__((section("vsim_blocks")))
extern "C" {
VSIM_BLOCK RccRegs periph_rcc;
VSIM_BLOCK FlashRegs periph_flash;
VSIM_BLOCK AfioRegs periph_afio;
VSIM_BLOCK ExtiRegs periph_exti;
VSIM_BLOCK GPIO_TypeDef periph_gpioa;
VSIM_BLOCK GPIO_TypeDef periph_gpiob;
VSIM_BLOCK GPIO_TypeDef periph_gpiod;
VSIM_BLOCK TIM_TypeDef periph_tim1;
VSIM_BLOCK TIM_TypeDef periph_tim2;
VSIM_BLOCK TIM_TypeDef periph_tim3;
VSIM_BLOCK TIM_TypeDef periph_tim4;
VSIM_BLOCK SPI_TypeDef periph_spi1;
VSIM_BLOCK USART_TypeDef periph_usart2;
VSIM_BLOCK DmaRegs periph_dma1;
VSIM_BLOCK ADC_TypeDef periph_adc1;
VSIM_BLOCK CAN_TypeDef periph_can1;
VSIM_BLOCK RTC_TypeDef periph_rtc;
VSIM_BLOCK BkpRegs periph_bkp;
VSIM_BLOCK PwrRegs periph_pwr;
VSIM_BLOCK SysTickRegs core_systick;
VSIM_BLOCK NvicRegs core_nvic;
VSIM_BLOCK ScbRegs core_scb;
// The section's bounds, from the linker.
extern const unsigned char __start_vsim_blocks[];
extern const unsigned char __stop_vsim_blocks[];
}

namespace vsim::regs {

std::pair<uintptr_t, uintptr_t> BlockSection() {
    return {reinterpret_cast<uintptr_t>(__start_vsim_blocks),
            reinterpret_cast<uintptr_t>(__stop_vsim_blocks)};
}

namespace {

// While the core is traced, the log names each block written, once for a
// run of writes to it: the order in which a sequence reaches the peripherals.
Mcu* g_traced = nullptr;

void NoteWrite(Peripheral& owner, uint32_t) {
    Mcu& m = *g_traced;
    const std::string entry = std::string("write ") + owner.name();
    if (m.log.empty() || m.log.back() != entry) {
        m.note(entry);
    }
}

template <typename Block>
void AttachTo(Block& block, Peripheral& model) {
    Attach(&block, static_cast<uint32_t>(sizeof(Block)), &model);
}

}  // namespace

Chip::Chip(Mcu& m)
    : pwr(m),
      rcc(m, pwr),
      flash(m),
      bkp(m, rcc, pwr),
      rtc(m, rcc, pwr),
      exti(m),
      afio(m, exti),
      gpioA('A', &m.gpioA),
      gpioB('B', &m.gpioB),
      gpioC('C', nullptr),
      gpioD('D', &m.gpioD),
      gpioE('E', nullptr),
      nvic(m),
      scb(m),
      sysTick(m),
      tim1(m, m.tim1, Tim::Kind::Advanced),
      tim2(m, m.tim2, Tim::Kind::General),
      tim3(m, m.tim3, Tim::Kind::General),
      tim4(m, m.tim4, Tim::Kind::General),
      spi1(m),
      dma1(m),
      usart2(m, dma1),
      adc1(m),
      can1(m, m.can1) {
    SetMemoryWindow(&periph_rcc);
    DetachAll();
    AttachTo(periph_rcc, rcc);
    AttachTo(periph_flash, flash);
    AttachTo(periph_afio, afio);
    AttachTo(periph_exti, exti);
    AttachTo(periph_gpioa, gpioA);
    AttachTo(periph_gpiob, gpioB);
    AttachTo(periph_gpiod, gpioD);
    AttachTo(periph_tim1, tim1);
    AttachTo(periph_tim2, tim2);
    AttachTo(periph_tim3, tim3);
    AttachTo(periph_tim4, tim4);
    AttachTo(periph_spi1, spi1);
    AttachTo(periph_usart2, usart2);
    AttachTo(periph_dma1, dma1);
    AttachTo(periph_adc1, adc1);
    AttachTo(periph_can1, can1);
    AttachTo(periph_rtc, rtc);
    AttachTo(periph_bkp, bkp);
    AttachTo(periph_pwr, pwr);
    AttachTo(core_systick, sysTick);
    AttachTo(core_nvic, nvic);
    AttachTo(core_scb, scb);
    // Every register access reaches the hardware: the main loop's repeat
    // watch must see it.
    CountAccessesIn(&g_hardwareAccesses);
    g_traced = &m;
    OnWrite(NoteWrite, &m.traceCore);
    // A peripheral reset bit puts the peripheral's registers back; the
    // timers' engines the clock model resets itself.
    rcc.onPeripheralReset = [this](int bus, int bit) {
        Peripheral* p = nullptr;
        if (bus == 2) {
            Peripheral* apb2[16] = {&afio,  nullptr, &gpioA,  &gpioB, &gpioC,  &gpioD,
                                    &gpioE, nullptr, nullptr, &adc1,  nullptr, &tim1,
                                    &spi1,  nullptr, nullptr, nullptr};
            p = bit < 16 ? apb2[bit] : nullptr;
        } else if (bus == 1) {
            switch (bit) {
                case 0:
                    p = &tim2;
                    break;
                case 1:
                    p = &tim3;
                    break;
                case 2:
                    p = &tim4;
                    break;
                case 17:
                    p = &usart2;
                    break;
                case 25:
                    p = &can1;
                    break;
                case 27:
                    p = &bkp;
                    break;
                case 28:
                    p = &pwr;
                    break;
                default:
                    break;
            }
        }
        if (p != nullptr) {
            p->reset();
        }
    };
}

Chip::~Chip() {
    CountAccessesIn(nullptr);
    OnWrite(nullptr);
    DetachAll();
}

}  // namespace vsim::regs

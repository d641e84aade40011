#include "chip.h"

#include <string>

#include "mcu.h"
#include "registers.h"

// The blocks the backend reaches, by the names the chip's linker script
// places at the peripherals' addresses. Here they are ordinary memory whose
// every access the bus hands to the model attached to it.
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

namespace vsim::regs {

namespace {

// Every register access reaches the hardware: the main loop's repeat watch
// must see it.
void CountAccess() {
    ++g_hardwareAccesses;
}

// While the core is traced, the log names each block written, once for a
// run of writes to it: the order in which a sequence reaches the peripherals.
void NoteWrite(Peripheral& owner, uint32_t) {
    Mcu& m = mcu();
    if (!m.traceCore) {
        return;
    }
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
    OnAccess(CountAccess);
    OnWrite(NoteWrite);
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
    OnAccess(nullptr);
    OnWrite(nullptr);
    DetachAll();
}

}  // namespace vsim::regs

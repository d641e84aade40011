// The vector table of the simulated microcontroller. The firmware provides the
// handlers it uses; every other vector leads to a default handler that, like
// the chip's, never returns: the node halts.
#include <string>

#include "mcu.h"

namespace {
[[noreturn]] void defaultHandler(const char* name) {
    vsim::mcu().nvic.setPrimask(true);
    vsim::mcu().halt(std::string("the default handler (unexpected ") + name + ")");
}
}  // namespace

#define VSIM_WEAK_HANDLER(name)                        \
    extern "C" __attribute__((weak)) void name(void) { \
        defaultHandler(#name);                         \
    }

VSIM_WEAK_HANDLER(SysTick_Handler)
VSIM_WEAK_HANDLER(DMA1_Channel6_IRQHandler)
VSIM_WEAK_HANDLER(USB_LP_CAN1_RX0_IRQHandler)
VSIM_WEAK_HANDLER(CAN1_RX1_IRQHandler)
VSIM_WEAK_HANDLER(EXTI9_5_IRQHandler)
VSIM_WEAK_HANDLER(TIM1_UP_IRQHandler)
VSIM_WEAK_HANDLER(TIM1_CC_IRQHandler)
VSIM_WEAK_HANDLER(TIM2_IRQHandler)
VSIM_WEAK_HANDLER(TIM3_IRQHandler)
VSIM_WEAK_HANDLER(TIM4_IRQHandler)
VSIM_WEAK_HANDLER(USART2_IRQHandler)
VSIM_WEAK_HANDLER(EXTI15_10_IRQHandler)

namespace vsim {

void installVectors(Nvic& nvic) {
    nvic.setHandler(15, SysTick_Handler);
    nvic.setHandler(ExcOf(DMA1_Channel6_IRQn), DMA1_Channel6_IRQHandler);
    nvic.setHandler(ExcOf(USB_LP_CAN1_RX0_IRQn), USB_LP_CAN1_RX0_IRQHandler);
    nvic.setHandler(ExcOf(CAN1_RX1_IRQn), CAN1_RX1_IRQHandler);
    nvic.setHandler(ExcOf(EXTI9_5_IRQn), EXTI9_5_IRQHandler);
    nvic.setHandler(ExcOf(TIM1_UP_IRQn), TIM1_UP_IRQHandler);
    nvic.setHandler(ExcOf(TIM1_CC_IRQn), TIM1_CC_IRQHandler);
    nvic.setHandler(ExcOf(TIM2_IRQn), TIM2_IRQHandler);
    nvic.setHandler(ExcOf(TIM3_IRQn), TIM3_IRQHandler);
    nvic.setHandler(ExcOf(TIM4_IRQn), TIM4_IRQHandler);
    nvic.setHandler(ExcOf(USART2_IRQn), USART2_IRQHandler);
    nvic.setHandler(ExcOf(EXTI15_10_IRQn), EXTI15_10_IRQHandler);
}

}  // namespace vsim

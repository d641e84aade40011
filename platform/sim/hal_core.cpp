// Core, tick, clock-tree and GPIO operations of the simulated microcontroller.
#include <iterator>
#include <string>

#include "mcu.h"

using vsim::mcu;

// Gives the firmware the HAL's core services on top of the simulated Mcu: the millisecond tick,
// interrupt control, the clock tree and the GPIO ports. Almost all state lives in the Mcu object,
// and the functions here check arguments, convert them and pass them on. The clock calls build on
// each other: the oscillator call sets the PLL output, the clock call derives the bus clocks from
// it and retimes the tick, and the peripheral call divides one of those. Time moves on only when
// the simulation is stepped, which is why the delay drives it itself.
struct GPIO_TypeDef {
    int index;
};
namespace {
// The index follows the port letter, so GPIOD carries 3 although it is the third entry.
GPIO_TypeDef g_gpio[3] = {{0}, {1}, {3}};
}
GPIO_TypeDef* const GPIOA = &g_gpio[0];
GPIO_TypeDef* const GPIOB = &g_gpio[1];
GPIO_TypeDef* const GPIOD = &g_gpio[2];

// Follows hclk: HAL_RCC_ClockConfig rewrites it on each successful change.
uint32_t SystemCoreClock = 8000000U;

namespace vsim {
// Ports are recognised by address. Any other pointer gives nullptr, which the GPIO functions treat
// as nothing to do, or as a low level when reading.
GpioPort* Mcu::port(GPIO_TypeDef* p) {
    if (p == GPIOA) {
        return &gpioA;
    }
    if (p == GPIOB) {
        return &gpioB;
    }
    if (p == GPIOD) {
        return &gpioD;
    }
    return nullptr;
}
}  // namespace vsim

namespace {
// Works on exception numbers, so the core exceptions with negative IRQn values, such as SysTick,
// can pass as well.
bool validIrq(IRQn_Type irq) {
    return vsim::ExcOf(irq) >= 0 && vsim::ExcOf(irq) < vsim::Nvic::kExceptions;
}

// Initialises the HAL tick: SysTick every millisecond at the given priority.
void initTick(uint32_t priority) {
    vsim::Mcu& m = mcu();
    // The counter runs from the reload value down to zero, so the reload is one less than the
    // cycles per millisecond: 7999 at 8 MHz, 71999 at 72 MHz.
    m.configSysTick(m.hclk / 1000U - 1U);
    m.nvic.setPriority(vsim::ExcOf(SysTick_IRQn), static_cast<uint8_t>(priority));
}
}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    initTick(TICK_INT_PRIORITY);
    mcu().note("HAL_Init");
    // Comes after the tick set-up, so a firmware hook that changes the tick or its priority has
    // the last word.
    HAL_MspInit();
    return HAL_OK;
}

void HAL_IncTick(void) {
    mcu().uwTick = mcu().uwTick + 1U;
}

uint32_t HAL_GetTick(void) {
    return mcu().uwTick;
}

// Waits by stepping the simulation until the tick has moved far enough, so interrupts must be able
// to run and call HAL_IncTick.
void HAL_Delay(uint32_t Delay) {
    vsim::Mcu& m = mcu();
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    // The current millisecond is already partly over, so a delay of 10 waits for 11 ticks.
    // HAL_MAX_DELAY is left alone because adding one would wrap it to zero.
    if (wait < HAL_MAX_DELAY) {
        wait += 1U;  // at least Delay whole milliseconds
    }
    // A tick that cannot run (SysTick masked or pre-empted for good) hangs
    // the real chip; here the node halts with a reason instead.
    const vsim::Time limit = m.now() + (static_cast<vsim::Time>(wait) + 1000U) * 2000000ULL;
    // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFFE to 3 is 5. The limit,
    // in nanoseconds, allows two milliseconds per tick plus two seconds, which is 2.022 s for a
    // delay of 10.
    while (HAL_GetTick() - start < wait) {
        if (m.now() > limit || !m.step()) {
            m.halt("HAL_Delay (the millisecond tick does not count)");
        }
    }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    (void)PriorityGroup;
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    (void)SubPriority;  // four pre-emption bits, no sub-priority
    if (validIrq(IRQn)) {
        mcu().nvic.setPriority(vsim::ExcOf(IRQn), static_cast<uint8_t>(PreemptPriority));
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    // Core exceptions have negative numbers and no enable bit in the NVIC, so they are ignored
    // here, while the priority and pending calls accept them.
    if (IRQn >= 0 && validIrq(IRQn)) {
        mcu().nvic.enable(vsim::ExcOf(IRQn), true);
    }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0 && validIrq(IRQn)) {
        mcu().nvic.enable(vsim::ExcOf(IRQn), false);
    }
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (validIrq(IRQn)) {
        mcu().nvic.setPending(vsim::ExcOf(IRQn));
    }
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    return validIrq(IRQn) && mcu().nvic.pending(vsim::ExcOf(IRQn)) ? 1U : 0U;
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if (validIrq(IRQn)) {
        mcu().nvic.clearPending(vsim::ExcOf(IRQn));
    }
}

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
    // The reload is one less than the count, so 0x01000000 is the largest count that fits, as
    // 0xFFFFFF. Unlike initTick, this leaves the SysTick priority alone.
    if (TicksNumb == 0U || TicksNumb > 0x01000000U) {
        return 1U;  // the reload register has 24 bits
    }
    mcu().configSysTick(TicksNumb - 1U);
    return 0U;
}

void __disable_irq(void) {
    vsim::Mcu& m = mcu();
    if (m.traceCore) {
        m.note("PRIMASK 1");
    }
    m.nvic.setPrimask(true);
}

void __enable_irq(void) {
    vsim::Mcu& m = mcu();
    if (m.traceCore) {
        m.note("PRIMASK 0");
    }
    // Unmasks at once, without counting nested calls. Code that may already run masked has to save
    // __get_PRIMASK first and unmask only if it was 0.
    m.nvic.setPrimask(false);
}

uint32_t __get_PRIMASK(void) {
    return mcu().nvic.primask() ? 1U : 0U;
}

void PLATFORM_Halt(const char* where) {
    mcu().halt(where);
}

// ---------------------------------------------------------------- clocks

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
    vsim::Mcu& m = mcu();
    if (osc == nullptr) {
        return HAL_ERROR;
    }
    // Only the PLL settings change the model. With any other PLL state, pllOut keeps its earlier
    // value.
    if (osc->PLL.PLLState == RCC_PLL_ON) {
        if (osc->PLL.PLLMUL < 2U || osc->PLL.PLLMUL > 16U) {
            return HAL_ERROR;
        }
        uint32_t in = 4000000U;  // HSI / 2
        if (osc->PLL.PLLSource == RCC_PLLSOURCE_HSE) {
            if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) == 0U ||
                osc->HSEState != RCC_HSE_ON) {
                return HAL_ERROR;  // the PLL would have no input
            }
            in = osc->HSEPredivValue == RCC_HSE_PREDIV_DIV2 ? 4000000U : 8000000U;
        }
        // 8 MHz times 9 gives the permitted 72 MHz, times 10 is refused. The largest product, 128
        // MHz, still fits in 32 bits. The result takes effect only when HAL_RCC_ClockConfig
        // selects the PLL.
        const uint32_t pll = in * osc->PLL.PLLMUL;
        if (pll > 72000000U) {
            return HAL_ERROR;
        }
        m.pllOut = pll;
    }
    m.note("RCC oscillators");
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
    vsim::Mcu& m = mcu();
    if (clk == nullptr) {
        return HAL_ERROR;
    }
    // Without the SYSCLK bit the present system clock stays and only the dividers are applied
    // anew.
    uint32_t sys = m.sysclk;
    if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        switch (clk->SYSCLKSource) {
            case RCC_SYSCLKSOURCE_PLLCLK:
                if (m.pllOut == 0U) {
                    return HAL_ERROR;
                }
                sys = m.pllOut;
                break;
            case RCC_SYSCLKSOURCE_HSE:
                sys = 8000000U;
                break;
            // Any other source counts as the internal oscillator, which also runs at 8 MHz.
            default:
                sys = 8000000U;
                break;
        }
    }
    // Dividers are plain numbers here, and 0 means undivided, which also avoids a division by
    // zero.
    const uint32_t ahb = clk->AHBCLKDivider == 0U ? 1U : clk->AHBCLKDivider;
    const uint32_t apb1 = clk->APB1CLKDivider == 0U ? 1U : clk->APB1CLKDivider;
    const uint32_t apb2 = clk->APB2CLKDivider == 0U ? 1U : clk->APB2CLKDivider;
    const uint32_t hclk = sys / ahb;
    // Flash needs two wait states above 48 MHz, one above 24 MHz; APB1 runs
    // at 36 MHz at most.
    const uint32_t needLatency = hclk > 48000000U ? 2U : (hclk > 24000000U ? 1U : 0U);
    // At 72 MHz with AHB undivided, latency 2 and an APB1 divider of 2 pass, since APB1 gets 36
    // MHz; a divider of 1 fails. Nothing has been stored yet, so a refused call leaves the old
    // clocks intact.
    if (FLatency < needLatency || hclk / apb1 > 36000000U) {
        return HAL_ERROR;
    }
    m.sysclk = sys;
    m.hclk = hclk;
    m.pclk1 = hclk / apb1;
    m.pclk2 = hclk / apb2;
    SystemCoreClock = hclk;
    // The SysTick reload depends on hclk, so without this the tick would run at the wrong rate.
    // The priority is read back to keep the one in force.
    initTick(m.nvic.priority(vsim::ExcOf(SysTick_IRQn)));
    m.note("RCC clocks");
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* p) {
    vsim::Mcu& m = mcu();
    if (p == nullptr) {
        return HAL_ERROR;
    }
    if ((p->PeriphClockSelection & RCC_PERIPHCLK_ADC) != 0U) {
        const uint32_t div = p->AdcClockSelection;
        if (div != 2U && div != 4U && div != 6U && div != 8U) {
            return HAL_ERROR;
        }
        // With pclk2 at 72 MHz a divider of 6 gives 12 MHz and passes, while 4 gives 18 MHz and
        // fails. A later change of the bus clocks does not recompute adcclk, so set those first.
        if (m.pclk2 / div > 14000000U) {
            return HAL_ERROR;  // the ADC runs at 14 MHz at most
        }
        m.adcclk = m.pclk2 / div;
    }
    m.note("RCC peripheral clocks");
    return HAL_OK;
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
    return mcu().hclk;
}
uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return mcu().pclk1;
}
uint32_t HAL_RCC_GetPCLK2Freq(void) {
    return mcu().pclk2;
}

void PLATFORM_ClockGate(RCC_Gate gate, uint32_t on) {
    static constexpr const char* kNames[] = {
        "AFIO", "PWR",  "BKP",  "GPIOA",  "GPIOB", "GPIOD", "DMA1", "TIM1",  "TIM2",
        "TIM3", "TIM4", "SPI1", "USART2", "ADC1",  "CAN1",  "RTC",  "GPIOC", "GPIOE",
    };
    // The assertion compares only the counts; the order must be kept by hand when a gate is added.
    static_assert(std::size(kNames) == RCC_GATE_COUNT, "one name per gate, in enum order");
    if (gate < RCC_GATE_COUNT) {
        vsim::Mcu& m = mcu();
        m.gates[gate] = on != 0U;
        m.note(std::string("clock ") + kNames[gate] + (on != 0U ? " on" : " off"));
    }
}

void PLATFORM_Remap(AFIO_Remap remap) {
    if (remap < AFIO_REMAP_COUNT) {
        mcu().remaps[remap] = true;
    }
}

// ---------------------------------------------------------------- GPIO

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* init) {
    vsim::Mcu& m = mcu();
    vsim::GpioPort* port = m.port(GPIOx);
    if (port == nullptr || init == nullptr) {
        return;
    }
    // Plain input and the interrupt modes stay inputs. In edge, bit 0 stands for rising and bit 1
    // for falling, so 3 means both.
    vsim::PinMode mode = vsim::PinMode::Input;
    uint8_t edge = 0;
    switch (init->Mode) {
        case GPIO_MODE_OUTPUT_PP:
        case GPIO_MODE_OUTPUT_OD:
            mode = vsim::PinMode::Output;
            break;
        case GPIO_MODE_AF_PP:
        case GPIO_MODE_AF_OD:
            mode = vsim::PinMode::AltOutput;
            break;
        case GPIO_MODE_ANALOG:
            mode = vsim::PinMode::Analog;
            break;
        case GPIO_MODE_IT_RISING:
            edge = 1;
            break;
        case GPIO_MODE_IT_FALLING:
            edge = 2;
            break;
        case GPIO_MODE_IT_RISING_FALLING:
            edge = 3;
            break;
        default:
            break;
    }
    // The pull setting counts for inputs only; other modes pass 0.
    const uint8_t pull = mode == vsim::PinMode::Input ? static_cast<uint8_t>(init->Pull) : 0;
    for (int n = 0; n < 16; ++n) {
        if ((init->Pin & (1U << n)) != 0U) {
            port->configure(n, mode, pull, edge);
        }
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "GPIO%c init 0x%04X", port->name(),
                  static_cast<unsigned>(init->Pin & 0xFFFFU));
    m.note(buf);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    vsim::GpioPort* port = mcu().port(GPIOx);
    if (port == nullptr) {
        return GPIO_PIN_RESET;
    }
    // With several pins in the mask the result is set if any one of them reads high; an empty mask
    // reads low.
    for (int n = 0; n < 16; ++n) {
        if ((GPIO_Pin & (1U << n)) != 0U && port->read(n)) {
            return GPIO_PIN_SET;
        }
    }
    return GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    vsim::GpioPort* port = mcu().port(GPIOx);
    if (port == nullptr) {
        return;
    }
    for (int n = 0; n < 16; ++n) {
        if ((GPIO_Pin & (1U << n)) != 0U) {
            port->write(n, PinState != GPIO_PIN_RESET);
        }
    }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    vsim::GpioPort* port = mcu().port(GPIOx);
    if (port == nullptr) {
        return;
    }
    for (int n = 0; n < 16; ++n) {
        if ((GPIO_Pin & (1U << n)) != 0U) {
            // Flips the output latch, not the level read at the pin, so an outside signal does not
            // affect the result.
            port->write(n, !port->pin(n).odr);
        }
    }
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    vsim::Mcu& m = mcu();
    if ((m.extiPending & GPIO_Pin) != 0U) {
        // Cleared before the callback, so that an edge arriving while it runs stays pending. One
        // pending pin is enough to pass the whole mask on: with 0x0004 pending and a mask of
        // 0x000C, the callback gets 0x000C.
        m.extiPending &= static_cast<uint16_t>(~GPIO_Pin);
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    (void)GPIO_Pin;
}
__attribute__((weak)) void HAL_MspInit(void) {}

}  // extern "C"

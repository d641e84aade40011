// I/O ports on the chip: pin configuration, levels and the external line
// interrupts of the pins.
#include "registers.h"

GPIO_TypeDef* const GPIOA = &periph_gpioa;
GPIO_TypeDef* const GPIOB = &periph_gpiob;
GPIO_TypeDef* const GPIOD = &periph_gpiod;

namespace {

// A pin's 4-bit field in CRL/CRH: MODE (bits 1:0) is 00 for an input, else
// the output speed; CNF (bits 3:2) the kind of input or output.
constexpr uint32_t kCnfAnalog = 0U << 2;
constexpr uint32_t kCnfFloating = 1U << 2;
constexpr uint32_t kCnfPull = 2U << 2;
constexpr uint32_t kCnfPushPull = 0U << 2;
constexpr uint32_t kCnfOpenDrain = 1U << 2;
constexpr uint32_t kCnfAltPushPull = 2U << 2;
constexpr uint32_t kCnfAltOpenDrain = 3U << 2;
constexpr uint32_t kMode2MHz = 2U;

// Port number as the line selection in AFIO_EXTICR gives it.
uint32_t portCode(const GPIO_TypeDef* port) {
    if (port == GPIOA) {
        return 0U;
    }
    if (port == GPIOB) {
        return 1U;
    }
    return 3U;  // port D
}

bool knownPort(const GPIO_TypeDef* port) {
    return port == GPIOA || port == GPIOB || port == GPIOD;
}

uint32_t outputMode(uint32_t speed) {
    return speed >= 1U && speed <= 3U ? speed : kMode2MHz;  // MODE bits as the constants give them
}

// The 4-bit field of a pin for the mode asked; the pull goes through ODR.
uint32_t pinField(const GPIO_InitTypeDef& init) {
    switch (init.Mode) {
        case GPIO_MODE_OUTPUT_PP:
            return kCnfPushPull | outputMode(init.Speed);
        case GPIO_MODE_OUTPUT_OD:
            return kCnfOpenDrain | outputMode(init.Speed);
        case GPIO_MODE_AF_PP:
            return kCnfAltPushPull | outputMode(init.Speed);
        case GPIO_MODE_AF_OD:
            return kCnfAltOpenDrain | outputMode(init.Speed);
        case GPIO_MODE_ANALOG:
            return kCnfAnalog;
        default:  // inputs, with or without a line interrupt
            return init.Pull == GPIO_PULLUP || init.Pull == GPIO_PULLDOWN ? kCnfPull : kCnfFloating;
    }
}

bool lineInterrupt(uint32_t mode) {
    return mode == GPIO_MODE_IT_RISING || mode == GPIO_MODE_IT_FALLING ||
           mode == GPIO_MODE_IT_RISING_FALLING;
}

// Line n of the external interrupt controller: the port it listens to, its
// edges and its mask. A pin that is no longer an interrupt input gives up
// its line if the line listens to its port.
void configureLine(const GPIO_TypeDef* port, uint32_t pin, uint32_t mode) {
    const uint32_t bit = 1U << pin;
    Reg& exticr = periph_afio.EXTICR[pin >> 2];
    const uint32_t shift = (pin & 3U) * 4U;
    const uint32_t code = portCode(port);
    if (!lineInterrupt(mode)) {
        if (((exticr >> shift) & 0xFU) == code) {
            periph_exti.IMR = periph_exti.IMR & ~bit;
            periph_exti.EMR = periph_exti.EMR & ~bit;
            periph_exti.RTSR = periph_exti.RTSR & ~bit;
            periph_exti.FTSR = periph_exti.FTSR & ~bit;
        }
        return;
    }
    exticr = (exticr & ~(0xFU << shift)) | (code << shift);
    const bool rising = mode != GPIO_MODE_IT_FALLING;
    const bool falling = mode != GPIO_MODE_IT_RISING;
    periph_exti.RTSR = rising ? (periph_exti.RTSR | bit) : (periph_exti.RTSR & ~bit);
    periph_exti.FTSR = falling ? (periph_exti.FTSR | bit) : (periph_exti.FTSR & ~bit);
    periph_exti.EMR = periph_exti.EMR & ~bit;
    periph_exti.IMR = periph_exti.IMR | bit;
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* init) {
    if (!knownPort(GPIOx) || init == nullptr) {
        return;
    }
    const uint32_t field = pinField(*init);
    const bool pulled = field == kCnfPull;  // an input (MODE 00) with a pull
    for (uint32_t n = 0; n < 16U; ++n) {
        const uint32_t bit = 1U << n;
        if ((init->Pin & bit) == 0U) {
            continue;
        }
        if (pulled) {
            // ODR chooses up or down. Handlers set and reset pins of the same
            // port through BSRR, so its read-modify-write runs masked.
            const uint32_t masked = __get_PRIMASK();
            __disable_irq();
            GPIOx->ODR = init->Pull == GPIO_PULLUP ? (GPIOx->ODR | bit) : (GPIOx->ODR & ~bit);
            if (masked == 0U) {
                __enable_irq();
            }
        }
        Reg& cr = n < 8U ? GPIOx->CRL : GPIOx->CRH;
        const uint32_t shift = (n & 7U) * 4U;
        cr = (cr & ~(0xFU << shift)) | (field << shift);
        configureLine(GPIOx, n, init->Mode);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

// One store: the pins that are high are reset, the others set.
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    const uint32_t odr = GPIOx->ODR;
    GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    if ((periph_exti.PR & GPIO_Pin) != 0U) {
        periph_exti.PR = GPIO_Pin;  // a 1 clears the pending bit
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    (void)GPIO_Pin;
}

}  // extern "C"

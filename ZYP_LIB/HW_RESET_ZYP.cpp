#include "HW_RESET_ZYP.h"

namespace {

constexpr uint32_t kReconnectHalfMs = 200U;

// The first two words of an image's vector table.
struct ImageVectors {
    uint32_t stackPointer;
    uint32_t entry;
};

// A jump into anything else hangs the node (erased flash reads all ones): the
// stack pointer must be a word-aligned address inside RAM (its top included,
// the stack grows down), the entry a Thumb address (odd).
bool ReadImage(uint32_t addr, ImageVectors* out) {
    out->stackPointer = PLATFORM_ReadWord(addr);
    out->entry = PLATFORM_ReadWord(addr + 4U);
    const uint32_t sp = out->stackPointer;
    const bool spInRam =
        sp > HW_RESET_RAM_START && sp - HW_RESET_RAM_START <= HW_RESET_RAM_SIZE && (sp & 3U) == 0U;
    return spInRam && (out->entry & 1U) != 0U;
}

}  // namespace

void ResetBeforeJumpToApp(void) {
    __disable_irq();
    PLATFORM_SysTickStop();
    HAL_RCC_DeInit();
    PLATFORM_NVIC_ClearAll();
    __enable_irq();
    __set_CONTROL(0U);
    PLATFORM_SetVectorTable(APPLICATION_ADDRESS);
}

void Bootloader_DeInit(void) {
    __disable_irq();
    __HAL_RCC_GPIOA_CLK_DISABLE();
    __HAL_RCC_GPIOB_CLK_DISABLE();
    __HAL_RCC_GPIOC_CLK_DISABLE();
    __HAL_RCC_GPIOD_CLK_DISABLE();
    __HAL_RCC_GPIOE_CLK_DISABLE();
    HAL_RCC_DeInit();
    HAL_DeInit();
    PLATFORM_SysTickStop();
    PLATFORM_NVIC_ClearAll();
    __set_BASEPRI(0U);
    __set_FAULTMASK(0U);
    __enable_irq();
    __set_CONTROL(0U);
    PLATFORM_SetVectorTable(APPLICATION_ADDRESS);
}

uint8_t JumpToApp(uint32_t addr) {
    ImageVectors image;
    if (!ReadImage(addr, &image)) {
        return __ZYP_ERROR;
    }
    PLATFORM_StartImage(image.stackPointer, image.entry);
}

uint8_t BL_JumpToAppFull(uint32_t addr) {
    ImageVectors image;
    if (!ReadImage(addr, &image)) {
        return __ZYP_ERROR;
    }
    __disable_irq();
    PLATFORM_SysTickStop();
    HAL_RCC_DeInit();
    HAL_DeInit();
    PLATFORM_NVIC_ClearAll();
    __set_BASEPRI(0U);
    __set_FAULTMASK(0U);
    PLATFORM_SetVectorTable(addr & SCB_VTOR_TBLOFF_Msk);
    __DSB();
    __ISB();
    PLATFORM_StartImage(image.stackPointer, image.entry);
}

void APP_StartupInit(void) {
    __set_BASEPRI(0U);
    __set_FAULTMASK(0U);
    __enable_irq();
}

void UsbReconnect(void) {
    __HAL_RCC_GPIOA_CLK_ENABLE();
    GPIO_InitTypeDef pin = {};
    pin.Pin = GPIO_PIN_12;
    pin.Mode = GPIO_MODE_OUTPUT_PP;
    pin.Pull = GPIO_PULLDOWN;
    pin.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOA, &pin);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_12, GPIO_PIN_RESET);
    HAL_Delay(kReconnectHalfMs);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_12, GPIO_PIN_SET);
    HAL_Delay(kReconnectHalfMs);
}

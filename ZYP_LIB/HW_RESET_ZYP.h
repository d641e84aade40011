// Bootloader hand-off: returns the core and the clock system to a neutral
// state and passes control to another image in flash by its vector table.
#ifndef HW_RESET_ZYP_H
#define HW_RESET_ZYP_H

#include "INCLUDE_ZYP.h"
#include "stm32f1xx_hal.h"

// Flash address of the application image, 24 KiB after the start of flash.
#define APPLICATION_ADDRESS 0x08006000U

// RAM of the part, where an image's initial stack pointer must point: 20 KiB
// on the STM32F103C8; define HW_RESET_RAM_SIZE for a larger part.
#define HW_RESET_RAM_START 0x20000000U
#ifndef HW_RESET_RAM_SIZE
#define HW_RESET_RAM_SIZE (20U * 1024U)
#endif

// Masks interrupts, stops SysTick, resets the clock system, clears the
// interrupt controller, unmasks interrupts, selects privileged thread mode on
// the main stack and moves the vector table to APPLICATION_ADDRESS.
void ResetBeforeJumpToApp(void);

// As ResetBeforeJumpToApp, and switches off the GPIO clocks, resets the
// peripherals and clears BASEPRI and FAULTMASK on the way.
void Bootloader_DeInit(void);

// Starts the image at addr: main stack pointer from its first word, entry at
// its second. Nothing else is reset. Returns __ZYP_ERROR, having changed
// nothing, only when the image's vector words are not valid.
uint8_t JumpToApp(uint32_t addr);

// The complete hand-off: resets what ResetBeforeJumpToApp and HAL_DeInit
// reset, keeps interrupts masked, moves the vector table to addr (rounded down
// to 128 bytes) and starts the image at addr. Returns __ZYP_ERROR, having
// changed nothing, only when the image's vector words are not valid.
uint8_t BL_JumpToAppFull(uint32_t addr);

// For an application started by BL_JumpToAppFull: BASEPRI and FAULTMASK
// cleared, interrupts unmasked.
void APP_StartupInit(void);

// Drives the USB D+ line (PA12) low for 200 ms, then high for 200 ms, so that
// a USB host sees the device leave and come back.
void UsbReconnect(void);

#endif

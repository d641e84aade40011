// Flash programming: the lock of the flash interface, half-word programming
// and page erase of the 64 KiB array. Reads of the array need none of this:
// PLATFORM_ReadWord.
#ifndef STM32F1XX_HAL_FLASH_H
#define STM32F1XX_HAL_FLASH_H

#include "stm32f1xx_hal_def.h"

#define PLATFORM_FLASH_BASE 0x08000000U
#define PLATFORM_FLASH_BYTES 0x00010000U  // 64 KiB
#define PLATFORM_FLASH_PAGE_BYTES 1024U   // the unit of erase

extern "C" {
// Opens the interface for programming and erase with its two keys. HAL_OK at
// once when it is open already; HAL_ERROR when it stays locked: after a
// wrong key it stays so until the next reset.
HAL_StatusTypeDef HAL_FLASH_Unlock(void);
// Locks the interface; only the keys open it again.
HAL_StatusTypeDef HAL_FLASH_Lock(void);

// Programs the half-word at `address` (even, inside the array) and reads it
// back. An erased half-word (0xFFFF) takes any value; one already
// programmed takes only 0x0000 and otherwise stays as it is. HAL_ERROR when
// the interface is locked, the address is not one to program, the
// interface reports an error or the half-word reads back otherwise;
// HAL_TIMEOUT when the interface stays busy beyond its bound.
HAL_StatusTypeDef PLATFORM_FLASH_ProgramHalfWord(uint32_t address, uint16_t data);
// Erases the page that holds `address` (every byte 0xFF) and reads it back,
// with the same results. A page erase takes about 20 ms, during which the
// array cannot be read: code running from flash stalls until it ends.
HAL_StatusTypeDef PLATFORM_FLASH_ErasePage(uint32_t address);
}

#endif

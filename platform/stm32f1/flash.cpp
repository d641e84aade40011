// Flash programming on the chip: the key sequence and the lock of the flash
// interface, half-word programming and page erase, each waited for with a
// bound and read back.
#include "registers.h"

namespace {

// FLASH_KEYR: the two keys, in this order.
constexpr uint32_t kKey1 = 0x45670123U;
constexpr uint32_t kKey2 = 0xCDEF89ABU;

// FLASH_SR. The flags are cleared by writing 1.
constexpr uint32_t kSrBusy = 1U << 0;
constexpr uint32_t kSrProgramError = 1U << 2;  // PGERR: the half-word was not erased
constexpr uint32_t kSrProtectError = 1U << 4;  // WRPRTERR: a write-protected page
constexpr uint32_t kSrEndOfOperation = 1U << 5;
constexpr uint32_t kSrErrors = kSrProgramError | kSrProtectError;
constexpr uint32_t kSrFlags = kSrErrors | kSrEndOfOperation;

// FLASH_CR.
constexpr uint32_t kCrProgram = 1U << 0;    // PG
constexpr uint32_t kCrPageErase = 1U << 1;  // PER
constexpr uint32_t kCrStart = 1U << 6;      // STRT
constexpr uint32_t kCrLock = 1U << 7;

// Bounds of the waits in milliseconds, well above the longest times (a
// half-word 70 us, a page 40 ms): the bound counts whole ticks, the first
// of which may come at once. The wait before an operation may find a page
// erase under way.
constexpr uint32_t kProgramTimeoutMs = 5U;
constexpr uint32_t kEraseTimeoutMs = 100U;

bool locked() {
    return (periph_flash.CR & kCrLock) != 0U;
}

bool inArray(uint32_t address) {
    return address >= PLATFORM_FLASH_BASE && address - PLATFORM_FLASH_BASE < PLATFORM_FLASH_BYTES;
}

uint16_t readHalfWord(uint32_t address) {
    return static_cast<uint16_t>(PLATFORM_ReadWord(address & ~3U) >> ((address & 2U) * 8U));
}

// Until no operation is under way; then the flags of earlier ones cleared,
// so that those read after the next one are its own.
HAL_StatusTypeDef prepare() {
    const HAL_StatusTypeDef st = Stm32WaitFlag(periph_flash.SR, kSrBusy, 0U, kEraseTimeoutMs);
    if (st == HAL_OK) {
        periph_flash.SR = kSrFlags;
    }
    return st;
}

// Waits for the end of the operation started, clears its flags and its
// mode bit in CR. An error flag fails it; the end-of-operation flag is not
// relied on, the read-back after it tells the same.
HAL_StatusTypeDef finish(uint32_t modeBit, uint32_t timeoutMs) {
    const HAL_StatusTypeDef st = Stm32WaitFlag(periph_flash.SR, kSrBusy, 0U, timeoutMs);
    const uint32_t sr = periph_flash.SR;
    periph_flash.SR = sr & kSrFlags;
    periph_flash.CR = periph_flash.CR & ~modeBit;
    if (st != HAL_OK) {
        return st;
    }
    return (sr & kSrErrors) != 0U ? HAL_ERROR : HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_FLASH_Unlock(void) {
    if (locked()) {
        periph_flash.KEYR = kKey1;
        periph_flash.KEYR = kKey2;
    }
    return locked() ? HAL_ERROR : HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Lock(void) {
    periph_flash.CR = periph_flash.CR | kCrLock;
    return HAL_OK;
}

HAL_StatusTypeDef PLATFORM_FLASH_ProgramHalfWord(uint32_t address, uint16_t data) {
    if (!inArray(address) || (address & 1U) != 0U || locked()) {
        return HAL_ERROR;
    }
    HAL_StatusTypeDef st = prepare();
    if (st != HAL_OK) {
        return st;
    }
    periph_flash.CR = periph_flash.CR | kCrProgram;
    PLATFORM_WriteHalfWord(address, data);
    st = finish(kCrProgram, kProgramTimeoutMs);
    if (st != HAL_OK) {
        return st;
    }
    return readHalfWord(address) == data ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef PLATFORM_FLASH_ErasePage(uint32_t address) {
    if (!inArray(address) || locked()) {
        return HAL_ERROR;
    }
    HAL_StatusTypeDef st = prepare();
    if (st != HAL_OK) {
        return st;
    }
    const uint32_t page = address & ~(PLATFORM_FLASH_PAGE_BYTES - 1U);
    periph_flash.CR = periph_flash.CR | kCrPageErase;
    periph_flash.AR = page;
    periph_flash.CR = periph_flash.CR | kCrStart;
    st = finish(kCrPageErase, kEraseTimeoutMs);
    if (st != HAL_OK) {
        return st;
    }
    for (uint32_t a = page; a < page + PLATFORM_FLASH_PAGE_BYTES; a += 4U) {
        if (PLATFORM_ReadWord(a) != 0xFFFFFFFFU) {
            return HAL_ERROR;
        }
    }
    return HAL_OK;
}

}  // extern "C"

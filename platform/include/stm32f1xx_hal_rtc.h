// Real-time clock: handle and set-up; the backup data registers beside it.
#ifndef STM32F1XX_HAL_RTC_H
#define STM32F1XX_HAL_RTC_H

#include "stm32f1xx_hal_def.h"

struct RTC_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern RTC_TypeDef* const RTC;
}

// Prescaler worked out from the RTC clock for a tick of one second.
#define RTC_AUTO_1_SECOND 0xFFFFFFFFU

// Signal on the tamper pin.
#define RTC_OUTPUTSOURCE_NONE 0x00U
#define RTC_OUTPUTSOURCE_CALIBCLOCK 0x01U  // RTC clock / 64
#define RTC_OUTPUTSOURCE_ALARM 0x02U
#define RTC_OUTPUTSOURCE_SECOND 0x03U

typedef struct {
    uint32_t AsynchPrediv;  // RTC clock divided by AsynchPrediv + 1 gives the tick (20 bits)
    uint32_t OutPut;        // RTC_OUTPUTSOURCE_...
} RTC_InitTypeDef;

typedef struct {
    RTC_TypeDef* Instance;
    RTC_InitTypeDef Init;
} RTC_HandleTypeDef;

// The backup data registers, 16 bits each, numbered 1 to 10 as the chip
// numbers them. They are in the backup domain: a system reset keeps them.
#define PLATFORM_BKP_REGISTERS 10U

extern "C" {
HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* handle);
void HAL_RTC_MspInit(RTC_HandleTypeDef* handle);

// Writes backup data register `index` (1 to PLATFORM_BKP_REGISTERS), with
// the power and backup interfaces clocked and write access to the backup
// domain given (which stays given). HAL_ERROR for another index or when the
// register does not read back the value; HAL_TIMEOUT when write access does
// not come.
HAL_StatusTypeDef PLATFORM_BKP_Write(uint32_t index, uint16_t value);
// Reads backup data register `index` with the backup interface clocked; 0
// for another index.
uint16_t PLATFORM_BKP_Read(uint32_t index);
}

#endif

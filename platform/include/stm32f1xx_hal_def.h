// Status type, qualifiers and small helpers shared by all peripheral declarations.
#ifndef STM32F1XX_HAL_DEF_H
#define STM32F1XX_HAL_DEF_H

#include <cstdint>

#define __IO volatile
#define UNUSED(x) ((void)(x))
#define HAL_MAX_DELAY 0xFFFFFFFFU

typedef enum {
    HAL_OK = 0x00U,
    HAL_ERROR = 0x01U,
    HAL_BUSY = 0x02U,
    HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

typedef enum { RESET = 0U, SET = 1U } FlagStatus, ITStatus;
typedef enum { DISABLE = 0U, ENABLE = 1U } FunctionalState;

#endif

// SPI master: handle, set-up and blocking transfers.
#ifndef STM32F1XX_HAL_SPI_H
#define STM32F1XX_HAL_SPI_H

#include "stm32f1xx_hal_def.h"

struct SPI_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern SPI_TypeDef* const SPI1;
}

#define SPI_MODE_SLAVE 0x00U
#define SPI_MODE_MASTER 0x01U
#define SPI_DIRECTION_2LINES 0x00U
#define SPI_DIRECTION_2LINES_RXONLY 0x01U
#define SPI_DIRECTION_1LINE 0x02U
#define SPI_DATASIZE_8BIT 0x00U
#define SPI_DATASIZE_16BIT 0x01U
#define SPI_POLARITY_LOW 0x00U
#define SPI_POLARITY_HIGH 0x01U
#define SPI_PHASE_1EDGE 0x00U
#define SPI_PHASE_2EDGE 0x01U
#define SPI_NSS_SOFT 0x00U
#define SPI_NSS_HARD_INPUT 0x01U
#define SPI_NSS_HARD_OUTPUT 0x02U
// Bus clock prescalers, by their divisor of PCLK2.
#define SPI_BAUDRATEPRESCALER_2 2U
#define SPI_BAUDRATEPRESCALER_4 4U
#define SPI_BAUDRATEPRESCALER_8 8U
#define SPI_BAUDRATEPRESCALER_16 16U
#define SPI_BAUDRATEPRESCALER_32 32U
#define SPI_BAUDRATEPRESCALER_64 64U
#define SPI_BAUDRATEPRESCALER_128 128U
#define SPI_BAUDRATEPRESCALER_256 256U
#define SPI_FIRSTBIT_MSB 0x00U
#define SPI_FIRSTBIT_LSB 0x01U
#define SPI_TIMODE_DISABLE 0x00U
#define SPI_CRCCALCULATION_DISABLE 0x00U

typedef struct {
    uint32_t Mode;
    uint32_t Direction;
    uint32_t DataSize;
    uint32_t CLKPolarity;
    uint32_t CLKPhase;
    uint32_t NSS;
    uint32_t BaudRatePrescaler;
    uint32_t FirstBit;
    uint32_t TIMode;
    uint32_t CRCCalculation;
    uint32_t CRCPolynomial;
} SPI_InitTypeDef;

typedef struct {
    SPI_TypeDef* Instance;
    SPI_InitTypeDef Init;
} SPI_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);
// Blocking transfers; each returns once the last byte has been clocked, or
// with HAL_TIMEOUT after Timeout milliseconds.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout);
HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                  uint32_t Timeout);
}

#endif

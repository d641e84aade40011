// DMA channels: handle, set-up, interrupts and the remaining-transfer count.
#ifndef STM32F1XX_HAL_DMA_H
#define STM32F1XX_HAL_DMA_H

#include "stm32f1xx_hal_def.h"

struct DMA_Channel_TypeDef;  // one channel; its layout belongs to the backend
extern "C" {
extern DMA_Channel_TypeDef* const DMA1_Channel6;
}

#define DMA_PERIPH_TO_MEMORY 0x00U
#define DMA_MEMORY_TO_PERIPH 0x01U
#define DMA_PINC_DISABLE 0x00U
#define DMA_MINC_ENABLE 0x01U
#define DMA_MINC_DISABLE 0x00U
#define DMA_PDATAALIGN_BYTE 0x00U
#define DMA_MDATAALIGN_BYTE 0x00U
#define DMA_NORMAL 0x00U
#define DMA_CIRCULAR 0x01U
#define DMA_PRIORITY_LOW 0x00U

// Channel interrupt sources.
#define DMA_IT_TC 0x02U  // transfer complete
#define DMA_IT_HT 0x04U  // half transfer
#define DMA_IT_TE 0x08U  // transfer error

typedef struct {
    uint32_t Direction;
    uint32_t PeriphInc;
    uint32_t MemInc;
    uint32_t PeriphDataAlignment;
    uint32_t MemDataAlignment;
    uint32_t Mode;
    uint32_t Priority;
} DMA_InitTypeDef;

typedef struct __DMA_HandleTypeDef {
    DMA_Channel_TypeDef* Instance;
    DMA_InitTypeDef Init;
    void* Parent;  // the peripheral handle the channel serves
} DMA_HandleTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);
void PLATFORM_DMA_DisableIT(DMA_Channel_TypeDef* ch, uint32_t it);
uint32_t PLATFORM_DMA_GetCounter(DMA_Channel_TypeDef* ch);

// For interrupt paths that count every instruction: USART2's receive channel
// (DMA1 channel 6). Its transfer-complete flag taken: 1 when it was raised
// with its interrupt on, and then the channel's flags are cleared.
uint32_t PLATFORM_DMA_TakeRxComplete(void);
// The reception started again at the start of its buffer, for `count` bytes:
// the channel off, its flags cleared, the count reloaded, the channel on; its
// addresses and interrupts stay as the reception set them.
void PLATFORM_DMA_RestartRx(uint32_t count);
}

#define __HAL_DMA_DISABLE_IT(h, it) PLATFORM_DMA_DisableIT((h)->Instance, (it))
#define __HAL_DMA_GET_COUNTER(h) PLATFORM_DMA_GetCounter((h)->Instance)
// Ties a peripheral handle's DMA field to a channel handle and back.
#define __HAL_LINKDMA(handle, field, dmaHandle) \
    do {                                        \
        (handle)->field = &(dmaHandle);         \
        (dmaHandle).Parent = (handle);          \
    } while (0)

#endif

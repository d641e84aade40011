// CAN controller: handle, bit timing, acceptance filters, transmit mailboxes,
// receive FIFOs, notifications and callbacks.
#ifndef STM32F1XX_HAL_CAN_H
#define STM32F1XX_HAL_CAN_H

#include "stm32f1xx_hal_def.h"

struct CAN_TypeDef;  // the peripheral; its layout belongs to the backend
extern "C" {
extern CAN_TypeDef* const CAN1;
}

#define CAN_MODE_NORMAL 0x00U
#define CAN_MODE_LOOPBACK 0x01U
#define CAN_MODE_SILENT 0x02U
// Bit timing segments, by their length in time quanta.
#define CAN_SJW_1TQ 1U
#define CAN_SJW_2TQ 2U
#define CAN_SJW_3TQ 3U
#define CAN_SJW_4TQ 4U
#define CAN_BS1_1TQ 1U
#define CAN_BS1_2TQ 2U
#define CAN_BS1_3TQ 3U
#define CAN_BS1_4TQ 4U
#define CAN_BS1_5TQ 5U
#define CAN_BS1_6TQ 6U
#define CAN_BS1_7TQ 7U
#define CAN_BS1_8TQ 8U
#define CAN_BS1_9TQ 9U
#define CAN_BS1_10TQ 10U
#define CAN_BS1_11TQ 11U
#define CAN_BS1_12TQ 12U
#define CAN_BS1_13TQ 13U
#define CAN_BS1_14TQ 14U
#define CAN_BS1_15TQ 15U
#define CAN_BS1_16TQ 16U
#define CAN_BS2_1TQ 1U
#define CAN_BS2_2TQ 2U
#define CAN_BS2_3TQ 3U
#define CAN_BS2_4TQ 4U
#define CAN_BS2_5TQ 5U
#define CAN_BS2_6TQ 6U
#define CAN_BS2_7TQ 7U
#define CAN_BS2_8TQ 8U

#define CAN_FILTERMODE_IDMASK 0x00U
#define CAN_FILTERMODE_IDLIST 0x01U
#define CAN_FILTERSCALE_16BIT 0x00U
#define CAN_FILTERSCALE_32BIT 0x01U
#define CAN_FILTER_FIFO0 0x00U
#define CAN_FILTER_FIFO1 0x01U
#define CAN_FILTER_DISABLE 0x00U
#define CAN_FILTER_ENABLE 0x01U

#define CAN_RX_FIFO0 0x00U
#define CAN_RX_FIFO1 0x01U

#define CAN_ID_STD 0x00U
#define CAN_ID_EXT 0x04U
#define CAN_RTR_DATA 0x00U
#define CAN_RTR_REMOTE 0x02U

#define CAN_IT_RX_FIFO0_MSG_PENDING 0x02U
#define CAN_IT_RX_FIFO1_MSG_PENDING 0x10U

typedef struct {
    uint32_t Prescaler;
    uint32_t Mode;
    uint32_t SyncJumpWidth;
    uint32_t TimeSeg1;
    uint32_t TimeSeg2;
    FunctionalState TimeTriggeredMode;
    FunctionalState AutoBusOff;
    FunctionalState AutoWakeUp;
    FunctionalState AutoRetransmission;
    FunctionalState ReceiveFifoLocked;
    FunctionalState TransmitFifoPriority;
} CAN_InitTypeDef;

typedef struct {
    CAN_TypeDef* Instance;
    CAN_InitTypeDef Init;
    uint32_t ErrorCode;
} CAN_HandleTypeDef;

typedef struct {
    uint32_t FilterIdHigh;
    uint32_t FilterIdLow;
    uint32_t FilterMaskIdHigh;
    uint32_t FilterMaskIdLow;
    uint32_t FilterFIFOAssignment;
    uint32_t FilterBank;
    uint32_t FilterMode;
    uint32_t FilterScale;
    uint32_t FilterActivation;
    uint32_t SlaveStartFilterBank;
} CAN_FilterTypeDef;

typedef struct {
    uint32_t StdId;
    uint32_t ExtId;
    uint32_t IDE;
    uint32_t RTR;
    uint32_t DLC;
    FunctionalState TransmitGlobalTime;
} CAN_TxHeaderTypeDef;

typedef struct {
    uint32_t StdId;
    uint32_t ExtId;
    uint32_t IDE;
    uint32_t RTR;
    uint32_t DLC;
    uint32_t Timestamp;
    uint32_t FilterMatchIndex;
} CAN_RxHeaderTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef* hcan);
void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan);
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef* hcan, CAN_FilterTypeDef* sFilterConfig);
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef* hcan);
HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef* hcan, uint32_t ActiveITs);
// Queues a frame in a free transmit mailbox; HAL_ERROR when all three are busy.
HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef* hcan, CAN_TxHeaderTypeDef* pHeader,
                                       uint8_t aData[], uint32_t* pTxMailbox);
// Takes the oldest frame of a receive FIFO; HAL_ERROR when it is empty.
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef* hcan, uint32_t RxFifo,
                                       CAN_RxHeaderTypeDef* pHeader, uint8_t aData[]);
void HAL_CAN_IRQHandler(CAN_HandleTypeDef* hcan);

// For interrupt paths that count every instruction (a register frame taken
// and answered). A frame as the controller holds it: the identifier register
// (standard identifier in bits 31..21, IDE bit 2, RTR bit 1), the length
// (0 to 8) and the eight data bytes as two words, first byte lowest.
typedef struct {
    uint32_t id;
    uint32_t dlc;
    uint32_t data[2];
} PLATFORM_CAN_Frame;
// Takes the oldest frame of a receive FIFO and releases its slot; HAL_ERROR
// when the FIFO is empty.
HAL_StatusTypeDef PLATFORM_CAN_TakeFrame(uint32_t fifo, PLATFORM_CAN_Frame* frame);
// Queues a standard data frame of `len` bytes (at most 8, from two words,
// first byte lowest) in the lowest free transmit mailbox; HAL_ERROR when all
// three wait for the bus.
HAL_StatusTypeDef PLATFORM_CAN_SendStd(uint32_t stdId, uint32_t len, uint32_t low, uint32_t high);
// Waits until all three transmit mailboxes have sent their frames, at most
// `timeoutMs`; HAL_TIMEOUT when one still waits for the bus then.
HAL_StatusTypeDef PLATFORM_CAN_WaitTransmitted(uint32_t timeoutMs);
void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef* hcan);
void HAL_CAN_RxFifo1MsgPendingCallback(CAN_HandleTypeDef* hcan);
}

#endif

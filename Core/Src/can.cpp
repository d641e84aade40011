#include "can.h"

#include <cstring>

#include "rgf.h"

CAN_HandleTypeDef hcan;

CAN_ZYP_Dev CAN_ZYP_Dev_1 = {
    .addTxMessage = CAN_1_AddTxMessage,
    .addr = 0,
    .groupId = 0,
    .lock = __ZYP_UNLOCKED,
};

// 36 MHz / 6 = 6 MHz quanta; 1 + 3 + 2 quanta a bit: 1 Mbit/s, sampled at 4/6.
void MX_CAN_Init(void) {
    hcan.Instance = CAN1;
    hcan.Init.Prescaler = 6;
    hcan.Init.Mode = CAN_MODE_NORMAL;
    hcan.Init.SyncJumpWidth = CAN_SJW_1TQ;
    hcan.Init.TimeSeg1 = CAN_BS1_3TQ;
    hcan.Init.TimeSeg2 = CAN_BS2_2TQ;
    hcan.Init.TimeTriggeredMode = DISABLE;
    hcan.Init.AutoBusOff = ENABLE;
    hcan.Init.AutoWakeUp = ENABLE;
    hcan.Init.AutoRetransmission = ENABLE;
    hcan.Init.ReceiveFifoLocked = DISABLE;
    hcan.Init.TransmitFifoPriority = DISABLE;
    if (HAL_CAN_Init(&hcan) != HAL_OK) {
        Error_Handler();
    }
}

// CAN remapped to PB8 (receive, pulled up) and PB9 (transmit); both receive
// FIFO interrupts enabled.
void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan_) {
    if (hcan_->Instance != CAN1) {
        return;
    }
    __HAL_RCC_CAN1_CLK_ENABLE();
    GPIO_InitTypeDef init = {};
    init.Pin = GPIO_PIN_8;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_PULLUP;
    HAL_GPIO_Init(GPIOB, &init);
    init.Pin = GPIO_PIN_9;
    init.Mode = GPIO_MODE_AF_PP;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &init);
    __HAL_AFIO_REMAP_CAN1_2();
    HAL_NVIC_SetPriority(USB_LP_CAN1_RX0_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(USB_LP_CAN1_RX0_IRQn);
    HAL_NVIC_SetPriority(CAN1_RX1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN1_RX1_IRQn);
}

// ---------------------------------------------------------------- node binding

namespace {

// The receive identifier register: extended-frame bit, standard identifier.
constexpr uint32_t kCanIdExtended = 1U << 2;
constexpr uint32_t kCanStdIdShift = 21U;

// One bank, identifier/mask in 32-bit scale. With full masks only standard
// data frames with exactly `stdId` pass: the identifier sits in bits 15..5
// of the high half, the low half holds the extension and remote bits.
HAL_StatusTypeDef BankConfig(uint32_t bank, uint32_t idHigh, uint32_t maskHigh, uint32_t maskLow,
                             uint32_t fifo) {
    CAN_FilterTypeDef f = {};
    f.FilterBank = bank;
    f.FilterMode = CAN_FILTERMODE_IDMASK;
    f.FilterScale = CAN_FILTERSCALE_32BIT;
    f.FilterIdHigh = idHigh;
    f.FilterIdLow = 0;
    f.FilterMaskIdHigh = maskHigh;
    f.FilterMaskIdLow = maskLow;
    f.FilterFIFOAssignment = fifo;
    f.FilterActivation = CAN_FILTER_ENABLE;
    f.SlaveStartFilterBank = 0;
    return HAL_CAN_ConfigFilter(&hcan, &f);
}

HAL_StatusTypeDef NodeBank(uint32_t bank, uint32_t stdId) {
    return BankConfig(bank, (stdId << 5) & 0xFFFFU, 0xFFFF, 0xFFFF, CAN_FILTER_FIFO1);
}

}  // namespace

uint8_t CAN_1_FilterConfig(uint8_t bankId) {
    if (bankId > 14U) {
        return BankConfig(CAN_FILTER_BROADCAST, 0, 0, 0, CAN_FILTER_FIFO0) == HAL_OK ? 0U : 9U;
    }
    const uint32_t group = RGF_ToU8(RGF_SYS_GROUP_ID);
    const uint32_t addr = RGF_ToU8(RGF_SYS_ADDR);
    if ((bankId == 0U || bankId == 1U) &&
        NodeBank(CAN_FILTER_BROADCAST, CAN_STD_ID_BROADCAST) != HAL_OK) {
        return 1;
    }
    if ((bankId == 0U || bankId == 2U) &&
        NodeBank(CAN_FILTER_MULTICAST, CAN_STD_ID_MULTICAST + group) != HAL_OK) {
        return 2;
    }
    if ((bankId == 0U || bankId == 3U) &&
        NodeBank(CAN_FILTER_P2P, CAN_STD_ID_P2P + addr) != HAL_OK) {
        return 3;
    }
    return 0;
}

uint8_t CAN_1_InitConfigStart(void) {
    uint8_t r = CAN_1_FilterConfig(0);
    if (r != 0U) {
        return r;
    }
    if (HAL_CAN_ActivateNotification(&hcan, CAN_IT_RX_FIFO0_MSG_PENDING) != HAL_OK) {
        r = 10;
    }
    if (HAL_CAN_ActivateNotification(&hcan, CAN_IT_RX_FIFO1_MSG_PENDING) != HAL_OK) {
        r = 11;
    }
    if (HAL_CAN_Start(&hcan) != HAL_OK) {
        r = 12;
    }
    return r;
}

void CAN_1_UpdateFilter(uint8_t addr, uint8_t groupId) {
    if (addr != CAN_ZYP_Dev_1.addr) {
        CAN_ZYP_Dev_1.addr = addr;
        CAN_1_FilterConfig(0);
    }
    if (groupId != CAN_ZYP_Dev_1.groupId) {
        CAN_ZYP_Dev_1.groupId = groupId;
        CAN_1_FilterConfig(CAN_FILTER_MULTICAST);
    }
}

// One frame from a receive FIFO; only standard frames with at least the six
// bytes of a register frame reach the protocol. Runs at every frame of the
// bus that passes the filters: the frame is read as the controller holds it.
void CAN_1_RxProcess(CAN_HandleTypeDef* hcan_t, uint32_t RxFifo) {
    (void)hcan_t;
    PLATFORM_CAN_Frame frame;
    if (PLATFORM_CAN_TakeFrame(RxFifo, &frame) != HAL_OK) {
        return;
    }
    if ((frame.id & kCanIdExtended) != 0U || frame.dlc < 6U) {
        return;
    }
    CAN_RX_Callback(&CAN_ZYP_Dev_1, frame.id >> kCanStdIdShift, rgf,
                    reinterpret_cast<uint8_t*>(frame.data));
}

// Data frames with a standard identifier; no free mailbox: the frame is lost.
uint8_t CAN_1_AddTxMessage(uint32_t stdId, uint8_t* data, uint8_t len) {
    uint32_t words[2] = {0U, 0U};
    const uint32_t n = len > 8U ? 8U : len;
    std::memcpy(words, data, n);
    (void)PLATFORM_CAN_SendStd(stdId, n, words[0], words[1]);
    return 0;
}

void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef* hcan_t) {
    if (hcan_t == &hcan) {
        CAN_1_RxProcess(hcan_t, CAN_RX_FIFO0);
    }
}

void HAL_CAN_RxFifo1MsgPendingCallback(CAN_HandleTypeDef* hcan_t) {
    if (hcan_t == &hcan) {
        CAN_1_RxProcess(hcan_t, CAN_RX_FIFO1);
    }
}

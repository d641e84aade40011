// The CAN controller at register level: bit timing, identifier/mask filters,
// transmit mailboxes and the two receive FIFOs.
#include "registers.h"

CAN_TypeDef* const CAN1 = &periph_can1;

namespace {

// MCR
constexpr uint32_t kMcrInrq = 1U << 0;
constexpr uint32_t kMcrSleep = 1U << 1;
constexpr uint32_t kMcrTxfp = 1U << 2;
constexpr uint32_t kMcrRflm = 1U << 3;
constexpr uint32_t kMcrNart = 1U << 4;
constexpr uint32_t kMcrAwum = 1U << 5;
constexpr uint32_t kMcrAbom = 1U << 6;
constexpr uint32_t kMcrTtcm = 1U << 7;
// MSR
constexpr uint32_t kMsrInak = 1U << 0;
constexpr uint32_t kMsrSlak = 1U << 1;
// TSR: TME0..2, a free transmit mailbox each
constexpr uint32_t kTsrTme0 = 1U << 26;
// RFxR
constexpr uint32_t kRfrFmpMask = 3U;
constexpr uint32_t kRfrRfom = 1U << 5;
// IER
constexpr uint32_t kIerFmpie0 = 1U << 1;
constexpr uint32_t kIerFmpie1 = 1U << 4;
// BTR
constexpr uint32_t kBtrSjwShift = 24;
constexpr uint32_t kBtrTs2Shift = 20;
constexpr uint32_t kBtrTs1Shift = 16;
// Identifier registers (TIxR, RIxR)
constexpr uint32_t kIrTxrq = 1U << 0;
constexpr uint32_t kIrRtr = 1U << 1;
constexpr uint32_t kIrIde = 1U << 2;
constexpr uint32_t kIrExidShift = 3;
constexpr uint32_t kIrStidShift = 21;
// TDTxR, RDTxR
constexpr uint32_t kDtrDlcMask = 0xFU;
constexpr uint32_t kTdtrTgt = 1U << 8;
constexpr uint32_t kRdtrFmiShift = 8;
constexpr uint32_t kRdtrTimeShift = 16;
// FMR
constexpr uint32_t kFmrFinit = 1U << 0;

// Entering and leaving initialisation mode take a few bit times.
constexpr uint32_t kModeTimeoutMs = 10U;

bool g_initialised = false;
bool g_started = false;

// Four data bytes packed as the data registers hold them, first byte lowest.
uint32_t Pack(const uint8_t* d, uint32_t n) {
    uint32_t v = 0U;
    for (uint32_t i = 0; i < n && i < 4U; ++i) {
        v |= static_cast<uint32_t>(d[i]) << (8U * i);
    }
    return v;
}

void Unpack(uint32_t v, uint8_t* d) {
    for (uint32_t i = 0; i < 4U; ++i) {
        d[i] = static_cast<uint8_t>(v >> (8U * i));
    }
}

}  // namespace

extern "C" {

// Leaves sleep for initialisation mode, sets the options and the bit timing;
// the controller stays in initialisation mode until HAL_CAN_Start.
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef* hcan) {
    if (hcan == nullptr || hcan->Instance != CAN1) {
        return HAL_ERROR;
    }
    const CAN_InitTypeDef& in = hcan->Init;
    if (in.Prescaler < 1U || in.Prescaler > 1024U || in.TimeSeg1 < 1U || in.TimeSeg1 > 16U ||
        in.TimeSeg2 < 1U || in.TimeSeg2 > 8U || in.SyncJumpWidth < 1U || in.SyncJumpWidth > 4U ||
        in.Mode != CAN_MODE_NORMAL) {
        return HAL_ERROR;  // loop-back and silent modes are not offered
    }
    HAL_CAN_MspInit(hcan);
    g_initialised = false;
    g_started = false;
    CAN_TypeDef& can = *CAN1;
    can.MCR = (can.MCR & ~kMcrSleep) | kMcrInrq;
    if (Stm32WaitFlag(can.MSR, kMsrInak | kMsrSlak, kMsrInak, kModeTimeoutMs) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    uint32_t mcr = can.MCR & ~(kMcrTtcm | kMcrAbom | kMcrAwum | kMcrNart | kMcrRflm | kMcrTxfp);
    if (in.TimeTriggeredMode == ENABLE) {
        mcr |= kMcrTtcm;
    }
    if (in.AutoBusOff == ENABLE) {
        mcr |= kMcrAbom;
    }
    if (in.AutoWakeUp == ENABLE) {
        mcr |= kMcrAwum;
    }
    if (in.AutoRetransmission != ENABLE) {
        mcr |= kMcrNart;
    }
    if (in.ReceiveFifoLocked == ENABLE) {
        mcr |= kMcrRflm;
    }
    if (in.TransmitFifoPriority == ENABLE) {
        mcr |= kMcrTxfp;
    }
    can.MCR = mcr;
    // Each field holds its length in time quanta less one.
    can.BTR = ((in.SyncJumpWidth - 1U) << kBtrSjwShift) | ((in.TimeSeg2 - 1U) << kBtrTs2Shift) |
              ((in.TimeSeg1 - 1U) << kBtrTs1Shift) | (in.Prescaler - 1U);
    hcan->ErrorCode = 0U;
    g_initialised = true;
    return HAL_OK;
}

// Identifier/mask filters in 32-bit scale are what the node uses; the list
// mode and the 16-bit scale are refused. Banks can be changed while the
// controller runs: only the filters stop for the change.
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef* hcan, CAN_FilterTypeDef* f) {
    if (hcan == nullptr || hcan->Instance != CAN1 || f == nullptr || !g_initialised ||
        f->FilterBank > 13U || f->FilterMode != CAN_FILTERMODE_IDMASK ||
        f->FilterScale != CAN_FILTERSCALE_32BIT || f->FilterFIFOAssignment > CAN_FILTER_FIFO1) {
        return HAL_ERROR;
    }
    CAN_TypeDef& can = *CAN1;
    const uint32_t bit = 1U << f->FilterBank;
    can.FMR = can.FMR | kFmrFinit;
    can.FA1R = can.FA1R & ~bit;  // a bank's registers change only while it is off
    can.FS1R = can.FS1R | bit;   // 32-bit scale
    can.FM1R = can.FM1R & ~bit;  // identifier/mask mode
    can.BANK[f->FilterBank].FR1 = (f->FilterIdHigh & 0xFFFFU) << 16 | (f->FilterIdLow & 0xFFFFU);
    can.BANK[f->FilterBank].FR2 =
        (f->FilterMaskIdHigh & 0xFFFFU) << 16 | (f->FilterMaskIdLow & 0xFFFFU);
    if (f->FilterFIFOAssignment == CAN_FILTER_FIFO1) {
        can.FFA1R = can.FFA1R | bit;
    } else {
        can.FFA1R = can.FFA1R & ~bit;
    }
    if (f->FilterActivation == CAN_FILTER_ENABLE) {
        can.FA1R = can.FA1R | bit;
    }
    can.FMR = can.FMR & ~kFmrFinit;
    return HAL_OK;
}

// Leaves initialisation mode; the controller joins the bus once it has seen
// it idle.
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef* hcan) {
    if (hcan == nullptr || hcan->Instance != CAN1 || !g_initialised || g_started) {
        return HAL_ERROR;
    }
    CAN_TypeDef& can = *CAN1;
    can.MCR = can.MCR & ~kMcrInrq;
    if (Stm32WaitFlag(can.MSR, kMsrInak, 0U, kModeTimeoutMs) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    g_started = true;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef* hcan, uint32_t ActiveITs) {
    if (hcan == nullptr || hcan->Instance != CAN1 || !g_initialised) {
        return HAL_ERROR;
    }
    uint32_t ier = 0U;
    if ((ActiveITs & CAN_IT_RX_FIFO0_MSG_PENDING) != 0U) {
        ier |= kIerFmpie0;
    }
    if ((ActiveITs & CAN_IT_RX_FIFO1_MSG_PENDING) != 0U) {
        ier |= kIerFmpie1;
    }
    CAN1->IER = CAN1->IER | ier;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef* hcan, CAN_TxHeaderTypeDef* pHeader,
                                       uint8_t aData[], uint32_t* pTxMailbox) {
    if (hcan == nullptr || hcan->Instance != CAN1 || pHeader == nullptr || !g_started ||
        pHeader->DLC > 8U ||
        (pHeader->DLC > 0U && pHeader->RTR == CAN_RTR_DATA && aData == nullptr)) {
        return HAL_ERROR;
    }
    CAN_TypeDef& can = *CAN1;
    const uint32_t tsr = can.TSR;
    for (uint32_t i = 0; i < 3U; ++i) {
        if ((tsr & (kTsrTme0 << i)) == 0U) {
            continue;
        }
        CanTxMailbox& mb = can.TX[i];
        uint32_t tir = 0U;
        if (pHeader->IDE == CAN_ID_EXT) {
            tir = ((pHeader->ExtId & 0x1FFFFFFFU) << kIrExidShift) | kIrIde;
        } else {
            tir = (pHeader->StdId & 0x7FFU) << kIrStidShift;
        }
        const bool remote = pHeader->RTR == CAN_RTR_REMOTE;
        if (remote) {
            tir |= kIrRtr;
        }
        mb.TIR = tir;
        mb.TDTR = pHeader->DLC | (pHeader->TransmitGlobalTime == ENABLE ? kTdtrTgt : 0U);
        const uint32_t n = remote ? 0U : pHeader->DLC;
        mb.TDLR = Pack(aData, n);
        mb.TDHR = n > 4U ? Pack(aData + 4, n - 4U) : 0U;
        mb.TIR = tir | kIrTxrq;
        if (pTxMailbox != nullptr) {
            *pTxMailbox = 1U << i;
        }
        return HAL_OK;
    }
    return HAL_ERROR;  // all three mailboxes wait for the bus
}

// Takes the oldest frame of a receive FIFO and releases its slot.
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef* hcan, uint32_t RxFifo,
                                       CAN_RxHeaderTypeDef* pHeader, uint8_t aData[]) {
    if (hcan == nullptr || hcan->Instance != CAN1 || RxFifo > CAN_RX_FIFO1 || pHeader == nullptr ||
        aData == nullptr) {
        return HAL_ERROR;
    }
    CAN_TypeDef& can = *CAN1;
    Reg& rfr = RxFifo == CAN_RX_FIFO0 ? can.RF0R : can.RF1R;
    if ((rfr & kRfrFmpMask) == 0U) {
        return HAL_ERROR;
    }
    const CanRxFifo& mb = can.RX[RxFifo];
    const uint32_t rir = mb.RIR;
    const uint32_t rdtr = mb.RDTR;
    const bool ext = (rir & kIrIde) != 0U;
    pHeader->IDE = ext ? CAN_ID_EXT : CAN_ID_STD;
    pHeader->StdId = rir >> kIrStidShift;  // of an extended frame: its 11 base bits
    pHeader->ExtId = ext ? (rir >> kIrExidShift) & 0x1FFFFFFFU : 0U;
    pHeader->RTR = (rir & kIrRtr) != 0U ? CAN_RTR_REMOTE : CAN_RTR_DATA;
    const uint32_t dlc = rdtr & kDtrDlcMask;
    pHeader->DLC = dlc > 8U ? 8U : dlc;
    pHeader->Timestamp = rdtr >> kRdtrTimeShift;
    pHeader->FilterMatchIndex = (rdtr >> kRdtrFmiShift) & 0xFFU;
    Unpack(mb.RDLR, aData);
    Unpack(mb.RDHR, aData + 4);
    // Only RFOM is written: FULL and FOVR would clear on a one.
    rfr = kRfrRfom;
    return HAL_OK;
}

// A receive FIFO holding frames, with its interrupt on, calls its callback
// once; the callback takes a frame, and the line stays up while more wait.
void HAL_CAN_IRQHandler(CAN_HandleTypeDef* hcan) {
    if (hcan == nullptr || hcan->Instance != CAN1) {
        return;
    }
    CAN_TypeDef& can = *CAN1;
    const uint32_t ier = can.IER;
    if ((ier & kIerFmpie0) != 0U && (can.RF0R & kRfrFmpMask) != 0U) {
        HAL_CAN_RxFifo0MsgPendingCallback(hcan);
    }
    if ((ier & kIerFmpie1) != 0U && (can.RF1R & kRfrFmpMask) != 0U) {
        HAL_CAN_RxFifo1MsgPendingCallback(hcan);
    }
}

HAL_StatusTypeDef PLATFORM_CAN_TakeFrame(uint32_t fifo, PLATFORM_CAN_Frame* frame) {
    CAN_TypeDef& can = *CAN1;
    Reg& rfr = fifo == CAN_RX_FIFO0 ? can.RF0R : can.RF1R;
    if ((rfr & kRfrFmpMask) == 0U) {
        return HAL_ERROR;
    }
    const CanRxFifo& mb = can.RX[fifo & 1U];
    frame->id = mb.RIR;
    const uint32_t dlc = mb.RDTR & kDtrDlcMask;
    frame->dlc = dlc > 8U ? 8U : dlc;
    frame->data[0] = mb.RDLR;
    frame->data[1] = mb.RDHR;
    rfr = kRfrRfom;  // only RFOM: FULL and FOVR would clear on a one
    return HAL_OK;
}

// The mailbox's identifier register is written last, with the request: the
// controller takes the mailbox as it stands then.
HAL_StatusTypeDef PLATFORM_CAN_SendStd(uint32_t stdId, uint32_t len, uint32_t low, uint32_t high) {
    CAN_TypeDef& can = *CAN1;
    const uint32_t empty = (can.TSR / kTsrTme0) & 7U;
    if (empty == 0U || !g_started) {
        return HAL_ERROR;
    }
    CanTxMailbox& mb = can.TX[__builtin_ctz(empty)];
    mb.TDTR = len > 8U ? 8U : len;
    mb.TDLR = low;
    mb.TDHR = high;
    mb.TIR = ((stdId & 0x7FFU) << kIrStidShift) | kIrTxrq;
    return HAL_OK;
}

HAL_StatusTypeDef PLATFORM_CAN_WaitTransmitted(uint32_t timeoutMs) {
    constexpr uint32_t kAllEmpty = 7U * kTsrTme0;
    return Stm32WaitFlag(CAN1->TSR, kAllEmpty, kAllEmpty, timeoutMs);
}

__attribute__((weak)) void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan) {
    (void)hcan;
}
__attribute__((weak)) void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef* hcan) {
    (void)hcan;
}
__attribute__((weak)) void HAL_CAN_RxFifo1MsgPendingCallback(CAN_HandleTypeDef* hcan) {
    (void)hcan;
}

}  // extern "C"

// CAN operations of the simulated microcontroller.
#include <cstring>

#include "mcu.h"

using vsim::mcu;

// Connects the HAL's CAN calls to the simulated controller, a BxCan held by the one Mcu object.
// Each call first turns its handle into that controller and returns an error, or does nothing, if
// it cannot. The order is init, then filters and notifications, then start; sending is refused
// until the start. Frames go out through three mailboxes, announced by the onTxRequest hook, and
// come in through two FIFOs that the interrupt handler reports and HAL_CAN_GetRxMessage empties.
struct CAN_TypeDef {
    int id;
};
namespace {
CAN_TypeDef g_can1{1};
// A null handle and an instance other than CAN1 both give nullptr, so callers need this one test
// before they touch the controller or the handle.
vsim::BxCan* canOf(CAN_HandleTypeDef* h) {
    return h != nullptr && h->Instance == CAN1 ? &mcu().can1 : nullptr;
}
}  // namespace
CAN_TypeDef* const CAN1 = &g_can1;

extern "C" {

HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef* hcan) {
    vsim::BxCan* c = canOf(hcan);
    // The conditional makes a temporary copy that the reference keeps alive. A null handle
    // therefore reads default settings instead of being dereferenced, and changes HAL_CAN_MspInit
    // makes to Init have no effect here.
    const CAN_InitTypeDef& in = hcan != nullptr ? hcan->Init : CAN_InitTypeDef{};
    if (c == nullptr || in.Prescaler < 1U || in.Prescaler > 1024U || in.TimeSeg1 < 1U ||
        in.TimeSeg1 > 16U || in.TimeSeg2 < 1U || in.TimeSeg2 > 8U || in.SyncJumpWidth < 1U ||
        in.SyncJumpWidth > 4U || in.Mode != CAN_MODE_NORMAL) {
        return HAL_ERROR;  // only the normal mode is modelled
    }
    HAL_CAN_MspInit(hcan);
    vsim::Mcu& m = mcu();
    // A bit lasts one fixed quantum plus the two segments. With pclk1 at 36 MHz, prescaler 4 and
    // segments 6 and 2, perBit is 4 * 9 = 36 and the rate 1000000; prescaler 7 gives 63, which
    // leaves a remainder, so the rate becomes 0.
    const uint64_t quanta = 1U + in.TimeSeg1 + in.TimeSeg2;
    const uint64_t perBit = in.Prescaler * quanta;
    // The rate the bit timing gives; only an exact 1 Mbit/s joins this bus.
    c->bitrate = m.pclk1 % perBit == 0U ? static_cast<uint32_t>(m.pclk1 / perBit) : 0U;
    c->fifoLocked = in.ReceiveFifoLocked == ENABLE;
    c->initialised = true;
    m.note("CAN1 init");
    return HAL_OK;
}

// Identifier/mask filters in 32-bit scale are what the node uses; the list
// mode and the 16-bit scale are refused rather than half modelled.
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef* hcan, CAN_FilterTypeDef* f) {
    vsim::BxCan* c = canOf(hcan);
    if (c == nullptr || f == nullptr || !c->initialised || f->FilterBank > 13U ||
        f->FilterMode != CAN_FILTERMODE_IDMASK || f->FilterScale != CAN_FILTERSCALE_32BIT ||
        f->FilterFIFOAssignment > CAN_FILTER_FIFO1) {
        return HAL_ERROR;
    }
    vsim::BxCan::Filter& b = c->filters[f->FilterBank];
    // Joins two 16-bit halves: high 0x1234 and low 0x5678 give 0x12345678. The bank is overwritten
    // as a whole, its active flag included.
    b.id = (f->FilterIdHigh & 0xFFFFU) << 16 | (f->FilterIdLow & 0xFFFFU);
    b.mask = (f->FilterMaskIdHigh & 0xFFFFU) << 16 | (f->FilterMaskIdLow & 0xFFFFU);
    b.fifo = static_cast<int>(f->FilterFIFOAssignment);
    b.active = f->FilterActivation == CAN_FILTER_ENABLE;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef* hcan) {
    vsim::BxCan* c = canOf(hcan);
    if (c == nullptr || !c->initialised || c->started) {
        return HAL_ERROR;
    }
    c->started = true;
    mcu().note("CAN1 start");
    // The hook may be unset, hence the test. It runs after started is true, so it sees a running
    // controller.
    if (c->onTxRequest) {
        c->onTxRequest();
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef* hcan, uint32_t ActiveITs) {
    vsim::BxCan* c = canOf(hcan);
    if (c == nullptr || !c->initialised) {
        return HAL_ERROR;
    }
    // Flags are only added here, and other bits in ActiveITs are ignored without an error.
    if ((ActiveITs & CAN_IT_RX_FIFO0_MSG_PENDING) != 0U) {
        c->notify[0] = true;
    }
    if ((ActiveITs & CAN_IT_RX_FIFO1_MSG_PENDING) != 0U) {
        c->notify[1] = true;
    }
    c->updateIrqs();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef* hcan, CAN_TxHeaderTypeDef* pHeader,
                                       uint8_t aData[], uint32_t* pTxMailbox) {
    vsim::BxCan* c = canOf(hcan);
    // A null aData is accepted for an empty frame or a remote frame, since neither copies data.
    if (c == nullptr || pHeader == nullptr || !c->started || pHeader->DLC > 8U ||
        (pHeader->DLC > 0U && pHeader->RTR == CAN_RTR_DATA && aData == nullptr)) {
        return HAL_ERROR;
    }
    for (int i = 0; i < 3; ++i) {
        if (!c->mailboxBusy[i]) {
            vsim::CanFrame& f = c->mailbox[i];
            // Starting from a fresh frame keeps bytes of an earlier, longer message out of this
            // one.
            f = vsim::CanFrame{};
            f.ext = pHeader->IDE == CAN_ID_EXT;
            f.id = f.ext ? (pHeader->ExtId & 0x1FFFFFFFU) : (pHeader->StdId & 0x7FFU);
            f.rtr = pHeader->RTR == CAN_RTR_REMOTE;
            f.dlc = static_cast<uint8_t>(pHeader->DLC);
            if (!f.rtr && f.dlc > 0U) {
                std::memcpy(f.data, aData, f.dlc);
            }
            // The mailbox is marked busy only once its frame is complete, and before the hook
            // runs.
            c->mailboxBusy[i] = true;
            if (pTxMailbox != nullptr) {
                *pTxMailbox = 1U << i;
            }
            if (c->onTxRequest) {
                c->onTxRequest();
            }
            return HAL_OK;
        }
    }
    return HAL_ERROR;  // all three mailboxes wait for the bus
}

HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef* hcan, uint32_t RxFifo,
                                       CAN_RxHeaderTypeDef* pHeader, uint8_t aData[]) {
    vsim::BxCan* c = canOf(hcan);
    if (c == nullptr || RxFifo > CAN_RX_FIFO1 || pHeader == nullptr || aData == nullptr ||
        c->fifo[RxFifo].empty()) {
        return HAL_ERROR;
    }
    // The copy is needed because the erase below destroys the front element.
    const vsim::CanFrame f = c->fifo[RxFifo].front();
    c->fifo[RxFifo].erase(c->fifo[RxFifo].begin());
    pHeader->IDE = f.ext ? CAN_ID_EXT : CAN_ID_STD;
    // For an extended frame this is the top 11 of the 29 bits: 0x18DAF110 gives 0x636.
    pHeader->StdId = f.ext ? (f.id >> 18) : f.id;
    pHeader->ExtId = f.ext ? f.id : 0U;
    pHeader->RTR = f.rtr ? CAN_RTR_REMOTE : CAN_RTR_DATA;
    pHeader->DLC = f.dlc;
    pHeader->Timestamp = 0;
    pHeader->FilterMatchIndex = 0;
    // Eight bytes are written whatever the DLC, so aData must have room for eight.
    std::memcpy(aData, f.data, 8);
    c->updateIrqs();
    return HAL_OK;
}

// A receive FIFO holding frames calls its callback; the callback takes one.
void HAL_CAN_IRQHandler(CAN_HandleTypeDef* hcan) {
    vsim::BxCan* c = canOf(hcan);
    if (c == nullptr) {
        return;
    }
    // There is no loop: each call reports a FIFO at most once, and further frames wait for another
    // call.
    if (c->notify[0] && !c->fifo[0].empty()) {
        HAL_CAN_RxFifo0MsgPendingCallback(hcan);
    }
    if (c->notify[1] && !c->fifo[1].empty()) {
        HAL_CAN_RxFifo1MsgPendingCallback(hcan);
    }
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

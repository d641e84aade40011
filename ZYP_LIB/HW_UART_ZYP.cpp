#include "HW_UART_ZYP.h"

namespace {

// Starts reception the first time the channel is used. The flag is set before
// the hook runs so the board set-up happens once even if the hook sends.
void InitOnce(HW_UART_ZYP_Dev* dev) {
    if (dev->uartInitFlag == 0U) {
        dev->uartInitFlag = 1U;
        dev->uartInit(dev->rx);
    }
}

}  // namespace

void UartReceiveProcess(HW_UART_ZYP_Dev* dev) {
    InitOnce(dev);

    // The board layer restarts the counter when a frame ends; the frame is
    // handed over once the counter has passed the threshold.
    const uint32_t count = dev->rcvOverTimeOutCount;
    if (count <= dev->rcvOverTimeOutCountNum) {
        dev->rcvOverTimeOutCount = count + 1U;
        return;
    }
    dev->rcvOverTimeOutCount = 0U;
    if (dev->rxCount == 0U) {
        return;
    }

    dev->rcvOverFlag = 0U;
    dev->uartReceiveProcess_User();
    UartRxClear(dev);
}

void UartRxClear(HW_UART_ZYP_Dev* dev) {
    // rxCount is written by the reception interrupt: read it once and never
    // clear past the end of the buffer, whatever value it holds.
    uint32_t len = dev->rxCount;
    if (len > UART_RX_MAX_LEN) {
        len = UART_RX_MAX_LEN;
    }
    for (uint32_t i = 0U; i < len; ++i) {
        dev->rx[i] = 0U;
    }
    dev->rxCount = 0U;
}

uint8_t UartSendByte(uint8_t byte, HW_UART_ZYP_Dev* dev) {
    if (dev->lock == __ZYP_LOCKED) {
        return __ZYP_BUSY;
    }
    dev->lock = __ZYP_LOCKED;
    InitOnce(dev);
    dev->uartSendByte(byte);
    dev->lock = __ZYP_UNLOCKED;
    return __ZYP_OK;
}

void UartSendBytes(uint8_t* bytes, uint16_t len, HW_UART_ZYP_Dev* dev) {
    // A byte refused as busy is dropped; the rest are still offered.
    for (uint16_t i = 0U; i < len; ++i) {
        (void)UartSendByte(bytes[i], dev);
    }
}

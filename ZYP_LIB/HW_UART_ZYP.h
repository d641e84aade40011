// UART frame channel: the board layer receives whole frames into the record's
// buffer, the main loop polls and hands each frame to an application hook;
// bytes are sent one by one through a board hook.
#ifndef HW_UART_ZYP_H
#define HW_UART_ZYP_H

#include "INCLUDE_ZYP.h"

#define UART_RX_MAX_LEN 254

struct HW_UART_ZYP_Dev {
    uint8_t rx[UART_RX_MAX_LEN];            // frame buffer, filled from index 0
    uint8_t* tx;                            // unused
    volatile uint8_t rxCount;               // length of the waiting frame, 0 if none
    uint8_t txCount;                        // unused
    uint32_t rcvOverTimeOutCountNum;        // polls to wait after a frame ends, minus 2
    volatile uint32_t rcvOverTimeOutCount;  // poll counter, restarted when a frame ends
    volatile uint8_t rcvOverFlag;           // cleared when a frame ends; not read
    uint8_t uartInitFlag;                   // 1 once uartInit has been called
    void (*uartInit)(uint8_t* rx);          // start reception into rx
    void (*uartSendByte)(uint8_t byte);     // send one byte, return when it has left
    void (*uartReceiveProcess_User)(void);  // consume the frame in rx / rxCount
    uint8_t lock;                           // guards UartSendByte
};

void UartReceiveProcess(HW_UART_ZYP_Dev* dev);
uint8_t UartSendByte(uint8_t byte, HW_UART_ZYP_Dev* dev);
void UartSendBytes(uint8_t* bytes, uint16_t len, HW_UART_ZYP_Dev* dev);
void UartRxClear(HW_UART_ZYP_Dev* dev);

#endif

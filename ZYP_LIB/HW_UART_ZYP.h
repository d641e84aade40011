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

// ---- Text and number output. Every byte goes through UartSendByte: a byte
// refused because the channel is locked is lost and output goes on. The
// formatters use small fixed buffers on the stack and no heap.
//
// Ranges: at most 9 decimals are printed (the scale is 10^decimals in 32
// bits); a larger precision prints 9. Infinities print as "inf" or "-inf",
// NaN as "nan". A fixed-point value whose rounded integer part does not fit
// 32 bits is printed in the scientific form with the same decimals.

// Formatted text. Conversions: d (int32_t), u, x, X (uint32_t), p (pointer,
// "0x" and every hex digit of the address without leading zeros), c (int, its
// low byte), s (string, "(null)" for a null pointer), f and F (double, fixed
// point), e (double, scientific), %% (a percent sign). Field width digits are
// read and ignored; ".N" sets the precision (6 when absent for f and e). Any
// other conversion byte prints a percent sign and that byte and takes no
// argument. A format that ends inside a conversion ends the output there.
void UartPrintf(HW_UART_ZYP_Dev* dev, const char* format, ...);

// The bytes of str up to its terminating zero; nothing for a null pointer.
void UartSendStr(const uint8_t* str, HW_UART_ZYP_Dev* dev);

// The four bytes of the float's bit pattern: most significant first for
// endian 'B', least significant first for 'L'; nothing for any other endian.
void UartSendFloat(float dataFloat, uint8_t endian, HW_UART_ZYP_Dev* dev);

// Decimal text with DECIMALS_NUM decimals (at most 9), then one space. The
// integer and fraction digits share a 10-character buffer: the integer digits
// are always printed whole, and fraction digits that do not fit after them
// are dropped from the end (cut, not rounded again); when none fits, the full
// stop is left out too. Ten significant digits always remain, more than a
// float carries.
void UartSendFloatStr(float dataFloat, uint8_t DECIMALS_NUM, HW_UART_ZYP_Dev* dev);

// v in base (2 upwards), no sign, no leading zeros; digits above 9 as letters,
// capital when upper is non-zero. A base below 2 prints nothing.
void __uart_put_uint_base(HW_UART_ZYP_Dev* dev, uint32_t v, uint32_t base, uint8_t upper);

// v in decimal with a minus sign when negative.
void __uart_put_int_dec(HW_UART_ZYP_Dev* dev, int32_t v);

// Fixed point with `decimals` decimals (negative: 6), rounded half away from
// zero in double precision.
void __uart_put_float(HW_UART_ZYP_Dev* dev, double v, int decimals);

// Scientific form d.ddde+XX with `decimals` decimals (negative: 6); the
// exponent has at least two digits, three when needed.
void __uart_put_sci(HW_UART_ZYP_Dev* dev, double v, int decimals);

#endif

// USART2, the RS-485 line, and the serial channel's board bindings.
#ifndef USART_H
#define USART_H

#include "main.h"

extern UART_HandleTypeDef huart2;
extern DMA_HandleTypeDef hdma_usart2_rx;

void MX_USART2_UART_Init(void);

// Serial channel poll of the main loop.
void UART_1_ReceivePoll(void);
// Sends a frame on the RS-485 line.
void MODBUS1_UART(uint8_t* buf, uint16_t len);
// Refreshes the Modbus holding registers from the register file.
void MODBUS_1_MirrorRefresh(void);

#endif

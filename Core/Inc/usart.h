// USART2, the RS-485 line, and the serial channel's board bindings.
#ifndef USART_H
#define USART_H

#include "main.h"

#include "HW_UART_ZYP.h"
#include "MODBUS_S_LOW_ZYP.h"

extern UART_HandleTypeDef huart2;
extern DMA_HandleTypeDef hdma_usart2_rx;

void MX_USART2_UART_Init(void);

extern HW_UART_ZYP_Dev HW_UART_ZYP_Dev_1;
extern MODBUS_S_LOW_ZYP_Dev MODBUS_S_LOW_ZYP_Dev_1;

void UartInit_1(uint8_t* rx);
void UartSendByte_1(uint8_t byte);
void UartReceiveProcess_User_1(void);
// Every millisecond: ends the dropping of a long frame once the line is quiet.
void Uart_1_OverlongCheck(void);
// The receive interrupts: USART2 (idle line, receive errors) and its DMA
// channel (buffer full).
void Uart_1_IRQHandler(void);
void Uart_1_DmaIRQHandler(void);
// Sends a frame on the RS-485 line, driving the transceiver only meanwhile.
uint8_t MODBUS1_UART(uint8_t* buf, uint8_t len);

#endif

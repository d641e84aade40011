// CRC-16/MODBUS (polynomial 0x8005, initial 0xFFFF, reflected in and out, no
// final XOR), computed bit by bit without a table.
#ifndef ALGO_CRC_ZYP_H
#define ALGO_CRC_ZYP_H

#include "INCLUDE_ZYP.h"

uint16_t GenCrc16Modbus(uint8_t* buf, uint8_t size);
// One byte of the checksum: the high byte when highLow is non-zero, else the low byte.
uint8_t GenCrc16ModbusHL(uint8_t* buf, uint8_t size, uint8_t highLow);
// 0 when the last two of the size bytes hold the checksum of the bytes before
// them (low byte first), 1 otherwise.
uint8_t CheckCrc16Modbus(uint8_t* buf, uint8_t size);

#endif

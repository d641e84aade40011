// Minimal Modbus RTU slave over one hundred 16-bit holding registers, with the
// mapping of fifty floats onto them (two registers per float, upper half in
// the even register).
#ifndef MODBUS_S_LOW_ZYP_H
#define MODBUS_S_LOW_ZYP_H

#include "INCLUDE_ZYP.h"

#define MODBUS_REG_HOLDING_SIZE 100
#define MODBUS_ADDR 0x01
#define MODBUS_FUNC_READ_COILS 0x01
#define MODBUS_FUNC_READ_DISCRETE_INPUTS 0x02
#define MODBUS_FUNC_READ_HOLDING_REGISTERS 0x03
#define MODBUS_FUNC_READ_INPUT_REGISTERS 0x04
#define MODBUS_FUNC_WRITE_SINGLE_COIL 0x05
#define MODBUS_FUNC_WRITE_SINGLE_HOLDING_REGISTERS 0x06
#define MODBUS_FUNC_WRITE_MULTY_HOLDING_REGISTERS 0x10

struct MODBUS_S_LOW_ZYP_Dev {
    uint8_t addr;                                           // slave address answered to
    uint16_t mbRegs[MODBUS_REG_HOLDING_SIZE];               // holding registers 0..99
    uint8_t bigEndian;                                      // 0: register values high byte first
    uint8_t (*uartSendBytes)(uint8_t* bytes, uint8_t len);  // sends a reply frame
    uint8_t setFlag;                                        // 1 after an accepted write
    uint64_t setFloats;  // bit i: a register of float i written since the last transfer
    uint8_t lock;        // held while a frame is processed
};

// Serves one received frame; __ZYP_BUSY when the record is locked, else __ZYP_OK.
uint8_t Modbus_Process(uint8_t* buf, uint8_t len, MODBUS_S_LOW_ZYP_Dev* dev);
// Floats 0..49 of floatBuf into the 100 registers.
void UpdateMbRegsFromFloat(float* floatBuf, MODBUS_S_LOW_ZYP_Dev* dev);
// The 100 registers into floats 0..49 of floatBuf.
void TransMbRegsToFloat(float* floatBuf, MODBUS_S_LOW_ZYP_Dev* dev);
// Only the floats marked in setFloats into floatBuf; clears the marks. A float
// of which one register was written takes the other from the registers.
void TransSetMbRegsToFloat(float* floatBuf, MODBUS_S_LOW_ZYP_Dev* dev);

#endif

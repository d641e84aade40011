// Single-register reads and writes of a float register file over CAN with
// standard identifiers: broadcast, group and point-to-point frames, responses
// and fault reports.
#ifndef CAN_ZYP_H
#define CAN_ZYP_H

#include "INCLUDE_ZYP.h"

#define CAN_STD_ID_BROADCAST 0x00FF
#define CAN_STD_ID_MULTICAST 0x0100
#define CAN_STD_ID_P2P 0x0200
#define CAN_STD_ID_RESPONSE 0x0300
#define CAN_STD_ID_FAULT 0x0010

#define CAN_CMD_READ 0x01
#define CAN_CMD_WRITE 0x02

#define CAN_ERR_NONE 0x00
#define CAN_ERR_CMD 0x01
#define CAN_ERR_PARAM 0x02

#define CAN_FAULT_SEVERITY_WARN 0x00
#define CAN_FAULT_SEVERITY_CRITICAL 0x01
#define CAN_FAULT_CODE_NONE 0x00

#define CAN_FILTER_BROADCAST 1
#define CAN_FILTER_MULTICAST 2
#define CAN_FILTER_P2P 3
#define CAN_FILTER_RESPONSE 4
#define CAN_FILTER_FAULT 5

// Registers of the file the protocol reaches: 0 to CAN_ZYP_REG_COUNT - 1.
#define CAN_ZYP_REG_COUNT 100

struct CAN_ZYP_Dev {
    uint8_t (*addTxMessage)(uint32_t stdId, uint8_t* data, uint8_t len);  // queue a data frame
    volatile uint8_t addr;                                                // node address
    volatile uint8_t groupId;                                             // group number
    uint8_t lock;                                                         // unused here
};

// One received frame: data is the register file, rxData the frame's bytes
// (at least 6 of them).
void CAN_RX_Callback(CAN_ZYP_Dev* dev, uint32_t stdId, float* data, uint8_t* rxData);
void CAN_Response(CAN_ZYP_Dev* dev, uint8_t cmd, uint8_t regAddr, float value, uint8_t error);
void CAN_RegRW(CAN_ZYP_Dev* dev, uint32_t frameId, uint8_t cmd, uint8_t regAddr, float value);
void CAN_FaultReport(CAN_ZYP_Dev* dev, uint8_t faultCode, uint8_t severity, float faultValue);

#endif

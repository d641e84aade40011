// CAN controller set-up and the CAN node's board bindings.
#ifndef CAN_H
#define CAN_H

#include "main.h"

#include "CAN_ZYP.h"

extern CAN_HandleTypeDef hcan;
extern CAN_ZYP_Dev CAN_ZYP_Dev_1;

void MX_CAN_Init(void);

// Acceptance filters: 0 all three node banks, 1 to 3 one bank, above 14 the
// open bank; 0 on success, else the bank that failed (9 the open bank).
uint8_t CAN_1_FilterConfig(uint8_t bankId);
// Filters, receive notifications and start; 0 on success, else the last failure.
uint8_t CAN_1_InitConfigStart(void);
// Follows a change of node address or group.
void CAN_1_UpdateFilter(uint8_t addr, uint8_t groupId);
void CAN_1_RxProcess(CAN_HandleTypeDef* hcan_t, uint32_t RxFifo);
uint8_t CAN_1_AddTxMessage(uint32_t stdId, uint8_t* data, uint8_t len);

#endif

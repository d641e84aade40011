// CAN controller set-up and the CAN node's board bindings.
#ifndef CAN_H
#define CAN_H

#include "main.h"

extern CAN_HandleTypeDef hcan;

void MX_CAN_Init(void);

// Filters, receive notifications and start; 0 on success.
uint8_t CAN_1_InitConfigStart(void);
// Follows a change of node address or group.
void CAN_1_UpdateFilter(uint8_t addr, uint8_t groupId);

#endif

// The register file: one hundred float registers through which every setting,
// command and status of the node passes, and their names.
#ifndef RGF_H
#define RGF_H

#include "INCLUDE_ZYP.h"

#define RGF_SIZE 100

extern float rgf[RGF_SIZE];

// The names, from the register map (Core/Inc/registers.json).
// generated from registers.json by scripts/registers.py: begin
#define RGF_SYS_TIME rgf[0]
#define RGF_SYS_ADDR rgf[1]
#define RGF_SYS_GROUP_ID rgf[2]
#define RGF_SYS_ERROR rgf[3]
#define RGF_SOFTWARE_RST rgf[4]
#define RGF_UPDATE_RST rgf[5]
#define RGF_MOTOR_FOLLOW_ERR rgf[6]
#define RGF_MOTOR_FOLLOW_ERR_PEAK rgf[7]
#define RGF_MOTOR_FOLLOW_ERR_MAX rgf[8]
#define RGF_MOTOR_FOLLOW_ERR_MS rgf[9]
#define RGF_VOL_PER_AD rgf[10]
#define RGF_MCU_BASE_VOL rgf[11]
#define RGF_MCU_TEMP rgf[12]
#define RGF_BOARD_TEMP rgf[13]
#define RGF_MOTOR_POSITION rgf[14]
#define RGF_MOTOR_POSITION_STEPS rgf[15]
#define RGF_APP_VERSION rgf[16]
#define RGF_APP_CRC_HIGH rgf[17]
#define RGF_APP_CRC_LOW rgf[18]
#define RGF_MOTOR_FAN_EN rgf[20]
#define RGF_MOTOR_FAN_BASE rgf[21]
#define RGF_MOTOR_FAN_LOW_T rgf[22]
#define RGF_MOTOR_FAN_HIGH_T rgf[23]
#define RGF_MOTOR_FAN_T_SPACE rgf[24]
#define RGF_MOTOR_ANGLE_SET_ZERO rgf[25]
#define RGF_MOTOR_ANGLE_ZERO rgf[26]
#define RGF_MOTOR_ANGLE rgf[27]
#define RGF_MOTOR_ANGLE_ERR rgf[28]
#define RGF_MOTOR_ANGLE_ANGLE_START rgf[30]
#define RGF_MOTOR_ANGLE_TURN_COUNT rgf[31]
#define RGF_MOTOR_ANGLE_ANGLE_TOTAL rgf[32]
#define RGF_MOTOR_ANGLE_START rgf[33]
#define RGF_MOTOR_FREQUENCY rgf[35]
#define RGF_MOTOR_DUTY_CYCLE rgf[36]
#define RGF_MOTOR_FULL_STEPS rgf[38]
#define RGF_MOTOR_MICROSTEPPING rgf[39]
#define RGF_MOTOR_ENABLE rgf[40]
#define RGF_MOTOR_DIRECTION rgf[41]
#define RGF_MOTOR_SPEED rgf[42]
#define RGF_MOTOR_UNIT_DIVISION rgf[43]
#define RGF_MOTOR_ACCELERATION rgf[44]
#define RGF_MOTOR_DECELERATION rgf[45]
#define RGF_MOTOR_MODE rgf[46]
#define RGF_MOTOR_ANGLE_LOCK_TARGET rgf[47]
#define RGF_MOTOR_AUTO_POWER rgf[48]
#define RGF_MOTOR_RUN_STATE rgf[49]
#define RGF_MOTOR_RUN rgf[50]
#define RGF_MOTOR_STEP_COUNT rgf[51]
#define RGF_MOTOR_CURRENT_STEPS rgf[52]
#define RGF_MOTOR_ACCEL_STEPS rgf[53]
#define RGF_MOTOR_ACCEL_LIMIT rgf[54]
#define RGF_MOTOR_DECEL_STEPS rgf[55]
#define RGF_MOTOR_DECEL_START rgf[56]
#define RGF_MOTOR_INFO_FROM rgf[60]
#define RGF_MOTOR_INFO_REG1_TARGET rgf[61]
#define RGF_MOTOR_INFO_REG1_CURRENT rgf[62]
#define RGF_MOTOR_INFO_REG2_TARGET rgf[63]
#define RGF_MOTOR_INFO_REG2_CURRENT rgf[64]
// generated from registers.json by scripts/registers.py: end

// A register taken as a whole number: truncated toward zero into 32 bits
// (negative and NaN give 0, 2^32 and above give 4294967295), then cut to the
// width of the field that takes it.
inline uint32_t RGF_ToU32(float value) {
    return ZYP_FloatToInt<uint32_t>(value);
}
inline uint16_t RGF_ToU16(float value) {
    return static_cast<uint16_t>(RGF_ToU32(value));
}
inline uint8_t RGF_ToU8(float value) {
    return static_cast<uint8_t>(RGF_ToU32(value));
}

#endif

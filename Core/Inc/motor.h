// Motor and encoder supervision: the board bindings of the motion and encoder
// records, their start-up, and the 100 ms cycle that ties them to the
// register file.
#ifndef MOTOR_H
#define MOTOR_H

#include "main.h"

#include "MOTOR_STEP_SPEED_T_C_ZYP.h"
#include "MT6816_ZYP.h"

// Shortest interval the step timer is given between two compare events, in
// counts (us). After a match the next one comes this many counts plus one
// later, unless the compare handler has restarted the count first. The
// peripheral interrupts share one priority, so at a match the handler may
// wait for the one running (the 1 ms tick, the longest that can be running
// when a CAN frame may still arrive), then for a DMA completion and a CAN
// frame that become pending meanwhile (lower vectors, taken first): with the
// exception entry and three tail-chains, 7.66 us at the counted handler
// figures (69 + 32 + 126 + 120 instructions, 1.5 cycles each), which the
// next match, 8 us on, never beats. Were it to come first, the output would
// toggle twice for one counted event. With this floor the step timer is
// programmed for at most 71428 steps/s (280 rad/s at 8 microsteps, 140 at
// 16, 70 at 32, 35 at 64); each event also takes the handler's restart
// latency.
#define MS_1_MIN_DELAY 7U

// Counts each compare event comes later than its interval: the handler
// restarts the count only after the match, 2 us on (measured in the twin at
// every interval, where the restart comes as the handler ends; the chip
// restarts about 1 us after the match). The decelerating stop takes its ramp
// length from the interval plus this.
#define MS_1_EVENT_LATENCY 2U

// Faults of the motion supervision: the code in RGF_SYS_ERROR (0 none), which
// stands until the next move starts, and in the CAN fault report sent when it
// is raised.
// The closed loop gave up after its corrections, two or more steps off;
// critical, the report's value the remaining step difference.
#define MSSTC_1_FAULT_GAVE_UP 1U
// The position check found the shaft farther off than the move itself (or
// more than a revolution) and ran no correction: the position is lost;
// critical, the value the step difference.
#define MSSTC_1_FAULT_POSITION_LOST 2U
// A microstep setting the driver's select inputs cannot set (other than 8,
// 16, 32, 64 and 0) was ignored; a warning, the value the refused setting.
#define MSSTC_1_FAULT_MICROSTEPS_REFUSED 3U
// A start refused before any pulse, each a warning; register 52 reads 0.
// A step count of 0 (also negative or NaN); the value the register's.
#define MSSTC_1_FAULT_NO_STEPS 4U
// A full speed of 0; the value RGF_MOTOR_SPEED.
#define MSSTC_1_FAULT_NO_SPEED 5U
// Full steps times microsteps is 0 (also where the product wraps to 0); the
// value the setting that is 0 (RGF_MOTOR_FULL_STEPS where neither is).
#define MSSTC_1_FAULT_NO_RESOLUTION 6U
// The driver would stay switched off: auto power other than 1 with the
// enable setting 0; the value RGF_MOTOR_AUTO_POWER.
#define MSSTC_1_FAULT_DRIVER_OFF 7U
// The following error stayed above the alarm setting for the set number of
// readings: the move was stopped by scram; the value the following error.
#define MSSTC_1_FAULT_STALL 8U
// A command that acts only on an idle motor (the zero command, the reset
// registers) came while a move ran: refused, its register set back to 0; a
// warning, the value the register's number.
#define MSSTC_1_FAULT_BUSY 10U
// The encoder flagged its readings (no magnet, parity) for as many readings
// in a row as the stall alarm counts: critical where the move depends on it
// (closed loop, or the alarm on), which is then stopped at once; a warning
// at the end of an open-loop move with the alarm off. The value the
// encoder's error bits.
#define MSSTC_1_FAULT_ENCODER_LOST 11U

extern MOTOR_STEP_SPEED_T_C_ZYP_Dev MSSTC_Dev_1;
extern MT6816_ZYP_Dev MT6816_ZYP_Dev_1;

void MSSTC_1_Init(void);
// The step timer puts out pulses on its own from now (speed mode at full
// speed, the compare interrupt off), a toggle every `delay` + 1 counts; with
// `on` false, no more: they are counted into the commanded position.
// `atEvent`: the stretch starts at a compare event the module does not see.
void MSSTC_1_FreeRunning(bool on, uint32_t delay, bool atEvent = false);
void MT6816_1_Init(void);
void MSSTC_1_Cycle(void);
void MT6816_1_UpdateCycle(void);
void MT6816_1_TrackCycle(void);
void MSSTC_1_CommandTick(void);
// A command register (`index`) that acts only while the motor is idle: while
// a move runs it is set back to 0 and refused with fault 10 (busy). True
// when refused.
bool MSSTC_1_RefusedWhileMoving(uint8_t index);

uint8_t MSSTC_1_EnSet(uint8_t en);
uint8_t MSSTC_1_DirSet(uint8_t dir);
void MSSTC_1_Start(void);
void MSSTC_1_Stop(void);
void MSSTC_1_SetTimerCompare(uint32_t value);
// A compare event of the step timer, its flag taken (the compare vector).
void MSSTC_1_CompareEvent(void);
void MT6816_1_NSS_SET(uint8_t level);
uint8_t MT6816_1_SPI(uint8_t* data, uint16_t len, uint8_t rw);

#endif

// One virtual node as a loadable unit. The firmware keeps its state at file
// scope (the register file, the device records, the HAL handles) and so does
// the simulated microcontroller; a process that runs several nodes loads one
// copy of the unit per node, each with its own copy of all of that, and
// drives them through these plain functions.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct VelkorNodeUnit;

// Parses the options (the same as velkor-sim's), opens and boots the node.
// Null with one line in err (at most errLen bytes) on failure.
typedef VelkorNodeUnit* (*VelkorUnitCreateFn)(int argc, const char* const* argv, char* err,
                                              size_t errLen);
// Runs the node's main loop until its virtual time reaches untilNs.
typedef void (*VelkorUnitRunFn)(VelkorNodeUnit* unit, uint64_t untilNs);
typedef uint64_t (*VelkorUnitNowFn)(VelkorNodeUnit* unit);
// Closes the node's trace and links; the node can no longer run.
typedef void (*VelkorUnitFinishFn)(VelkorNodeUnit* unit);
// The node's report, as velkor-sim --json prints it. Returns its length; the
// text is cut to len - 1 bytes and always ends with a zero byte.
typedef size_t (*VelkorUnitJsonFn)(VelkorNodeUnit* unit, char* buf, size_t len);
typedef void (*VelkorUnitDestroyFn)(VelkorNodeUnit* unit);

// A CAN frame between the units and the bus they share.
struct VelkorCanFrame {
    uint32_t id;
    uint8_t ext;
    uint8_t rtr;
    uint8_t dlc;
    uint8_t data[8];
};
// A frame the node's controller wants to send, from mailbox `mailbox`, since
// `atNs`.
struct VelkorCanRequest {
    int32_t mailbox;
    uint64_t atNs;
    VelkorCanFrame frame;
};
// From now on the node's CAN controller is on a bus outside the unit; call
// before the first run.
typedef void (*VelkorUnitCanShareFn)(VelkorNodeUnit* unit);
// The frames waiting for the bus; returns how many (at most 3).
typedef size_t (*VelkorUnitCanPendingFn)(VelkorNodeUnit* unit, VelkorCanRequest* out, size_t max);
// The frame of `mailbox` is on the bus until endNs, then it has left.
typedef void (*VelkorUnitCanStartFn)(VelkorNodeUnit* unit, int32_t mailbox, uint64_t endNs);
// A short state of the node for a machine's status line (run state, steps,
// angle); as json.
typedef size_t (*VelkorUnitBriefFn)(VelkorNodeUnit* unit, char* buf, size_t len);
// The traced pins (names as in the node's VCD): how many, and each one's
// name and present level.
typedef size_t (*VelkorUnitPinCountFn)(void);
typedef const char* (*VelkorUnitPinNameFn)(size_t pin);
typedef int (*VelkorUnitPinLevelFn)(VelkorNodeUnit* unit, size_t pin);
// Every later change of a traced pin calls watch(ctx, time, pin, level).
typedef void (*VelkorPinWatch)(void* ctx, uint64_t atNs, size_t pin, int level);
typedef void (*VelkorUnitWatchPinsFn)(VelkorNodeUnit* unit, VelkorPinWatch watch, void* ctx);
// The values traced besides the pins (names as in the node's VCD): how many,
// each one's width (0 a real number, else a word of that many bits), name
// and present value.
typedef size_t (*VelkorUnitValueCountFn)(void);
typedef const char* (*VelkorUnitValueNameFn)(size_t value);
typedef int (*VelkorUnitValueBitsFn)(size_t value);
typedef double (*VelkorUnitValueFn)(VelkorNodeUnit* unit, size_t value);
// Every later sample of a traced value calls watch(ctx, time, value, v).
typedef void (*VelkorValueWatch)(void* ctx, uint64_t atNs, size_t value, double v);
typedef void (*VelkorUnitWatchValuesFn)(VelkorNodeUnit* unit, VelkorValueWatch watch, void* ctx);
// Another station's frame reaches the node at atNs (not before its present time).
typedef void (*VelkorUnitCanDeliverFn)(VelkorNodeUnit* unit, const VelkorCanFrame* frame,
                                       uint64_t atNs);

// One character on the RS-485 line: when its start bit begins (a node's own)
// or when its stop bit ends (what a node receives), the byte, and for a
// received one what the receiver found wrong (VELKOR_LINE_ bits, 0 for none).
struct VelkorLineChar {
    uint64_t atNs;
    uint8_t byte;
    uint8_t error;
};
#define VELKOR_LINE_FRAMING 1
#define VELKOR_LINE_NOISE 2
#define VELKOR_LINE_PARITY 4
#define VELKOR_LINE_OVERRUN 8
// From now on the node's transceiver is on a line outside the unit; call
// before the first run.
typedef void (*VelkorUnitLineShareFn)(VelkorNodeUnit* unit);
// The characters the node started to send since the last call; how many.
typedef size_t (*VelkorUnitLineTakeFn)(VelkorNodeUnit* unit, VelkorLineChar* out, size_t max);
// A start bit on the line at atNs (not after the node's present time).
typedef void (*VelkorUnitLineStartFn)(VelkorNodeUnit* unit, uint64_t atNs);
// A character reaches the node's receiver at c->atNs (not before its present time).
typedef void (*VelkorUnitLineCharFn)(VelkorNodeUnit* unit, const VelkorLineChar* c);

// How the node's program ended, if it has: by a system reset request, or by
// a jump into another image (its stack pointer and entry). Its stack stays
// where it stopped; the unit runs no further.
#define VELKOR_END_NONE 0
#define VELKOR_END_RESET 1
#define VELKOR_END_JUMP 2
struct VelkorUnitEnd {
    int32_t kind;
    uint64_t atNs;
    uint32_t stackPointer;
    uint32_t entry;
};
typedef int32_t (*VelkorUnitEndFn)(VelkorNodeUnit* unit, VelkorUnitEnd* out);

// What outlives the program on a board: the flash array, the backup data
// registers, the rotor where it stands and the driver's step count; and the
// core's interrupt mask and vector table base, which a jump into another
// image keeps and a reset clears.
#define VELKOR_FLASH_BASE 0x08000000U
#define VELKOR_FLASH_BYTES 65536U
struct VelkorBoard {
    uint8_t flash[VELKOR_FLASH_BYTES];
    uint16_t backup[10];
    int64_t rotorUnits;
    int64_t driverSteps;
    int32_t stalled;
    uint32_t primask;
    uint32_t vtor;
};
typedef void (*VelkorUnitTakeBoardFn)(VelkorNodeUnit* unit, VelkorBoard* out);
// Before the first run: the board as the unit's program finds it at power-on,
// and the instant at which that is (its program starts there; script actions
// before it are left out).
typedef void (*VelkorUnitPutBoardFn)(VelkorNodeUnit* unit, const VelkorBoard* board,
                                     uint64_t startNs);
}

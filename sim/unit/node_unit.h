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
}

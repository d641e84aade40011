// velkor-sim --nodes N: several nodes on one bus.
#pragma once

#include <atomic>

namespace vsim {

bool WantsMachine(int argc, const char* const* argv);
// Runs the machine the options describe; the program's exit status.
int MachineMain(int argc, const char* const* argv, const std::atomic<bool>* stop);

}  // namespace vsim

// The register names scripts and reports use: the RGF_ names of the register
// map, each with its index; and the short names of the fault codes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vsim {

struct RegisterName {
    const char* name;
    int index;
};

// Every named register, in index order.
const std::vector<RegisterName>& RegisterNames();

// The index of the register called `name`, in any case and with or without
// the RGF_ prefix (`motor_speed`, `RGF_MOTOR_SPEED`); nothing for any other
// text.
std::optional<int> RegisterIndex(const std::string& name);

// Up to `max` register names closest to `name` (fewest letters to change,
// case and the RGF_ prefix aside), closest first; none when nothing is near.
std::vector<std::string> ClosestRegisterNames(const std::string& name, size_t max = 3);

// The short name of a fault code of RGF_SYS_ERROR (`gave-up`); null for a
// code the map does not list.
const char* FaultName(int code);

}  // namespace vsim

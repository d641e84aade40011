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

// The index of the register called exactly `name`; nothing for any other text.
std::optional<int> RegisterIndex(const std::string& name);

// The short name of a fault code of RGF_SYS_ERROR (`gave-up`); null for a
// code the map does not list.
const char* FaultName(int code);

}  // namespace vsim

#include "register_names.h"

#include <algorithm>

namespace vsim {

const std::vector<RegisterName>& RegisterNames() {
    static const std::vector<RegisterName> names = [] {
        std::vector<RegisterName> v = {
#include "register_names.inc"
        };
        std::sort(v.begin(), v.end(),
                  [](const RegisterName& a, const RegisterName& b) { return a.index < b.index; });
        return v;
    }();
    return names;
}

std::optional<int> RegisterIndex(const std::string& name) {
    for (const RegisterName& r : RegisterNames()) {
        if (name == r.name) {
            return r.index;
        }
    }
    return std::nullopt;
}

const char* FaultName(int code) {
    struct Fault {
        int code;
        const char* name;
    };
    static const Fault kFaults[] = {
#include "fault_names.inc"
    };
    for (const Fault& f : kFaults) {
        if (f.code == code) {
            return f.name;
        }
    }
    return nullptr;
}

}  // namespace vsim

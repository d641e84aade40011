// CAN frames between the simulator's own type and the plain one of the node
// unit's entry points.
#pragma once

#include <cstring>

#include "mcu.h"
#include "node_unit.h"

namespace vsim {

inline VelkorCanFrame ToPlain(const CanFrame& f) {
    VelkorCanFrame p{};
    p.id = f.id;
    p.ext = f.ext ? 1 : 0;
    p.rtr = f.rtr ? 1 : 0;
    p.dlc = f.dlc;
    std::memcpy(p.data, f.data, sizeof p.data);
    return p;
}

inline CanFrame FromPlain(const VelkorCanFrame& p) {
    CanFrame f;
    f.id = p.id;
    f.ext = p.ext != 0;
    f.rtr = p.rtr != 0;
    f.dlc = p.dlc;
    std::memcpy(f.data, p.data, sizeof f.data);
    return f;
}

}  // namespace vsim

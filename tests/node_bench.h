// A virtual node on a bench: its step output, its fault reports and a CAN
// tool on its bus, for the tests that judge a move by where the motor ends.
#ifndef NODE_BENCH_H
#define NODE_BENCH_H

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "CAN_ZYP.h"
#include "can.h"
#include "motor.h"
#include "node_harness.h"
#include "rgf.h"

namespace nodetest {

// A node with its step output, its fault reports and a CAN tool on the bus.
struct Bench {
    using Time = vsim::Time;
    struct Fault {
        uint8_t code;
        uint8_t severity;
        float value;
    };
    vsim::Node node;
    nodetest::PinTrace step;
    std::shared_ptr<std::vector<Fault>> faults = std::make_shared<std::vector<Fault>>();
    std::shared_ptr<std::vector<Time>> toolFrameEnds = std::make_shared<std::vector<Time>>();
    int tool;

    explicit Bench(const vsim::NodeOptions& o = Quiet())
        : node(o), step(node.mcu(), 'A', 8), tool(node.can().addStation("tool", nullptr)) {
        auto f = faults;
        node.can().addStation("watch", [f](const vsim::CanFrame& fr) {
            if (fr.id == CAN_STD_ID_FAULT + CAN_ZYP_Dev_1.addr && fr.dlc == 8) {
                uint32_t raw = 0;
                std::memcpy(&raw, &fr.data[2], 4);
                f->push_back({fr.data[0], fr.data[1], std::bit_cast<float>(raw)});
            }
        });
        // The tool's own frames end when the node has them.
        auto ends = toolFrameEnds;
        vsim::Mcu* m = &node.mcu();
        node.can().addStation("ends", [ends, m](const vsim::CanFrame& fr) {
            if ((fr.id & 0x700U) == 0x200U) {
                ends->push_back(m->now());
            }
        });
    }

    Time now() { return node.mcu().now(); }
    // Boot, and the start-up move over.
    void bootToIdle() {
        node.boot();
        runUntilIdle(3000 * kMs);
    }
    void runFor(Time t) { node.run(now() + t, nullptr); }
    void runUntilIdle(Time limit) {
        while (now() < limit) {
            runFor(100 * kMs);
            if (RGF_MOTOR_RUN == 0.0f && MSSTC_Dev_1.runState == MSSTC_STATE_STANDBY &&
                RGF_MOTOR_RUN_STATE == 0.0f) {
                return;
            }
        }
    }
    // Runs in steps of 50 us until the motion record is in `state`.
    bool runUntilState(uint8_t state, Time limit) {
        while (now() < limit) {
            if (MSSTC_Dev_1.runState == state) {
                return true;
            }
            node.run(now() + 50000, nullptr);
        }
        return false;
    }
    // A register write from the tool, as a CAN frame to the node.
    void canWrite(uint8_t reg, float value) {
        vsim::CanFrame f{};
        f.id = CAN_STD_ID_P2P + CAN_ZYP_Dev_1.addr;
        f.dlc = 8;
        f.data[0] = 0x02;
        f.data[1] = reg;
        const uint32_t raw = std::bit_cast<uint32_t>(value);
        std::memcpy(&f.data[2], &raw, 4);
        node.can().send(tool, f);
    }
    size_t pulses(Time from = 0) const {
        size_t n = 0;
        for (const auto& [t, level] : *step.edges) {
            n += (level && t >= from) ? 1U : 0U;
        }
        return n;
    }
    Time lastPulse() const {
        for (auto it = step.edges->rbegin(); it != step.edges->rend(); ++it) {
            if (it->second) {
                return it->first;
            }
        }
        return 0;
    }
};

// Settings, then a move of `steps` from standby.
inline void StartMove(Bench& b, uint32_t steps, int mode) {
    RGF_MOTOR_MODE = static_cast<float>(mode);
    b.runFor(100 * kMs);
    RGF_MOTOR_STEP_COUNT = static_cast<float>(steps);
    RGF_MOTOR_RUN = 1;
}

}  // namespace nodetest

#endif

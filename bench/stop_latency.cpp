// How soon a stop written over CAN acts on a running move, in virtual time
// (exact, whatever the machine): from the end of the frame that writes
// RGF_MOTOR_RUN to the last step pulse (emergency stop, 2) or to the start of
// the ramp down, within 1 us (decelerating stop, 3). The frame lands at instants spread evenly over
// the 1 ms tick, at the default speed (20 rad/s) and the top speed (400 rad/s, raised to the step
// timer's floor), with 8 microsteps, in the open-loop distance mode. Each instant is a move of its
// own on one node.
//
//   bench_stop_latency [instants per case]
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "can.h"
#include "motor.h"
#include "node.h"
#include "rgf.h"

namespace {

using vsim::Time;
constexpr Time kMs = 1000000;

struct Result {
    double minUs = 1e30;
    double maxUs = 0;
    double sumUs = 0;
    int n = 0;
    void add(Time ns) {
        const double us = static_cast<double>(ns) / 1000.0;
        minUs = std::min(minUs, us);
        maxUs = std::max(maxUs, us);
        sumUs += us;
        ++n;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int instants = argc > 1 ? std::atoi(argv[1]) : 50;
    if (instants < 1) {
        std::fprintf(stderr, "usage: bench_stop_latency [instants per case >= 1]\n");
        return 2;
    }
    vsim::NodeOptions opts;
    opts.quiet = true;
    vsim::Node node(opts);
    auto rises = std::make_shared<std::vector<Time>>();
    node.mcu().pinObservers.push_back(
        [rises](Time t, const vsim::GpioPort& p, int pin, bool level) {
            if (p.name() == 'A' && pin == 8 && level) {
                rises->push_back(t);
            }
        });
    const int tool = node.can().addStation("tool", nullptr);
    auto frameEnd = std::make_shared<Time>(0);
    vsim::Mcu* m = &node.mcu();
    node.can().addStation("ends", [frameEnd, m](const vsim::CanFrame& f) {
        if ((f.id & 0x700U) == 0x200U) {
            *frameEnd = m->now();
        }
    });
    auto runFor = [&](Time t) { node.run(node.mcu().now() + t, nullptr); };
    node.boot();
    runFor(2000 * kMs);

    for (const float speed : {20.0f, 400.0f}) {
        for (const float command : {2.0f, 3.0f}) {
            Result r;
            for (int k = 0; k < instants; ++k) {
                RGF_MOTOR_MODE = 1;
                RGF_MOTOR_SPEED = speed;
                RGF_MOTOR_ACCELERATION = 2000;  // full speed within 0.2 s
                runFor(100 * kMs);
                RGF_MOTOR_STEP_COUNT = 1000000;
                RGF_MOTOR_RUN = 1;
                // At full speed, then an instant k / instants into a tick.
                runFor(600 * kMs + static_cast<Time>(k) * kMs / static_cast<Time>(instants));
                rises->clear();
                vsim::CanFrame f{};
                f.id = CAN_STD_ID_P2P + CAN_ZYP_Dev_1.addr;
                f.dlc = 8;
                f.data[0] = 0x02;
                f.data[1] = 50;
                const uint32_t raw = std::bit_cast<uint32_t>(command);
                std::memcpy(&f.data[2], &raw, 4);
                node.can().send(tool, f);
                if (command == 2.0f) {
                    runFor(20 * kMs);
                    const Time end = *frameEnd;
                    r.add(rises->empty() || rises->back() < end ? 0 : rises->back() - end);
                } else {
                    // The ramp down begins when the stop is taken: in 1 us
                    // steps until the motion record decelerates.
                    while (MSSTC_Dev_1.runState != MSSTC_STATE_DECEL) {
                        runFor(1000);
                    }
                    r.add(node.mcu().now() - *frameEnd);
                }
                RGF_MOTOR_RUN = 2;
                runFor(300 * kMs);
            }
            std::printf(
                "%s at %3.0f rad/s (8 microsteps): frame end to %s: min %.1f us, mean %.1f us, "
                "max %.1f us over %d instants\n",
                command == 2.0f ? "emergency stop   " : "decelerating stop", speed,
                command == 2.0f ? "last step pulse" : "ramp down", r.minUs, r.sumUs / r.n, r.maxUs,
                r.n);
        }
    }
    return 0;
}

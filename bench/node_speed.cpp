// How fast a virtual node runs: virtual seconds per wall-clock second, idle,
// while the motor turns without pause in speed mode at 20 rad/s (about 5100
// steps a second, the compare interrupt suspended at full speed), and while
// it steps a long open-loop move at 20 rad/s (a compare interrupt for every
// one of about 10200 output toggles a second).
//
//   bench_node_speed idle|moving|stepping [virtual seconds] [loop-pass ns]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "node.h"
#include "rgf.h"

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "idle";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    vsim::NodeOptions opts;
    opts.quiet = true;
    if (argc > 3) {
        opts.loopPassNs = static_cast<vsim::Time>(std::atoll(argv[3]));
    }
    if ((what != "idle" && what != "moving" && what != "stepping") || !(seconds > 0.0) ||
        opts.loopPassNs == 0) {
        std::fprintf(stderr,
                     "usage: bench_node_speed idle|moving|stepping [seconds > 0] [loop-pass ns]\n");
        return 2;
    }
    vsim::Node node(opts);
    node.boot();
    // Let the start-up move finish, then start the continuous run.
    node.run(node.mcu().now() + 2000000000ULL, nullptr);
    if (what == "moving") {
        RGF_MOTOR_MODE = 2;
        RGF_MOTOR_RUN = 1;
    } else if (what == "stepping") {
        RGF_MOTOR_MODE = 1;
        RGF_MOTOR_STEP_COUNT = 4000000;
        RGF_MOTOR_RUN = 1;
    }
    const vsim::Time from = node.mcu().now();
    const int64_t stepsBefore = node.motor().driverSteps();
    const auto start = std::chrono::steady_clock::now();
    node.run(from + static_cast<vsim::Time>(seconds * 1e9), nullptr);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%s node, loop pass %llu ns: %.1f virtual s in %.3f wall s = %.0f x real time, "
        "%lld steps\n",
        what.c_str(), static_cast<unsigned long long>(opts.loopPassNs), seconds, wall,
        seconds / wall, static_cast<long long>(llabs(node.motor().driverSteps() - stepsBefore)));
    return 0;
}

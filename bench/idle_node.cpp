// How fast an idle virtual node runs: virtual seconds per wall-clock second,
// and the cost of one main-loop pass.
//
//   bench_idle_node [virtual seconds] [loop-pass ns]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "node.h"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    vsim::NodeOptions opts;
    opts.quiet = true;
    if (argc > 2) {
        opts.loopPassNs = static_cast<vsim::Time>(std::atoll(argv[2]));
    }
    if (!(seconds > 0.0) || opts.loopPassNs == 0) {
        std::fprintf(stderr, "usage: bench_idle_node [virtual seconds > 0] [loop-pass ns > 0]\n");
        return 2;
    }
    vsim::Node node(opts);
    node.boot();
    const auto start = std::chrono::steady_clock::now();
    node.run(static_cast<vsim::Time>(seconds * 1e9), nullptr);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double passes = seconds * 1e9 / static_cast<double>(opts.loopPassNs);
    std::printf(
        "idle node, loop pass %llu ns: %.1f virtual s in %.3f wall s = %.0f x real time, "
        "%.1f ns wall per loop pass\n",
        static_cast<unsigned long long>(opts.loopPassNs), seconds, wall, seconds / wall,
        wall * 1e9 / passes);
    return 0;
}

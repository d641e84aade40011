// velkor-sim: runs one virtual node. See --help.
#include <atomic>
#include <csignal>
#include <cstdio>

#include "machine_main.h"
#include "node.h"

namespace {
std::atomic<bool> g_stop{false};
extern "C" void onSignal(int) {
    g_stop.store(true);
}
}  // namespace

int main(int argc, char** argv) {
    if (vsim::WantsMachine(argc, argv)) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        return vsim::MachineMain(argc, argv, &g_stop);
    }
    std::string err;
    bool help = false;
    const auto opts = vsim::ParseOptions(argc, argv, &err, &help);
    if (!opts) {
        std::fprintf(stderr, "velkor-sim: %s\n", err.c_str());
        return 2;
    }
    if (help) {
        std::fputs(vsim::kUsage, stdout);
        return 0;
    }
    // Caught from here on: a signal while the links are being made still ends
    // the run through finish(), which removes them.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    vsim::Node node(*opts);
    if (!node.open(&err)) {
        std::fprintf(stderr, "velkor-sim: %s\n", err.c_str());
        return 2;
    }

    node.boot();
    node.run(opts->duration.value_or(vsim::kForever), &g_stop);
    node.finish();
    if (opts->json) {
        std::printf("%s\n", node.json().c_str());
    }
    return 0;
}

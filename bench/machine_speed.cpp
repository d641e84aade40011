// Virtual seconds per wall second of machines of 1, 4 and 16 idle nodes on
// one CAN bus, and of 4 nodes moving, each node a copy of the node unit.
// Usage: bench_machine_speed UNIT.so [virtual seconds, default 5] [--json FILE]
// With --json, every node's final report of every case goes to FILE, one per
// line, so that two builds can be compared byte for byte.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine.h"

namespace {

VelkorCanFrame Write(uint32_t id, uint8_t reg, float value) {
    VelkorCanFrame f{};
    f.id = id;
    f.dlc = 8;
    f.data[0] = 2;
    f.data[1] = reg;
    std::memcpy(&f.data[2], &value, 4);
    return f;
}

double Measure(const char* unit, int nodes, bool moving, double seconds, FILE* json) {
    std::vector<std::vector<std::string>> opts;
    for (int a = 0; a < nodes; ++a) {
        opts.push_back({"--address", std::to_string(a), "--quiet"});
    }
    vsim::Machine m(unit, opts);
    if (!m.ok()) {
        std::fprintf(stderr, "bench_machine_speed: %s\n", m.error().c_str());
        std::exit(1);
    }
    const uint64_t end = static_cast<uint64_t>(seconds * 1e9);
    if (moving) {
        // Long open-loop moves on every node, started by one broadcast.
        m.sendCan(Write(0x0FF, 46, 1.0f), 0);
        m.sendCan(Write(0x0FF, 51, 1e6f), 0);
        m.sendCan(Write(0x0FF, 50, 1.0f), 700000000ULL);
    }
    const auto t0 = std::chrono::steady_clock::now();
    m.run(end);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (json != nullptr) {
        for (size_t i = 0; i < m.size(); ++i) {
            std::fprintf(json, "%s\n", m.node(i).json().c_str());
        }
    }
    return seconds / wall;
}

}  // namespace

int main(int argc, char** argv) {
    struct Case {
        int nodes;
        bool moving;
    };
    std::vector<Case> cases = {{1, false}, {4, false}, {16, false}, {4, true}};
    double seconds = 5.0;
    FILE* json = nullptr;
    bool ok = argc >= 2;
    for (int i = 2; ok && i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            if ((json = std::fopen(argv[++i], "w")) == nullptr) {
                std::fprintf(stderr, "bench_machine_speed: cannot write '%s'\n", argv[i]);
                return 1;
            }
        } else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
            // One machine only (for an instruction count): NODES, or NODESm moving.
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            ok = n >= 1 && n <= 16 && (*end == '\0' || std::strcmp(end, "m") == 0);
            cases = {{static_cast<int>(n), *end == 'm'}};
        } else if (i == 2 && argv[i][0] != '-') {
            seconds = std::atof(argv[i]);
            ok = seconds > 0.0;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr,
                     "usage: bench_machine_speed UNIT.so [virtual seconds] [--json FILE] "
                     "[--case NODES[m]]\n");
        return 2;
    }
    for (const Case c : cases) {
        const double x = Measure(argv[1], c.nodes, c.moving, seconds, json);
        std::printf("machine of %2d %s nodes: %7.1f virtual seconds per wall second\n", c.nodes,
                    c.moving ? "moving" : "idle  ", x);
    }
    if (json != nullptr) {
        std::fclose(json);
    }
    return 0;
}

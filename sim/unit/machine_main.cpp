// velkor-sim --nodes N: a machine of N nodes (address switches 1 to N) on one
// CAN bus, each node a copy of the node unit, in one virtual time.
#include "machine_main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "can_plain.h"
#include "machine.h"
#include "node.h"
#include "slcan.h"
#include "vcd.h"

namespace vsim {

namespace {

// Options every node takes as the single node program does.
const char* const kPerNode[] = {"--loop-ns", "--isr-ns", "--driver-min-pulse-ns", "--ambient"};
// Options of the single node program that a machine does not take (yet).
const char* const kNotYet[] = {"--vcd",      "--modbus",  "--can",           "--bus-log",
                               "--realtime", "--address", "--encoder-offset"};

std::string UnitPath() {
    if (const char* env = std::getenv("VELKOR_NODE_UNIT"); env != nullptr && *env != '\0') {
        return env;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    dir.resize(dir.rfind('/'));
    return dir + "/../lib/libvelkor_node_unit.so";
}

// The machine's bus as the SLCAN adapter sees it: its frames go on at the
// machine's present time.
class MachineStations : public CanStations {
  public:
    explicit MachineStations(Machine& m) : m_(m) {}
    int addStation(const std::string&, std::function<void(const CanFrame&)> rx) override {
        return m_.addStation([rx](const VelkorCanFrame& p) { rx(FromPlain(p)); }, "adapter");
    }
    void send(int station, const CanFrame& f) override {
        m_.sendCan(station, ToPlain(f), m_.now());
    }
    size_t queued(int station) const override { return m_.queued(station); }

  private:
    Machine& m_;
};

// Pin changes of all nodes into one trace: each node's changes come in its
// own time order, step by step; those of one stretch of machine time are put
// in time order (then node order) before the trace takes them.
struct PinTrace {
    struct Change {
        uint64_t at;
        size_t node;
        uint64_t order;
        int signal;
        bool level;
    };
    struct Watch {
        PinTrace* trace;
        size_t node;
    };
    VcdWriter vcd;
    std::vector<std::vector<int>> signals;  // per node, per traced pin
    std::vector<Watch> watches;
    std::vector<Change> pending;
    uint64_t order = 0;

    static void OnPin(void* ctx, uint64_t at, size_t pin, int level) {
        auto* w = static_cast<Watch*>(ctx);
        PinTrace* t = w->trace;
        t->pending.push_back({at, w->node, t->order++, t->signals[w->node][pin], level != 0});
    }
    void flush() {
        std::stable_sort(pending.begin(), pending.end(), [](const Change& a, const Change& b) {
            return a.at != b.at ? a.at < b.at : a.node < b.node;
        });
        for (const Change& c : pending) {
            vcd.change(c.at, c.signal, c.level);
        }
        pending.clear();
    }
};

int Fail(const std::string& why) {
    std::fprintf(stderr, "velkor-sim: %s\n", why.c_str());
    return 2;
}

}  // namespace

bool WantsMachine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nodes") == 0) {
            return true;
        }
    }
    return false;
}

int MachineMain(int argc, const char* const* argv, const std::atomic<bool>* stop) {
    int nodes = 0;
    double duration = -1;
    bool json = false;
    std::string scriptPath;
    std::string canPath;
    std::string vcdPath;
    std::string busLogPath;
    bool realtime = false;
    bool quiet = false;
    std::vector<std::string> common = {"--quiet"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--nodes" && hasValue) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 16) {
                return Fail("--nodes must be a whole number from 1 to 16, not '" +
                            std::string(argv[i]) + "'");
            }
            nodes = static_cast<int>(n);
        } else if (a == "--duration" && hasValue) {
            char* end = nullptr;
            duration = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(duration > 0 && duration <= 1e6)) {
                return Fail("--duration must be a number of seconds above 0, not '" +
                            std::string(argv[i]) + "'");
            }
        } else if (a == "--json") {
            json = true;
        } else if (a == "--realtime") {
            realtime = true;
        } else if (a == "--can" && hasValue) {
            canPath = argv[++i];
            realtime = true;
        } else if (a == "--vcd" && hasValue) {
            vcdPath = argv[++i];
        } else if (a == "--bus-log" && hasValue) {
            busLogPath = argv[++i];
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--script" && hasValue) {
            scriptPath = argv[++i];
        } else if (std::find(std::begin(kPerNode), std::end(kPerNode), a) != std::end(kPerNode) &&
                   hasValue) {
            common.push_back(a);
            common.push_back(argv[++i]);
        } else if (std::find(std::begin(kNotYet), std::end(kNotYet), a) != std::end(kNotYet)) {
            return Fail(a + " does not work with --nodes yet");
        } else {
            return Fail("unknown or incomplete option '" + a + "' (see --help)");
        }
    }

    // The script: node actions go to the nodes they name (every node
    // without `node`), CAN frames onto the bus.
    std::vector<std::string> nodeScript(static_cast<size_t>(nodes));
    std::vector<std::pair<uint64_t, VelkorCanFrame>> frames;
    if (!scriptPath.empty()) {
        std::string err;
        std::vector<std::string> warnings;
        const auto actions = LoadScript(scriptPath, &err, &warnings);
        if (!actions) {
            return Fail(err);
        }
        for (const std::string& w : warnings) {
            std::fprintf(stderr, "velkor-sim: %s\n", w.c_str());
        }
        for (const ScriptAction& act : *actions) {
            if (act.node > nodes || act.node == 0) {
                return Fail(scriptPath + ":" + std::to_string(act.line) + ": no node " +
                            std::to_string(act.node) + " in a machine of nodes 1 to " +
                            std::to_string(nodes));
            }
            switch (act.kind) {
                case ScriptAction::Kind::Can:
                    frames.emplace_back(act.at, ToPlain(act.frame));
                    break;
                case ScriptAction::Kind::Modbus:
                case ScriptAction::Kind::LineError:
                    return Fail(scriptPath + ":" + std::to_string(act.line) +
                                ": the RS-485 line does not work with --nodes yet");
                default:
                    for (int k = 1; k <= nodes; ++k) {
                        if (act.node < 0 || act.node == k) {
                            nodeScript[static_cast<size_t>(k - 1)] +=
                                "at " + act.atText + " " + act.text + "\n";
                        }
                    }
                    break;
            }
        }
        std::stable_sort(frames.begin(), frames.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
    }

    // Each node: its address, an encoder mounted at an angle of its own, its
    // part of the script (in a file the node reads when it opens).
    std::vector<std::vector<std::string>> options;
    std::vector<std::string> scriptFiles;
    for (int k = 1; k <= nodes; ++k) {
        std::vector<std::string> o = common;
        o.insert(o.end(), {"--address", std::to_string(k), "--encoder-offset",
                           std::to_string((5000 + 997 * (k - 1)) % 16384)});
        if (!nodeScript[static_cast<size_t>(k - 1)].empty()) {
            char name[] = "/tmp/velkor-node-script-XXXXXX";
            const int fd = mkstemp(name);
            if (fd < 0) {
                return Fail("cannot write a node's script: " + std::string(std::strerror(errno)));
            }
            const std::string& text = nodeScript[static_cast<size_t>(k - 1)];
            const bool good =
                write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            scriptFiles.push_back(name);
            if (!good) {
                return Fail("cannot write a node's script");
            }
            o.insert(o.end(), {"--script", name});
        }
        options.push_back(o);
    }
    Machine machine(UnitPath(), options);
    for (const std::string& f : scriptFiles) {
        unlink(f.c_str());
    }
    if (!machine.ok()) {
        return Fail(machine.error());
    }
    for (const auto& [at, f] : frames) {
        machine.sendCan(f, at);
    }

    // Traces: every node's pins under its address (n2_MS_STEP), and the bus.
    PinTrace trace;
    if (!vcdPath.empty()) {
        trace.watches.reserve(machine.size());
        for (size_t i = 0; i < machine.size(); ++i) {
            LoadedNode& n = machine.node(i);
            trace.signals.emplace_back();
            for (size_t p = 0; p < n.pinCount(); ++p) {
                trace.signals.back().push_back(trace.vcd.addSignal(
                    "n" + std::to_string(i + 1) + "_" + n.pinName(p), n.pinLevel(p)));
            }
        }
        std::string err;
        if (!trace.vcd.open(vcdPath, &err)) {
            return Fail(err);
        }
        for (size_t i = 0; i < machine.size(); ++i) {
            trace.watches.push_back({&trace, i});
            machine.node(i).watchPins(PinTrace::OnPin, &trace.watches.back());
        }
    }
    FILE* busLog = nullptr;
    if (!busLogPath.empty()) {
        busLog = std::fopen(busLogPath.c_str(), "w");
        if (busLog == nullptr) {
            return Fail("cannot write the bus log '" + busLogPath + "': " + std::strerror(errno));
        }
        std::vector<int> addresses;
        for (int k = 1; k <= nodes; ++k) {
            addresses.push_back(k);
        }
        machine.logTo(busLog, addresses);
    }

    // The SLCAN adapter is one more station on the bus.
    MachineStations stations(machine);
    SlcanBridge slcan(stations);
    if (!canPath.empty()) {
        std::string err;
        if (!slcan.open(canPath, &err)) {
            return Fail(err);
        }
        std::fprintf(stderr, "can: %s ready (SLCAN, 1 Mbit/s bus, nodes 1 to %d)\n",
                     canPath.c_str(), nodes);
    }

    // Every millisecond of virtual time: Ctrl-C, the adapter, and with
    // --realtime the wall clock.
    const uint64_t end = duration > 0 ? static_cast<uint64_t>(duration * 1e9) : UINT64_MAX;
    constexpr uint64_t kChunk = 1000000ULL;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point wallStart = Clock::now();
    while (machine.now() < end && !stop->load(std::memory_order_relaxed)) {
        machine.run(std::min(end, machine.now() + kChunk));
        trace.flush();
        // Once a virtual second, every node on one line.
        if (!quiet && machine.now() % 1000000000ULL == 0) {
            std::string line = "t=" + std::to_string(machine.now() / 1000000000ULL) + " s";
            for (size_t i = 0; i < machine.size(); ++i) {
                line += "  | " + std::to_string(i + 1) + ": " + machine.node(i).brief();
            }
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        if (!canPath.empty()) {
            slcan.service();
        }
        if (realtime) {
            const auto due = wallStart + std::chrono::nanoseconds(machine.now());
            if (due > Clock::now()) {
                std::this_thread::sleep_until(due);
            }
        }
    }
    slcan.close();
    if (trace.vcd.isOpen()) {
        trace.vcd.close(machine.now());
    }
    if (busLog != nullptr) {
        std::fclose(busLog);
    }
    for (size_t i = 0; i < machine.size(); ++i) {
        machine.node(i).finish();
    }
    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < machine.size(); ++i) {
            const std::string j = machine.node(i).json();
            out += (i > 0 ? ",{\"address\":" : "{\"address\":") + std::to_string(i + 1) + "," +
                   j.substr(1);
        }
        std::printf("%s]\n", out.c_str());
    }
    return 0;
}

}  // namespace vsim

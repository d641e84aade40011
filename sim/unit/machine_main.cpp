// velkor-sim --nodes N: a machine of N nodes (address switches 1 to N) on one
// CAN bus and one RS-485 line, each node a copy of the node unit, in one
// virtual time.
#include "machine_main.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "can_plain.h"
#include "machine.h"
#include "node.h"
#include "pty_bridge.h"
#include "slcan.h"
#include "vcd.h"

namespace vsim {

namespace {

// Options every node takes as the single node program does.
const char* const kPerNode[] = {"--loop-ns", "--isr-ns", "--driver-min-pulse-ns", "--ambient"};
// Options of the single node program that a machine does not take (yet).
const char* const kNotYet[] = {"--address", "--encoder-offset"};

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

// Pin changes and value samples of all nodes into one trace: each node's
// come in its own time order, step by step; those of one stretch of machine
// time are put in time order (then node order) before the trace takes them.
struct PinTrace {
    struct Change {
        uint64_t at;
        size_t node;
        uint64_t order;
        int signal;
        bool sampled;  // a value's sample, else a pin's level
        double value;
    };
    struct Watch {
        PinTrace* trace;
        size_t node;
    };
    VcdWriter vcd;
    std::vector<std::vector<int>> signals;  // per node, per traced pin
    std::vector<std::vector<int>> values;   // per node, per traced value
    std::vector<Watch> watches;
    std::vector<Change> pending;
    uint64_t order = 0;

    static void OnPin(void* ctx, uint64_t at, size_t pin, int level) {
        auto* w = static_cast<Watch*>(ctx);
        PinTrace* t = w->trace;
        t->pending.push_back(
            {at, w->node, t->order++, t->signals[w->node][pin], false, level != 0 ? 1.0 : 0.0});
    }
    static void OnValue(void* ctx, uint64_t at, size_t value, double v) {
        auto* w = static_cast<Watch*>(ctx);
        PinTrace* t = w->trace;
        t->pending.push_back({at, w->node, t->order++, t->values[w->node][value], true, v});
    }
    void flush() {
        std::stable_sort(pending.begin(), pending.end(), [](const Change& a, const Change& b) {
            return a.at != b.at ? a.at < b.at : a.node < b.node;
        });
        for (const Change& c : pending) {
            if (c.sampled) {
                vcd.sample(c.at, c.signal, c.value);
            } else {
                vcd.change(c.at, c.signal, c.value != 0.0);
            }
        }
        pending.clear();
    }
};

// A receive error as the script names it (a HAL_UART_ERROR_ bit), as the
// line hands it to the nodes.
uint8_t LineErrorBits(uint32_t hal) {
    uint8_t bits = 0;
    bits |= (hal & HAL_UART_ERROR_FE) != 0 ? VELKOR_LINE_FRAMING : 0;
    bits |= (hal & HAL_UART_ERROR_NE) != 0 ? VELKOR_LINE_NOISE : 0;
    bits |= (hal & HAL_UART_ERROR_PE) != 0 ? VELKOR_LINE_PARITY : 0;
    bits |= (hal & HAL_UART_ERROR_ORE) != 0 ? VELKOR_LINE_OVERRUN : 0;
    return bits;
}

struct NodeSetup {
    int address;
    std::vector<std::string> options;  // as the single node program takes them
    std::string image;                 // node, pair or boot; empty: as --image says
};

bool ParseImage(const std::string& text, Machine::Image* image) {
    if (text == "node") {
        *image = Machine::Image::kNode;
    } else if (text == "pair") {
        *image = Machine::Image::kPair;
    } else if (text == "boot") {
        *image = Machine::Image::kBoot;
    } else {
        return false;
    }
    return true;
}

const char* ProgramName(Machine::Program p) {
    switch (p) {
        case Machine::Program::kBootloader:
            return "bootloader";
        case Machine::Program::kApplication:
            return "application";
        case Machine::Program::kNode:
            break;
    }
    return "node";
}

// A pair node's flash between runs: DIR/node-<address>.flash, the 64 KiB array.
std::string FlashFile(const std::string& dir, int address) {
    return dir + "/node-" + std::to_string(address) + ".flash";
}

// ADDRESS[,name=value...]: one node by its address switch, with options of
// its own (encoder-offset, power-on-us, ambient, loop-ns, driver-min-pulse-ns).
bool ParseNodeSetup(const std::string& text, std::vector<NodeSetup>* setups, std::string* err) {
    static const char* const kKeys[] = {"encoder-offset", "power-on-us",         "ambient",
                                        "loop-ns",        "driver-min-pulse-ns", "image"};
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1) {
        parts.push_back(text.substr(from, comma - from));
    }
    parts.push_back(text.substr(from));
    char* end = nullptr;
    const long address = std::strtol(parts[0].c_str(), &end, 10);
    if (parts[0].empty() || *end != '\0' || address < 0 || address > 15) {
        *err = "--node takes ADDRESS[,name=value...] with ADDRESS from 0 to 15, not '" + text + "'";
        return false;
    }
    for (const NodeSetup& n : *setups) {
        if (n.address == address) {
            *err = "--node " + parts[0] + " is given twice (one node per address)";
            return false;
        }
    }
    NodeSetup setup{static_cast<int>(address), {}, {}};
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t eq = parts[i].find('=');
        const std::string key = parts[i].substr(0, eq);
        if (eq == std::string::npos ||
            std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
            *err = "--node " + text + ": '" + parts[i] +
                   "' is not one of encoder-offset=, power-on-us=, ambient=, loop-ns=, "
                   "driver-min-pulse-ns=, image=";
            return false;
        }
        if (key == "image") {
            Machine::Image image;
            setup.image = parts[i].substr(eq + 1);
            if (!ParseImage(setup.image, &image)) {
                *err = "--node " + text + ": image= takes node, pair or boot, not '" + setup.image +
                       "'";
                return false;
            }
            continue;
        }
        setup.options.push_back("--" + key);
        setup.options.push_back(parts[i].substr(eq + 1));
    }
    setups->push_back(std::move(setup));
    return true;
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "velkor-sim: %s\n", why.c_str());
    return 2;
}

// A pair node's flash file as a careful program reads it: a regular file of
// exactly the flash's size, checked before a byte is read, or none at all
// (the node starts erased or with its image). Anything else (a FIFO, a
// device, a directory, a link) is refused with the reason in `why`.
bool ReadFlashFile(const std::string& file, std::vector<uint8_t>* flash, std::string* why) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *why = "cannot read the flash file '" + file + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "the flash file '" + file + "' is not a regular file (" +
               (S_ISLNK(st.st_mode)    ? "a link"
                : S_ISDIR(st.st_mode)  ? "a directory"
                : S_ISFIFO(st.st_mode) ? "a FIFO"
                                       : "a device or socket") +
               ")";
        return false;
    }
    if (st.st_size != static_cast<off_t>(VELKOR_FLASH_BYTES)) {
        *why = "the flash file '" + file + "' is " + std::to_string(st.st_size) + " bytes, not " +
               std::to_string(VELKOR_FLASH_BYTES);
        return false;
    }
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_size != st.st_size) {
        *why = "the flash file '" + file + "' changed while it was opened";
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    flash->assign(VELKOR_FLASH_BYTES, 0xFF);
    size_t got = 0;
    while (got < flash->size()) {
        const ssize_t n = read(fd, flash->data() + got, flash->size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != flash->size()) {
        *why = "cannot read the whole flash file '" + file + "'";
        return false;
    }
    return true;
}

// Writes a flash file whole or not at all: a temporary file beside it,
// flushed to the disk, then renamed over it, so that a kill mid-write leaves
// the old file as it was.
bool WriteFlashFile(const std::string& file, const uint8_t* bytes, size_t size) {
    const std::string tmp = file + ".tmp-" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    size_t put = 0;
    while (put < size) {
        const ssize_t n = write(fd, bytes + put, size - put);
        if (n <= 0) {
            break;
        }
        put += static_cast<size_t>(n);
    }
    const bool written = put == size && fsync(fd) == 0;
    close(fd);
    if (!written || rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool WantsMachine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nodes") == 0 || std::strcmp(argv[i], "--node") == 0 ||
            std::strcmp(argv[i], "--image") == 0 || std::strcmp(argv[i], "--flash-dir") == 0) {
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
    std::vector<std::string> canPaths;  // an SLCAN adapter each, on the one bus
    std::string modbusPath;
    std::string vcdPath;
    std::string busLogPath;
    bool realtime = false;
    bool quiet = false;
    std::vector<std::string> common = {"--quiet"};
    std::vector<NodeSetup> setups;
    Machine::Image image = Machine::Image::kNode;
    std::string flashDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        // A file name: never empty, which would read as no file at all.
        const bool emptyPath = hasValue && argv[i + 1][0] == '\0' &&
                               (a == "--can" || a == "--modbus" || a == "--vcd" ||
                                a == "--bus-log" || a == "--script");
        if (emptyPath) {
            return Fail(a + " needs a path, not an empty one");
        }
        if (a == "--nodes" && hasValue) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 15) {
                return Fail("--nodes must be a whole number from 1 to 15, not '" +
                            std::string(argv[i]) +
                            "' (the address switch reads 0 to 15; --node 0 ... --node 15 makes "
                            "sixteen)");
            }
            nodes = static_cast<int>(n);
        } else if (a == "--node" && hasValue) {
            std::string err;
            if (!ParseNodeSetup(argv[++i], &setups, &err)) {
                return Fail(err);
            }
        } else if (a == "--duration" && hasValue) {
            char* end = nullptr;
            duration = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(duration > 0 && duration <= 1e6)) {
                return Fail("--duration must be a number of seconds above 0, not '" +
                            std::string(argv[i]) + "'");
            }
        } else if (a == "--image" && hasValue) {
            if (!ParseImage(argv[++i], &image)) {
                return Fail("--image takes node, pair or boot, not '" + std::string(argv[i]) + "'");
            }
        } else if (a == "--flash-dir" && hasValue) {
            flashDir = argv[++i];
            if (flashDir.empty()) {
                return Fail("--flash-dir needs a directory, not an empty name");
            }
        } else if (a == "--json") {
            json = true;
        } else if (a == "--realtime") {
            realtime = true;
        } else if (a == "--can" && hasValue) {
            canPaths.push_back(argv[++i]);
            realtime = true;
        } else if (a == "--modbus" && hasValue) {
            modbusPath = argv[++i];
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

    std::vector<LinkPathOption> links;
    if (!modbusPath.empty()) {
        links.push_back({"--modbus", modbusPath});
    }
    for (const std::string& p : canPaths) {
        links.push_back({"--can", p});
    }
    if (std::string err; !CheckLinkPaths(links, &err)) {
        return Fail(err);
    }
    if (nodes > 0 && !setups.empty()) {
        return Fail("--nodes and --node do not go together");
    }
    if (nodes == 0 && setups.empty()) {
        return Fail(
            "--image and --flash-dir are for the nodes of a machine: name them with "
            "--nodes N or --node ADDRESS (e.g. --node 3,image=pair)");
    }
    for (int k = 1; k <= nodes; ++k) {
        setups.push_back({k, {}, {}});
    }
    const size_t count = setups.size();
    auto indexOf = [&](int address) {
        for (size_t i = 0; i < count; ++i) {
            if (setups[i].address == address) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    std::string addressList;
    for (const NodeSetup& n : setups) {
        addressList += (addressList.empty() ? "" : ", ") + std::to_string(n.address);
    }

    // The script: node actions go to the nodes they name (every node
    // without `node`), CAN frames onto the bus.
    std::vector<std::string> nodeScript(count);
    std::vector<std::pair<uint64_t, VelkorCanFrame>> frames;
    std::vector<ScriptAction> lineActions;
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
            if (act.node >= 0 && indexOf(act.node) < 0) {
                return Fail(scriptPath + ":" + std::to_string(act.line) + ": no node " +
                            std::to_string(act.node) + " in this machine (nodes " + addressList +
                            ")");
            }
            switch (act.kind) {
                case ScriptAction::Kind::Can:
                    frames.emplace_back(act.at, ToPlain(act.frame));
                    break;
                case ScriptAction::Kind::Modbus:
                case ScriptAction::Kind::LineError:
                    lineActions.push_back(act);
                    break;
                default:
                    for (size_t k = 0; k < count; ++k) {
                        if (act.node < 0 || act.node == setups[k].address) {
                            nodeScript[k] += "at " + act.atText + " " + act.text + "\n";
                        }
                    }
                    break;
            }
        }
        std::stable_sort(frames.begin(), frames.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
    }

    // Each node: its address, an encoder mounted at an angle of its own, its
    // moment of power-on (boards on one supply leave reset a little apart;
    // nodes that started on the same nanosecond would send their poll frames
    // bit for bit together, which no real machine does), the options given
    // for it, its part of the script (in a file the node reads when it opens).
    // The flash directory is this machine's while it runs: a second machine
    // on it would lose the first one's updates when both write at the end.
    int flashLock = -1;
    if (!flashDir.empty()) {
        struct stat st {};
        if (stat(flashDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return Fail("--flash-dir: '" + flashDir + "' is not a directory");
        }
        const std::string lockFile = flashDir + "/.velkor-flash.lock";
        flashLock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (flashLock < 0) {
            return Fail("--flash-dir: cannot open its lock '" + lockFile +
                        "': " + std::strerror(errno));
        }
        if (flock(flashLock, LOCK_EX | LOCK_NB) != 0) {
            close(flashLock);
            return Fail("--flash-dir: another machine uses '" + flashDir + "' (it holds '" +
                        lockFile + "')");
        }
    }
    std::vector<Machine::NodeFirmware> firmwares;
    // A program started later on a node (after a reset) reads its script
    // again: the files stay until the machine ends.
    struct ScriptFiles {
        std::vector<std::string> names;
        ~ScriptFiles() {
            for (const std::string& f : names) {
                unlink(f.c_str());
            }
        }
    } scriptFiles;
    for (size_t k = 0; k < count; ++k) {
        std::vector<std::string> o = common;
        o.insert(o.end(), {"--address", std::to_string(setups[k].address), "--encoder-offset",
                           std::to_string((5000 + 997 * k) % 16384), "--power-on-us",
                           std::to_string(373 * k)});
        o.insert(o.end(), setups[k].options.begin(), setups[k].options.end());
        if (!nodeScript[k].empty()) {
            char name[] = "/tmp/velkor-node-script-XXXXXX";
            const int fd = mkstemp(name);
            if (fd < 0) {
                return Fail("cannot write a node's script: " + std::string(std::strerror(errno)));
            }
            const std::string& text = nodeScript[k];
            const bool good =
                write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            scriptFiles.names.push_back(name);
            if (!good) {
                return Fail("cannot write a node's script");
            }
            o.insert(o.end(), {"--script", name});
        }
        Machine::NodeFirmware fw{o, image, {}};
        if (!setups[k].image.empty()) {
            ParseImage(setups[k].image, &fw.image);
        }
        if (!flashDir.empty() && fw.image != Machine::Image::kNode) {
            std::string why;
            if (!ReadFlashFile(FlashFile(flashDir, setups[k].address), &fw.flash, &why)) {
                return Fail(why);
            }
        }
        firmwares.push_back(std::move(fw));
    }
    Machine machine(UnitPath(), firmwares);
    if (!machine.ok()) {
        return Fail(machine.error());
    }
    for (const auto& [at, f] : frames) {
        machine.sendCan(f, at);
    }

    SharedLine& line = machine.line();

    // Traces: every node's pins and values under its address (n2_MS_STEP,
    // n2_encoder_deg), and the bus.
    PinTrace trace;
    if (!vcdPath.empty()) {
        trace.watches.reserve(machine.size());
        for (size_t i = 0; i < machine.size(); ++i) {
            LoadedNode& n = machine.node(i);
            const std::string prefix = "n" + std::to_string(setups[i].address) + "_";
            trace.signals.emplace_back();
            for (size_t p = 0; p < n.pinCount(); ++p) {
                trace.signals.back().push_back(
                    trace.vcd.addSignal(prefix + n.pinName(p), n.pinLevel(p)));
            }
            trace.values.emplace_back();
            for (size_t v = 0; v < n.valueCount(); ++v) {
                const std::string name = prefix + n.valueName(v);
                trace.values.back().push_back(
                    n.valueBits(v) == 0 ? trace.vcd.addReal(name, n.value(v))
                                        : trace.vcd.addWord(name, n.valueBits(v),
                                                            static_cast<uint64_t>(n.value(v))));
            }
        }
        std::string err;
        if (!trace.vcd.open(vcdPath, &err)) {
            return Fail(err);
        }
        for (size_t i = 0; i < machine.size(); ++i) {
            trace.watches.push_back({&trace, i});
            machine.node(i).watchPins(PinTrace::OnPin, &trace.watches.back());
            machine.node(i).watchValues(PinTrace::OnValue, &trace.watches.back());
        }
    }
    FILE* busLog = nullptr;
    if (!busLogPath.empty()) {
        busLog = std::fopen(busLogPath.c_str(), "w");
        if (busLog == nullptr) {
            return Fail("cannot write the bus log '" + busLogPath + "': " + std::strerror(errno));
        }
        std::vector<int> addresses;
        std::vector<std::string> names;
        for (const NodeSetup& n : setups) {
            addresses.push_back(n.address);
            names.push_back("node" + std::to_string(n.address));
        }
        machine.logTo(busLog, addresses);
        line.logTo(busLog, names);
    }

    // The script's Modbus frames go onto the line from a station of their
    // own, in time order; a damaged byte reaches every listening node.
    const int scriptLine = line.addStation("script", nullptr);
    std::stable_sort(lineActions.begin(), lineActions.end(),
                     [](const ScriptAction& x, const ScriptAction& y) { return x.at < y.at; });
    for (const ScriptAction& act : lineActions) {
        if (act.kind == ScriptAction::Kind::Modbus) {
            line.send(scriptLine, act.bytes, act.at);
        } else {
            line.damage(act.at, LineErrorBits(act.count));
        }
    }

    // Each SLCAN adapter is one more station on the bus.
    MachineStations stations(machine);
    std::vector<std::unique_ptr<SlcanBridge>> adapters;
    for (size_t i = 0; i < canPaths.size(); ++i) {
        adapters.push_back(std::make_unique<SlcanBridge>(
            stations, i == 0 ? std::string("adapter") : "adapter" + std::to_string(i + 1)));
        std::string err;
        if (!adapters.back()->open(canPaths[i], &err)) {
            return Fail(err);
        }
    }
    for (const std::string& p : canPaths) {
        std::fprintf(stderr, "can: %s ready (SLCAN, 1 Mbit/s bus, nodes %s)\n", p.c_str(),
                     addressList.c_str());
    }
    // A Modbus master on the line: what it writes goes out from its station
    // no faster than the line carries it; it hears every character on the
    // line while it is not sending, a character with a framing error as a
    // zero byte (as a serial port passes it on by default).
    PtyBridge modbus;
    int master = -1;
    if (!modbusPath.empty()) {
        std::string err;
        if (!modbus.open(modbusPath, &err)) {
            return Fail(err);
        }
        master = line.addStation("master", [&modbus](const VelkorLineChar& c) {
            modbus.write((c.error & VELKOR_LINE_FRAMING) != 0 ? 0 : c.byte);
        });
        std::fprintf(stderr, "modbus: %s ready (slaves %s on one line, 115200 8N1)\n",
                     modbusPath.c_str(), addressList.c_str());
    }

    // Every millisecond of virtual time: Ctrl-C, the adapter, and with
    // --realtime the wall clock.
    const uint64_t end = duration > 0 ? static_cast<uint64_t>(duration * 1e9) : UINT64_MAX;
    constexpr uint64_t kChunk = 1000000ULL;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point wallStart = Clock::now();
    while (machine.now() < end && !machine.stopped() && !stop->load(std::memory_order_relaxed)) {
        machine.run(std::min(end, machine.now() + kChunk));
        trace.flush();
        // Once a virtual second, every node on one line.
        if (!quiet && !machine.stopped() && machine.now() % 1000000000ULL == 0) {
            std::string line = "t=" + std::to_string(machine.now() / 1000000000ULL) + " s";
            for (size_t i = 0; i < machine.size(); ++i) {
                line += "  | " + std::to_string(setups[i].address) + ": " +
                        (machine.program(i) == Machine::Program::kBootloader
                             ? std::string("bootloader, update mode")
                             : machine.node(i).brief());
            }
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        for (auto& adapter : adapters) {
            adapter->service();
        }
        if (master >= 0) {
            // A millisecond of the line and a whole RTU frame besides.
            const size_t capacity = kChunk / SharedLine::kCharNs + 1 + 256;
            const size_t waiting = line.queued(master, machine.now());
            const std::vector<uint8_t> in =
                modbus.read(waiting < capacity ? capacity - waiting : 0);
            if (!in.empty()) {
                line.send(master, in, machine.now());
            }
        }
        if (realtime) {
            const auto due = wallStart + std::chrono::nanoseconds(machine.now());
            if (due > Clock::now()) {
                std::this_thread::sleep_until(due);
            }
        }
    }
    if (machine.stopped()) {
        std::fprintf(stderr, "velkor-sim: %s\n", machine.error().c_str());
    }
    // Each pair node's flash stays for the next run, as a board keeps it
    // through a power cut (the backup registers and RAM do not).
    if (!flashDir.empty()) {
        auto board = std::make_unique<VelkorBoard>();
        for (size_t i = 0; i < machine.size(); ++i) {
            if (firmwares[i].image == Machine::Image::kNode) {
                continue;
            }
            machine.takeBoard(i, board.get());
            const std::string file = FlashFile(flashDir, setups[i].address);
            if (!WriteFlashFile(file, board->flash, VELKOR_FLASH_BYTES)) {
                std::fprintf(stderr, "velkor-sim: cannot write the flash file '%s'\n",
                             file.c_str());
            }
        }
    }
    for (auto& adapter : adapters) {
        adapter->close();
    }
    modbus.close();
    line.flushLog(UINT64_MAX);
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
            out += (i > 0 ? ",{\"address\":" : "{\"address\":") +
                   std::to_string(setups[i].address) + ",\"program\":\"" +
                   ProgramName(machine.program(i)) + "\"," + j.substr(1);
        }
        std::printf("%s]\n", out.c_str());
    }
    return machine.stopped() ? 4 : 0;
}

}  // namespace vsim

#include "node.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstring>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "CAN_ZYP.h"
#include "main.h"
#include "register_names.h"
#include "rgf.h"

namespace vsim {

const char* const kUsage =
    "usage: velkor-sim [options]\n"
    "  --address N      address switch, 0 to 15 (default 0)\n"
    "  --duration S     stop after S seconds of virtual time (default: until interrupted)\n"
    "  --realtime       pace virtual time to the wall clock\n"
    "  --vcd FILE       write pin traces (VCD, 1 ns timescale)\n"
    "  --json           print the final state as one JSON object on standard output\n"
    "  --script FILE    timed actions, one per line: `at <seconds> <action>`, with the\n"
    "                   actions reg <index or name> <value>, drop-steps <n>, stall,\n"
    "                   release, no-magnet on|off, parity-error on|off,\n"
    "                   modbus <hex bytes>,\n"
    "                   line-error framing|noise|parity|overrun,\n"
    "                   can <id hex> <data hex> [ext] [rtr], ambient <C>\n"
    "  --quiet          no status lines on standard error\n"
    "  --loop-ns N      virtual cost of one main-loop pass in ns (default 5000)\n"
    "  --modbus PATH    link a pseudo-terminal at PATH that stands for the RS-485 line\n"
    "                   (a Modbus master opens it as a serial port); implies --realtime\n"
    "  --can PATH       link a pseudo-terminal at PATH that behaves as an SLCAN adapter on\n"
    "                   the node's CAN bus; implies --realtime; repeatable: each PATH is\n"
    "                   an adapter of its own on the same bus\n"
    "                   (a link only replaces a stale one of an earlier node; PATH.lock\n"
    "                   marks a PATH that a running node serves)\n"
    "  --bus-log FILE   one line per frame seen on the buses\n"
    "  --nodes N        a machine of N nodes (address switches 1 to N, 1 to 15) on one\n"
    "                   CAN bus and one RS-485 line, each with its own encoder mounting\n"
    "                   and moment of power-on; script lines take `node <address>` to\n"
    "                   act on one node; --json prints an array (--vcd names pins\n"
    "                   n<address>_<pin>); --can and --modbus reach the shared bus/line\n"
    "  --node ADDRESS[,name=value...]  one node of a machine, repeatable instead of\n"
    "                   --nodes (names: encoder-offset, power-on-us, ambient, loop-ns,\n"
    "                   driver-min-pulse-ns, image)\n"
    "  --image node|pair|boot  what the machine's nodes run: the node's own firmware\n"
    "                   (default), the bootloader and application pair (the twin's\n"
    "                   application image of version 1 in flash), or the bootloader\n"
    "                   with an erased application area; image= sets it for one node\n"
    "  --flash-dir DIR  each pair node's flash is DIR/node-<address>.flash: read at\n"
    "                   the start if it is there, written when the machine ends\n"
    "  --ambient C      air temperature around the board, -40 to 125 (default 25)\n"
    "  --encoder-offset COUNTS  raw encoder reading at rotor angle 0, 0 to 16383\n"
    "                   (default 5000)\n"
    "  --power-on-us US held in reset for US microseconds, 0 to 1000000 (default 0)\n"
    "  --isr-ns NAME=NS how long the core spends in an interrupt handler (NAME: TIM1_CC,\n"
    "                   TIM4, SysTick, USART2, DMA1_Channel6, USB_LP_CAN1_RX0, CAN1_RX1,\n"
    "                   EXTI9_5, EXTI15_10, TIM1_UP, TIM2, TIM3) or in exception `entry`\n"
    "                   or `tail-chain`, or `all` of them, in ns at 72 MHz; repeatable\n"
    "                   (defaults: the chip's figures, see README)\n"
    "  --driver-min-pulse-ns N  shortest high time of MS_STEP the driver takes as a\n"
    "                   step, 1 to 1000000 (default 1000)\n"
    "  --help           this text\n";

const std::vector<TracedPin> kTracedPins = {
    {"SYSLED", 'A', 0},    {"RS485_EN", 'A', 1}, {"MS_STEP", 'A', 8}, {"MS_DIR", 'B', 0},
    {"MS_EN", 'B', 7},     {"MS_MS1", 'A', 12},  {"MS_MS2", 'A', 11}, {"MS_SP", 'B', 6},
    {"SPI1_NSS", 'A', 15}, {"FAN", 'A', 6},
};

const std::vector<TracedValue> kTracedValues = {{"encoder_deg", 0}, {"fault", 8}};

namespace {

double CountsToDeg(uint16_t raw) {
    return static_cast<double>(raw) * 360.0 / 16384.0;
}

// A fault code as RGF_SYS_ERROR holds it: its index into the codes a report
// carries (0 to 255), -1 for any other value.
int FaultCodeOf(float v) {
    return v >= 0.0f && v <= 255.0f && v == std::floor(v) ? RGF_ToU8(v) : -1;
}

// Finds main-loop passes that repeat earlier ones. A pass that reaches no
// hardware (all of it, time included, is reached through mcu()) is a function
// of the program's memory alone. So once the passes since one of them have
// reached no hardware and brought the memory back to what it left, with
// nothing else run meanwhile, the memory repeats with that period: every
// further pass goes as the one a period earlier, until something else runs
// (an event, a call into the node from outside).
class RepeatWatch {
  public:
    RepeatWatch(Scheduler& sched, Time passNs)
        : sched_(sched), passNs_(passNs), memory_(reinterpret_cast<const void*>(&MainLoopPass)) {}

    // After a pass that began when the hardware had been reached
    // `accessesBefore` times: the period if the memory is back at the copy,
    // else 0.
    Time afterPass(uint64_t accessesBefore) {
        const uint64_t accesses = HardwareAccesses();
        if (taken_ && (accesses != takenAccesses_ || sched_.activity() != takenActivity_)) {
            taken_ = false;
            period_ = 0;
        }
        if (taken_) {
            ++since_;
            // Once a period is known, the memory comes back at its end.
            if (period_ != 0 ? since_ == period_ : memory_.unchanged()) {
                period_ = since_;
                since_ = 0;
                backoff_ = 0;
                return period_;
            }
            if (period_ == 0 && since_ == kLongestRepeat) {
                taken_ = false;  // none found: look again later, and less often
                backoff_ = std::min(2 * backoff_ + kLongestRepeat, kLongestBackoff);
                wait_ = backoff_;
            }
        } else if (wait_ > 0) {
            --wait_;
        } else if (accesses == accessesBefore &&
                   sched_.next() - sched_.now() >= kWorthCoasting * passNs_) {
            memory_.take();
            taken_ = true;
            takenAccesses_ = accesses;
            takenActivity_ = sched_.activity();
            since_ = 0;
        }
        return 0;
    }
    // The clock has coasted over whole periods, through bounds at which only
    // the bound's hook ran and nothing touched the node: the memory is still
    // at the copy.
    void coasted() { takenActivity_ = sched_.activity(); }
    // The memory has left the copy (a stretch broken off mid-period).
    void forget() {
        taken_ = false;
        period_ = 0;
    }

  private:
    // Memory that repeats over more passes than this is not looked for...
    static constexpr Time kLongestRepeat = 16;
    static constexpr Time kLongestBackoff = 4096;
    // ...nor when fewer passes than this are left before the next event.
    static constexpr Time kWorthCoasting = 32;
    Scheduler& sched_;
    Time passNs_;
    ProgramMemory memory_;
    bool taken_ = false;          // memory_ holds a copy taken after a pass...
    uint64_t takenAccesses_ = 0;  // ...with the hardware reached this often so far
    uint64_t takenActivity_ = 0;  // ...and this much else run
    Time since_ = 0;              // passes since
    Time period_ = 0;             // passes after which the memory comes back, if known
    Time wait_ = 0;               // passes before the next copy is worth it
    Time backoff_ = 0;
};

// Whole-string number parsers: trailing junk, empty text and overflow fail.
bool parseDouble(const std::string& s, double* out) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    *out = v;
    return true;
}

bool parseLong(const std::string& s, long long* out) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    *out = v;
    return true;
}

// Seconds to nanoseconds, rounded, for a finite value from 0 to 1e9 s.
bool secondsToNs(double s, Time* out) {
    if (!std::isfinite(s) || s < 0.0 || s > 1.0e9) {
        return false;
    }
    *out = ZYP_FloatToInt<Time>(std::round(s * 1e9));
    return true;
}

GpioPort& portOf(Mcu& m, char name) {
    return name == 'A' ? m.gpioA : (name == 'B' ? m.gpioB : m.gpioD);
}

void appendFloat(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";  // JSON has no NaN or infinity
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    out += buf;
}

}  // namespace

std::optional<NodeOptions> ParseOptions(int argc, const char* const* argv, std::string* err,
                                        bool* help) {
    NodeOptions o;
    *help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) {
                *err = "option " + arg + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        // A file name: never empty, which would read as no file at all.
        auto path = [&](std::string* v) {
            if (!value(v)) {
                return false;
            }
            if (v->empty()) {
                *err = arg + " needs a path, not an empty one";
                return false;
            }
            return true;
        };
        // A whole-number option within [lo, hi].
        auto whole = [&](long long lo, long long hi, long long* n) {
            std::string v;
            if (!value(&v)) {
                return false;
            }
            if (!parseLong(v, n) || *n < lo || *n > hi) {
                *err = arg + " must be a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi) + ", not '" + v + "'";
                return false;
            }
            return true;
        };
        long long n = 0;
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return o;
        } else if (arg == "--address") {
            if (!whole(0, 15, &n)) {
                return std::nullopt;
            }
            o.address = static_cast<int>(n);
        } else if (arg == "--duration") {
            std::string v;
            double s = 0;
            Time ns = 0;
            if (!value(&v)) {
                return std::nullopt;
            }
            if (!parseDouble(v, &s) || !secondsToNs(s, &ns)) {
                *err = "--duration must be a number of seconds from 0 to 1e9, not '" + v + "'";
                return std::nullopt;
            }
            o.duration = ns;
        } else if (arg == "--loop-ns") {
            if (!whole(1, 1000000, &n)) {
                return std::nullopt;
            }
            o.loopPassNs = static_cast<Time>(n);
        } else if (arg == "--driver-min-pulse-ns") {
            if (!whole(1, 1000000, &n)) {
                return std::nullopt;
            }
            o.driverMinPulseNs = static_cast<Time>(n);
        } else if (arg == "--isr-ns") {
            // NAME=NS: one handler's duration, or the entry or tail-chain latency.
            std::string v;
            if (!value(&v)) {
                return std::nullopt;
            }
            const size_t eq = v.find('=');
            long long ns = -1;
            const std::string name = v.substr(0, eq == std::string::npos ? v.size() : eq);
            if (eq == std::string::npos || !parseLong(v.substr(eq + 1), &ns) || ns < 0 ||
                ns > 1000000) {
                *err = "--isr-ns must be NAME=NS with NS a whole number from 0 to 1000000, not '" +
                       v + "'";
                return std::nullopt;
            }
            if (!o.isr.set(name, static_cast<Time>(ns))) {
                std::string known;
                for (const std::string& k : IsrTiming::names()) {
                    known += (known.empty() ? "" : ", ") + k;
                }
                *err = "--isr-ns: unknown vector '" + name + "' (one of " + known + ")";
                return std::nullopt;
            }
        } else if (arg == "--encoder-offset") {
            if (!whole(0, 16383, &n)) {
                return std::nullopt;
            }
            o.encoderOffset = static_cast<uint16_t>(n);
        } else if (arg == "--power-on-us") {
            if (!whole(0, 1000000, &n)) {
                return std::nullopt;
            }
            o.powerOnNs = static_cast<Time>(n) * 1000U;
        } else if (arg == "--modbus") {
            if (!path(&o.modbusPath)) {
                return std::nullopt;
            }
            o.realtime = true;  // a real client talks in wall-clock time
        } else if (arg == "--ambient") {
            std::string v;
            double a = 0;
            if (!value(&v)) {
                return std::nullopt;
            }
            if (!parseDouble(v, &a) || !(a >= -40.0 && a <= 125.0)) {
                *err = "--ambient must be a temperature from -40 to 125 (C), not '" + v + "'";
                return std::nullopt;
            }
            o.ambientC = a;
        } else if (arg == "--can") {
            // Each one more adapter on the same bus.
            std::string p;
            if (!path(&p)) {
                return std::nullopt;
            }
            o.canPaths.push_back(p);
            o.realtime = true;
        } else if (arg == "--bus-log") {
            if (!path(&o.busLogPath)) {
                return std::nullopt;
            }
        } else if (arg == "--vcd") {
            if (!path(&o.vcdPath)) {
                return std::nullopt;
            }
        } else if (arg == "--script") {
            if (!path(&o.scriptPath)) {
                return std::nullopt;
            }
        } else if (arg == "--realtime") {
            o.realtime = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else {
            *err = "unknown option '" + arg + "' (see --help)";
            return std::nullopt;
        }
    }
    return o;
}

std::optional<std::vector<ScriptAction>> ParseScript(const std::string& text,
                                                     const std::string& name, std::string* err,
                                                     std::vector<std::string>* warnings) {
    std::vector<ScriptAction> actions;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) {
            w.push_back(s);
        }
        if (w.empty()) {
            continue;
        }
        auto fail = [&](const std::string& why) {
            *err = name + ":" + std::to_string(lineNo) + ": " + why;
            return std::nullopt;
        };
        double t = 0;
        ScriptAction a;
        a.line = lineNo;
        if (w.size() < 3 || w[0] != "at") {
            return fail("expected `at <seconds> <action>`");
        }
        if (!parseDouble(w[1], &t) || !secondsToNs(t, &a.at)) {
            return fail("bad time '" + w[1] + "'");
        }
        // `node N` addresses one node of a machine; without it an action is
        // for every node.
        if (w[2] == "node") {
            long long n = 0;
            if (w.size() < 5 || !parseLong(w[3], &n) || n < 0 || n > 15) {
                return fail("expected `node <address 0 to 15> <action>`");
            }
            a.node = static_cast<int>(n);
            w.erase(w.begin() + 2, w.begin() + 4);
        }
        a.atText = w[1];
        for (size_t k = 2; k < w.size(); ++k) {
            a.text += (k > 2 ? " " : "") + w[k];
        }
        const std::string& act = w[2];
        if (act == "drop-steps") {
            long long n = 0;
            if (w.size() != 4 || !parseLong(w[3], &n) || n < 0 || n > 1000000000) {
                return fail("expected `drop-steps <count>` with a count from 0 to 1e9");
            }
            a.kind = ScriptAction::Kind::DropSteps;
            a.count = static_cast<uint32_t>(n);
        } else if (act == "stall" || act == "release") {
            if (w.size() != 3) {
                return fail("`" + act + "` takes no argument");
            }
            a.kind = act == "stall" ? ScriptAction::Kind::Stall : ScriptAction::Kind::Release;
        } else if (act == "no-magnet") {
            if (w.size() != 4 || (w[3] != "on" && w[3] != "off")) {
                return fail("expected `no-magnet on` or `no-magnet off`");
            }
            a.kind = ScriptAction::Kind::NoMagnet;
            a.count = w[3] == "on" ? 1U : 0U;
        } else if (act == "parity-error") {
            if (w.size() != 4 || (w[3] != "on" && w[3] != "off")) {
                return fail("expected `parity-error on` or `parity-error off`");
            }
            a.kind = ScriptAction::Kind::BadParity;
            a.count = w[3] == "on" ? 1U : 0U;
        } else if (act == "line-error") {
            static const std::pair<const char*, uint32_t> kinds[] = {
                {"framing", HAL_UART_ERROR_FE},
                {"noise", HAL_UART_ERROR_NE},
                {"parity", HAL_UART_ERROR_PE},
                {"overrun", HAL_UART_ERROR_ORE}};
            a.kind = ScriptAction::Kind::LineError;
            for (const auto& [name, bit] : kinds) {
                if (w.size() == 4 && w[3] == name) {
                    a.count = bit;
                }
            }
            if (a.count == 0) {
                return fail("expected `line-error framing|noise|parity|overrun`");
            }
        } else if (act == "ambient") {
            double t = 0;
            if (w.size() != 4 || !parseDouble(w[3], &t) || !(t >= -40.0 && t <= 125.0)) {
                return fail("expected `ambient <C>` from -40 to 125");
            }
            a.kind = ScriptAction::Kind::Ambient;
            a.value = static_cast<float>(t);
        } else if (act == "can") {
            // can <id hex> [<data hex>] [ext] [rtr]
            uint32_t id = 0;
            char* end = nullptr;
            if (w.size() < 4 || w[3].empty() || w[3].size() > 8) {
                return fail("expected `can <id hex> <data hex> [ext] [rtr]`");
            }
            id = static_cast<uint32_t>(std::strtoul(w[3].c_str(), &end, 16));
            if (*end != '\0') {
                return fail("bad CAN identifier '" + w[3] + "'");
            }
            std::string data;
            for (size_t k = 4; k < w.size(); ++k) {
                if (w[k] == "ext") {
                    a.frame.ext = true;
                } else if (w[k] == "rtr") {
                    a.frame.rtr = true;
                } else if (data.empty()) {
                    data = w[k];
                } else {
                    return fail("unexpected '" + w[k] + "' after the data");
                }
            }
            if (id > (a.frame.ext ? 0x1FFFFFFFU : 0x7FFU)) {
                return fail("CAN identifier '" + w[3] + "' out of range");
            }
            if (data.size() % 2 != 0 || data.size() > 16) {
                return fail("CAN data must be 0 to 8 bytes in hex, not '" + data + "'");
            }
            for (size_t k = 0; k < data.size(); k += 2) {
                const std::string hx = data.substr(k, 2);
                const long v = std::strtol(hx.c_str(), &end, 16);
                if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(hx[0]))) {
                    return fail("bad CAN data '" + data + "'");
                }
                a.frame.data[k / 2] = static_cast<uint8_t>(v);
            }
            a.frame.id = id;
            a.frame.dlc = static_cast<uint8_t>(data.size() / 2);
            a.kind = ScriptAction::Kind::Can;
        } else if (act == "modbus") {
            if (w.size() < 4) {
                return fail("expected `modbus <hex bytes>`");
            }
            for (size_t k = 3; k < w.size(); ++k) {
                long long byte = -1;
                char* end = nullptr;
                byte = std::strtoll(w[k].c_str(), &end, 16);
                if (w[k].empty() || w[k].size() > 2 || *end != '\0' || byte < 0 || byte > 255) {
                    return fail("bad byte '" + w[k] + "' (two hex digits each)");
                }
                a.bytes.push_back(static_cast<uint8_t>(byte));
            }
            a.kind = ScriptAction::Kind::Modbus;
        } else if (act == "reg") {
            long long idx = 0;
            if (w.size() != 5) {
                return fail("expected `reg <index> <value>`");
            }
            // A register by its number, or by its name from the register map.
            const char first = w[3][0];
            if (std::isdigit(static_cast<unsigned char>(first)) || first == '-' || first == '+') {
                if (!parseLong(w[3], &idx) || idx < 0 || idx >= RGF_SIZE) {
                    return fail("register index must be 0 to 99, not '" + w[3] + "'");
                }
            } else if (const std::optional<int> named = RegisterIndex(w[3])) {
                idx = *named;
            } else {
                std::string hint;
                for (const std::string& c : ClosestRegisterNames(w[3])) {
                    hint += (hint.empty() ? " (did you mean " : " or ") + c;
                }
                return fail("unknown register name '" + w[3] + "'" +
                            (hint.empty() ? "" : hint + "?)"));
            }
            char* end = nullptr;
            const float f = std::strtof(w[4].c_str(), &end);
            if (*end != '\0' || w[4].empty()) {
                return fail("bad register value '" + w[4] + "'");
            }
            // Written all the same, as a debugger would: the firmware has to
            // live with whatever reaches its registers.
            if (!std::isfinite(f) && warnings != nullptr) {
                warnings->push_back(name + ":" + std::to_string(lineNo) + ": value " + w[4] +
                                    " is not finite; written as " +
                                    (std::isnan(f) ? "nan" : (f > 0 ? "inf" : "-inf")));
            }
            a.kind = ScriptAction::Kind::Reg;
            a.index = static_cast<int>(idx);
            a.value = f;
        } else {
            return fail("unknown action '" + act + "'");
        }
        actions.push_back(a);
    }
    // Actions run in time order; lines with the same time in file order.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const ScriptAction& x, const ScriptAction& y) { return x.at < y.at; });
    return actions;
}

std::optional<std::vector<ScriptAction>> LoadScript(const std::string& path, std::string* err,
                                                    std::vector<std::string>* warnings) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *err = "cannot read script '" + path +
               "': " + (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
        return std::nullopt;
    }
    std::ifstream f(path);
    if (!f) {
        *err = "cannot read script '" + path + "'";
        return std::nullopt;
    }
    std::ostringstream text;
    text << f.rdbuf();
    if (f.bad()) {
        *err = "cannot read script '" + path + "'";
        return std::nullopt;
    }
    return ParseScript(text.str(), path, err, warnings);
}

Node::Node(const NodeOptions& opts)
    : opts_(opts),
      mcu_(&resetMcu(Mcu::Config{opts.loopPassNs, opts.isr})),
      motor_(*mcu_, opts.driverMinPulseNs),
      encoder_(*mcu_, motor_, opts.encoderOffset),
      thermal_(*mcu_, opts.ambientC),
      rs485_(*mcu_),
      can_(*mcu_),
      scriptStation_(can_.addStation("script", nullptr)),
      slcan_(can_),
      scriptEvent_([this] { onScript(); }),
      encoderDeg_(CountsToDeg(encoder_.raw())) {
    mcu_->sched.add(&scriptEvent_);
    encoder_.onReading = [this](Time, uint16_t raw) {
        encoderDeg_ = CountsToDeg(raw);
        sample(kEncoderDeg, encoderDeg_);
    };
    can_.onNodeSent = [this](const CanFrame& f) { onNodeFrame(f); };
    // Address switch: a closed switch pulls its line low (bit 0 on SEL_A, PB15).
    for (int bit = 0; bit < 4; ++bit) {
        if ((opts_.address & (1 << bit)) != 0) {
            mcu_->gpioB.drive(15 - bit, 0);
        }
    }
}

Node::~Node() {
    finish();
}

bool Node::open(std::string* err) {
    if (!opts_.scriptPath.empty()) {
        std::vector<std::string> warnings;
        auto s = LoadScript(opts_.scriptPath, err, &warnings);
        if (!s) {
            return false;
        }
        for (const std::string& w : warnings) {
            std::fprintf(stderr, "velkor-sim: %s\n", w.c_str());
        }
        script_ = std::move(*s);
        if (!script_.empty()) {
            mcu_->sched.schedule(&scriptEvent_, script_.front().at);
        }
    }
    if (!opts_.vcdPath.empty()) {
        for (const TracedPin& p : kTracedPins) {
            vcdSignal_.push_back(vcd_.addSignal(p.name, portOf(*mcu_, p.port).level(p.pin)));
        }
        const int firstValue = static_cast<int>(kTracedPins.size());
        for (size_t i = 0; i < kTracedValues.size(); ++i) {
            const TracedValue& v = kTracedValues[i];
            if (v.bits == 0) {
                vcd_.addReal(v.name, tracedValue(i));
            } else {
                vcd_.addWord(v.name, v.bits, static_cast<uint64_t>(tracedValue(i)));
            }
        }
        if (!vcd_.open(opts_.vcdPath, err)) {
            return false;
        }
        valueObservers.push_back([this, firstValue](Time t, size_t value, double v) {
            vcd_.sample(t, firstValue + static_cast<int>(value), v);
        });
        mcu_->pinObservers.push_back([this](Time t, const GpioPort& port, int pin, bool level) {
            for (size_t i = 0; i < kTracedPins.size(); ++i) {
                if (kTracedPins[i].port == port.name() && kTracedPins[i].pin == pin) {
                    vcd_.change(t, vcdSignal_[i], level);
                }
            }
        });
    }
    if (!opts_.busLogPath.empty()) {
        busLog_ = std::fopen(opts_.busLogPath.c_str(), "w");
        if (busLog_ == nullptr) {
            *err = "cannot open bus log '" + opts_.busLogPath + "': " + std::strerror(errno);
            return false;
        }
        rs485_.logTo(busLog_);
        can_.logTo(busLog_);
    }
    std::vector<LinkPathOption> links;
    if (!opts_.modbusPath.empty()) {
        links.push_back({"--modbus", opts_.modbusPath});
    }
    for (const std::string& p : opts_.canPaths) {
        links.push_back({"--can", p});
    }
    if (!CheckLinkPaths(links, err)) {
        return false;
    }
    // A node that ends by halting or by jumping to another image still leaves
    // a complete trace, and takes its links away.
    mcu_->onHalt = [this](const std::string&) { finish(); };
    mcu_->onJump = [this](uint32_t, uint32_t) { finish(); };
    for (size_t i = 0; i < opts_.canPaths.size(); ++i) {
        if (i > 0) {
            moreSlcan_.push_back(
                std::make_unique<SlcanBridge>(can_, "adapter" + std::to_string(i + 1)));
        }
        SlcanBridge& adapter = i == 0 ? slcan_ : *moreSlcan_.back();
        if (!adapter.open(opts_.canPaths[i], err)) {
            return false;
        }
    }
    if (!opts_.modbusPath.empty()) {
        if (!modbus_.open(opts_.modbusPath, err)) {
            return false;
        }
        rs485_.onNodeByte = [this](uint8_t b) { modbus_.write(b); };
    }
    // Client programs may wait for these lines before they open a link.
    if (!opts_.modbusPath.empty()) {
        std::fprintf(stderr, "modbus: %s ready (slave %d, 115200 8N1)\n", opts_.modbusPath.c_str(),
                     opts_.address);
    }
    for (const std::string& p : opts_.canPaths) {
        std::fprintf(stderr, "can: %s ready (SLCAN, 1 Mbit/s bus)\n", p.c_str());
    }
    return true;
}

void Node::onScript() {
    const Time now = mcu_->now();
    while (nextAction_ < script_.size() && script_[nextAction_].at <= now) {
        const ScriptAction& a = script_[nextAction_++];
        if (a.node >= 0 && a.node != opts_.address) {
            continue;  // for another node of a machine
        }
        switch (a.kind) {
            case ScriptAction::Kind::Reg:
                rgf[a.index] = a.value;  // as a debugger writes memory
                break;
            case ScriptAction::Kind::DropSteps:
                motor_.dropSteps(a.count);
                break;
            case ScriptAction::Kind::Stall:
                motor_.setStalled(true);
                break;
            case ScriptAction::Kind::Release:
                motor_.setStalled(false);
                break;
            case ScriptAction::Kind::BadParity:
                encoder_.setBadParity(a.count != 0);
                break;
            case ScriptAction::Kind::NoMagnet:
                encoder_.setNoMagnet(a.count != 0);
                break;
            case ScriptAction::Kind::Modbus:
                rs485_.send(a.bytes);
                break;
            case ScriptAction::Kind::LineError:
                rs485_.damagedByte(a.count);
                break;
            case ScriptAction::Kind::Can:
                can_.send(scriptStation_, a.frame);
                break;
            case ScriptAction::Kind::Ambient:
                thermal_.setAmbient(a.value);
                break;
        }
    }
    if (nextAction_ < script_.size()) {
        mcu_->sched.schedule(&scriptEvent_, script_[nextAction_].at);
    }
}

void Node::sample(size_t value, double v) {
    for (const ValueObserver& o : valueObservers) {
        o(mcu_->now(), value, v);
    }
}

double Node::tracedValue(size_t value) const {
    return value == kEncoderDeg ? encoderDeg_ : static_cast<double>(tracedFault_);
}

// A fault report of this node (byte 0 the code, bytes 2 to 5 the value, a
// float least significant byte first) has left on the bus. The node sends
// nothing else on the fault identifiers, 0x010 + its address.
void Node::onNodeFrame(const CanFrame& f) {
    if (f.ext || f.rtr || f.dlc < 6 || f.id < CAN_STD_ID_FAULT || f.id > CAN_STD_ID_FAULT + 0xFFU) {
        return;
    }
    const uint8_t code = f.data[0];
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits |= static_cast<uint32_t>(f.data[2 + i]) << (8 * i);
    }
    faultValue_[code] = std::bit_cast<float>(bits);
    faultReported_.set(code);
    tracedFault_ = code;
    sample(kFaultCode, code);
}

void Node::startAt(Time t) {
    opts_.powerOnNs = std::max(opts_.powerOnNs, t);
    while (nextAction_ < script_.size() && script_[nextAction_].at < t) {
        ++nextAction_;
    }
    if (nextAction_ < script_.size()) {
        mcu_->sched.schedule(&scriptEvent_, script_[nextAction_].at);
    } else {
        mcu_->sched.cancel(&scriptEvent_);
    }
}

void Node::boot() {
    if (opts_.powerOnNs > 0) {
        mcu_->advanceTo(opts_.powerOnNs);  // in reset: nothing runs, nothing is scheduled
    }
    MainBoot();
}

void Node::run(Time until, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point wallStart = Clock::now();
    const Time virtStart = mcu_->now();
    Time nextPace = virtStart;
    Time nextBridge = virtStart;
    Time nextChore = virtStart;  // the earliest of the three
    // Main-loop passes that repeat earlier ones are skipped, in time as well
    // (see RepeatWatch). Not with a wall clock or links in play, which act
    // at pass ends.
    const bool coastable = mcu_->config.skipRepeatedPasses && !opts_.realtime &&
                           opts_.modbusPath.empty() && opts_.canPaths.empty();
    Scheduler& sched = mcu_->sched;
    const Time passNs = mcu_->config.loopPassNs;
    RepeatWatch repeats(sched, passNs);
    while (mcu_->now() < until && (stop == nullptr || !stop->load(std::memory_order_relaxed))) {
        // The loop goes on only once the handlers running have finished.
        if (mcu_->nvic.busy()) {
            mcu_->runThread(0, until);
            if (mcu_->nvic.busy()) {
                break;
            }
        }
        const uint64_t accessesBefore = HardwareAccesses();
        MainLoopPass();
        if (tracedFault_ != 0 && RGF_SYS_ERROR == 0.0f) {
            tracedFault_ = 0;
            sample(kFaultCode, 0);
        }
        const Time period = coastable ? repeats.afterPass(accessesBefore) : 0;
        if (period != 0) {
            // The passes that end before anything is due, within the run, with
            // no status line before the last; whole periods of them after
            // this one, so that the memory is as they would leave it.
            const Time t = sched.now();
            const Time next = sched.next();
            Time passes = 0;
            if (next > t && until > t) {
                passes = std::min((until - t) / passNs, (next - 1 - t) / passNs);
                passes = std::min(passes, nextStatus_ > t ? 1 + (nextStatus_ - t - 1) / passNs : 1);
            }
            passes = passes == 0 ? 0 : (passes - 1) / period * period + 1;
            if (passes <= 1) {
                mcu_->runThread(passNs, until);
            } else if (sched.coast(t + passes * passNs)) {
                repeats.coasted();
            } else {
                // Stopped at a bound for a call from outside: the passes run
                // by then, as they would have, and the one under way there
                // ends as it would have.
                const Time ran = (sched.now() - t) / passNs;
                for (Time n = ran % period; n > 0; --n) {
                    MainLoopPass();
                }
                repeats.forget();
                mcu_->runThread(t + (ran + 1) * passNs - sched.now(), until);
            }
        } else {
            // The last pass before `until` ends there, so a run stops on the dot.
            mcu_->runThread(passNs, until);
        }
        const Time now = mcu_->now();
        if (now < nextChore) {
            continue;
        }
        // Paced to the wall clock, the first line comes as soon as the node
        // runs, not a second later; then one each virtual second.
        if (now >= nextStatus_ || (opts_.realtime && !statusShown_)) {
            if (!opts_.quiet) {
                std::fprintf(stderr, "%s\n", statusLine().c_str());
            }
            if (now >= nextStatus_) {
                nextStatus_ += 1000000000ULL;
            }
            statusShown_ = true;
        }
        if (now >= nextBridge) {
            // The client's bytes go onto the line at the present virtual time,
            // no faster than the line carries them: the rest wait in the
            // pseudo-terminal and hold its writer back.
            nextBridge = now + 1000000ULL;
            if (!opts_.modbusPath.empty()) {
                const std::vector<uint8_t> in = modbus_.read(rs485_.room(1000000ULL));
                if (!in.empty()) {
                    rs485_.send(in);
                }
            }
            if (!opts_.canPaths.empty()) {
                slcan_.service();
                for (auto& adapter : moreSlcan_) {
                    adapter->service();
                }
            }
        }
        if (opts_.realtime && now >= nextPace) {
            // Pace every millisecond of virtual time against the wall clock.
            nextPace = now + 1000000ULL;
            const auto due = wallStart + std::chrono::nanoseconds(now - virtStart);
            if (due > Clock::now()) {
                std::this_thread::sleep_until(due);
            }
        }
        nextChore = std::min({nextStatus_, nextBridge, opts_.realtime ? nextPace : kForever});
    }
}

void Node::finish() {
    rs485_.flushLog();
    if (vcd_.isOpen()) {
        vcd_.close(mcu_->now());
    }
    modbus_.close();
    slcan_.close();
    for (auto& adapter : moreSlcan_) {
        adapter->close();
    }
}

std::string Node::faultText() const {
    if (const char* name = FaultName(FaultCodeOf(RGF_SYS_ERROR))) {
        return name;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(RGF_SYS_ERROR));
    return buf;
}

std::string Node::statusLine() const {
    const uint8_t runState = RGF_ToU8(RGF_MOTOR_RUN_STATE);
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "t=%7.3f s  run=%u  steps=%.0f  angle=%.2f deg  board=%.1f C  mcu=%.1f C  "
                  "fan=%.0f%%  led=%d",
                  static_cast<double>(mcu_->now()) / 1e9, static_cast<unsigned>(runState),
                  static_cast<double>(RGF_MOTOR_CURRENT_STEPS),
                  static_cast<double>(RGF_MOTOR_ANGLE), static_cast<double>(RGF_BOARD_TEMP),
                  static_cast<double>(RGF_MCU_TEMP), thermal_.fanDuty() * 100.0,
                  mcu_->gpioA.level(0) ? 1 : 0);
    std::string line = buf;
    if (RGF_SYS_ERROR != 0.0f) {
        line += "  fault=" + faultText();
    }
    return line;
}

std::string Node::brief() const {
    char buf[80];
    std::snprintf(buf, sizeof buf, "run=%u steps=%.0f angle=%.1f",
                  static_cast<unsigned>(RGF_ToU8(RGF_MOTOR_RUN_STATE)),
                  static_cast<double>(RGF_MOTOR_CURRENT_STEPS),
                  static_cast<double>(RGF_MOTOR_ANGLE));
    std::string line = buf;
    if (RGF_SYS_ERROR != 0.0f) {
        line += " fault=" + faultText();
    }
    return line;
}

std::string Node::json() const {
    std::string out = "{\"time_s\":";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9f", static_cast<double>(mcu_->now()) / 1e9);
    out += buf;
    out += ",\"registers\":[";
    for (int i = 0; i < RGF_SIZE; ++i) {
        if (i > 0) {
            out += ',';
        }
        appendFloat(out, rgf[i]);
    }
    out += "],\"registers_by_name\":{";
    for (const RegisterName& r : RegisterNames()) {
        out += out.back() == '{' ? "\"" : ",\"";
        out += r.name;
        out += "\":";
        appendFloat(out, rgf[r.index]);
    }
    // The fault RGF_SYS_ERROR holds, with the value of the last report of
    // its code that left on the bus.
    out += "},\"fault\":";
    const float code = RGF_SYS_ERROR;
    if (code == 0.0f) {
        out += "null";
    } else {
        const int known = FaultCodeOf(code);
        const char* name = FaultName(known);
        out += "{\"code\":";
        appendFloat(out, code);
        out += ",\"name\":";
        out += name != nullptr ? "\"" + std::string(name) + "\"" : "null";
        out += ",\"value\":";
        if (known >= 0 && faultReported_.test(static_cast<size_t>(known))) {
            appendFloat(out, faultValue_[static_cast<size_t>(known)]);
        } else {
            out += "null";
        }
        out += "}";
    }
    out += ",\"pins\":{";
    for (size_t i = 0; i < kTracedPins.size(); ++i) {
        const TracedPin& p = kTracedPins[i];
        out += i > 0 ? ",\"" : "\"";
        out += p.name;
        out += "\":";
        out += portOf(*mcu_, p.port).level(p.pin) ? '1' : '0';
    }
    out += "},\"plant\":{\"address_switch\":";
    out += std::to_string(opts_.address);
    std::snprintf(buf, sizeof buf, "%.6f", motor_.rotorDeg());
    out += ",\"rotor_deg\":";
    out += buf;
    out += ",\"driver_steps\":" + std::to_string(motor_.driverSteps());
    out += ",\"step_pulses\":" + std::to_string(motor_.stepPulses());
    out += ",\"microsteps\":" + std::to_string(motor_.microsteps());
    out += ",\"driver_enabled\":";
    out += motor_.enabled() ? "true" : "false";
    out += ",\"encoder_raw\":" + std::to_string(encoder_.raw());
    std::snprintf(buf, sizeof buf, "%.3f", thermal_.board());
    out += ",\"board_temp_c\":";
    out += buf;
    std::snprintf(buf, sizeof buf, "%.3f", thermal_.mcu());
    out += ",\"mcu_temp_c\":";
    out += buf;
    std::snprintf(buf, sizeof buf, "%.3f", thermal_.ambient());
    out += ",\"ambient_c\":";
    out += buf;
    std::snprintf(buf, sizeof buf, "%.4f", thermal_.fanDuty());
    out += ",\"fan_duty\":";
    out += buf;
    out += "}}";
    return out;
}

}  // namespace vsim

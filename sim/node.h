// The virtual node: the firmware booted on the simulated microcontroller,
// with the board around it (address switch), pin traces, timed script
// actions, status lines and the final report.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcu.h"
#include "can_bus.h"
#include "plant.h"
#include "slcan.h"
#include "pty_bridge.h"
#include "rs485.h"
#include "vcd.h"

namespace vsim {

struct NodeOptions {
    int address = 0;               // address switch, 0 to 15
    std::optional<Time> duration;  // virtual time to run; none runs until stopped
    bool realtime = false;
    std::string vcdPath;
    bool json = false;
    std::string scriptPath;
    bool quiet = false;
    Time loopPassNs = 5000;
    uint16_t encoderOffset = 5000;      // raw encoder counts at rotor angle 0
    Time powerOnNs = 0;                 // held in reset until then
    std::string modbusPath;             // pseudo-terminal link for a Modbus master
    std::vector<std::string> canPaths;  // pseudo-terminal links, an SLCAN adapter each
    double ambientC = 25.0;             // air around the board
    std::string busLogPath;             // frames seen on the buses
    IsrTiming isr = IsrTiming::Chip();  // time the core spends in interrupts
    Time driverMinPulseNs = 1000;       // shortest step pulse the driver takes
};

// Parses the command line. Returns nothing and sets *err to one line for a bad
// option or value; sets *help for --help.
std::optional<NodeOptions> ParseOptions(int argc, const char* const* argv, std::string* err,
                                        bool* help);
extern const char* const kUsage;

// One timed action of a script.
struct ScriptAction {
    Time at = 0;
    int line = 0;
    enum class Kind {
        Reg,
        DropSteps,
        Stall,
        Release,
        NoMagnet,
        BadParity,
        Modbus,
        LineError,
        Can,
        Ambient
    } kind = Kind::Reg;
    std::vector<uint8_t> bytes;  // frame to put on the RS-485 line
    CanFrame frame;              // frame to put on the CAN bus
    int index = 0;               // register
    float value = 0.0f;          // register value; ambient temperature
    uint32_t count = 0;          // steps to drop; 1/0 for no-magnet on/off
    int node = -1;               // the node addressed (`node N`), -1 every node
    std::string atText;          // the time as written
    std::string text;            // the action as written, without `node N`
};

// Reads a script: one `at <seconds> [node <address>] <action>` per line, `#`
// starts a comment.
// A register is given by its index or its name (any case, RGF_ optional). On failure returns
// nothing and sets *err to one line naming the file and line. Lines that are
// taken but deserve a word (a register value that is not finite) add one
// line each to *warnings, if given.
std::optional<std::vector<ScriptAction>> LoadScript(const std::string& path, std::string* err,
                                                    std::vector<std::string>* warnings = nullptr);
std::optional<std::vector<ScriptAction>> ParseScript(const std::string& text,
                                                     const std::string& name, std::string* err,
                                                     std::vector<std::string>* warnings = nullptr);

// The pins traced in the VCD and reported in the JSON, by board name.
struct TracedPin {
    const char* name;
    char port;
    int pin;
};
extern const std::vector<TracedPin> kTracedPins;

// The values traced besides the pins, sampled when something happens: the
// angle of every encoder reading (degrees of its 14-bit count, 0 to 360), and
// the fault code the node last reported, from when its fault report has left
// on the bus until RGF_SYS_ERROR is 0 again (looked at after every main-loop
// pass).
struct TracedValue {
    const char* name;
    int bits;  // 0: a real number, else a word of that many bits
};
extern const std::vector<TracedValue> kTracedValues;
constexpr size_t kEncoderDeg = 0;
constexpr size_t kFaultCode = 1;

class Node {
  public:
    explicit Node(const NodeOptions& opts);
    ~Node();
    // Loads the script, opens the trace, the bus log and the links; false with
    // *err on failure. Prints the script's warnings, and a line for each link
    // once all are ready, on standard error.
    bool open(std::string* err);
    void boot();
    // The program starts at t instead (a restart after a reset): boot()
    // holds the node in reset until then, and script actions before t are
    // left out. Before boot().
    void startAt(Time t);
    // Runs loop passes until virtual time reaches `until` or *stop is set.
    void run(Time until, const std::atomic<bool>* stop);
    // Closes the trace at the present time and removes the links.
    void finish();
    std::string json() const;
    // The status line; both end with `fault=<name>` while RGF_SYS_ERROR is
    // not 0.
    std::string statusLine() const;
    // Run state, steps and angle, for one node's part of a machine's line.
    std::string brief() const;
    // Each later sample of a traced value: its time, its index in
    // kTracedValues and the value.
    using ValueObserver = std::function<void(Time, size_t value, double v)>;
    std::vector<ValueObserver> valueObservers;
    // A traced value now: the angle of the last reading (before any, the one
    // the encoder measures), the fault code the trace shows.
    double tracedValue(size_t value) const;
    Mcu& mcu() { return *mcu_; }
    Motor& motor() { return motor_; }
    Mt6816& encoder() { return encoder_; }
    Thermal& thermal() { return thermal_; }
    Rs485Line& rs485() { return rs485_; }
    CanBus& can() { return can_; }
    int scriptCanStation() const { return scriptStation_; }

  private:
    void onScript();
    void onNodeFrame(const CanFrame& f);
    void sample(size_t value, double v);
    // RGF_SYS_ERROR as a fault name (`gave-up`), or as its number when the
    // map has no name for it.
    std::string faultText() const;
    NodeOptions opts_;
    Mcu* mcu_;
    Motor motor_;
    Mt6816 encoder_;
    Thermal thermal_;
    Rs485Line rs485_;
    PtyBridge modbus_;
    CanBus can_;
    int scriptStation_;
    SlcanBridge slcan_;  // the first --can; the bus station it adds comes first
    std::vector<std::unique_ptr<SlcanBridge>> moreSlcan_;  // the others
    FILE* busLog_ = nullptr;
    VcdWriter vcd_;
    std::vector<int> vcdSignal_;  // per traced pin, -1 if not traced
    std::vector<ScriptAction> script_;
    size_t nextAction_ = 0;
    Event scriptEvent_;
    Time nextStatus_ = 1000000000ULL;
    bool statusShown_ = false;  // a status line has been printed
    double encoderDeg_;
    uint8_t tracedFault_ = 0;
    std::array<float, 256> faultValue_{};  // of the last report of each code
    std::bitset<256> faultReported_;
};

}  // namespace vsim

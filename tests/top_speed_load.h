// Moves at the step timer's floor under the heaviest load the buses can put
// on the node's interrupts, on a virtual node in this process: the CAN tool
// and the Modbus master that make the load, and the runner that makes a move
// under it and measures its step output. Shared by the top-speed node test
// and its benchmark.
#ifndef TOP_SPEED_LOAD_H
#define TOP_SPEED_LOAD_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "CAN_ZYP.h"
#include "can.h"
#include "motor.h"
#include "node.h"
#include "rgf.h"
#include "tim.h"

namespace topspeed {

using vsim::Time;
constexpr Time kMs = 1000000;
constexpr int kAddress = 1;  // CAN 0x201 in, 0x301 out; Modbus slave 1

struct Move {
    int microsteps;
    int mode;     // 0 closed-loop distance, 1 open-loop distance
    float speed;  // rad/s
    uint32_t steps;
};

// Every microstep setting in both distance modes. Each speed asks for a
// 1-count interval (the motion module raises it to its own 2), below any
// floor the step timer is given, so the floor sets the step rate. The moves
// start and end at full speed (acceleration and deceleration 0): every
// compare event of the move then comes at the floor's interval, where the
// handler has the least time, and a ramp would only add events with more
// time to spare. The twin's rotor follows any step rate the driver takes.
inline constexpr Move kMoves[] = {
    {8, 0, 1000, 20000}, {8, 1, 1000, 20000}, {16, 0, 500, 20000}, {16, 1, 500, 20000},
    {32, 0, 250, 20000}, {32, 1, 250, 20000}, {64, 0, 125, 20000}, {64, 1, 125, 20000},
};

using IntervalOp = void (*)(uint32_t);

// The step timer's interval operation with another floor: compare, reload
// and counter written at every call.
template <uint32_t Floor>
void SetIntervalWithFloor(uint32_t value) {
    value = std::clamp<uint32_t>(value, Floor, 65535U);
    MS_1_TIM.Init.Period = value;
    PLATFORM_TIM_SetInterval(MS_1_TIM_INSTANCE, MS_1_TIM_CHANNEL, value);
}

// Put between the motion module and the interval operation: how long after
// a compare match the handler restarted the count. A handler's work happens
// when it finishes, so the call's time is the restart's; the match is the
// first output edge since the call before.
namespace probe {
inline IntervalOp inner = MSSTC_1_SetTimerCompare;
inline const vsim::Mcu* mcu = nullptr;
inline const std::vector<std::pair<Time, bool>>* edges = nullptr;
inline size_t attributed = 0;
inline Time longest = 0;
inline Time fullUntil = 0;  // the last compare event at full speed
inline void SetInterval(uint32_t value) {
    if (MSSTC_Dev_1.runState == MSSTC_STATE_FULL) {
        fullUntil = mcu->now();
    }
    if (attributed < edges->size()) {
        longest = std::max(longest, mcu->now() - (*edges)[attributed].first);
        attributed = edges->size();
    }
    inner(value);
}
}  // namespace probe

// What the CAN tool and the Modbus master did during one run.
struct Load {
    uint64_t p2p = 0;         // point-to-point requests carried
    uint64_t answers = 0;     // answers that match their request
    uint64_t badAnswers = 0;  // answers to the wrong request, or with an error
    uint64_t missing = 0;     // requests left without an answer for 1 ms
    uint64_t broadcast = 0;
    uint64_t group = 0;
    uint64_t otherFromNode = 0;              // node frames that are no answer (faults)
    std::array<uint64_t, 2> fifo{};          // frames filtered into each receive FIFO
    float lastBroadcast = 0, lastGroup = 0;  // values of the last broadcast and group writes
    Time busyNs = 0;                         // bus time of all frames carried
    Time fromNs = 0, toNs = 0;               // first frame's start, last frame's end
    uint64_t mbReads = 0;                    // read requests sent
    uint64_t mbAnswers = 0;                  // answers of the length asked, no exception
    uint64_t mbBadAnswers = 0;               // other answers to a read
    uint64_t mbMissing = 0;                  // reads without an answer in 20 ms
    uint64_t mbOverlong = 0;                 // requests longer than the receive buffer
    uint64_t mbDropped = 0;                  // over-long requests left unanswered
    uint64_t mbUnexpected = 0;               // node bytes no request asked for
    uint64_t nodePolls = 0;                  // requests the node put on the line itself
    uint64_t mbDisturbed = 0;                // requests the node's own overlapped
    uint64_t toolFrames() const { return p2p + broadcast + group; }
    double busLoad() const {
        return toNs > fromNs ? static_cast<double>(busyNs) / static_cast<double>(toNs - fromNs)
                             : 0.0;
    }
};

// One move: what reached the line and the driver, the timer's interval and
// the step timing at full speed, all in virtual time.
struct Result {
    bool ended = false;  // back in standby within the time allowed
    int driverMicrosteps = 0;
    uint32_t interval = 0;  // reload programmed at full speed, counts
    size_t pulses = 0;      // rising edges of MS_STEP
    uint32_t reg52 = 0;     // RGF_MOTOR_CURRENT_STEPS
    int64_t driverSteps = 0;
    Time stepMinNs = 0, stepMaxNs = 0;  // rising edge to rising edge, at full speed
    double stepMeanNs = 0;
    Time highMinNs = 0, lowMinNs = 0;
    Time restartMaxNs = 0;  // compare match to the handler's counter restart
    Load load;
};

// A virtual node on a bench: its step output traced, a CAN tool that keeps
// the bus busy and a Modbus master on the RS-485 line. Lives no longer than
// the node's last run.
class Rig {
  public:
    static vsim::NodeOptions Options() {
        vsim::NodeOptions o;
        o.address = kAddress;
        o.quiet = true;
        return o;
    }

    explicit Rig(vsim::Node& node)
        : node_(node),
          tool_(node.can().addStation("tool", nullptr)),
          canTimeout_([this] { onCanTimeout(); }),
          mbNext_([this] { onModbusEvent(); }),
          mbSilence_([this] { onSilence(); }) {
        node.can().addStation("watch", [this](const vsim::CanFrame& f) { onBusFrame(f); });
        node.mcu().sched.add(&canTimeout_);
        node.mcu().sched.add(&mbNext_);
        node.mcu().sched.add(&mbSilence_);
        auto e = edges_;
        node.mcu().pinObservers.push_back(
            [e](Time t, const vsim::GpioPort& p, int pin, bool level) {
                if (p.name() == 'A' && pin == 8) {
                    e->push_back({t, level});
                }
            });
        node.rs485().onNodeByte = [this](uint8_t b) { onModbusByte(b); };
    }
    ~Rig() {
        node_.mcu().sched.cancel(&canTimeout_);
        node_.mcu().sched.cancel(&mbNext_);
        node_.mcu().sched.cancel(&mbSilence_);
        node_.rs485().onNodeByte = nullptr;
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Time now() const { return node_.mcu().now(); }
    void runFor(Time t) { node_.run(now() + t, nullptr); }
    bool idle() const {
        return RGF_MOTOR_RUN == 0.0f && MSSTC_Dev_1.runState == MSSTC_STATE_STANDBY &&
               RGF_MOTOR_RUN_STATE == 0.0f;
    }
    // Boot, and the start-up move over.
    void bootToIdle() {
        node_.boot();
        // The FIFO a frame lands in, after the chip's own observer.
        auto prev = node_.mcu().can1.onReceived;
        node_.mcu().can1.onReceived = [this, prev](int fifo, int bank) {
            ++load_.fifo.at(static_cast<size_t>(fifo));
            if (prev) {
                prev(fifo, bank);
            }
        };
        while (now() < 3000 * kMs && !(idle() && now() > 100 * kMs)) {
            runFor(100 * kMs);
        }
    }

    // A move from standby under the load, with `op` as the step timer's
    // interval operation; the firmware's is back in place afterwards.
    Result run(const Move& m, IntervalOp op = MSSTC_1_SetTimerCompare) {
        RGF_MOTOR_MICROSTEPPING = static_cast<float>(m.microsteps);
        RGF_MOTOR_SPEED = m.speed;
        RGF_MOTOR_MODE = static_cast<float>(m.mode);
        RGF_MOTOR_DIRECTION = 0;
        RGF_MOTOR_ACCELERATION = 0;
        RGF_MOTOR_DECELERATION = 0;
        runFor(100 * kMs);  // settings are taken while idle, once a cycle
        Result r;
        r.driverMicrosteps = node_.motor().microsteps();

        startLoad();
        runFor(5 * kMs);  // the bus and the line busy before the first step
        probe::inner = op;
        probe::mcu = &node_.mcu();
        probe::edges = edges_.get();
        probe::attributed = edges_->size();
        probe::longest = 0;
        probe::fullUntil = 0;
        MSSTC_Dev_1.setTimerCompare = probe::SetInterval;
        const size_t edge0 = edges_->size();
        const int64_t driver0 = node_.motor().driverSteps();
        RGF_MOTOR_STEP_COUNT = static_cast<float>(m.steps);
        RGF_MOTOR_RUN = 1;
        const Time limit = now() + 10000 * kMs;
        while (now() < limit && !r.ended) {
            runFor(5 * kMs);
            if (r.interval == 0 && MSSTC_Dev_1.runState == MSSTC_STATE_FULL) {
                r.interval = node_.mcu().tim1.autoreload();
            }
            r.ended = idle();
        }
        running_ = false;
        for (Time t = now() + 200 * kMs; now() < t && !loadIdle();) {
            runFor(1 * kMs);
        }
        runFor(100 * kMs);  // register 52 at its next update
        r.reg52 = static_cast<uint32_t>(RGF_MOTOR_CURRENT_STEPS);

        MSSTC_Dev_1.setTimerCompare = MSSTC_1_SetTimerCompare;
        if (op != MSSTC_1_SetTimerCompare) {
            // Two different intervals: the firmware's operation writes the
            // timer again rather than take it for the one it set last.
            MSSTC_1_SetTimerCompare(65534U);
            MSSTC_1_SetTimerCompare(65535U);
        }
        r.restartMaxNs = probe::longest;
        r.driverSteps = std::abs(node_.motor().driverSteps() - driver0);
        Measure(*edges_, edge0, probe::fullUntil, r);
        r.load = load_;
        return r;
    }

  private:
    // Pulses, high and low times over the whole run (corrections
    // included); step intervals between rising edges while at full speed.
    static void Measure(const std::vector<std::pair<Time, bool>>& edges, size_t from,
                        Time fullUntil, Result& r) {
        Time lastRise = 0, lastFall = 0, firstRise = 0, lastFullRise = 0;
        size_t fullRises = 0;
        r.highMinNs = r.lowMinNs = r.stepMinNs = vsim::kForever;
        for (size_t i = from; i < edges.size(); ++i) {
            const auto [t, level] = edges[i];
            if (!level) {
                if (r.pulses > 0) {
                    r.highMinNs = std::min(r.highMinNs, t - lastRise);
                    lastFall = t;
                }
                continue;
            }
            if (lastFall > 0) {
                r.lowMinNs = std::min(r.lowMinNs, t - lastFall);
            }
            if (r.pulses == 0) {
                firstRise = t;
            } else if (t <= fullUntil) {
                r.stepMinNs = std::min(r.stepMinNs, t - lastRise);
                r.stepMaxNs = std::max(r.stepMaxNs, t - lastRise);
            }
            if (t <= fullUntil) {
                ++fullRises;
                lastFullRise = t;
            }
            ++r.pulses;
            lastRise = t;
        }
        if (fullRises > 1) {
            r.stepMeanNs =
                static_cast<double>(lastFullRise - firstRise) / static_cast<double>(fullRises - 1);
        }
    }

    // ---------------------------------------------------------------- CAN tool

    // The tool's frames in turn: a point-to-point write of a free register, a
    // broadcast write, a point-to-point read of the step count, a group
    // write. Each goes as soon as the bus is free, and a point-to-point
    // request waits for its answer: the answer's identifier loses arbitration
    // to every frame of the tool, so a tool that did not wait would keep the
    // node from ever answering. The bus then idles only while the node's
    // handler prepares an answer, and that pause, which the step timer does
    // not share, moves the following frames against the timer's counts.
    // The node's filters put all of its frames (point-to-point, broadcast,
    // group) in receive FIFO 1; FIFO 0 gets none.
    void sendNext() {
        if (!running_) {
            return;
        }
        const uint32_t k = frameIndex_++;
        vsim::CanFrame f{};
        f.dlc = 8;
        uint8_t cmd = CAN_CMD_WRITE;
        uint8_t reg = 70;
        switch (k % 4U) {
            case 0:
                f.id = CAN_STD_ID_P2P + kAddress;
                break;
            case 1:
                f.id = CAN_STD_ID_BROADCAST;
                reg = 71;
                break;
            case 2:
                f.id = CAN_STD_ID_P2P + kAddress;
                cmd = CAN_CMD_READ;
                reg = 52;
                break;
            default:
                f.id = CAN_STD_ID_MULTICAST + CAN_ZYP_Dev_1.groupId;
                reg = 72;
                break;
        }
        f.data[0] = cmd;
        f.data[1] = reg;
        const uint32_t raw = std::bit_cast<uint32_t>(static_cast<float>(k));
        std::memcpy(&f.data[2], &raw, 4);
        pending_ = f;
        node_.can().send(tool_, f);
    }

    void onBusFrame(const vsim::CanFrame& f) {
        const Time t = now();
        const Time len = f.bits() * 1000ULL;  // 1 us a bit
        if (load_.busyNs == 0) {
            load_.fromNs = t - len;
        }
        load_.busyNs += len;
        load_.toNs = t;
        if (f.id == CAN_STD_ID_RESPONSE + kAddress) {
            if (!awaiting_) {
                ++load_.badAnswers;
                return;
            }
            const bool same = f.data[0] == pending_.data[0] && f.data[1] == pending_.data[1] &&
                              f.data[7] == CAN_ERR_NONE &&
                              (pending_.data[0] != CAN_CMD_WRITE ||
                               std::memcmp(&f.data[2], &pending_.data[2], 4) == 0);
            ++(same ? load_.answers : load_.badAnswers);
            awaiting_ = false;
            node_.mcu().sched.cancel(&canTimeout_);
            sendNext();
        } else if (f.id == CAN_STD_ID_P2P + kAddress) {
            ++load_.p2p;
            awaiting_ = true;
            node_.mcu().sched.schedule(&canTimeout_, t + 1 * kMs);
        } else if (f.id == CAN_STD_ID_BROADCAST) {
            ++load_.broadcast;
            std::memcpy(&load_.lastBroadcast, &f.data[2], 4);
            sendNext();
        } else if (f.id == CAN_STD_ID_MULTICAST + static_cast<uint32_t>(CAN_ZYP_Dev_1.groupId)) {
            ++load_.group;
            std::memcpy(&load_.lastGroup, &f.data[2], 4);
            sendNext();
        } else {
            ++load_.otherFromNode;
        }
    }

    void onCanTimeout() {
        ++load_.missing;
        awaiting_ = false;
        sendNext();
    }

    // ------------------------------------------------------------ Modbus master

    static void AppendCrc(std::vector<uint8_t>& b) {
        uint16_t crc = 0xFFFF;
        for (const uint8_t v : b) {
            crc ^= v;
            for (int i = 0; i < 8; ++i) {
                crc = (crc & 1U) != 0U ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U)
                                       : static_cast<uint16_t>(crc >> 1);
            }
        }
        b.push_back(static_cast<uint8_t>(crc & 0xFF));
        b.push_back(static_cast<uint8_t>(crc >> 8));
    }

    Time charNs() const { return node_.mcu().usart2.charNs(); }

    // Requests one after another, each once the line has been silent for 4
    // character times after the answer to the one before: reads of 2, 10
    // and 20 holding registers, then a 260-byte request that overruns the
    // 254-byte receive buffer (its DMA completion interrupt fires at byte
    // 254) and that the node drops.
    void sendRequest() {
        const uint32_t j = requestIndex_++;
        std::vector<uint8_t> b;
        if (j % 4U == 3U) {
            b.assign(260, 0x00);
            b[0] = kAddress;
            b[1] = 0x03;
            expect_ = 0;
            ++load_.mbOverlong;
        } else {
            static constexpr uint16_t kCounts[] = {2, 10, 20};
            const uint16_t count = kCounts[j % 4U];
            const uint16_t start = static_cast<uint16_t>((j * 14U) % 60U);
            b = {kAddress,
                 0x03,
                 static_cast<uint8_t>(start >> 8),
                 static_cast<uint8_t>(start & 0xFF),
                 0x00,
                 static_cast<uint8_t>(count)};
            AppendCrc(b);
            expect_ = 5U + 2U * count;
            ++load_.mbReads;
        }
        open_ = true;
        disturbed_ = false;
        node_.rs485().send(b);
        // An over-long request has had its answer (none) when the line has
        // stayed silent after it; a read gets 20 ms.
        const Time end = now() + b.size() * charNs();
        node_.mcu().sched.schedule(&mbNext_, end + (expect_ == 0 ? 4 * charNs() : 20 * kMs));
    }

    // The node's bytes, taken as one frame once the line has been silent
    // for two character times.
    void onModbusByte(uint8_t v) {
        heard_.push_back(v);
        node_.mcu().sched.schedule(&mbSilence_, now() + 2 * charNs());
    }

    // Besides answering, the node puts a read request of its own on the line
    // once a second (to slave 1, register 0x201A). It talks over whatever is
    // on the line then: a request it overlaps is disturbed, and not held
    // against the node whatever becomes of it.
    void onSilence() {
        static constexpr uint8_t kPoll[] = {0x01, 0x03, 0x20, 0x1A, 0x00, 0x02, 0xEE, 0x0C};
        constexpr size_t n = sizeof kPoll;
        for (bool found = true; found;) {
            found = false;
            if (heard_.size() >= n && std::equal(kPoll, kPoll + n, heard_.begin())) {
                heard_.erase(heard_.begin(), heard_.begin() + n);
                found = true;
            } else if (heard_.size() >= n && std::equal(kPoll, kPoll + n, heard_.end() - n)) {
                heard_.erase(heard_.end() - n, heard_.end());
                found = true;
            }
            if (found) {
                ++load_.nodePolls;
                disturbed_ = disturbed_ || open_;
            }
        }
        if (!heard_.empty()) {
            const bool answer = open_ && expect_ != 0 && heard_.size() == expect_ &&
                                heard_[0] == kAddress && heard_[1] == 0x03;
            if (answer) {
                ++load_.mbAnswers;
            } else if (open_ && disturbed_) {
                ++load_.mbDisturbed;
            } else if (open_ && expect_ != 0) {
                ++load_.mbBadAnswers;
            } else {
                load_.mbUnexpected += heard_.size();
            }
            open_ = false;
            heard_.clear();
        }
        if (!open_) {
            node_.mcu().sched.schedule(&mbNext_, now() + 2 * charNs());
        }
    }

    void onModbusEvent() {
        if (mbSilence_.armed()) {
            return;  // the node is talking: the next request waits for silence
        }
        if (open_) {
            // No answer: right for an over-long request, a loss for a read.
            ++(expect_ == 0 ? load_.mbDropped : disturbed_ ? load_.mbDisturbed : load_.mbMissing);
            open_ = false;
        }
        if (running_) {
            sendRequest();
        } else {
            mbIdle_ = true;
        }
    }

    void startLoad() {
        load_ = Load{};
        running_ = true;
        mbIdle_ = false;
        sendNext();
        sendRequest();
    }
    bool loadIdle() const { return !awaiting_ && node_.can().queued(tool_) == 0 && mbIdle_; }

    vsim::Node& node_;
    int tool_;
    vsim::Event canTimeout_;
    vsim::Event mbNext_;
    vsim::Event mbSilence_;
    std::shared_ptr<std::vector<std::pair<Time, bool>>> edges_ =
        std::make_shared<std::vector<std::pair<Time, bool>>>();
    Load load_;
    bool running_ = false;
    // CAN tool.
    uint32_t frameIndex_ = 0;
    vsim::CanFrame pending_{};  // the last frame sent
    bool awaiting_ = false;
    // Modbus master.
    uint32_t requestIndex_ = 0;
    uint32_t expect_ = 0;         // answer bytes of the open request, 0 none
    bool open_ = false;           // a request waits for its answer
    bool disturbed_ = false;      // the node's own request overlapped it
    std::vector<uint8_t> heard_;  // the node's bytes since the line was last silent
    bool mbIdle_ = true;
};

}  // namespace topspeed

#endif

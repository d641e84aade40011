// Moves at the step timer's floor under the worst load the buses can put on
// the node's interrupts, on a virtual node in this process: the CAN tool and
// the Modbus master that make the load, and the runner that makes a move
// under it and measures its step output. Shared by the top-speed node test
// and its benchmark.
//
// The load is the heaviest the buses carry (CAN frames back to back, Modbus
// requests one after another) and, many times a move, set up for the longest
// handler chain between a compare match and the restart of the count: a
// match just after the 1 ms tick's handler is taken, and a DMA completion
// (an over-long Modbus request's 254th byte) and a CAN frame that arrive
// while it runs, both taken before the compare handler.
#ifndef TOP_SPEED_LOAD_H
#define TOP_SPEED_LOAD_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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
inline size_t late = 0;     // restarts more than MS_1_MIN_DELAY counts after their match
inline Time fullUntil = 0;  // the last compare event at full speed
inline void SetInterval(uint32_t value) {
    if (MSSTC_Dev_1.runState == MSSTC_STATE_FULL) {
        fullUntil = mcu->now();
    }
    if (attributed < edges->size()) {
        const Time after = mcu->now() - (*edges)[attributed].first;
        longest = std::max(longest, after);
        late += after > MS_1_MIN_DELAY * 1000U ? 1U : 0U;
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
    uint64_t broadcast = 0;   // broadcast frames, short ones (no write) included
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
    uint64_t chains = 0;                     // longest chains set up
    uint64_t chainsMissed = 0;               // ticks in a move aimed at but not set up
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
    Time restartMaxNs = 0;    // compare match to the handler's counter restart
    size_t lateRestarts = 0;  // restarts more than MS_1_MIN_DELAY us after their match
    Load load;
};

// The node's interrupt controller and step timer, run ahead in the twin's own
// timing (at the core's 72 MHz) from a moment when no handler runs: when the
// compare matches come, given the interrupts that will arrive meanwhile. A
// handler takes the entry latency (or the tail-chain from the one before)
// and its figure; one pending waits for the one that runs unless its
// priority is higher, and of those that wait the lower vector goes first.
// The compare handler restarts the count at the step timer's tick before its
// end, and the next match comes the interval's counts later; without a
// restart, a count more after the match before.
class ChainModel {
  public:
    struct Arrival {
        Time at;
        int exc;
    };

    // `countPhase`: where in the microsecond the step timer counts.
    ChainModel(const vsim::Mcu& m, uint32_t interval, Time countPhase)
        : t_(m.config.isr), nvic_(m.nvic), interval_(interval), phase_(countPhase % 1000) {}

    // The matches from `firstMatch` up to `until`.
    std::vector<Time> run(Time from, Time firstMatch, std::vector<Arrival> arrivals,
                          Time until) const {
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        struct Frame {
            int exc;
            Time end;
            Time remaining;
        };
        std::vector<Frame> frames;
        std::vector<Time> matches;
        uint64_t pending = 0;
        Time match = firstMatch;
        bool answered = true;  // the last match's handler has restarted the count
        size_t next = 0;
        for (Time now = from;;) {
            const Time end = frames.empty() ? vsim::kForever : frames.back().end;
            const Time arrival = next < arrivals.size() ? arrivals[next].at : vsim::kForever;
            now = std::min({end, arrival, match});
            if (now > until) {
                return matches;
            }
            bool chained = false;
            if (end == now) {
                const int exc = frames.back().exc;
                frames.pop_back();
                if (exc == kCompare && !answered) {
                    answered = true;
                    match = now - (now + 1000 - phase_) % 1000 + interval_ * 1000;
                }
                if (!frames.empty()) {
                    frames.back().end = now + frames.back().remaining;
                }
                chained = true;
            }
            for (; next < arrivals.size() && arrivals[next].at == now; ++next) {
                pending |= 1ULL << arrivals[next].exc;
            }
            if (match == now) {
                pending |= 1ULL << kCompare;
                matches.push_back(now);
                answered = false;
                match = now + (interval_ + 1U) * 1000;
            }
            const int exc =
                runnable(frames.empty() ? 256 : nvic_.priority(frames.back().exc), pending);
            if (exc >= 0) {
                pending &= ~(1ULL << exc);
                if (!frames.empty()) {
                    frames.back().remaining = frames.back().end - now;
                }
                const Time latency = chained ? t_.tailChainNs : t_.entryNs;
                frames.push_back({exc, now + latency + t_.handlerNs[exc], 0});
            }
        }
    }

    static constexpr int kCompare = vsim::ExcOf(TIM1_CC_IRQn);

  private:
    int runnable(int execPrio, uint64_t pending) const {
        int best = -1;
        for (uint64_t m = pending; m != 0U; m &= m - 1U) {
            const int i = __builtin_ctzll(m);
            if (nvic_.priority(i) < execPrio &&
                (best < 0 || nvic_.priority(i) < nvic_.priority(best))) {
                best = i;
            }
        }
        return best;
    }

    const vsim::IsrTiming& t_;
    const vsim::Nvic& nvic_;
    uint32_t interval_;
    Time phase_;
};

// The longest chain as the rig sets it up at a tick of the 1 ms timer: the
// tick's update, a compare match one core cycle later, then within the tick
// handler's first microsecond the DMA completion and the end of a CAN frame.
constexpr Time kMatchAfterTickNs = 14;
constexpr Time kFrameEndAfterTickNs = 300;
constexpr Time kDmaAfterTickNs = 600;

// A virtual node on a bench: its step output traced, a CAN tool that keeps
// the bus busy and a Modbus master on the RS-485 line, both of which set up
// the longest chain at ticks they aim at. Lives no longer than the node's
// last run.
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
          toolEvent_([this] { onToolEvent(); }),
          mbNext_([this] { onModbusEvent(); }),
          mbSilence_([this] { onSilence(); }),
          mbAimed_([this] { sendAimed(); }) {
        for (int dlc = 0; dlc <= 8; ++dlc) {
            vsim::CanFrame f{};
            f.id = CAN_STD_ID_BROADCAST;
            f.dlc = static_cast<uint8_t>(dlc);
            frameNs_[static_cast<size_t>(dlc)] = f.bits() * 1000ULL;  // 1 us a bit
        }
        node.can().addStation("watch", [this](const vsim::CanFrame& f) { onBusFrame(f); });
        node.mcu().sched.add(&canTimeout_);
        node.mcu().sched.add(&toolEvent_);
        node.mcu().sched.add(&mbNext_);
        node.mcu().sched.add(&mbSilence_);
        node.mcu().sched.add(&mbAimed_);
        auto e = edges_;
        node.mcu().pinObservers.push_back(
            [e](Time t, const vsim::GpioPort& p, int pin, bool level) {
                if (p.name() == 'A' && pin == 8) {
                    e->push_back({t, level});
                }
            });
        auto nss = nssRise_;
        node.mcu().pinObservers.push_back(
            [nss](Time t, const vsim::GpioPort& p, int pin, bool level) {
                if (p.name() == 'A' && pin == 15 && level) {
                    *nss = t;  // the encoder's select released: a read over
                }
            });
        auto taken = taken_;
        node.mcu().nvic.takeObservers.push_back(
            [taken](Time t, int exc) { (*taken)[static_cast<size_t>(exc)] = t; });
        node.rs485().onNodeByte = [this](uint8_t b) { onModbusByte(b); };
    }
    ~Rig() {
        for (vsim::Event* ev : {&canTimeout_, &toolEvent_, &mbNext_, &mbSilence_, &mbAimed_}) {
            node_.mcu().sched.cancel(ev);
        }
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
    // Boot, and the start-up move over; then the phases of the 1 ms tick and
    // of SysTick, from the times their handlers are taken on an idle node,
    // and the time a move's start takes in its main-loop pass.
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
        runFor(3 * kMs);
        tickPhase_ = (*taken_)[kTick] % kMs;
        sysTickPhase_ = (*taken_)[kSysTick] % kMs;
        measurePassLead();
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

        // The move starts in the main-loop pass that takes the 100 ms flag,
        // once the encoder is read, and the step timer counts from there. The
        // pass is made to begin so that the timer's counts fall one core
        // cycle after the tick's in every millisecond. Meanwhile no CAN frame
        // ends and the node sends no Modbus answer, so nothing holds the
        // tick's handler or the pass back.
        const Time tick = flagTick(now() + 10 * kMs);  // the next flag
        const Time pass = tick + 2000 + (kMatchAfterTickNs + 1000 - passLead_ % 1000) % 1000;
        canQuiet_ = {tick - 3000, pass + passLead_ + 1000};
        mbQuiet_ = {tick - 1 * kMs, canQuiet_.second};
        startLoad();  // the bus and the line busy before the first step
        probe::inner = op;
        probe::mcu = &node_.mcu();
        probe::edges = edges_.get();
        probe::attributed = edges_->size();
        probe::longest = 0;
        probe::late = 0;
        probe::fullUntil = 0;
        MSSTC_Dev_1.setTimerCompare = probe::SetInterval;
        const size_t edge0 = edges_->size();
        const int64_t driver0 = node_.motor().driverSteps();
        RGF_MOTOR_STEP_COUNT = static_cast<float>(m.steps);
        RGF_MOTOR_RUN = 1;
        moveSteps_ = m.steps;
        CutPass(node_, tick, pass);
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
        r.lateRestarts = probe::late;
        r.driverSteps = std::abs(node_.motor().driverSteps() - driver0);
        Measure(*edges_, edge0, probe::fullUntil, r);
        r.load = load_;
        return r;
    }

  private:
    static constexpr size_t kTick = vsim::ExcOf(TIM4_IRQn);
    static constexpr size_t kSysTick = 15;

    // The first tick of the 1 ms timer at or after t.
    Time tickAtOrAfter(Time t) const { return t + (tickPhase_ + kMs - t % kMs) % kMs; }

    // The first tick at or after `after` that raises the 100 ms flag, away
    // from the node's own Modbus request (which holds the main loop while it
    // goes out). Runs to between two ticks, where the flag's count is read,
    // and past each flag that does not do.
    Time flagTick(Time after) {
        const HW_TIMER_ZYP_Dev& t = HW_TIMER_ZYP_Dev_4;
        for (;;) {
            do {
                node_.run(tickAtOrAfter(now() + 100000) - 50000, nullptr);
            } while (t.ms100_f != 0U);
            const Time tick = tickAtOrAfter(now()) + (99U - t.ms100) * kMs;
            const Time poll = nodePollTick();
            if (tick >= after && (tick < poll || tick >= poll + 3 * kMs)) {
                return tick;
            }
            node_.run(tick + 1000, nullptr);
        }
    }

    // Cuts the run so that the main-loop pass that takes the flag raised at
    // `tick` begins at `pass` (after the tick's handler): the pass that runs
    // at the cut just before the tick sees no flag yet, and lasts longer.
    static void CutPass(vsim::Node& node, Time tick, Time pass) {
        node.run(tick - 3000, nullptr);
        node.run(pass, nullptr);
    }

    // The pass that takes the 100 ms flag reads the encoder (over SPI, which
    // takes time) before it starts a move: how long, from the pass's begin
    // to the end of the read.
    void measurePassLead() {
        const Time tick = flagTick(now());
        const Time pass = tick + 2000;
        CutPass(node_, tick, pass);
        runFor(1 * kMs);
        if (*nssRise_ > pass) {
            passLead_ = *nssRise_ - pass;
        }
    }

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
    //
    // Before a tick the Modbus master has aimed at, the tool takes the frames
    // it sends from a plan instead (see planChain).
    void toolNext() {
        if (!running_ || toolState_ != ToolState::Stream) {
            return;
        }
        while (!aimed_.empty() && aimed_.front() < now() + kAimNs / 2) {
            missed(aimed_.front());  // too close to set up
            aimed_.pop_front();
        }
        if (!aimed_.empty() && now() + kAimNs >= aimed_.front()) {
            // The handler of the frame just ended, and the compare handler it
            // may hold back, finish before the plan is made.
            toolState_ = ToolState::Settling;
            node_.mcu().sched.schedule(&toolEvent_, now() + kSettleNs);
            return;
        }
        if (now() < canQuiet_.second && now() + frameNs_[8] >= canQuiet_.first) {
            node_.mcu().sched.schedule(&toolEvent_, canQuiet_.second);
            return;
        }
        sendNext();
    }

    void sendNext() {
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

    // A frame of a plan: broadcast and group writes in turn, with `dlc`
    // bytes; one of fewer than six bytes is no command, and the node drops
    // it. None is answered, so the plan's times hold.
    void sendPlanned(uint8_t dlc) {
        const uint32_t k = frameIndex_++;
        vsim::CanFrame f{};
        f.dlc = dlc;
        const bool group = (k & 1U) != 0U;
        f.id = group ? CAN_STD_ID_MULTICAST + CAN_ZYP_Dev_1.groupId : CAN_STD_ID_BROADCAST;
        f.data[0] = CAN_CMD_WRITE;
        f.data[1] = group ? 72 : 71;
        const uint32_t raw = std::bit_cast<uint32_t>(static_cast<float>(k));
        std::memcpy(&f.data[2], &raw, 4);
        node_.can().send(tool_, f);
    }

    void onToolEvent() {
        switch (toolState_) {
            case ToolState::Stream:
                toolNext();  // a pause is over
                break;
            case ToolState::Settling:
                if (node_.mcu().nvic.busy()) {
                    node_.mcu().sched.schedule(&toolEvent_, now() + 1000);
                    break;
                }
                planned_.clear();
                if (!planChain(aimed_.front())) {
                    missed(aimed_.front());
                    aimed_.pop_front();
                    toolState_ = ToolState::Stream;
                    toolNext();
                    break;
                }
                aimed_.pop_front();
                ++load_.chains;
                toolState_ = ToolState::Planned;
                nextPlanned_ = 0;
                node_.mcu().sched.schedule(&toolEvent_, planned_[0].start);
                break;
            case ToolState::Planned:
                sendPlanned(planned_[nextPlanned_].dlc);
                if (++nextPlanned_ < planned_.size()) {
                    node_.mcu().sched.schedule(&toolEvent_, planned_[nextPlanned_].start);
                }
                break;
        }
    }

    // The move runs at full speed now and will still at `tick`.
    bool fullSpeedThrough(Time tick) const {
        const vsim::Timer& tim = node_.mcu().tim1;
        const uint32_t counted = MSSTC_Dev_1.stepCountCurrent;
        const Time left = moveSteps_ - std::min(moveSteps_, counted);
        const Time stepNs = 2 * (tim.autoreload() + 2U) * 1000U;  // two compare events
        return MSSTC_Dev_1.runState == MSSTC_STATE_FULL && tim.running() &&
               now() + left * stepNs > tick + 100000;
    }

    // An aimed tick with no chain set up; only counted within a move.
    void missed(Time tick) {
        if (fullSpeedThrough(tick)) {
            ++load_.chainsMissed;
        }
    }

    // Frames to send from now, the bus being free and no handler running,
    // so that a compare match comes one core cycle after `tick` and a frame
    // ends kFrameEndAfterTickNs after it. Between two compare events the
    // count restarts at the tick before the handler's end, so a frame whose
    // handler holds the compare handler back past a tick of the step timer
    // moves every later match by a count or more: the plan's first frames
    // end where they move the matches onto the one wanted, those after it
    // end where they move none, and the last ends at the tick. Each is
    // tried on the model of the node's interrupts; false when no plan
    // reaches the tick (the move too near its end, or no room).
    bool planChain(Time tick) {
        const vsim::Mcu& mcu = node_.mcu();
        const vsim::Timer& tim = mcu.tim1;
        const Time t0 = now();
        const uint32_t interval = tim.autoreload();
        const uint32_t count = tim.counter();
        const Time eventNs = (interval + 2U) * 1000U;  // a match and a restart
        if (!fullSpeedThrough(tick) || count >= interval || edges_->empty()) {
            return false;
        }
        const Time phase = edges_->back().first % 1000;  // matches fall on the timer's ticks
        const Time lastTick = t0 - (t0 + 1000 - phase) % 1000;
        const Time firstMatch = lastTick + (interval - count) * 1000;
        const Time offset = (phase + 1000 - tickPhase_ % 1000) % 1000;
        const Time target = tick + (offset == 0 ? 1000 : offset);
        const Time frameEnd = tick + kFrameEndAfterTickNs;
        const Time until = tick + 20000;

        const ChainModel model(mcu, interval, phase);
        std::vector<ChainModel::Arrival> fixed;
        for (Time t = tickAtOrAfter(t0); t <= until; t += kMs) {
            fixed.push_back({t, static_cast<int>(kTick)});
        }
        for (Time t = t0 + (sysTickPhase_ + kMs - t0 % kMs) % kMs; t <= until; t += kMs) {
            fixed.push_back({t, static_cast<int>(kSysTick)});
        }
        fixed.push_back({tick + kDmaAfterTickNs, vsim::ExcOf(DMA1_Channel6_IRQn)});
        fixed.push_back({frameEnd, vsim::ExcOf(CAN1_RX1_IRQn)});
        // Counts the matches still have to move to reach the target, 0 when
        // one is on it, with `extra` as one more frame's end.
        auto countsShort = [&](Time extra) {
            std::vector<ChainModel::Arrival> a = fixed;
            for (const Planned& p : planned_) {
                a.push_back({p.start + frameNs_[p.dlc], vsim::ExcOf(CAN1_RX1_IRQn)});
            }
            if (extra != 0) {
                a.push_back({extra, vsim::ExcOf(CAN1_RX1_IRQn)});
            }
            Time last = 0;
            for (const Time m : model.run(t0, firstMatch, std::move(a), until)) {
                last = m <= target ? m : last;
            }
            return last == 0 ? vsim::kForever : (target - last) / 1000;
        };
        // The longest frame that ends at `end` and starts at `from` or later.
        auto longest = [&](Time from, Time end) -> int {
            for (int dlc = 8; dlc >= 0; --dlc) {
                if (from + frameNs_[static_cast<size_t>(dlc)] <= end) {
                    return dlc;
                }
            }
            return -1;
        };

        Time free = t0;  // the bus free from
        Time shortBy = countsShort(0);
        // Moves: of the frames that end before a match within reach, the one
        // that leaves the fewest counts, then the least idle time.
        while (shortBy != 0) {
            if (shortBy == vsim::kForever) {
                return false;
            }
            Time bestShort = shortBy, bestIdle = vsim::kForever, bestEnd = 0;
            int bestDlc = -1;
            for (Time end = free + frameNs_[0]; end < free + frameNs_[8] + 2 * eventNs;
                 end += 100) {
                const int dlc = longest(free, end);
                const Time left = countsShort(end);
                const Time idleNs = end - free - frameNs_[static_cast<size_t>(dlc)];
                if (left < bestShort ||
                    (left == bestShort && left < shortBy && idleNs < bestIdle)) {
                    bestShort = left;
                    bestIdle = idleNs;
                    bestEnd = end;
                    bestDlc = dlc;
                }
            }
            if (bestDlc < 0 || bestEnd + frameNs_[0] > frameEnd) {
                return false;
            }
            planned_.push_back(
                {bestEnd - frameNs_[static_cast<size_t>(bestDlc)], static_cast<uint8_t>(bestDlc)});
            free = bestEnd;
            shortBy = bestShort;
        }
        // Frames that move no match, while another fits before the last.
        while (frameEnd - free >= 2 * frameNs_[0]) {
            const Time room = frameEnd - free - frameNs_[0];  // the last frame still fits
            bool placed = false;
            for (Time idleNs = 0; idleNs < 2 * eventNs && !placed; idleNs += 500) {
                for (int dlc = 8; dlc >= 0 && !placed; --dlc) {
                    const Time end = free + idleNs + frameNs_[static_cast<size_t>(dlc)];
                    if (end - free <= room && countsShort(end) == 0) {
                        planned_.push_back({free + idleNs, static_cast<uint8_t>(dlc)});
                        free = end;
                        placed = true;
                    }
                }
            }
            if (!placed) {
                break;  // the bus idles until the last frame
            }
        }
        const int last = longest(free, frameEnd);
        if (last < 0) {
            return false;
        }
        planned_.push_back(
            {frameEnd - frameNs_[static_cast<size_t>(last)], static_cast<uint8_t>(last)});
        return countsShort(0) == 0;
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
            toolNext();
            return;
        }
        if (f.id == CAN_STD_ID_P2P + kAddress) {
            ++load_.p2p;
            awaiting_ = true;
            node_.mcu().sched.schedule(&canTimeout_, t + 1 * kMs);
            return;
        }
        if (f.id == CAN_STD_ID_BROADCAST) {
            ++load_.broadcast;
            if (f.dlc >= 6) {
                std::memcpy(&load_.lastBroadcast, &f.data[2], 4);
            }
        } else if (f.id == CAN_STD_ID_MULTICAST + static_cast<uint32_t>(CAN_ZYP_Dev_1.groupId)) {
            ++load_.group;
            if (f.dlc >= 6) {
                std::memcpy(&load_.lastGroup, &f.data[2], 4);
            }
        } else {
            ++load_.otherFromNode;
            return;
        }
        if (toolState_ == ToolState::Planned && nextPlanned_ == planned_.size() &&
            node_.can().queued(tool_) == 0) {
            toolState_ = ToolState::Stream;  // the plan's last frame has ended
        }
        toolNext();
    }

    void onCanTimeout() {
        ++load_.missing;
        awaiting_ = false;
        toolNext();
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
    // 254) and that the node drops. The over-long request waits (less than
    // a millisecond, or until the node's own request is over) until its
    // 254th byte lands kDmaAfterTickNs after a tick, and the CAN tool sets
    // up the longest chain there. Nothing is sent that the node would hear
    // or answer while a move is being started.
    void sendRequest() {
        const uint32_t j = requestIndex_;
        auto clashes = [](Time from, Time to, std::pair<Time, Time> span) {
            return from < span.second && to > span.first;
        };
        if (j % 4U == 3U) {
            // Neither over the node's own request, which would cost it bytes,
            // nor over the start of the move.
            const Time lead = 254 * charNs();
            const std::pair<Time, Time> poll{nodePollTick(), nodePollTick() + 2 * kMs};
            Time tick = tickAtOrAfter(now() + lead);
            for (bool moved = true; moved;) {
                moved = false;
                const Time from = tick + kDmaAfterTickNs - lead;
                for (const auto& span : {poll, mbQuiet_}) {
                    if (clashes(from, from + 261 * charNs(), span)) {
                        tick = tickAtOrAfter(span.second + lead);
                        moved = true;
                    }
                }
            }
            ++requestIndex_;
            aimed_.push_back(tick);
            aimedBytes_.assign(260, 0x00);
            aimedBytes_[0] = kAddress;
            aimedBytes_[1] = 0x03;
            node_.mcu().sched.schedule(&mbAimed_, tick + kDmaAfterTickNs - lead);
            return;
        }
        static constexpr uint16_t kCounts[] = {2, 10, 20};
        const uint16_t count = kCounts[j % 4U];
        const uint16_t start = static_cast<uint16_t>((j * 14U) % 60U);
        std::vector<uint8_t> b = {kAddress,
                                  0x03,
                                  static_cast<uint8_t>(start >> 8),
                                  static_cast<uint8_t>(start & 0xFF),
                                  0x00,
                                  static_cast<uint8_t>(count)};
        AppendCrc(b);
        // The node's answer holds its main loop while it goes out.
        const uint32_t answer = 5U + 2U * count;
        if (clashes(now(), now() + (b.size() + 3U + answer) * charNs(), mbQuiet_)) {
            node_.mcu().sched.schedule(&mbNext_, mbQuiet_.second);
            return;
        }
        ++requestIndex_;
        expect_ = answer;
        ++load_.mbReads;
        put(b);
    }

    // The tick after which the node puts its own request on the line.
    Time nodePollTick() const {
        const HW_TIMER_ZYP_Dev& t = HW_TIMER_ZYP_Dev_4;
        if (t.s1_f != 0U) {
            return now();
        }
        return tickAtOrAfter(now()) + (HW_TIMER_ZYP_S1_TICKS - 1U - t.s1) * kMs;
    }

    void sendAimed() {
        expect_ = 0;
        ++load_.mbOverlong;
        put(aimedBytes_);
    }

    void put(const std::vector<uint8_t>& b) {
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
        if (!open_ && !mbAimed_.armed()) {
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
        aimed_.clear();
        toolState_ = ToolState::Stream;
        node_.mcu().sched.cancel(&toolEvent_);
        toolNext();
        sendRequest();
    }
    bool loadIdle() const {
        return !awaiting_ && node_.can().queued(tool_) == 0 && mbIdle_ && !mbAimed_.armed();
    }

    // How long before an aimed tick the tool stops its stream and plans, and
    // how long it lets the handlers settle first.
    static constexpr Time kAimNs = 950000;
    static constexpr Time kSettleNs = 6000;

    vsim::Node& node_;
    int tool_;
    vsim::Event canTimeout_;
    vsim::Event toolEvent_;
    vsim::Event mbNext_;
    vsim::Event mbSilence_;
    vsim::Event mbAimed_;
    std::shared_ptr<std::vector<std::pair<Time, bool>>> edges_ =
        std::make_shared<std::vector<std::pair<Time, bool>>>();
    // When each exception was last taken.
    std::shared_ptr<std::array<Time, vsim::kExceptions>> taken_ =
        std::make_shared<std::array<Time, vsim::kExceptions>>();
    Time tickPhase_ = 0;     // of the 1 ms tick's update, in the millisecond
    Time sysTickPhase_ = 0;  // of SysTick
    Time passLead_ = 0;      // from a pass's begin to where it may start a move
    std::shared_ptr<Time> nssRise_ = std::make_shared<Time>(0);
    uint32_t moveSteps_ = 0;
    Load load_;
    bool running_ = false;
    std::deque<Time> aimed_;  // ticks the Modbus master has aimed an over-long request at
    // CAN tool.
    enum class ToolState { Stream, Settling, Planned };
    struct Planned {
        Time start;
        uint8_t dlc;
    };
    std::array<Time, 9> frameNs_{};  // bus time of a standard frame by its data length
    ToolState toolState_ = ToolState::Stream;
    std::vector<Planned> planned_;
    size_t nextPlanned_ = 0;
    std::pair<Time, Time> canQuiet_{};  // no frame of the tool ends in between
    uint32_t frameIndex_ = 0;
    vsim::CanFrame pending_{};  // the last point-to-point request sent
    bool awaiting_ = false;
    // Modbus master.
    uint32_t requestIndex_ = 0;
    uint32_t expect_ = 0;         // answer bytes of the open request, 0 none
    bool open_ = false;           // a request waits for its answer
    bool disturbed_ = false;      // the node's own request overlapped it
    std::vector<uint8_t> heard_;  // the node's bytes since the line was last silent
    std::vector<uint8_t> aimedBytes_;
    std::pair<Time, Time> mbQuiet_{};  // the node neither hears nor answers a request
    bool mbIdle_ = true;
};

}  // namespace topspeed

#endif

// Nodes on one CAN bus and one RS-485 line: what a controller sends reaches
// the right nodes, in the bus's order, in one virtual time; what several
// stations send on the line at once garbles as on a real line.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "machine.h"
#include "node_json.h"
#include "register_frame.h"

namespace {

constexpr uint64_t kMs = 1000000ULL;

std::vector<std::vector<std::string>> Nodes(int n) {
    std::vector<std::vector<std::string>> out;
    for (int a = 1; a <= n; ++a) {
        out.push_back({"--address", std::to_string(a), "--quiet"});
    }
    return out;
}

class MachineTest : public ::testing::Test {
  protected:
    void Make(int n) {
        machine_ = std::make_unique<vsim::Machine>(VELKOR_NODE_UNIT, Nodes(n));
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        machine_->recordCarried(true);
    }
    std::string Json(size_t i) { return machine_->node(i).json(); }
    std::unique_ptr<vsim::Machine> machine_;
};

// Group 5 on nodes 1 and 2, then one group frame sets 800 steps and starts
// the move: nodes 1 and 2 turn 800 microsteps more than the start-up
// revolution left them, node 3 stays where that left it.
TEST_F(MachineTest, AGroupFrameReachesExactlyItsGroup) {
    Make(3);
    machine_->run(1500 * kMs);
    std::vector<std::string> before;
    for (size_t i = 0; i < 3; ++i) {
        before.push_back(JsonField(Json(i), "rotor_deg"));
        EXPECT_EQ(std::stod(before.back()), -360.0) << "node " << i + 1 << " after start-up";
    }
    machine_->sendCan(Frame(0x201, 2, 2, 5.0f), 1500 * kMs);
    machine_->sendCan(Frame(0x202, 2, 2, 5.0f), 1500 * kMs);
    machine_->sendCan(Frame(0x105, 2, 51, 800.0f), 1700 * kMs);
    machine_->sendCan(Frame(0x105, 2, 50, 1.0f), 1700 * kMs);
    machine_->run(4000 * kMs);
    for (size_t i = 0; i < 3; ++i) {
        const std::string j = Json(i);
        EXPECT_EQ(JsonField(j, "RGF_MOTOR_RUN_STATE"), "0") << "node " << i + 1;
        if (i < 2) {
            EXPECT_EQ(JsonField(j, "RGF_SYS_GROUP_ID"), "5");
            EXPECT_EQ(JsonField(j, "RGF_MOTOR_CURRENT_STEPS"), "800") << "node " << i + 1;
            // 800 microsteps are half a turn, in direction 0 as the start-up move.
            EXPECT_EQ(std::stod(JsonField(j, "rotor_deg")), -540.0) << "node " << i + 1;
        } else {
            EXPECT_EQ(JsonField(j, "RGF_SYS_GROUP_ID"), "0");
            EXPECT_EQ(JsonField(j, "RGF_MOTOR_CURRENT_STEPS"), "1600");
            EXPECT_EQ(JsonField(j, "rotor_deg"), before[i]);
        }
    }
    // The two point-to-point writes were answered by their nodes; the group
    // frames were not.
    std::vector<uint32_t> answers;
    for (const auto& c : machine_->carried()) {
        if (c.sender >= 0) {
            answers.push_back(c.frame.id);
        }
    }
    EXPECT_EQ(answers, (std::vector<uint32_t>{0x301, 0x302}));
}

TEST_F(MachineTest, ABroadcastReachesEveryNodeAndAMoveForOneLeavesTheOthersStill) {
    Make(3);
    machine_->run(1500 * kMs);
    machine_->sendCan(Frame(0x0FF, 2, 22, 41.5f), 1500 * kMs);  // RGF_MOTOR_FAN_LOW_T
    machine_->sendCan(Frame(0x202, 2, 51, 400.0f), 1500 * kMs);
    machine_->sendCan(Frame(0x202, 2, 50, 1.0f), 1500 * kMs);
    machine_->run(3000 * kMs);
    for (size_t i = 0; i < 3; ++i) {
        const std::string j = Json(i);
        EXPECT_EQ(JsonField(j, "RGF_MOTOR_FAN_LOW_T"), "41.5") << "node " << i + 1;
        EXPECT_EQ(std::stod(JsonField(j, "rotor_deg")), i == 1 ? -450.0 : -360.0)
            << "node " << i + 1;
    }
}

// Node 3 is asked first, node 2 next; higher-priority frames of the outside
// keep the bus until both answers wait: they then go in identifier order,
// node 2's 0x302 before node 3's 0x303.
TEST_F(MachineTest, AnswersWaitingTogetherGoInIdentifierOrder) {
    Make(3);
    machine_->run(1000 * kMs);
    const uint64_t t = 1000 * kMs;
    machine_->sendCan(Frame(0x203, 1, 1), t);
    machine_->sendCan(Frame(0x202, 1, 1), t);
    machine_->sendCan(Frame(0x050, 2, 99, 0.0f), t);
    machine_->sendCan(Frame(0x050, 2, 99, 0.0f), t);
    machine_->run(1100 * kMs);
    std::vector<uint32_t> order;
    uint64_t last = 0;
    for (const auto& c : machine_->carried()) {
        order.push_back(c.frame.id);
        EXPECT_GE(c.startNs, last) << "frames overlap on the bus";
        last = c.endNs;
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0x203, 0x202, 0x050, 0x050, 0x302, 0x303}));
    // Each answer carries its node's address.
    for (const auto& c : machine_->carried()) {
        if (c.frame.id == 0x302 || c.frame.id == 0x303) {
            float v = 0;
            std::memcpy(&v, &c.frame.data[2], 4);
            EXPECT_EQ(v, static_cast<float>(c.frame.id - 0x300));
        }
    }
}

// The same machine run twice gives the same nodes and the same bus.
TEST_F(MachineTest, SameInputsSameRun) {
    std::vector<std::string> runs;
    for (int k = 0; k < 2; ++k) {
        Make(2);
        machine_->sendCan(Frame(0x0FF, 2, 51, 300.0f), 700 * kMs);
        machine_->sendCan(Frame(0x0FF, 2, 50, 1.0f), 700 * kMs);
        machine_->sendCan(Frame(0x201, 1, 52), 900 * kMs);
        machine_->run(1500 * kMs);
        std::string all = Json(0) + Json(1);
        for (const auto& c : machine_->carried()) {
            all += std::to_string(c.sender) + ":" + std::to_string(c.frame.id) + "@" +
                   std::to_string(c.endNs) + ";";
        }
        runs.push_back(all);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// A UART's reading of the line where stations send at once: the same byte
// at the same instant is heard as one, differing bits give 0 (the dominant
// level), a start bit that falls on another's stop bit a framing error, one
// that falls mid-bit disagreeing samples (noise).
TEST(SharedLine, WhatAReceiverMakesOfStationsSendingAtOnce) {
    using L = vsim::SharedLine;
    const uint64_t c = L::kCharNs;
    struct Case {
        const char* what;
        std::vector<L::Sent> on;
        uint8_t byte;
        uint8_t error;
    };
    const Case cases[] = {
        {"one station", {{0, 0x55, 0}}, 0x55, 0},
        {"the same byte together", {{0, 0x55, 0}, {0, 0x55, 1}}, 0x55, 0},
        {"different bytes together", {{0, 0x0F, 0}, {0, 0xF0, 1}}, 0x00, 0},
        {"a start bit on the stop bit",
         {{0, 0xFF, 0}, {c * 9 / 10, 0xFF, 1}},
         0xFF,
         VELKOR_LINE_FRAMING},
        {"a start bit mid-bit", {{0, 0xFF, 0}, {c * 45 / 100, 0xFF, 1}}, 0xF7, VELKOR_LINE_NOISE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const L::Heard h = L::Sample(k.on, 0);
        EXPECT_TRUE(h.ok);
        EXPECT_EQ(h.byte, k.byte);
        EXPECT_EQ(h.error, k.error);
    }
    EXPECT_FALSE(L::Level({{0, 0x55, 0}}, 0));      // the start bit
    EXPECT_TRUE(L::Level({{0, 0x55, 0}}, c / 10));  // data bit 0 of 0x55
    EXPECT_TRUE(L::Level({{0, 0x55, 0}}, c));       // after the stop bit: undriven
}

// Every node sends its poll frame once a second, addressed to slave 1. Nodes
// that left reset on the same nanosecond send it bit for bit together, and a
// master hears one clean frame; nodes powered up 373 us apart (as velkor-sim
// --nodes starts them) overlap: the master hears framing errors and never
// the frame whole, and node 1, which the frames address, answers the
// damaged requests it catches between its own.
TEST(MachineLine, SixteenPollFramesMeetOnOneLine) {
    const std::vector<uint8_t> poll = {0x01, 0x03, 0x20, 0x1A, 0x00, 0x02, 0xEE, 0x0C};
    for (const bool staggered : {false, true}) {
        SCOPED_TRACE(staggered ? "powered up 373 us apart" : "powered up together");
        std::vector<std::vector<std::string>> opts;
        for (int a = 0; a < 16; ++a) {
            opts.push_back({"--address", std::to_string(a), "--quiet", "--power-on-us",
                            std::to_string(staggered ? 373 * a : 0)});
        }
        vsim::Machine m(VELKOR_NODE_UNIT, opts);
        ASSERT_TRUE(m.ok()) << m.error();
        std::vector<VelkorLineChar> heard;
        m.line().addStation("master", [&](const VelkorLineChar& ch) { heard.push_back(ch); });
        char* text = nullptr;
        size_t size = 0;
        FILE* log = open_memstream(&text, &size);
        std::vector<std::string> names;
        for (int a = 0; a < 16; ++a) {
            names.push_back("node" + std::to_string(a));
        }
        m.line().logTo(log, names);
        m.run(1200 * kMs);
        m.line().flushLog(UINT64_MAX);
        std::fclose(log);
        std::istringstream lines(text);
        std::free(text);
        int polls = 0;
        int answers = 0;
        for (std::string line; std::getline(lines, line);) {
            polls += line.find(">line 01 03 20 1A 00 02 EE 0C") != std::string::npos ? 1 : 0;
            // (an answer right after node 1's own frame shares its line)
            answers += line.find("node1>line") != std::string::npos &&
                               line.find(" 01 83 ") != std::string::npos
                           ? 1
                           : 0;
        }
        EXPECT_EQ(polls, 16);  // every node sent its frame
        std::vector<uint8_t> bytes;
        int errors = 0;
        for (const VelkorLineChar& ch : heard) {
            bytes.push_back(ch.byte);
            errors += ch.error != 0 ? 1 : 0;
        }
        const bool whole =
            std::search(bytes.begin(), bytes.end(), poll.begin(), poll.end()) != bytes.end();
        if (!staggered) {
            EXPECT_EQ(bytes, poll);
            EXPECT_EQ(errors, 0);
            EXPECT_EQ(answers, 0);  // node 1 was sending too and heard none of it
        } else {
            EXPECT_FALSE(whole);
            EXPECT_GT(errors, 0);
            EXPECT_GT(answers, 0);
        }
    }
}

}  // namespace

namespace {

std::string Json(vsim::Machine& m, size_t i) {
    return m.node(i).json();
}

// Emergency stops broadcast to a machine of three nodes at 280 rad/s, at 100
// instants spread over closed-loop moves and speed-mode runs: on every node
// the pulses on MS_STEP, the steps its driver took, register 52 and the
// change of register 15 are one count. Before, a node's last pulse could be
// cut to 12 ns, which the driver ignored but both registers counted.
TEST(MachineStops, EmergencyStopsCountWhatEveryDriverTook) {
    vsim::Machine m(VELKOR_NODE_UNIT, Nodes(3));
    ASSERT_TRUE(m.ok()) << m.error();
    m.run(1500 * kMs);
    auto all = [&](uint8_t reg, float value, uint64_t at) {
        m.sendCan(Frame(0x0FF, 2, reg, value), at);
    };
    uint64_t t = 1500 * kMs;
    all(42, 280.0f, t);
    all(51, 3200.0f, t);
    for (int k = 0; k < 100; ++k) {
        SCOPED_TRACE(testing::Message() << "instant " << k);
        const int mode = k < 50 ? 0 : 2;
        struct Before {
            int64_t pulses, driver;
            double position;
        };
        std::vector<Before> before;
        for (size_t i = 0; i < 3; ++i) {
            const std::string j = Json(m, i);
            before.push_back({std::stoll(JsonField(j, "step_pulses")),
                              std::stoll(JsonField(j, "driver_steps")),
                              std::stod(JsonField(j, "RGF_MOTOR_POSITION_STEPS"))});
        }
        all(46, static_cast<float>(mode), t + 10 * kMs);
        all(50, 1.0f, t + 20 * kMs);
        // The nodes take the start at their own 100 ms cycles; the stop
        // falls 100 to 700 ms later, over ramps and full speed.
        const uint64_t stop = t + 120 * kMs + static_cast<uint64_t>(k % 50) * 12 * kMs + 3771 * k;
        all(50, 2.0f, stop);
        t = stop + 400 * kMs;
        m.run(t);
        for (size_t i = 0; i < 3; ++i) {
            const std::string j = Json(m, i);
            const int64_t pulses = std::stoll(JsonField(j, "step_pulses")) - before[i].pulses;
            const int64_t driver = before[i].driver - std::stoll(JsonField(j, "driver_steps"));
            const int64_t counted = std::stoll(JsonField(j, "RGF_MOTOR_CURRENT_STEPS"));
            const double commanded =
                before[i].position - std::stod(JsonField(j, "RGF_MOTOR_POSITION_STEPS"));
            EXPECT_EQ(JsonField(j, "RGF_MOTOR_RUN_STATE"), "0") << "node " << i + 1;
            EXPECT_TRUE(pulses > 0 && driver == pulses && counted == pulses &&
                        commanded == static_cast<double>(pulses))
                << "node " << i + 1 << ": pulses " << pulses << ", driver " << driver
                << ", register 52 " << counted << ", register 15 " << commanded;
        }
    }
}

}  // namespace

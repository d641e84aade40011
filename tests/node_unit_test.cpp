// Several nodes in one process, each a copy of the node unit with its own
// firmware state.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "node_json.h"
#include "unit_loader.h"

namespace {

constexpr uint64_t kMs = 1000000ULL;

std::unique_ptr<vsim::LoadedNode> Load(std::vector<std::string> options) {
    options.push_back("--quiet");
    auto n = std::make_unique<vsim::LoadedNode>(VELKOR_NODE_UNIT, options);
    EXPECT_TRUE(n->ok()) << n->error();
    return n;
}

// The value of a key in the node's JSON report, as text.

TEST(NodeUnit, EachCopyKeepsItsOwnFirmwareState) {
    std::vector<std::unique_ptr<vsim::LoadedNode>> nodes;
    for (int address = 1; address <= 3; ++address) {
        nodes.push_back(Load({"--address", std::to_string(address)}));
        ASSERT_TRUE(nodes.back()->ok());
    }
    for (auto& n : nodes) {
        n->run(300 * kMs);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string j = nodes[static_cast<size_t>(i)]->json();
        EXPECT_EQ(JsonField(j, "RGF_SYS_ADDR"), std::to_string(i + 1));
        EXPECT_EQ(nodes[static_cast<size_t>(i)]->now(), 300 * kMs);
    }
    // Running one node moves only its own clock and its own motor: the
    // start-up revolution ends on node 1 alone.
    const std::string before = nodes[1]->json();
    nodes[0]->run(1000 * kMs);
    EXPECT_EQ(nodes[0]->now(), 1000 * kMs);
    EXPECT_EQ(nodes[1]->now(), 300 * kMs);
    EXPECT_EQ(nodes[1]->json(), before);
    EXPECT_EQ(JsonField(nodes[0]->json(), "RGF_MOTOR_CURRENT_STEPS"), "1600");
    EXPECT_NE(JsonField(before, "RGF_MOTOR_CURRENT_STEPS"), "1600");
}

TEST(NodeUnit, CopiesWithTheSameInputsGiveTheSameRun) {
    auto a = Load({"--address", "2", "--encoder-offset", "777"});
    auto b = Load({"--address", "2", "--encoder-offset", "777"});
    ASSERT_TRUE(a->ok() && b->ok());
    // Steps shorter than a main-loop pass and odd to every period, through
    // the boot's waits and the start-up move, against one run in one go: a
    // node stops exactly at the end of each step, also inside a blocking
    // wait, and goes on as if it had not stopped.
    constexpr uint64_t kStep = 3700;  // ns
    for (uint64_t t = kStep; t <= 600 * kMs; t += kStep) {
        a->run(t);
        ASSERT_EQ(a->now(), t);
    }
    a->run(600 * kMs);
    b->run(600 * kMs);
    EXPECT_EQ(a->now(), b->now());
    EXPECT_EQ(a->json(), b->json());
}

std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
            text.append(buf, n);
        }
        std::fclose(f);
    }
    return text;
}

// A node asked for its state at every step, in the middle of stretches of
// main-loop passes it skips, first runs the passes it owes and stops where
// it was: it then runs on as a node that nobody asked, also through Modbus
// requests and CAN frames that land at odd instants.
TEST(NodeUnit, AskingANodeBetweenStepsChangesNothing) {
    const std::string dir = ::testing::TempDir();
    const std::string script = dir + "unit_asked_script.txt";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "at 0.2000013 modbus 01 03 00 00 00 02 C4 0B\n"
        "at 0.3000077 can 201 0101000000000000\n"
        "at 0.9000041 modbus 01 03 00 02 00 02 65 CB\n"
        "at 1.1000009 can 201 0132000000000000\n",
        f);
    std::fclose(f);
    std::string runs[2];
    for (int asked = 0; asked < 2; ++asked) {
        const std::string out = dir + "unit_asked_" + std::to_string(asked);
        auto n = Load({"--address", "1", "--script", script, "--vcd", out + ".vcd", "--bus-log",
                       out + ".log"});
        ASSERT_TRUE(n->ok());
        constexpr uint64_t kStep = 50000;  // ns, as a machine steps
        constexpr uint64_t kEnd = 1300 * kMs;
        for (uint64_t t = kStep; asked == 1 && t < kEnd; t += kStep) {
            n->run(t);
            ASSERT_EQ(n->now(), t);
            if (t >= 5 * kMs) {  // the switch is read once the clocks run
                ASSERT_EQ(JsonField(n->json(), "RGF_SYS_ADDR"), "1");
            }
            ASSERT_FALSE(n->brief().empty());
        }
        n->run(kEnd);
        n->finish();
        runs[asked] = ReadFile(out + ".vcd") + ReadFile(out + ".log") + n->json();
    }
    EXPECT_GT(runs[0].size(), 20000u);
    EXPECT_TRUE(runs[0] == runs[1]) << "asking the node changed its run";
}

TEST(NodeUnit, SixteenNodesLoadAndRun) {
    std::vector<std::unique_ptr<vsim::LoadedNode>> nodes;
    for (int address = 0; address < 16; ++address) {
        nodes.push_back(Load({"--address", std::to_string(address)}));
        ASSERT_TRUE(nodes.back()->ok());
    }
    for (auto& n : nodes) {
        n->run(200 * kMs);
    }
    for (int address = 0; address < 16; ++address) {
        EXPECT_EQ(JsonField(nodes[static_cast<size_t>(address)]->json(), "RGF_SYS_ADDR"),
                  std::to_string(address));
    }
}

TEST(NodeUnit, BadOptionsAreAnErrorNotACrash) {
    vsim::LoadedNode bad(VELKOR_NODE_UNIT, {"--address", "99"});
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("address"), std::string::npos) << bad.error();
    vsim::LoadedNode missing("/nonexistent/unit.so", {});
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("/nonexistent/unit.so"), std::string::npos) << missing.error();
}

}  // namespace

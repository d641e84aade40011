// The firmware's spine on the virtual node: start-up order, address switch,
// task timing, status LED and the halt on a configuration failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main.h"
#include "motor.h"
#include "node_harness.h"
#include "rgf.h"
#include "usart.h"

namespace {

using nodetest::InChild;
using nodetest::kMs;
using nodetest::Quiet;
using vsim::Time;

// Position of the first log entry that starts with `prefix`, or -1.
long Find(const std::vector<std::string>& log, const std::string& prefix) {
    const auto it = std::find_if(log.begin(), log.end(), [&](const std::string& s) {
        return s.compare(0, prefix.size(), prefix) == 0;
    });
    return it == log.end() ? -1 : static_cast<long>(it - log.begin());
}

TEST(Node, BootsInOrderAndStartsTheTickOnTheFirstLoopPass) {
    InChild([] {
        vsim::Node node(Quiet());
        // Each block the start-up writes, in the order it first writes it.
        node.mcu().traceCore = true;
        node.boot();
        node.mcu().traceCore = false;
        const std::vector<std::string>& log = node.mcu().log;
        const char* order[] = {"write FLASH", "write SysTick", "write RCC",  "write GPIOA",
                               "write TIM4",  "write SPI1",    "write TIM2", "write TIM1",
                               "write DMA1",  "write USART2",  "write ADC1", "write CAN1",
                               "write TIM3",  "write RTC"};
        long last = -1;
        for (const char* step : order) {
            const long at = Find(log, step);
            EXPECT_GT(at, last) << step << " missing or out of order";
            last = at;
        }
        // DMA is clocked before the USART that uses it is set up.
        EXPECT_TRUE(node.mcu().gates[RCC_GATE_DMA1]);
        EXPECT_FALSE(node.mcu().tim4.running()) << "the tick must not run before the loop";
        EXPECT_EQ(LED_ZYP_t_1.ledBlinkType, 32);
        // The crystal and the PLL start (2.2 ms), then the encoder's bring-up
        // waits 100 ms between its two readings.
        EXPECT_GE(node.mcu().now(), 102 * kMs);
        EXPECT_LT(node.mcu().now(), 104 * kMs);
        // Driver released, control line high, encoder deselected.
        EXPECT_TRUE(node.mcu().gpioB.level(7));
        EXPECT_TRUE(node.mcu().gpioB.level(6));
        EXPECT_TRUE(node.mcu().gpioA.level(15));

        MainLoopPass();
        EXPECT_TRUE(node.mcu().tim4.running());
    });
}

TEST(Node, AddressSwitchSetsTheNodeAddress) {
    for (int address : {0, 1, 5, 10, 15}) {
        SCOPED_TRACE(address);
        InChild([address] {
            vsim::Node node(Quiet(address));
            node.boot();
            EXPECT_EQ(RGF_SYS_ADDR, static_cast<float>(address));
            EXPECT_EQ(RGF_SYS_GROUP_ID, 0.0f);
        });
    }
}

TEST(Node, SwitchInputReadLowTwiceOutOfThreeCountsAsClosed) {
    struct Case {
        std::vector<bool> reads;  // levels seen by the three reads of SEL_A
        uint8_t filtered;
    };
    const Case cases[] = {
        {{true, true, true}, 1},   {{false, true, true}, 1},  {{true, false, true}, 1},
        {{false, false, true}, 0}, {{true, false, false}, 0}, {{false, false, false}, 0},
    };
    for (const Case& c : cases) {
        InChild([&c] {
            vsim::Node node(Quiet());
            size_t n = 0;
            node.mcu().gpioB.readHook = [&](int pin, bool level) {
                return pin == 15 && n < c.reads.size() ? static_cast<bool>(c.reads[n++]) : level;
            };
            node.mcu().gpioB.configure(15, vsim::PinMode::Input, GPIO_PULLUP, 0);
            EXPECT_EQ(KEY_Filter(SEL_A_GPIO_Port, SEL_A_Pin), c.filtered);
            EXPECT_EQ(n, 3u);
        });
    }
}

TEST(Node, LedShowsTwoLightPulsesEvery2100MsFromTheFirst100MsTask) {
    InChild([] {
        vsim::Node node(Quiet());
        nodetest::PinTrace led(node.mcu(), 'A', 0);
        node.boot();
        const Time t0 = node.mcu().now();  // the first loop pass starts the tick
        node.run(t0 + 4500 * kMs, nullptr);
        // Steps of 100 ms: 1, 0, 1, 0, then dark for 17 steps; the cycle is
        // 21 steps. The first step comes with the first 100 ms task.
        const std::vector<std::pair<Time, bool>> want = {
            {100 * kMs, true},  {200 * kMs, false},  {300 * kMs, true},  {400 * kMs, false},
            {2200 * kMs, true}, {2300 * kMs, false}, {2400 * kMs, true}, {2500 * kMs, false},
            {4300 * kMs, true}, {4400 * kMs, false}};
        ASSERT_EQ(led.edges->size(), want.size());
        // The task runs on the first loop pass after the tick's handler has
        // finished, behind the millisecond work of that pass (an encoder
        // read while a move is tracked).
        const Time pass = node.mcu().config.loopPassNs + 20000;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_GE((*led.edges)[i].first, t0 + want[i].first) << i;
            EXPECT_LE((*led.edges)[i].first, t0 + want[i].first + pass) << i;
            EXPECT_EQ((*led.edges)[i].second, want[i].second) << i;
        }
    });
}

TEST(Node, SystemTimeCountsWholeSecondsOfTheTick) {
    InChild([] {
        vsim::Node node(Quiet());
        node.boot();
        const Time t0 = node.mcu().now();
        const std::pair<Time, float> checks[] = {
            {999 * kMs, 0.0f}, {1001 * kMs, 1.0f}, {2500 * kMs, 2.0f}, {3001 * kMs, 3.0f}};
        for (const auto& [t, seconds] : checks) {
            node.run(t0 + t, nullptr);
            EXPECT_EQ(RGF_SYS_TIME, seconds) << "at " << t / kMs << " ms";
        }
        // The 3001st update has come; its handler counts it a few
        // microseconds later.
        EXPECT_EQ(HW_TIMER_ZYP_Dev_4.msN, 3000u);
        node.run(t0 + 3001 * kMs + 10000, nullptr);
        EXPECT_EQ(HW_TIMER_ZYP_Dev_4.msN, 3001u);
    });
}

TEST(Node, ScriptWritesRegistersAtTheirTimes) {
    InChild([] {
        const std::string path = ::testing::TempDir() + "node_script.txt";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("# set two free registers\nat 0.5 reg 70 1.5\nat 0.25 reg 71 -2\n", f);
        // A CAN write of register 41 (1.0), then a Modbus write of holding
        // register 44 (upper half of register 22) before the next 100 ms
        // refresh of the holding registers.
        std::fputs("at 0.505 can 200 02290000803F0000\nat 0.53 modbus 00 06 00 2C 42 48 79 44\n",
                   f);
        std::fclose(f);
        vsim::NodeOptions o = Quiet();
        o.scriptPath = path;
        vsim::Node node(o);
        std::string err;
        ASSERT_TRUE(node.open(&err)) << err;
        node.boot();
        node.run(249 * kMs, nullptr);
        EXPECT_EQ(rgf[71], 0.0f);
        node.run(251 * kMs, nullptr);
        EXPECT_EQ(rgf[71], -2.0f);
        EXPECT_EQ(rgf[70], 0.0f);
        node.run(600 * kMs, nullptr);
        EXPECT_EQ(rgf[70], 1.5f);
        EXPECT_EQ(rgf[22], 50.0f);
        EXPECT_EQ(rgf[41], 1.0f) << "the Modbus write undid the CAN write";
    });
}

TEST(Node, ErrorHandlerMasksInterruptsAndHaltsTheNode) {
    EXPECT_EXIT(
        {
            vsim::Node node(Quiet());
            node.boot();
            node.run(150 * kMs, nullptr);
            Error_Handler();
        },
        ::testing::ExitedWithCode(3), "node halted in Error_Handler at 0\\.15");
}

TEST(Script, RejectsBadLinesWithFileAndLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"at 1 reg 100 1", "s:1: register index must be 0 to 99"},
        {"\nat x reg 1 1", "s:2: bad time 'x'"},
        {"at -1 reg 1 1", "s:1: bad time '-1'"},
        {"at 1 reg 1 abc", "s:1: bad register value 'abc'"},
        {"at 1 reg 1", "s:1: expected `reg <index> <value>`"},
        {"reg 1 1", "s:1: expected `at <seconds> <action>`"},
        {"at 1", "s:1: expected `at <seconds> <action>`"},
        {"at 1 jump 2", "s:1: unknown action 'jump'"},
        {"at 1 drop-steps", "s:1: expected `drop-steps <count>`"},
        {"at 1 drop-steps -3", "s:1: expected `drop-steps <count>`"},
        {"at 1 stall now", "s:1: `stall` takes no argument"},
        {"at 1 no-magnet maybe", "s:1: expected `no-magnet on` or `no-magnet off`"},
        {"at 1 can 800 00", "s:1: CAN identifier '800' out of range"},
        {"at 1 can 203 0A0", "s:1: CAN data must be 0 to 8 bytes in hex"},
        {"at 1 can 203 zz", "s:1: bad CAN data 'zz'"},
    };
    for (const auto& [text, want] : cases) {
        std::string err;
        EXPECT_FALSE(vsim::ParseScript(text, "s", &err)) << text;
        EXPECT_EQ(err.rfind(want, 0), 0u) << text << " gave: " << err;
    }
    std::string err;
    const auto ok = vsim::ParseScript(
        "at 2 reg 5 nan # comment\n\nat 1 reg 4 -inf\nat 1.5 drop-steps 30\n"
        "at 3 stall\nat 4 release\nat 5 no-magnet on\nat 6 can 1ABCDEF0 ext rtr\n",
        "s", &err);
    ASSERT_TRUE(ok) << err;
    ASSERT_EQ(ok->size(), 7u);
    using K = vsim::ScriptAction::Kind;
    EXPECT_EQ((*ok)[0].index, 4);  // sorted by time
    EXPECT_EQ((*ok)[1].kind, K::DropSteps);
    EXPECT_EQ((*ok)[1].count, 30u);
    EXPECT_EQ((*ok)[2].at, 2000000000u);
    EXPECT_EQ((*ok)[3].kind, K::Stall);
    EXPECT_EQ((*ok)[4].kind, K::Release);
    EXPECT_EQ((*ok)[5].kind, K::NoMagnet);
    EXPECT_EQ((*ok)[5].count, 1u);
    EXPECT_EQ((*ok)[6].kind, K::Can);
    EXPECT_EQ((*ok)[6].frame.id, 0x1ABCDEF0u);
    EXPECT_TRUE((*ok)[6].frame.ext && (*ok)[6].frame.rtr);
}

}  // namespace

namespace {

// Replies the node put on the RS-485 line, one string of hex bytes per frame
// (the poll frame left out).
struct LineReplies {
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
    explicit LineReplies(vsim::Node& node) {
        auto b = bytes;
        node.rs485().onNodeByte = [b](uint8_t v) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X ", v);
            *b += hex;
        };
    }
    std::string take() {
        std::string s = *bytes;
        bytes->clear();
        const std::string poll = "01 03 20 1A 00 02 EE 0C ";
        for (size_t at; (at = s.find(poll)) != std::string::npos;) {
            s.erase(at, poll.size());
        }
        return s;
    }
};

TEST(SerialLink, ReceiveErrorsDoNotLeaveTheNodeDeaf) {
    for (const uint32_t error :
         {HAL_UART_ERROR_FE, HAL_UART_ERROR_NE, HAL_UART_ERROR_PE, HAL_UART_ERROR_ORE}) {
        SCOPED_TRACE(error);
        InChild([error] {
            vsim::Node node(Quiet(3));
            LineReplies replies(node);
            node.boot();
            node.run(300 * kMs, nullptr);
            // Half a request, then a damaged byte: that frame is lost ...
            node.rs485().send({0x03, 0x03, 0x00});
            node.run(node.mcu().now() + 300000, nullptr);  // three bytes, not yet idle
            node.rs485().damagedByte(error);
            node.run(node.mcu().now() + 20 * kMs, nullptr);
            EXPECT_EQ(replies.take(), "");
            // ... and the next one is answered.
            node.rs485().send({0x03, 0x03, 0x00, 0x02, 0x00, 0x02, 0x64, 0x29});
            node.run(node.mcu().now() + 20 * kMs, nullptr);
            EXPECT_EQ(replies.take(), "03 03 04 40 40 00 00 CD E7 ");
        });
    }
}

TEST(SerialLink, LongestFramesFitAndAFrameForAnotherNodeIsIgnored) {
    InChild([] {
        vsim::Node node(Quiet(3));
        LineReplies replies(node);
        node.boot();
        node.run(300 * kMs, nullptr);
        // Read all 100 registers: the 205-byte reply.
        node.rs485().send({0x03, 0x03, 0x00, 0x00, 0x00, 0x64, 0x45, 0xC3});
        node.run(node.mcu().now() + 30 * kMs, nullptr);
        EXPECT_EQ(replies.take().size(), 205u * 3u);
        node.rs485().send({0x04, 0x03, 0x00, 0x02, 0x00, 0x02, 0x65, 0xF8});
        node.run(node.mcu().now() + 30 * kMs, nullptr);
        EXPECT_EQ(replies.take(), "");
        // The transceiver drives the line only while the node sends.
        EXPECT_FALSE(node.mcu().gpioA.level(1));
    });
}

// A request longer than the receive buffer is dropped, never answered while
// it is still on the line; the next request is answered. Also when the long
// frame fills the buffer exactly, or the buffer twice over.
TEST(SerialLink, AFrameLongerThanTheBufferIsDroppedAndTheNextAnswered) {
    for (const size_t length : {255u, 254u, 300u, 600u}) {
        SCOPED_TRACE(length);
        InChild([length] {
            vsim::Node node(Quiet(3));
            LineReplies replies(node);
            node.boot();
            node.run(300 * kMs, nullptr);
            // A write request for slave 3 that never ends where a request could.
            std::vector<uint8_t> frame(length, 0x55);
            frame[0] = 0x03;
            frame[1] = 0x10;
            node.rs485().send(frame);
            node.run(node.mcu().now() + 100 * kMs, nullptr);
            EXPECT_EQ(replies.take(), "") << "nothing answered";
            node.rs485().send({0x03, 0x03, 0x00, 0x02, 0x00, 0x02, 0x64, 0x29});
            node.run(node.mcu().now() + 30 * kMs, nullptr);
            EXPECT_EQ(replies.take().size(), 9u * 3u) << "the next request is answered";
        });
    }
}

}  // namespace

namespace {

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

// What the firmware keeps between loop passes (its records and the register
// file), hashed.
uint64_t FirmwareState() {
    uint64_t h = 14695981039346656037ULL;
    auto add = [&h](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ULL;
        }
    };
    add(&HW_UART_ZYP_Dev_1, sizeof HW_UART_ZYP_Dev_1);
    add(&HW_TIMER_ZYP_Dev_4, sizeof HW_TIMER_ZYP_Dev_4);
    add(&MODBUS_S_LOW_ZYP_Dev_1, sizeof MODBUS_S_LOW_ZYP_Dev_1);
    add(&MSSTC_Dev_1, sizeof MSSTC_Dev_1);
    add(rgf, sizeof rgf);
    return h;
}

// Skipping main-loop passes that repeat earlier ones changes nothing: every
// pin change and every frame on both buses at the same instant, the same
// final state, and, at the bounds of a machine's steps, the same firmware
// memory for whoever looks (the node first runs the passes it owes). The
// serial receive timeout counts passes: its count is what repeats here. The
// requests and CAN frames land at odd instants, between and during stretches
// of repeating passes, and the run ends at odd times. A refused microstep
// setting is reported, and a CAN write clears the code: the traced fault
// follows both.
TEST(Node, SkippingRepeatedPassesChangesNothing) {
    const std::string dir = ::testing::TempDir();
    const std::string script = dir + "repeats_script.txt";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "at 0.2000013 modbus 01 03 00 00 00 02 C4 0B\n"
        "at 0.3000077 can 201 0101000000000000\n"
        "at 0.41234567 modbus 01 03 00 02 00 02 65 CB\n"
        "at 0.5000031 line-error framing\n"
        "at 0.7000009 reg 46 1\nat 0.7000009 reg 51 400\nat 0.7777777 reg 50 1\n"
        "at 1.1111113 modbus 01 03 00 00 00 02 C4 0B\n"
        "at 1.3000007 reg 39 12\n"
        "at 1.5000001 can 201 0132000000000000\n"
        "at 1.7000011 can 201 0203000000000000\n"
        "at 1.9000003 modbus 01 06 00 14 42 20 00 00\n",
        f);
    std::fclose(f);
    struct Case {
        bool skip;
        int settleEvery;  // bounds between two stops of a stretch of skipped passes (0: never)
        int lookEvery;    // bounds between two looks at the firmware's memory (0: never)
    };
    constexpr Time kStep = 50000;
    for (const Time loopNs : {Time{5000}, Time{7001}}) {
        SCOPED_TRACE(loopNs);
        std::string traces[4];
        std::string looks[4];
        const Case cases[4] = {{false, 0, 7}, {true, 7, 7}, {true, 1, 7}, {true, 0, 0}};
        for (int c = 0; c < 4; ++c) {
            const Case k = cases[c];
            const std::string out = dir + "repeats_" + std::to_string(c);
            InChild([&] {
                vsim::NodeOptions o = Quiet(1);
                o.loopPassNs = loopNs;
                o.scriptPath = script;
                o.vcdPath = out + ".vcd";
                o.busLogPath = out + ".log";
                vsim::Node node(o);
                node.mcu().config.skipRepeatedPasses = k.skip;
                std::string err;
                ASSERT_TRUE(node.open(&err)) << err;
                // Bounds as a machine sets them; a look from outside first
                // stops a stretch of skipped passes, as the node unit does.
                vsim::Scheduler& sched = node.mcu().sched;
                int bound = 0;
                FILE* looks = std::fopen((out + ".looks").c_str(), "w");
                ASSERT_NE(looks, nullptr);
                sched.setLimit(kStep);
                sched.onLimit([&] {
                    if (k.settleEvery != 0 && bound % k.settleEvery == 0 && sched.coasting()) {
                        sched.breakCoast();
                        return;  // back at this bound once the node has settled
                    }
                    if (k.lookEvery != 0 && bound % k.lookEvery == 0) {
                        std::fprintf(looks, "%llu %016llx\n",
                                     static_cast<unsigned long long>(sched.now()),
                                     static_cast<unsigned long long>(FirmwareState()));
                    }
                    ++bound;
                    sched.setLimit(sched.limit() + kStep);
                });
                node.boot();
                for (const Time until : {1234567891ULL, 2000000003ULL, 2600000000ULL}) {
                    node.run(until, nullptr);
                }
                node.finish();
                std::fclose(looks);
                FILE* j = std::fopen((out + ".json").c_str(), "w");
                ASSERT_NE(j, nullptr);
                std::fputs(node.json().c_str(), j);
                std::fclose(j);
            });
            traces[c] = ReadFile(out + ".vcd") + ReadFile(out + ".log") + ReadFile(out + ".json");
            looks[c] = ReadFile(out + ".looks");
        }
        EXPECT_GT(traces[0].size(), 50000u);
        EXPECT_GT(looks[0].size(), 50000u);
        for (int c = 1; c < 4; ++c) {
            EXPECT_TRUE(traces[c] == traces[0]) << "case " << c << ": the traces differ";
            EXPECT_TRUE(cases[c].lookEvery == 0 || looks[c] == looks[0])
                << "case " << c << ": the firmware's memory differs at a bound";
        }
    }
}

}  // namespace

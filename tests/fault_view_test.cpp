// What the virtual node shows of a fault and of the encoder besides the
// firmware's registers: the status lines, the JSON report's `fault` and the
// values it traces (every encoder reading, the fault code reported).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CAN_ZYP.h"
#include "can.h"
#include "motor.h"
#include "node_harness.h"
#include "rgf.h"

namespace {

using nodetest::InChild;
using nodetest::kMs;
using nodetest::Quiet;
using vsim::Time;

// The samples of one traced value, with their times.
struct Samples {
    using List = std::vector<std::pair<Time, double>>;
    std::shared_ptr<List> list = std::make_shared<List>();
    Samples(vsim::Node& node, size_t value) {
        auto l = list;
        node.valueObservers.push_back([l, value](Time t, size_t v, double x) {
            if (v == value) {
                l->push_back({t, x});
            }
        });
    }
};

// The `fault` object of a report, as text.
std::string FaultJson(const std::string& json) {
    const size_t at = json.find("\"fault\":");
    if (at == std::string::npos) {
        return "<missing fault>";
    }
    const size_t from = at + 8;
    return json.substr(from, json[from] == '{' ? json.find('}', from) + 1 - from : 4);
}

// The fault in the status line, the machine's brief and the report, and the
// fault code traced, for faults the node reports and for codes that reach
// RGF_SYS_ERROR without a report of the node's own (a fault frame of another
// station counts for nothing). The traced code takes each report's code when
// its frame has left on the bus, and 0 at the first main-loop pass that finds
// RGF_SYS_ERROR 0 again.
TEST(FaultView, StatusLineReportAndTraceShowTheFault) {
    struct Case {
        const char* name;
        std::function<void(vsim::Node&)> act;  // at 1 s, after the start-up move
        std::string shown;                     // at the end of the status line and the brief
        std::string json;
        uint8_t reported;  // the code of the node's own fault reports...
        size_t reports;    // ...and how many it sends
    };
    const Case cases[] = {
        {"microstep settings refused twice",
         [](vsim::Node& node) {
             RGF_MOTOR_MICROSTEPPING = 12;
             node.run(node.mcu().now() + 300 * kMs, nullptr);
             RGF_MOTOR_MICROSTEPPING = 24;
         },
         "fault=microsteps-refused", R"({"code":3,"name":"microsteps-refused","value":24})",
         MSSTC_1_FAULT_MICROSTEPS_REFUSED, 2},
        // As the firmware refuses a start: the code, then the report.
        {"a refused start",
         [](vsim::Node&) {
             RGF_SYS_ERROR = MSSTC_1_FAULT_DRIVER_OFF;
             CAN_FaultReport(&CAN_ZYP_Dev_1, MSSTC_1_FAULT_DRIVER_OFF, CAN_FAULT_SEVERITY_WARN,
                             0.0f);
         },
         "fault=driver-off", R"({"code":7,"name":"driver-off","value":0})",
         MSSTC_1_FAULT_DRIVER_OFF, 1},
        {"a code written, and a fault frame of another station",
         [](vsim::Node& node) {
             vsim::CanFrame f;
             f.id = CAN_STD_ID_FAULT;
             f.dlc = 8;
             const uint8_t data[8] = {5, 0, 0, 0, 0x80, 0x3F, 0, 0};  // code 5, value 1.0
             std::memcpy(f.data, data, sizeof data);
             node.can().send(node.scriptCanStation(), f);
             RGF_SYS_ERROR = MSSTC_1_FAULT_NO_SPEED;
         },
         "fault=no-speed", R"({"code":5,"name":"no-speed","value":null})", 0, 0},
        {"a code the map does not name", [](vsim::Node&) { RGF_SYS_ERROR = 42.5f; }, "fault=42.5",
         R"({"code":42.5,"name":null,"value":null})", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&c] {
            vsim::Node node(Quiet());
            Samples traced(node, vsim::kFaultCode);
            // When each of the node's reports has left: its last bit.
            auto left = std::make_shared<std::vector<Time>>();
            node.can().addStation("probe", [left, &c](const vsim::CanFrame& f) {
                if (f.id == CAN_STD_ID_FAULT && c.reports > 0 && f.data[0] == c.reported) {
                    left->push_back(vsim::mcu().now());
                }
            });
            node.boot();
            node.run(1000 * kMs, nullptr);
            EXPECT_EQ(node.statusLine().find("fault"), std::string::npos);
            EXPECT_EQ(FaultJson(node.json()), "null");
            c.act(node);
            node.run(node.mcu().now() + 300 * kMs, nullptr);

            for (const std::string& line : {node.statusLine(), node.brief()}) {
                ASSERT_GE(line.size(), c.shown.size() + 1);
                EXPECT_EQ(line.substr(line.size() - c.shown.size() - 1), " " + c.shown);
            }
            EXPECT_EQ(FaultJson(node.json()), c.json);

            // Cleared as a debugger would, between two passes.
            const Time cleared = node.mcu().now() + 1234567;
            node.run(cleared, nullptr);
            RGF_SYS_ERROR = 0;
            node.run(cleared + 10 * kMs, nullptr);
            EXPECT_EQ(node.statusLine().find("fault"), std::string::npos);
            EXPECT_EQ(FaultJson(node.json()), "null");

            ASSERT_EQ(left->size(), c.reports);
            Samples::List want;
            for (const Time t : *left) {
                want.push_back({t, static_cast<double>(c.reported)});
            }
            if (c.reports > 0) {
                want.push_back({cleared, 0.0});
            }
            EXPECT_EQ(*traced.list, want);
        });
    }
}

// Every read of the angle by the firmware is one sample, taken while the
// encoder is selected, of the angle the firmware got: once every 100 ms
// while the motor stands, every millisecond while it moves.
TEST(FaultView, EveryEncoderReadingIsTraced) {
    InChild([] {
        vsim::Node node(Quiet());
        Samples readings(node, vsim::kEncoderDeg);
        nodetest::PinTrace nss(node.mcu(), 'A', 15);
        EXPECT_EQ(node.tracedValue(vsim::kEncoderDeg), node.encoder().raw() * 360.0 / 16384);
        node.boot();
        node.run(1500 * kMs, nullptr);

        // Chip-select windows: low from one edge to the next (the select line
        // starts low, as the pin's set-up leaves it).
        std::vector<std::pair<Time, Time>> windows;
        Time low = 0;
        for (const auto& [t, level] : *nss.edges) {
            if (level) {
                windows.push_back({low, t});
            } else {
                low = t;
            }
        }
        ASSERT_EQ(readings.list->size(), windows.size());
        EXPECT_GT(windows.size(), 400u);  // the start-up move's half second
        for (size_t i = 0; i < windows.size(); ++i) {
            const Time t = (*readings.list)[i].first;
            ASSERT_TRUE(t >= windows[i].first && t < windows[i].second) << "reading " << i;
        }
        const uint16_t firmware = static_cast<uint16_t>(MT6816_ZYP_Dev_1.angleValue >> 2);
        EXPECT_EQ(readings.list->back().second, firmware * 360.0 / 16384);
        EXPECT_EQ(node.tracedValue(vsim::kEncoderDeg), firmware * 360.0 / 16384);
    });
}

}  // namespace

#include "vcd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using vsim::VcdWriter;

std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "vcd_" + name;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Event {
    uint64_t time;
    int signal;
    bool level;
    bool operator==(const Event& o) const {
        return std::tie(time, signal, level) == std::tie(o.time, o.signal, o.level);
    }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.time << ", sig" << e.signal << ", " << e.level << "}";
}

// Parses a VCD file as a viewer would and checks the structure on the way:
// timestamps strictly increasing, every value change refers to a declared id.
struct Trace {
    std::vector<std::string> names;
    std::vector<std::string> ids;
    std::vector<bool> initial;
    std::vector<Event> events;
    uint64_t lastTime = 0;
};

Trace parse(const std::string& text) {
    Trace tr;
    std::map<std::string, int> byId;
    std::istringstream in(text);
    std::string tok;
    bool inDefs = true, inDump = false, sawTime = false;
    uint64_t now = 0;
    while (in >> tok) {
        if (inDefs) {
            if (tok == "$var") {
                std::string type, width, id, name, end;
                in >> type >> width >> id >> name >> end;
                EXPECT_EQ(type, "wire");
                EXPECT_EQ(width, "1");
                EXPECT_EQ(end, "$end");
                EXPECT_TRUE(byId.emplace(id, static_cast<int>(tr.ids.size())).second)
                    << "duplicate id " << id;
                tr.ids.push_back(id);
                tr.names.push_back(name);
            } else if (tok == "$enddefinitions") {
                inDefs = false;
                tr.initial.assign(tr.ids.size(), false);
            }
            continue;
        }
        if (tok == "$end") {
            inDump = false;
        } else if (tok == "$dumpvars") {
            inDump = true;
        } else if (tok[0] == '#') {
            uint64_t t = std::stoull(tok.substr(1));
            EXPECT_TRUE(!sawTime || t > now) << "timestamp #" << t << " after #" << now;
            now = t;
            sawTime = true;
        } else {
            auto it = byId.find(tok.substr(1));
            EXPECT_TRUE((tok[0] == '0' || tok[0] == '1') && it != byId.end()) << tok;
            if (it == byId.end()) {
                continue;
            }
            if (inDump) {
                tr.initial[static_cast<size_t>(it->second)] = tok[0] == '1';
            } else {
                tr.events.push_back({now, it->second, tok[0] == '1'});
            }
        }
    }
    tr.lastTime = now;
    return tr;
}

TEST(VcdWriter, HeaderLayoutIsExact) {
    const std::string path = tempPath("header.vcd");
    VcdWriter w;
    std::string err;
    ASSERT_TRUE(w.open(path, &err)) << err;
    EXPECT_TRUE(w.isOpen());
    EXPECT_EQ(w.addSignal("step", false), 0);
    EXPECT_EQ(w.addSignal("dir", true), 1);
    EXPECT_EQ(w.addSignal("en pin", false), 2);
    w.change(5, 0, true);
    w.close(20);
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(readFile(path),
              "$version Velkor simulator $end\n"
              "$timescale 1 ns $end\n"
              "$scope module velkor $end\n"
              "$var wire 1 ! step $end\n"
              "$var wire 1 \" dir $end\n"
              "$var wire 1 # en_pin $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n"
              "$dumpvars\n"
              "0!\n"
              "1\"\n"
              "0#\n"
              "$end\n"
              "#5\n"
              "1!\n"
              "#20\n");
}

// Values that are sampled rather than switched: a real variable (a measured
// angle) and a word (a code). Every sample is written, also one equal to the
// last; samples of one signal at one instant are spread 1 ns apart as wire
// changes are; a word keeps its whole part within its width (0 for negative
// or not a number); 1-bit wires around them behave as before.
TEST(VcdWriter, RealAndWordSamplesAreEachWritten) {
    const std::string path = tempPath("samples.vcd");
    VcdWriter w;
    ASSERT_TRUE(w.open(path, nullptr));
    EXPECT_EQ(w.addSignal("step", false), 0);
    EXPECT_EQ(w.addReal("encoder_deg", 109.86328125), 1);
    EXPECT_EQ(w.addWord("fault", 8, 0), 2);
    w.sample(10, 1, 0.02197265625);
    w.sample(10, 1, 359.978);  // same instant: 1 ns later
    w.change(10, 0, true);
    w.sample(20, 1, 359.978);  // equal to the last: written all the same
    w.sample(20, 0, 5.0);      // a wire takes no samples
    w.sample(30, 2, 1.0);
    w.sample(31, 2, 1.0);
    w.sample(32, 2, 259.7);  // cut to 8 bits: 3
    w.sample(33, 2, -4.0);
    w.sample(34, 2, std::numeric_limits<double>::quiet_NaN());
    w.change(35, 2, true);  // a word takes no level
    w.close(40);
    EXPECT_EQ(readFile(path),
              "$version Velkor simulator $end\n"
              "$timescale 1 ns $end\n"
              "$scope module velkor $end\n"
              "$var wire 1 ! step $end\n"
              "$var real 64 \" encoder_deg $end\n"
              "$var wire 8 # fault $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n"
              "$dumpvars\n"
              "0!\n"
              "r109.86328125 \"\n"
              "b0 #\n"
              "$end\n"
              "#10\n"
              "r0.02197265625 \"\n"
              "1!\n"
              "#11\n"
              "r359.978 \"\n"
              "#20\n"
              "r359.978 \"\n"
              "#30\n"
              "b1 #\n"
              "#31\n"
              "b1 #\n"
              "#32\n"
              "b11 #\n"
              "#33\n"
              "b0 #\n"
              "#34\n"
              "b0 #\n"
              "#40\n");
}

TEST(VcdWriter, ManySignalsGetUniquePrintableIds) {
    const std::string path = tempPath("ids.vcd");
    VcdWriter w;
    ASSERT_TRUE(w.open(path, nullptr));
    const int n = 300;  // beyond one and into two-character codes
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(w.addSignal("s" + std::to_string(i), i % 2 == 1), i);
    }
    w.change(3, n - 1, false);
    w.close(10);

    Trace tr = parse(readFile(path));  // rejects duplicate ids
    ASSERT_EQ(tr.ids.size(), static_cast<size_t>(n));
    EXPECT_EQ(tr.ids[0], "!");
    EXPECT_EQ(tr.ids[93], "~");
    EXPECT_EQ(tr.ids[94].size(), 2u);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(tr.names[static_cast<size_t>(i)], "s" + std::to_string(i));
        EXPECT_EQ(tr.initial[static_cast<size_t>(i)], i % 2 == 1);
        for (char c : tr.ids[static_cast<size_t>(i)]) {
            EXPECT_TRUE(c >= '!' && c <= '~');
        }
    }
    EXPECT_EQ(tr.events, (std::vector<Event>{{3, n - 1, false}}));
}

struct Input {
    uint64_t time;
    int signal;
    bool level;
};

struct ScheduleCase {
    const char* name;
    std::vector<Input> inputs;  // two signals, both starting low
    std::vector<Event> expected;
};

// Keeps test listings short: a case prints as its name.
void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << c.name;
}

class VcdSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(VcdSchedule, WritesExpectedChanges) {
    const ScheduleCase& c = GetParam();
    const std::string path = tempPath(std::string("sched_") + c.name + ".vcd");
    VcdWriter w;
    ASSERT_TRUE(w.open(path, nullptr));
    w.addSignal("a", false);
    w.addSignal("b", false);
    for (const Input& in : c.inputs) {
        w.change(in.time, in.signal, in.level);
    }
    w.close(1000);
    Trace tr = parse(readFile(path));
    EXPECT_EQ(tr.events, c.expected);
    EXPECT_EQ(tr.lastTime, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VcdSchedule,
    ::testing::Values(
        ScheduleCase{"pulse_at_one_instant",
                     {{10, 0, true}, {10, 0, false}},
                     {{10, 0, true}, {11, 0, false}}},
        ScheduleCase{"three_edges_at_one_instant",
                     {{10, 0, true}, {10, 0, false}, {10, 0, true}},
                     {{10, 0, true}, {11, 0, false}, {12, 0, true}}},
        ScheduleCase{"next_change_lands_on_pushed_one",
                     {{10, 0, true}, {10, 0, false}, {11, 0, true}},
                     {{10, 0, true}, {11, 0, false}, {12, 0, true}}},
        // a's pushed changes at 11..13 interleave with b's changes at 11 and 12.
        ScheduleCase{"pushed_changes_interleave_with_other_signal",
                     {{10, 0, true},
                      {10, 0, false},
                      {10, 0, true},
                      {10, 0, false},
                      {11, 1, true},
                      {12, 1, false},
                      {20, 1, true}},
                     {{10, 0, true},
                      {11, 0, false},
                      {11, 1, true},
                      {12, 0, true},
                      {12, 1, false},
                      {13, 0, false},
                      {20, 1, true}}},
        ScheduleCase{"same_instant_on_two_signals_is_not_pushed",
                     {{7, 0, true}, {7, 1, true}},
                     {{7, 0, true}, {7, 1, true}}},
        ScheduleCase{"redundant_changes_dropped",
                     {{5, 0, false}, {6, 0, true}, {7, 0, true}, {9, 0, false}, {9, 0, false}},
                     {{6, 0, true}, {9, 0, false}}},
        // The third change repeats the level the pushed second one set.
        ScheduleCase{"redundant_against_pushed_level",
                     {{10, 0, true}, {10, 0, false}, {10, 0, false}},
                     {{10, 0, true}, {11, 0, false}}},
        ScheduleCase{
            "change_at_time_zero", {{0, 0, true}, {0, 0, false}}, {{0, 0, true}, {1, 0, false}}},
        ScheduleCase{"earlier_time_treated_as_latest",
                     {{20, 0, true}, {15, 1, true}},
                     {{20, 0, true}, {20, 1, true}}},
        ScheduleCase{
            "unknown_signal_ignored", {{5, 2, true}, {6, -1, true}, {7, 1, true}}, {{7, 1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VcdWriter, CloseWritesEndTimeOnceAndNeverGoesBack) {
    const std::string path = tempPath("close.vcd");
    VcdWriter w;
    ASSERT_TRUE(w.open(path, nullptr));
    w.addSignal("a", false);
    w.close(500);
    w.close(900);  // second close is a no-op
    EXPECT_FALSE(w.isOpen());
    std::string text = readFile(path);
    EXPECT_EQ(text.substr(text.size() - 10), "$end\n#500\n");
    EXPECT_EQ(text.find("#900"), std::string::npos);

    // An end time before a pushed change keeps the file in order.
    ASSERT_TRUE(w.open(path, nullptr));
    w.change(100, 0, true);
    w.change(100, 0, false);
    w.change(100, 0, true);
    w.close(101);
    Trace tr = parse(readFile(path));
    EXPECT_EQ(tr.events, (std::vector<Event>{{100, 0, true}, {101, 0, false}, {102, 0, true}}));
    EXPECT_EQ(tr.lastTime, 102u);
}

TEST(VcdWriter, SignalsOnlyBeforeFirstChange) {
    VcdWriter w;
    ASSERT_TRUE(w.open(tempPath("late.vcd"), nullptr));
    w.addSignal("a", false);
    w.change(1, 0, true);
    EXPECT_EQ(w.addSignal("late", false), -1);
    w.close(2);
}

TEST(VcdWriter, OpenUnwritablePathFails) {
    const std::string path = tempPath("missing_dir/x.vcd");
    VcdWriter w;
    std::string err;
    EXPECT_FALSE(w.open(path, &err));
    EXPECT_FALSE(w.isOpen());
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_FALSE(w.open(path, nullptr));
    // A writer that never opened accepts calls without effect.
    w.addSignal("a", false);
    w.change(1, 0, true);
    w.close(5);
    EXPECT_FALSE(w.isOpen());
}

// Many signals with bursts of edges at repeated instants, compared with a
// direct model: per signal the non-redundant levels in input order, each at its
// input time or 1 ns after the signal's previous change, whichever is later.
TEST(VcdWriter, StressKeepsOrderEveryChangeAndDeterminism) {
    const int kSignals = 6;
    std::vector<Input> inputs;
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    uint64_t t = 0;
    for (int i = 0; i < 200000; ++i) {
        t += rnd(4) == 0 ? rnd(5) : 0;  // mostly same-instant bursts
        inputs.push_back({t, static_cast<int>(rnd(kSignals)), rnd(2) == 1});
    }

    auto write = [&](const std::string& path) {
        VcdWriter w;
        EXPECT_TRUE(w.open(path, nullptr));
        for (int s = 0; s < kSignals; ++s) {
            w.addSignal("s" + std::to_string(s), false);
        }
        for (const Input& in : inputs) {
            w.change(in.time, in.signal, in.level);
        }
        w.close(t + 10);
        return readFile(path);
    };
    const std::string first = write(tempPath("stress1.vcd"));
    const std::string second = write(tempPath("stress2.vcd"));
    EXPECT_TRUE(first == second) << "output differs between identical runs";

    Trace tr = parse(first);  // checks global time order
    std::vector<std::vector<Input>> want(kSignals);
    std::vector<bool> level(kSignals, false);
    for (const Input& in : inputs) {
        if (in.level != level[static_cast<size_t>(in.signal)]) {
            level[static_cast<size_t>(in.signal)] = in.level;
            want[static_cast<size_t>(in.signal)].push_back(in);
        }
    }
    std::vector<std::vector<Event>> got(kSignals);
    for (const Event& e : tr.events) {
        got[static_cast<size_t>(e.signal)].push_back(e);
    }
    for (size_t s = 0; s < kSignals; ++s) {
        ASSERT_EQ(got[s].size(), want[s].size()) << "signal " << s;
        for (size_t i = 0; i < got[s].size(); ++i) {
            ASSERT_EQ(got[s][i].level, want[s][i].level) << "signal " << s << " change " << i;
            const uint64_t earliest = i > 0 ? got[s][i - 1].time + 1 : 0;
            ASSERT_EQ(got[s][i].time, std::max(want[s][i].time, earliest))
                << "signal " << s << " change " << i;
        }
    }
}

}  // namespace

// Runs checks against a freshly booted virtual node in a child process, so
// every test starts from the firmware's pristine static state, as after a
// reset; failures in the child fail the test in the parent.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node.h"

namespace nodetest {

using vsim::Time;
constexpr Time kMs = 1000000;

// Failed parts of the running test so far.
inline int FailedParts() {
    const ::testing::TestResult* r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) {
        n += r->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return n;
}

inline void InChild(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The child inherits the failures of earlier cases; only its own count.
    const int failedBefore = FailedParts();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        _exit(FailedParts() > failedBefore ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the node's checks failed in the child process (see above): "
        << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
}

inline vsim::NodeOptions Quiet(int address = 0) {
    vsim::NodeOptions o;
    o.address = address;
    o.quiet = true;
    return o;
}

// Level changes of one pin, with their times.
struct PinTrace {
    using Edges = std::vector<std::pair<Time, bool>>;
    std::shared_ptr<Edges> edges = std::make_shared<Edges>();
    PinTrace(vsim::Mcu& m, char port, int pin) {
        auto e = edges;
        m.pinObservers.push_back([e, port, pin](Time t, const vsim::GpioPort& p, int n, bool lvl) {
            if (p.name() == port && n == pin) {
                e->push_back({t, lvl});
            }
        });
    }
};

// Every level change of the named pins, in order, as "NAME=level".
struct PinLog {
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    explicit PinLog(vsim::Mcu& m) {
        auto l = log;
        m.pinObservers.push_back([l](Time, const vsim::GpioPort& p, int n, bool lvl) {
            for (const vsim::TracedPin& tp : vsim::kTracedPins) {
                if (tp.port == p.name() && tp.pin == n && std::string(tp.name) != "MS_STEP" &&
                    std::string(tp.name) != "SPI1_NSS") {
                    l->push_back(std::string(tp.name) + (lvl ? "=1" : "=0"));
                }
            }
        });
    }
};

}  // namespace nodetest

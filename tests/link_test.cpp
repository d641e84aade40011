// The links between the node and outside stations: the RS-485 line shared
// with the node's own poll frame, and the SLCAN adapter on the CAN bus.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "node_harness.h"
#include "slcan.h"

namespace {

using nodetest::InChild;
using nodetest::kMs;
using nodetest::PinTrace;
using nodetest::Quiet;
using vsim::Time;

// The node's bytes on the line as hex, the poll frame left out.
struct Replies {
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
    explicit Replies(vsim::Node& node) {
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

// Another station's frame is on the line when the node starts its poll frame:
// the node hears its head only. That head ends at the idle line after the
// collision and must not be glued to the next request.
TEST(SerialLink, AFrameCutByThePollFrameDoesNotSpoilTheNextRequest) {
    // Character times of the frame on the line when the poll frame starts.
    for (const double heard : {1.5, 4.5, 7.5}) {
        SCOPED_TRACE(heard);
        InChild([heard] {
            vsim::Node* at = nullptr;
            vsim::Event put([&at] {
                at->rs485().send({0x04, 0x03, 0x00, 0x02, 0x00, 0x02, 0x65, 0xF8});
            });
            vsim::Node node(Quiet(3));
            at = &node;
            Replies replies(node);
            PinTrace en(node.mcu(), 'A', 1);  // RS485_EN
            node.boot();
            node.run(1500 * kMs, nullptr);
            ASSERT_FALSE(en.edges->empty());
            const Time firstPoll = en.edges->front().first;
            replies.take();
            en.edges->clear();

            // A request to node 4, timed against the next poll frame.
            const Time c = node.mcu().usart2.charNs();
            const Time start = firstPoll + 1000 * kMs - static_cast<Time>(heard * c);
            node.mcu().sched.add(&put);
            node.mcu().sched.schedule(&put, start);
            node.run(start + 20 * kMs, nullptr);
            ASSERT_FALSE(en.edges->empty());
            EXPECT_GT(en.edges->front().first, start);
            EXPECT_LT(en.edges->front().first, start + 8 * c) << "the poll missed the frame";
            EXPECT_EQ(replies.take(), "");

            node.rs485().send({0x03, 0x03, 0x00, 0x02, 0x00, 0x02, 0x64, 0x29});
            node.run(node.mcu().now() + 20 * kMs, nullptr);
            EXPECT_EQ(replies.take(), "03 03 04 40 40 00 00 CD E7 ");
        });
    }
}

// An SLCAN adapter on a bus of its own with one listening station, and the
// client's end of the adapter's pseudo-terminal, open and at 1 Mbit/s.
struct Adapter {
    vsim::Mcu& m = vsim::resetMcu();
    vsim::CanBus bus{m};
    std::vector<vsim::CanFrame> heard;
    int listener =
        bus.addStation("listener", [this](const vsim::CanFrame& f) { heard.push_back(f); });
    vsim::SlcanBridge slcan{bus};
    std::string dir = "/tmp/velkor-link-XXXXXX";
    int fd = -1;

    Adapter() {
        EXPECT_NE(mkdtemp(dir.data()), nullptr);
        std::string err;
        EXPECT_TRUE(slcan.open(dir + "/can", &err)) << err;
        fd = ::open((dir + "/can").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        write("S8\rO\r");
        EXPECT_EQ(answers(2), "\r\r");
    }
    ~Adapter() {
        ::close(fd);
        slcan.close();
        rmdir(dir.c_str());
    }
    // Bytes of `s` the pseudo-terminal took; fewer once it is full.
    size_t write(const std::string& s) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        return n < 0 ? 0 : static_cast<size_t>(n);
    }
    // One millisecond of the adapter: it serves its client, the bus runs.
    // The pseudo-terminal hands bytes on asynchronously: a short wait lets
    // them through.
    void step() {
        slcan.service();
        m.advance(kMs);
        usleep(100);
    }
    // What the adapter sent back since the last call, once it is at least
    // `n` bytes or two seconds have passed.
    std::string answers(size_t n = 0) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            char buf[4096];
            for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
                out.append(buf, static_cast<size_t>(got));
            }
            if (out.size() >= n || std::chrono::steady_clock::now() > end) {
                return out;
            }
            step();
        }
    }
};

TEST(SlcanAdapter, AnOverlongLineIsDroppedWholeAndAnsweredBel) {
    Adapter a;
    a.write(std::string(vsim::SlcanBridge::kMaxLine + 1, '0') + "t1232AABB\rt4561CC\r");
    std::string answers = a.answers(3);
    for (int i = 0; i < 20; ++i) {
        a.step();
    }
    EXPECT_EQ(answers + a.answers(), "\az\r");
    ASSERT_EQ(a.heard.size(), 1u);
    EXPECT_EQ(a.heard[0].id, 0x456u);
}

// A client that writes frames faster than the bus carries them is held back
// by the pseudo-terminal; the adapter's queue stays small and every frame
// reaches the bus, in the order written.
TEST(SlcanAdapter, AFloodWaitsInThePseudoTerminalAndLeavesInOrder) {
    Adapter a;
    const size_t frames = 5000;
    std::string out;
    for (size_t i = 0; i < frames; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "t7FF2%04X\r", static_cast<unsigned>(i));
        out += line;
    }
    size_t written = 0;
    bool heldBack = false;
    size_t mostQueued = 0;
    std::string answers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a.heard.size() < frames && std::chrono::steady_clock::now() < end) {
        if (written < out.size()) {
            const size_t n = a.write(out.substr(written));
            heldBack |= written + n < out.size();
            written += n;
        }
        a.slcan.service();
        mostQueued = std::max(mostQueued, a.bus.queued(a.slcan.station()));
        answers += a.answers();
        a.m.advance(kMs);
        usleep(100);
    }
    EXPECT_TRUE(heldBack);
    EXPECT_LE(mostQueued, vsim::SlcanBridge::kTxFrames);
    ASSERT_EQ(a.heard.size(), frames);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(a.heard[i].data[0] * 256u + a.heard[i].data[1], i);
    }
    answers += a.answers(2 * frames - answers.size());
    EXPECT_EQ(answers.size(), 2 * frames) << "one z per frame";
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "HW_UART_ZYP.h"

namespace {

// Fake board: every hook call is appended to one log so tests can check order.
struct Board {
    std::vector<std::string> log;
    std::vector<uint8_t*> initBuffers;
    std::vector<uint8_t> initFlagSeen;  // uartInitFlag at the moment uartInit ran
    std::vector<uint8_t> sent;
    std::vector<uint8_t> hookRxCount;
    std::vector<std::vector<uint8_t>> hookFrames;
    uint8_t hookRcvOverFlag = 0xFF;
    int hookNewFrameLen = 0;       // > 0: a further frame "ends" while the hook runs
    uint8_t reenterResult = 0xFF;  // result of a send attempted from the send hook
    bool reenterOnSend = false;
};

Board g_board;
HW_UART_ZYP_Dev* g_dev = nullptr;

void FakeInit(uint8_t* rx) {
    g_board.log.push_back("init");
    g_board.initBuffers.push_back(rx);
    g_board.initFlagSeen.push_back(g_dev->uartInitFlag);
}

void FakeSendByte(uint8_t byte) {
    g_board.log.push_back("send " + std::to_string(byte));
    g_board.sent.push_back(byte);
    if (g_board.reenterOnSend) {
        g_board.reenterOnSend = false;
        g_board.reenterResult = UartSendByte(0xEE, g_dev);
    }
}

void FakeUserHook() {
    g_board.log.push_back("hook");
    const uint8_t n = g_dev->rxCount;
    g_board.hookRxCount.push_back(n);
    const size_t copy = n < UART_RX_MAX_LEN ? n : UART_RX_MAX_LEN;
    g_board.hookFrames.emplace_back(g_dev->rx, g_dev->rx + copy);
    g_board.hookRcvOverFlag = g_dev->rcvOverFlag;
    if (g_board.hookNewFrameLen > 0) {
        for (int i = 0; i < g_board.hookNewFrameLen; ++i) {
            g_dev->rx[i] = 0x77;
        }
        g_dev->rxCount = static_cast<uint8_t>(g_board.hookNewFrameLen);
        g_dev->rcvOverTimeOutCount = 0U;
    }
}

class UartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_board = Board{};
        // Fill padding too, so a write past rx shows up in the bytes after it.
        std::memset(static_cast<void*>(&dev), 0xA5, sizeof(dev));
        std::memset(dev.rx, 0, sizeof(dev.rx));
        dev.tx = nullptr;
        dev.rxCount = 0U;
        dev.txCount = 0U;
        dev.rcvOverTimeOutCountNum = 1U;
        dev.rcvOverTimeOutCount = 0U;
        dev.rcvOverFlag = 0U;
        dev.uartInitFlag = 0U;
        dev.uartInit = FakeInit;
        dev.uartSendByte = FakeSendByte;
        dev.uartReceiveProcess_User = FakeUserHook;
        dev.lock = __ZYP_UNLOCKED;
        g_dev = &dev;
    }

    // What the reception interrupt does when a frame ends.
    void FrameEnds(const std::vector<uint8_t>& frame) {
        std::memcpy(dev.rx, frame.data(), frame.size());
        dev.rcvOverTimeOutCount = 0U;
        dev.rxCount = static_cast<uint8_t>(frame.size());
        dev.rcvOverFlag = 0U;
    }

    // Bytes between the end of rx and the next field (padding on both targets).
    std::vector<uint8_t> BytesAfterRx() const {
        const auto* base = reinterpret_cast<const uint8_t*>(&dev);
        return {base + offsetof(HW_UART_ZYP_Dev, rx) + UART_RX_MAX_LEN,
                base + offsetof(HW_UART_ZYP_Dev, tx)};
    }

    HW_UART_ZYP_Dev dev;
};

std::vector<uint8_t> Pattern(size_t len) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) {
        v[i] = static_cast<uint8_t>(i * 7U + 1U);  // never 0
    }
    return v;
}

TEST_F(UartTest, FirstPollStartsReceptionOnce) {
    for (int i = 0; i < 5; ++i) {
        UartReceiveProcess(&dev);
    }
    ASSERT_EQ(g_board.initBuffers.size(), 1u);
    EXPECT_EQ(g_board.initBuffers[0], dev.rx);
    EXPECT_EQ(g_board.initFlagSeen[0], 1u);  // flag set before the board set-up runs
    EXPECT_EQ(dev.uartInitFlag, 1u);
}

TEST_F(UartTest, CounterCyclesWithoutFrame) {
    struct Case {
        uint32_t threshold;
        std::vector<uint32_t> counts;  // counter after each poll
    };
    const Case cases[] = {
        {1, {1, 2, 0, 1, 2, 0, 1}},
        {0, {1, 0, 1, 0}},
        {3, {1, 2, 3, 4, 0, 1}},
    };
    for (const Case& c : cases) {
        SetUp();
        dev.rcvOverTimeOutCountNum = c.threshold;
        dev.rcvOverFlag = 1U;
        std::vector<uint32_t> counts;
        for (size_t i = 0; i < c.counts.size(); ++i) {
            UartReceiveProcess(&dev);
            counts.push_back(static_cast<uint32_t>(dev.rcvOverTimeOutCount));
        }
        EXPECT_EQ(counts, c.counts) << "threshold " << c.threshold;
        EXPECT_TRUE(g_board.hookRxCount.empty());
        EXPECT_EQ(dev.rcvOverFlag, 1u);  // only touched when a frame is handed over
    }
}

// The frame goes over on the (threshold + 2)-th poll after it ended, whatever
// the counter held before: the end of a frame restarts the count.
TEST_F(UartTest, FrameHandedOverOnThresholdPlusTwoPolls) {
    for (uint32_t threshold : {0u, 1u, 3u}) {
        for (int pollsBefore : {0, 1, 2, 4}) {
            SetUp();
            dev.rcvOverTimeOutCountNum = threshold;
            for (int i = 0; i < pollsBefore; ++i) {
                UartReceiveProcess(&dev);
            }
            FrameEnds({0x01, 0x03, 0x00});
            int handedOn = 0;
            for (int poll = 1; poll <= 12; ++poll) {
                UartReceiveProcess(&dev);
                if (!g_board.hookRxCount.empty() && handedOn == 0) {
                    handedOn = poll;
                    EXPECT_EQ(dev.rcvOverTimeOutCount, 0u);
                }
            }
            EXPECT_EQ(handedOn, static_cast<int>(threshold) + 2)
                << "threshold " << threshold << ", polls before " << pollsBefore;
            EXPECT_EQ(g_board.hookRxCount.size(), 1u);
        }
    }
}

TEST_F(UartTest, HookSeesWholeFrameThenItIsCleared) {
    for (size_t len : {size_t{1}, size_t{2}, size_t{UART_RX_MAX_LEN}}) {
        SetUp();
        UartReceiveProcess(&dev);
        const std::vector<uint8_t> frame = Pattern(len);
        FrameEnds(frame);
        dev.rcvOverFlag = 1U;  // the poll clears it again before the hook
        for (int i = 0; i < 3; ++i) {
            UartReceiveProcess(&dev);
        }
        ASSERT_EQ(g_board.hookRxCount.size(), 1u) << "len " << len;
        EXPECT_EQ(g_board.hookRxCount[0], len);
        EXPECT_EQ(g_board.hookFrames[0], frame);
        EXPECT_EQ(g_board.hookRcvOverFlag, 0u);
        EXPECT_EQ(dev.rxCount, 0u);
        EXPECT_EQ(std::vector<uint8_t>(dev.rx, dev.rx + UART_RX_MAX_LEN),
                  std::vector<uint8_t>(UART_RX_MAX_LEN, 0));
    }
}

// A frame that ends while the hook runs is thrown away with the one handled.
TEST_F(UartTest, FrameEndingDuringHookIsDiscarded) {
    UartReceiveProcess(&dev);
    FrameEnds({0x11, 0x22});
    g_board.hookNewFrameLen = 5;
    for (int i = 0; i < 10; ++i) {
        UartReceiveProcess(&dev);
    }
    EXPECT_EQ(g_board.hookRxCount, std::vector<uint8_t>{2});
    EXPECT_EQ(dev.rxCount, 0u);
    EXPECT_EQ(std::vector<uint8_t>(dev.rx, dev.rx + 5), std::vector<uint8_t>(5, 0));
}

// Clearing zeroes only the bytes the frame occupied and never writes past rx,
// even for a count the buffer cannot hold.
TEST_F(UartTest, RxClearZeroesFrameBytesWithinBuffer) {
    for (unsigned count : {0u, 3u, 254u, 255u}) {
        SetUp();
        const std::vector<uint8_t> stale = Pattern(UART_RX_MAX_LEN);
        std::memcpy(dev.rx, stale.data(), stale.size());
        dev.rxCount = static_cast<uint8_t>(count);
        dev.rcvOverTimeOutCount = 2U;
        const std::vector<uint8_t> after = BytesAfterRx();

        UartRxClear(&dev);

        const size_t cleared = count < UART_RX_MAX_LEN ? count : UART_RX_MAX_LEN;
        std::vector<uint8_t> expected = stale;
        std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(cleared), 0);
        EXPECT_EQ(std::vector<uint8_t>(dev.rx, dev.rx + UART_RX_MAX_LEN), expected)
            << "count " << count;
        EXPECT_EQ(BytesAfterRx(), after) << "count " << count;
        EXPECT_EQ(dev.tx, nullptr);
        EXPECT_EQ(dev.rxCount, 0u);
        EXPECT_EQ(dev.rcvOverTimeOutCount, 2u);
        EXPECT_TRUE(g_board.log.empty());
    }
}

TEST_F(UartTest, CorruptCountOf255IsHandedOverAndClearedSafely) {
    UartReceiveProcess(&dev);
    const std::vector<uint8_t> after = BytesAfterRx();
    FrameEnds(Pattern(UART_RX_MAX_LEN));
    dev.rxCount = 255U;
    for (int i = 0; i < 3; ++i) {
        UartReceiveProcess(&dev);
    }
    EXPECT_EQ(g_board.hookRxCount, std::vector<uint8_t>{255});
    EXPECT_EQ(dev.rxCount, 0u);
    EXPECT_EQ(std::vector<uint8_t>(dev.rx, dev.rx + UART_RX_MAX_LEN),
              std::vector<uint8_t>(UART_RX_MAX_LEN, 0));
    EXPECT_EQ(BytesAfterRx(), after);
}

TEST_F(UartTest, FirstSendStartsReceptionBeforeSending) {
    EXPECT_EQ(UartSendByte(0x41, &dev), __ZYP_OK);
    EXPECT_EQ(UartSendByte(0x42, &dev), __ZYP_OK);
    UartReceiveProcess(&dev);
    EXPECT_EQ(g_board.log, (std::vector<std::string>{"init", "send 65", "send 66"}));
    EXPECT_EQ(g_board.initBuffers, std::vector<uint8_t*>{dev.rx});
    EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
}

TEST_F(UartTest, LockedSendReturnsBusyAndTouchesNothing) {
    dev.lock = __ZYP_LOCKED;
    EXPECT_EQ(UartSendByte(0x41, &dev), __ZYP_BUSY);
    uint8_t bytes[] = {1, 2, 3};
    UartSendBytes(bytes, 3, &dev);
    EXPECT_TRUE(g_board.log.empty());
    EXPECT_EQ(dev.uartInitFlag, 0u);
    EXPECT_EQ(dev.lock, __ZYP_LOCKED);
}

// The lock is held while the board sends: a send from inside it is refused.
TEST_F(UartTest, SendFromInsideBoardHookIsRefused) {
    g_board.reenterOnSend = true;
    EXPECT_EQ(UartSendByte(0x10, &dev), __ZYP_OK);
    EXPECT_EQ(g_board.reenterResult, __ZYP_BUSY);
    EXPECT_EQ(g_board.sent, std::vector<uint8_t>{0x10});
    EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
}

TEST_F(UartTest, SendBytesSendsInOrder) {
    uint8_t bytes[] = {0x01, 0x03, 0x00, 0xFF};
    UartSendBytes(bytes, 0, &dev);
    EXPECT_TRUE(g_board.log.empty());

    UartSendBytes(bytes, 4, &dev);
    EXPECT_EQ(g_board.log,
              (std::vector<std::string>{"init", "send 1", "send 3", "send 0", "send 255"}));
    EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
}

}  // namespace

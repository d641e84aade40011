#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "CAN_ZYP.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint32_t id;
    Bytes bytes;
    uint8_t len;
};

std::vector<Frame> g_sent;

uint8_t FakeAddTxMessage(uint32_t stdId, uint8_t* data, uint8_t len) {
    g_sent.push_back({stdId, Bytes(data, data + len), len});
    return __ZYP_ERROR;  // the module must not care
}

uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// Value bytes, least significant first.
Bytes LE(uint32_t raw) {
    return {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
            static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)};
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint8_t kAddr = 3;
constexpr uint8_t kGroup = 5;
constexpr uint32_t kGuardBits = 0x7F8DEAD5;  // a NaN no test stores

// The register file sits at the start of a 256-float block: every register
// number a frame can carry lands inside the block, and the 156 guard slots
// behind the file show any access past it.
class CanTest : public ::testing::Test {
  protected:
    static constexpr int kBlock = 256;
    float mem[kBlock];
    float* rgf = mem;
    CAN_ZYP_Dev dev{FakeAddTxMessage, kAddr, kGroup, __ZYP_UNLOCKED};

    void SetUp() override {
        g_sent.clear();
        for (int i = 0; i < CAN_ZYP_REG_COUNT; ++i) {
            rgf[i] = 1000.0F + static_cast<float>(i);
        }
        for (int i = CAN_ZYP_REG_COUNT; i < kBlock; ++i) {
            mem[i] = std::bit_cast<float>(kGuardBits);
        }
    }

    // The buffer holds only the six bytes a frame must carry, so the
    // sanitizer catches a read past them.
    void Receive(uint32_t id, uint8_t cmd, uint8_t reg, uint32_t raw) {
        Bytes frame = Concat({cmd, reg}, LE(raw));
        CAN_RX_Callback(&dev, id, rgf, frame.data());
    }

    // Bit patterns of the whole block, to compare before and after.
    std::vector<uint32_t> Snapshot() const {
        std::vector<uint32_t> bits;
        for (float f : mem) {
            bits.push_back(Bits(f));
        }
        return bits;
    }
};

void ExpectSent(const Frame& f, uint32_t id, const Bytes& bytes) {
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.len, 8);
    EXPECT_EQ(f.bytes, bytes);
}

// Broadcast and own-group frames store whatever the command byte says and
// never answer; frames for any other identifier change nothing.
TEST_F(CanTest, WritesWithoutAnswerAndForeignIdentifiers) {
    struct Case {
        uint32_t id;
        uint8_t cmd;
        bool stores;
    };
    const Case cases[] = {
        {0x0FF, CAN_CMD_READ, true},   {0x0FF, 0x07, true},           {0x105, CAN_CMD_READ, true},
        {0x105, 0x00, true},           {0x106, CAN_CMD_WRITE, false}, {0x100, CAN_CMD_WRITE, false},
        {0x204, CAN_CMD_WRITE, false}, {0x204, CAN_CMD_READ, false},  {0x303, CAN_CMD_WRITE, false},
        {0x013, CAN_CMD_WRITE, false}, {0x000, CAN_CMD_WRITE, false}, {0x4FF, CAN_CMD_WRITE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id 0x" << std::hex << c.id << " cmd " << +c.cmd);
        SetUp();
        std::vector<uint32_t> expected = Snapshot();
        if (c.stores) {
            expected[5] = Bits(-12.75F);
        }
        Receive(c.id, c.cmd, 5, Bits(-12.75F));
        EXPECT_EQ(Snapshot(), expected);
        EXPECT_TRUE(g_sent.empty());
    }
}

TEST_F(CanTest, GroupAndAddressAreReadAtEachFrame) {
    dev.groupId = 0;
    Receive(0x100, CAN_CMD_WRITE, 7, Bits(1.5F));
    EXPECT_EQ(rgf[7], 1.5F);

    dev.addr = 0xFF;
    dev.groupId = 0xFF;
    Receive(0x1FF, CAN_CMD_WRITE, 8, Bits(2.5F));
    EXPECT_EQ(rgf[8], 2.5F);
    Receive(0x2FF, CAN_CMD_READ, 8, 0);
    ASSERT_EQ(g_sent.size(), 1u);
    ExpectSent(g_sent[0], 0x3FF, Concat({0x01, 8}, Concat(LE(Bits(2.5F)), {0, 0})));
}

// Point-to-point read, write and other commands at node 3, each answered once.
TEST_F(CanTest, PointToPointAnswers) {
    struct Case {
        uint8_t cmd;
        float stored;    // register 10 afterwards
        float answered;  // value in the response
        uint8_t error;
    };
    const float old = 1010.0F;
    const Case cases[] = {
        {CAN_CMD_READ, old, old, CAN_ERR_NONE}, {CAN_CMD_WRITE, 1.0F, 1.0F, CAN_ERR_NONE},
        {0x07, old, old, CAN_ERR_CMD},          {0x00, old, old, CAN_ERR_CMD},
        {0xFF, old, old, CAN_ERR_CMD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cmd " << +c.cmd);
        SetUp();
        std::vector<uint32_t> expected = Snapshot();
        expected[10] = Bits(c.stored);
        Receive(0x203, c.cmd, 0x0A, 0x3F800000);  // 00 00 80 3F = 1.0
        EXPECT_EQ(Snapshot(), expected);
        ASSERT_EQ(g_sent.size(), 1u);
        ExpectSent(g_sent[0], 0x303,
                   Concat({c.cmd, 0x0A}, Concat(LE(Bits(c.answered)), {0, c.error})));
    }
}

// Register 99 is the last of the file; 100 and up reach nothing: a
// point-to-point frame gets CAN_ERR_PARAM with 0.0, other frames are dropped.
TEST_F(CanTest, RegisterNumbersPastTheFile) {
    enum Kind { kRead, kWrite, kOther, kBroadcast, kGroup };
    struct Route {
        Kind kind;
        uint32_t id;
        uint8_t cmd;
    };
    const Route routes[] = {
        {kRead, 0x203, CAN_CMD_READ},       {kWrite, 0x203, CAN_CMD_WRITE}, {kOther, 0x203, 0x07},
        {kBroadcast, 0x0FF, CAN_CMD_WRITE}, {kGroup, 0x105, CAN_CMD_WRITE},
    };
    const uint32_t sent = Bits(-3.25F);
    for (const Route& r : routes) {
        for (uint8_t reg : {uint8_t{99}, uint8_t{100}, uint8_t{255}}) {
            SCOPED_TRACE(::testing::Message() << "route " << r.kind << " register " << +reg);
            SetUp();
            const bool valid = reg < CAN_ZYP_REG_COUNT;
            const bool stores =
                valid && (r.kind == kWrite || r.kind == kBroadcast || r.kind == kGroup);
            std::vector<uint32_t> expected = Snapshot();
            if (stores) {
                expected[reg] = sent;
            }
            Receive(r.id, r.cmd, reg, sent);
            EXPECT_EQ(Snapshot(), expected);

            if (r.kind == kBroadcast || r.kind == kGroup) {
                EXPECT_TRUE(g_sent.empty());
                continue;
            }
            ASSERT_EQ(g_sent.size(), 1u);
            uint32_t value = 0;  // bit pattern of 0.0
            uint8_t error = CAN_ERR_PARAM;
            if (valid) {
                value = r.kind == kWrite ? sent : Bits(1099.0F);
                error = r.kind == kOther ? CAN_ERR_CMD : CAN_ERR_NONE;
            }
            ExpectSent(g_sent[0], 0x303, Concat({r.cmd, reg}, Concat(LE(value), {0, error})));
        }
    }
}

// The value is moved as four bytes: NaN payloads, signalling NaNs, infinities,
// negative zero and subnormals survive every path unchanged.
TEST_F(CanTest, BitPatternsCopiedExactly) {
    const uint32_t patterns[] = {0x7FC00001, 0x7FA00001, 0xFFC12345, 0x7F800000,
                                 0xFF800000, 0x80000000, 0x00000001, 0x12345678};
    for (uint32_t raw : patterns) {
        SCOPED_TRACE(::testing::Message() << "bits 0x" << std::hex << raw);
        SetUp();
        const Bytes value = LE(raw);

        Receive(0x203, CAN_CMD_WRITE, 20, raw);
        EXPECT_EQ(Bits(rgf[20]), raw);
        Receive(0x203, CAN_CMD_READ, 20, 0);
        Receive(0x0FF, CAN_CMD_WRITE, 21, raw);
        EXPECT_EQ(Bits(rgf[21]), raw);
        Receive(0x105, CAN_CMD_WRITE, 22, raw);
        EXPECT_EQ(Bits(rgf[22]), raw);
        CAN_RegRW(&dev, 0x204, CAN_CMD_WRITE, 30, std::bit_cast<float>(raw));
        CAN_FaultReport(&dev, 0x09, CAN_FAULT_SEVERITY_WARN, std::bit_cast<float>(raw));

        ASSERT_EQ(g_sent.size(), 4u);
        ExpectSent(g_sent[0], 0x303, Concat({0x02, 20}, Concat(value, {0, 0})));
        ExpectSent(g_sent[1], 0x303, Concat({0x01, 20}, Concat(value, {0, 0})));
        ExpectSent(g_sent[2], 0x204, Concat({0x02, 30}, Concat(value, {0, 0})));
        ExpectSent(g_sent[3], 0x013, Concat({0x09, 0x00}, Concat(value, {0, 0})));
    }
}

TEST_F(CanTest, Senders) {
    CAN_FaultReport(&dev, CAN_FAULT_CODE_NONE, CAN_FAULT_SEVERITY_CRITICAL, 2.5F);
    CAN_RegRW(&dev, 0x7FF, 0x01, 0x63, 1.0F);
    CAN_RegRW(&dev, 0x12345, 0xAB, 0xCD, -2.0F);  // the identifier is passed on as given
    CAN_Response(&dev, 0x05, 0x06, 0.5F, 0xEE);
    ASSERT_EQ(g_sent.size(), 4u);
    ExpectSent(g_sent[0], 0x013, {0x00, 0x01, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00});
    ExpectSent(g_sent[1], 0x7FF, {0x01, 0x63, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00});
    ExpectSent(g_sent[2], 0x12345, {0xAB, 0xCD, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00});
    ExpectSent(g_sent[3], 0x303, {0x05, 0x06, 0x00, 0x00, 0x00, 0x3F, 0x00, 0xEE});
}

// Identifiers are plain sums: high addresses spill into the broadcast and
// group ranges.
TEST_F(CanTest, IdentifierSumsForEveryAddressRange) {
    struct Case {
        uint8_t addr;
        uint32_t fault;
        uint32_t response;
    };
    const Case cases[] = {
        {0x00, 0x010, 0x300},
        {0xEF, 0x0FF, 0x3EF},
        {0xF0, 0x100, 0x3F0},
        {0xFF, 0x10F, 0x3FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "addr " << +c.addr);
        g_sent.clear();
        dev.addr = c.addr;
        CAN_FaultReport(&dev, 0, CAN_FAULT_SEVERITY_WARN, 0.0F);
        CAN_Response(&dev, CAN_CMD_READ, 0, 0.0F, CAN_ERR_NONE);
        ASSERT_EQ(g_sent.size(), 2u);
        EXPECT_EQ(g_sent[0].id, c.fault);
        EXPECT_EQ(g_sent[1].id, c.response);
    }
}

}  // namespace

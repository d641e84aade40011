/*
 * Drives Modbus_Process with hand-built request frames and compares the reply bytes, the register
 * array and setFlag with the expected outcome. Helpers build requests and expected replies sealed
 * with their own checksum, and a fake send hook records what the slave sends. The fixture keeps
 * one slave record for the length of a test, so registers and write marks carry over from one
 * request to the next within it. The float tests at the end use a bare record and check how fifty
 * floats map onto pairs of registers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <vector>

#include "MODBUS_S_LOW_ZYP.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOwnAddr = 3;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kWriteSingle = 0x06;
constexpr uint8_t kWriteMulti = 0x10;

// CRC-16/MODBUS in its right-shifting form, independent of the module's CRC.
Bytes Seal(Bytes body) {
    // The register starts at all ones and takes each byte into its low end, so bits leave on the
    // right. The same start value and polynomial must be used on both sides, or no frame would
    // match.
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : body) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U)
                             : static_cast<uint16_t>(crc >> 1);
        }
    }
    // The checksum travels low byte first, unlike the 16-bit fields in the requests, which go high
    // byte first.
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

uint8_t Hi(unsigned v) {
    return static_cast<uint8_t>(v >> 8);
}
uint8_t Lo(unsigned v) {
    return static_cast<uint8_t>(v & 0xFF);
}

// Start and count are not checked here, so the range tests can ask for impossible spans such as
// 0xFFFF+1. Passing another addr makes a valid frame for a different node.
Bytes ReadReq(unsigned start, unsigned count, uint8_t addr = kOwnAddr) {
    return Seal({addr, kRead, Hi(start), Lo(start), Hi(count), Lo(count)});
}

// b4 and b5 are given in wire order because their meaning depends on bigEndian: 12 34 is stored as
// 0x1234 when it is 0 and as 0x3412 when it is 1.
Bytes WriteSingleReq(unsigned reg, uint8_t b4, uint8_t b5) {
    return Seal({kOwnAddr, kWriteSingle, Hi(reg), Lo(reg), b4, b5});
}

// Byte 6 is set to the length of `values`.
Bytes WriteMultiReq(unsigned start, unsigned count, const Bytes& values) {
    // The count field and the byte count come from separate arguments, so a caller can make them
    // disagree, as in count 100 with 198 value bytes. The byte count is cut to 8 bits, which
    // limits `values` to 255 bytes.
    Bytes body = {kOwnAddr,
                  kWriteMulti,
                  Hi(start),
                  Lo(start),
                  Hi(count),
                  Lo(count),
                  static_cast<uint8_t>(values.size())};
    body.insert(body.end(), values.begin(), values.end());
    return Seal(body);
}

// An exception reply is six bytes long: a zero byte stands between the code and the checksum.
// Setting bit 7 leaves a function that already has it unchanged, so 0x03 and 0x83 both come back
// as 0x83.
Bytes ExceptionReply(uint8_t func, uint8_t code) {
    return Seal({kOwnAddr, static_cast<uint8_t>(func | 0x80), code, 0x00});
}

// Floats are compared by bit pattern because == fails for NaN and treats -0.0 and 0.0 as equal.
uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

std::vector<Bytes> g_replies;
MODBUS_S_LOW_ZYP_Dev* g_reenter = nullptr;  // when set, the send hook re-enters once
uint8_t g_reenterResult = 0;

// The reply is copied, so the recorded bytes stay valid whatever happens to the sender's buffer
// later.
uint8_t FakeSendBytes(uint8_t* bytes, uint8_t len) {
    g_replies.emplace_back(bytes, bytes + len);
    if (g_reenter != nullptr) {
        MODBUS_S_LOW_ZYP_Dev* dev = g_reenter;
        // Cleared before the nested call: if that call got through and sent a reply, this hook
        // would otherwise call itself again without end.
        g_reenter = nullptr;
        // A well-formed read for the fixture's own address, so the lock is what should stop it.
        Bytes frame = ReadReq(0, 1);
        g_reenterResult = Modbus_Process(frame.data(), static_cast<uint8_t>(frame.size()), dev);
    }
    return __ZYP_ERROR;  // ignored by the slave
}

class ModbusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_replies.clear();
        g_reenter = nullptr;
        dev.addr = kOwnAddr;
        dev.bigEndian = 0;
        dev.uartSendBytes = FakeSendBytes;
        dev.setFlag = 0;
        dev.lock = __ZYP_UNLOCKED;
        // 3.0 is 0x40400000, so float 1 puts 0x4040 in register 2 and 0x0000 in register 3. The
        // first worked example reads these back.
        rgf[1] = 3.0f;
        UpdateMbRegsFromFloat(rgf.data(), &dev);
    }

    // Hands over the frame in a buffer of exactly its length, so any read past
    // its end is caught. Returns the reply, or nothing when none was sent.
    Bytes Process(const Bytes& frame) {
        // The copy also leaves the caller's frame untouched for later comparison with the reply.
        // The length must fit in 8 bits; the longest frame used, 123 registers, has 7 + 246 + 2 =
        // 255 bytes.
        Bytes buf = frame;
        g_replies.clear();
        EXPECT_EQ(Modbus_Process(buf.data(), static_cast<uint8_t>(buf.size()), &dev), __ZYP_OK);
        EXPECT_EQ(dev.lock, __ZYP_UNLOCKED);
        EXPECT_LE(g_replies.size(), 1u);
        return g_replies.empty() ? Bytes{} : g_replies.front();
    }

    // The request must be refused with `code` and leave the registers alone.
    void ExpectRejected(const Bytes& frame, uint8_t code) {
        // to_array makes a copy that can be compared as a whole after the call. setFlag is cleared
        // next, so a mark left by an earlier accepted write is not blamed on this request.
        const auto regsBefore = std::to_array(dev.mbRegs);
        dev.setFlag = 0;
        const uint8_t func = frame.size() >= 2 ? frame[1] : 0;
        EXPECT_EQ(Process(frame), ExceptionReply(func, code));
        EXPECT_EQ(std::to_array(dev.mbRegs), regsBefore);
        EXPECT_EQ(dev.setFlag, 0);
    }

    MODBUS_S_LOW_ZYP_Dev dev{};
    std::array<float, 100> rgf{};
};

// These frames are written out as literal bytes, checksums included, so they would expose a
// mistake shared by Seal and the module. Register 0x2C is 44, the upper half of float 22, and 42
// C8 00 00 is 100.0.
TEST_F(ModbusTest, WorkedExamples) {
    EXPECT_EQ(Process({0x03, 0x03, 0x00, 0x02, 0x00, 0x02, 0x64, 0x29}),
              (Bytes{0x03, 0x03, 0x04, 0x40, 0x40, 0x00, 0x00, 0xCD, 0xE7}));

    EXPECT_EQ(
        Process({0x03, 0x10, 0x00, 0x2C, 0x00, 0x02, 0x04, 0x42, 0xC8, 0x00, 0x00, 0x6F, 0xDC}),
        (Bytes{0x03, 0x10, 0x00, 0x2C, 0x00, 0x02, 0x81, 0xE3}));
    EXPECT_EQ(dev.setFlag, 1);
    TransMbRegsToFloat(rgf.data(), &dev);
    EXPECT_EQ(rgf[22], 100.0f);
    EXPECT_EQ(rgf[1], 3.0f);

    EXPECT_EQ(Process({0x03, 0x04, 0x00, 0x00, 0x00, 0x01, 0x30, 0x28}),
              (Bytes{0x03, 0x84, 0x01, 0x00, 0x41, 0xD9}));
}

TEST_F(ModbusTest, ReadAllRegistersInBothByteOrders) {
    for (unsigned i = 0; i < MODBUS_REG_HOLDING_SIZE; ++i) {
        // The high byte grows by 1 and the low byte by 2 per register, so for registers 0 to 99 no
        // two bytes within a register are equal and a wrong order or position shows up. Register 1
        // holds 0xA602.
        dev.mbRegs[i] = static_cast<uint16_t>(0xA500 + 0x0102 * i);
    }
    for (uint8_t bigEndian : {0, 1}) {
        dev.bigEndian = bigEndian;
        Bytes expected = {kOwnAddr, kRead, 200};
        for (uint16_t reg : dev.mbRegs) {
            expected.push_back(bigEndian == 0 ? Hi(reg) : Lo(reg));
            expected.push_back(bigEndian == 0 ? Lo(reg) : Hi(reg));
        }
        const Bytes reply = Process(ReadReq(0, 100));
        // 205 is 3 header bytes, 200 data bytes and 2 checksum bytes.
        ASSERT_EQ(reply.size(), 205u);
        EXPECT_EQ(reply, Seal(expected)) << "bigEndian " << int(bigEndian);
    }
}

TEST_F(ModbusTest, RegisterRangeLimits) {
    struct Case {
        const char* name;
        Bytes request;
        uint8_t exception;  // 0: accepted
    };
    // The expected codes fix an order of checks. A count of 0 or above the function's limit, 125
    // for reads and 123 for writes, gives 0x03 even when the start is also out of range, as in
    // 100+0. A legal count that runs past register 99 gives 0x02. A byte count that is not twice
    // the register count gives 0x03.
    const Case cases[] = {
        {"read 99+1", ReadReq(99, 1), 0},
        {"read 0+100", ReadReq(0, 100), 0},
        {"read 100+0", ReadReq(100, 0), 0x03},
        {"read 5+0", ReadReq(5, 0), 0x03},
        {"read 0+125", ReadReq(0, 125), 0x02},
        {"read 0+126", ReadReq(0, 126), 0x03},
        {"read 99+2", ReadReq(99, 2), 0x02},
        {"read 0+101", ReadReq(0, 101), 0x02},
        {"read 0xFFFF+1", ReadReq(0xFFFF, 1), 0x02},  // sum wraps to 0 in 16 bits
        {"read 1+0xFFFF", ReadReq(1, 0xFFFF), 0x03},
        {"single 99", WriteSingleReq(99, 0x12, 0x34), 0},
        {"single 100", WriteSingleReq(100, 0x12, 0x34), 0x02},
        {"single 0xFFFF", WriteSingleReq(0xFFFF, 0x12, 0x34), 0x02},
        {"multi 99+1", WriteMultiReq(99, 1, {0x12, 0x34}), 0},
        {"multi 99+2", WriteMultiReq(99, 2, {0x12, 0x34, 0x56, 0x78}), 0x02},
        {"multi 1+0xFFFF", WriteMultiReq(1, 0xFFFF, {0x12, 0x34}), 0x03},
        {"multi 5+0", WriteMultiReq(5, 0, {}), 0x03},
        {"multi 0+123", WriteMultiReq(0, 123, Bytes(246, 0x5A)), 0x02},
        {"multi 0+124", WriteMultiReq(0, 124, {0x12, 0x34}), 0x03},
        {"multi 5+1, byte count 0",
         Seal({kOwnAddr, kWriteMulti, 0x00, 0x05, 0x00, 0x01, 0x00, 0xAB, 0xCD}), 0x03},
        {"multi 5+1, byte count 4",
         Seal({kOwnAddr, kWriteMulti, 0x00, 0x05, 0x00, 0x01, 0x04, 0xAB, 0xCD, 0x00, 0x00}), 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exception == 0) {
            const Bytes reply = Process(c.request);
            // Stops the test before reply[1] and reply.end() - 2 are used on a reply too short for
            // them.
            ASSERT_GE(reply.size(), 5u);
            EXPECT_EQ(reply[1], c.request[1]);
            // Sealing the reply again without its last two bytes must give the same reply, which
            // proves its checksum.
            EXPECT_EQ(reply, Seal(Bytes(reply.begin(), reply.end() - 2)));
        } else {
            ExpectRejected(c.request, c.exception);
        }
    }
    // The accepted writes to register 99 store 0x1234. The refused ones in between and after must
    // not have disturbed it.
    EXPECT_EQ(dev.mbRegs[99], 0x1234);
}

TEST_F(ModbusTest, AnswersOnlyItsOwnAddress) {
    struct Case {
        uint8_t own;
        uint8_t target;
        bool answered;
    };
    // Address 0 is an ordinary address here, not a broadcast: a slave numbered 3 ignores it, and a
    // slave numbered 0 answers it.
    const Case cases[] = {
        {3, 4, false}, {3, 0, false}, {0, 0, true}, {0, 3, false}, {255, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "own " << int(c.own) << " target " << int(c.target));
        dev.addr = c.own;
        const Bytes reply = Process(ReadReq(0, 1, c.target));
        EXPECT_EQ(!reply.empty(), c.answered);
        if (c.answered) {
            EXPECT_EQ(reply[0], c.own);
        }
    }
    // Nothing for another node is answered, however damaged or short.
    dev.addr = kOwnAddr;
    // The same damage in a frame for the own address would bring exception 0x08, so the address
    // has to be checked before length and checksum.
    Bytes badCrc = ReadReq(0, 1, 4);
    badCrc.back() ^= 0x01;
    EXPECT_TRUE(Process(badCrc).empty());
    EXPECT_TRUE(Process({4}).empty());
    EXPECT_TRUE(Process({4, 3, 0}).empty());
}

TEST_F(ModbusTest, DamagedFrameGetsCrcException) {
    Bytes read = ReadReq(2, 2);
    // Byte 6 is the low checksum byte, since a read request has six bytes before it. The write
    // case below damages the data instead, turning 0xC8 into 0xC9.
    read[6] ^= 0xFF;
    ExpectRejected(read, 0x08);

    Bytes write = WriteMultiReq(44, 2, {0x42, 0xC8, 0x00, 0x00});
    write[8] ^= 0x01;  // a value byte
    ExpectRejected(write, 0x08);
}

TEST_F(ModbusTest, UnservedFunctionCodes) {
    // Codes that already carry bit 7 are included because their exception reply repeats them
    // unchanged. Code 0x00 comes back as 0x80.
    for (uint8_t func : {0x01, 0x02, 0x04, 0x05, 0x00, 0x80, 0x83, 0x90, 0xFF}) {
        SCOPED_TRACE(int(func));
        ExpectRejected(Seal({kOwnAddr, func, 0x00, 0x00, 0x00, 0x01}), 0x01);
    }
    // A function code with bit 7 set comes back as received, still flagged,
    // never as the reply of a valid read.
    EXPECT_EQ(Process({0x03, 0x83, 0x00, 0x02, 0x00, 0x02, 0x65, 0xF7}),
              (Bytes{0x03, 0x83, 0x01, 0x00, 0xF0, 0x18}));
}

TEST_F(ModbusTest, FramesTooShortForAnyFunction) {
    EXPECT_TRUE(Process({}).empty());  // no address byte at all
    // A lone address byte has no function code to echo.
    EXPECT_EQ(Process({kOwnAddr}), Seal({kOwnAddr, 0x80, 0x02, 0x00}));
    // These frames are not sealed, yet the expected code is 0x02 and not 0x08: the length is
    // judged before the checksum.
    ExpectRejected({kOwnAddr, kRead}, 0x02);
    ExpectRejected({kOwnAddr, kRead, 0x00}, 0x02);
    ExpectRejected({kOwnAddr, kWriteMulti, 0x00}, 0x02);
}

// Frames with a good checksum but shorter than their function's layout are
// refused; the exact-length buffers make any read past the end fail.
TEST_F(ModbusTest, FramesShorterThanTheirFunctionNeeds) {
    // In the frame without a byte count, byte 6 is already the checksum, so it must be refused for
    // its length before that byte is taken as a count. Its register count of 0 would otherwise
    // give 0x03. The last frame holds 198 value bytes where 100 registers need 200; being short
    // takes precedence over the mismatched byte count.
    const Bytes shortFrames[] = {
        Seal({kOwnAddr, kRead}),
        Seal({kOwnAddr, kRead, 0x00}),
        Seal({kOwnAddr, kRead, 0x00, 0x02}),
        Seal({kOwnAddr, kRead, 0x00, 0x02, 0x00}),
        Seal({kOwnAddr, kWriteSingle}),
        Seal({kOwnAddr, kWriteSingle, 0x00, 0x05}),
        Seal({kOwnAddr, kWriteSingle, 0x00, 0x05, 0x12}),
        Seal({kOwnAddr, kWriteMulti, 0x00, 0x05}),
        Seal({kOwnAddr, kWriteMulti, 0x00, 0x05, 0x00, 0x00}),        // no byte count
        Seal({kOwnAddr, kWriteMulti, 0x00, 0x05, 0x00, 0x02, 0x04}),  // no values
        Seal({kOwnAddr, kWriteMulti, 0x00, 0x05, 0x00, 0x02, 0x04, 0x11, 0x22, 0x33}),
        WriteMultiReq(0, 100, Bytes(198, 0x5A)),  // one register short
    };
    for (const Bytes& frame : shortFrames) {
        SCOPED_TRACE(testing::Message()
                     << "length " << frame.size() << " function " << int(frame[1]));
        ExpectRejected(frame, 0x02);
    }
}

TEST_F(ModbusTest, SingleWriteEchoesRequestInBothByteOrders) {
    for (uint8_t bigEndian : {0, 1}) {
        SCOPED_TRACE(int(bigEndian));
        dev.bigEndian = bigEndian;
        dev.setFlag = 0;
        const Bytes request = WriteSingleReq(7, 0x12, 0x34);
        // The reply is the request byte for byte in both orders, although the stored values
        // differ.
        EXPECT_EQ(Process(request), request);
        EXPECT_EQ(dev.mbRegs[7], bigEndian == 0 ? 0x1234 : 0x3412);
        EXPECT_EQ(dev.setFlag, 1);
    }
}

TEST_F(ModbusTest, SwappedByteOrderReinterpretsFloats) {
    // The setting swaps the two bytes inside a register, not the two registers of a float. So 42
    // C8 00 00 becomes 0xC842 and 0x0000, which together read as 0xC8420000.
    dev.bigEndian = 1;
    EXPECT_EQ(Process(WriteMultiReq(44, 2, {0x42, 0xC8, 0x00, 0x00})),
              Seal({kOwnAddr, kWriteMulti, 0x00, 44, 0x00, 0x02}));
    EXPECT_EQ(dev.mbRegs[44], 0xC842);
    EXPECT_EQ(dev.mbRegs[45], 0x0000);
    TransMbRegsToFloat(rgf.data(), &dev);
    EXPECT_EQ(Bits(rgf[22]), 0xC8420000u);

    rgf[22] = 100.0f;
    UpdateMbRegsFromFloat(rgf.data(), &dev);
    EXPECT_EQ(Process(ReadReq(44, 2)), Seal({kOwnAddr, kRead, 4, 0xC8, 0x42, 0x00, 0x00}));
}

TEST_F(ModbusTest, WritingTheEvenRegisterKeepsTheRefreshedLowerHalf) {
    // Float 5 fills registers 10 and 11 with 0x3F8C and 0xCCCD. Writing 0x4000 to register 10
    // alone must leave 0xCCCD in place, giving 0x4000CCCD.
    rgf[5] = std::bit_cast<float>(0x3F8CCCCDu);
    UpdateMbRegsFromFloat(rgf.data(), &dev);
    Process(WriteSingleReq(10, 0x40, 0x00));
    TransMbRegsToFloat(rgf.data(), &dev);
    EXPECT_EQ(Bits(rgf[5]), 0x4000CCCDu);
}

// The floats of the register file may be newer than the registers' copy of
// the last refresh: a transfer after writes takes only the written floats.
TEST_F(ModbusTest, TransferTakesOnlyTheWrittenFloats) {
    struct Case {
        const char* name;
        std::vector<Bytes> requests;
        std::vector<unsigned> taken;
    };
    // A write to either half marks the whole float. Registers 43 to 46 touch floats 21, 22 and 23,
    // with the first and last only half covered; their other half comes from the last refresh.
    const Case cases[] = {
        {"single, upper half", {WriteSingleReq(10, 0x40, 0x00)}, {5}},
        {"single, lower half", {WriteSingleReq(11, 0x12, 0x34)}, {5}},
        {"multi 43+4", {WriteMultiReq(43, 4, Bytes(8, 0x41))}, {21, 22, 23}},
        {"two writes", {WriteSingleReq(0, 0x3F, 0x80), WriteSingleReq(99, 0x00, 0x01)}, {0, 49}},
        {"refused write", {WriteMultiReq(99, 2, {0x12, 0x34, 0x56, 0x78})}, {}},
        {"read", {ReadReq(0, 100)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned i = 0; i < 50; ++i) {
            rgf[i] = static_cast<float>(i);
        }
        UpdateMbRegsFromFloat(rgf.data(), &dev);
        for (unsigned i = 0; i < 50; ++i) {
            // The new value differs from the register copy for every index, such as -6.0 against
            // 5.0 for float 5, so the source of each float can be told from its bits.
            rgf[i] = -static_cast<float>(i) - 1.0f;  // newer than the registers
        }
        for (const Bytes& request : c.requests) {
            Process(request);
        }
        TransSetMbRegsToFloat(rgf.data(), &dev);
        for (unsigned i = 0; i < 50; ++i) {
            const bool taken = std::find(c.taken.begin(), c.taken.end(), i) != c.taken.end();
            // Built from the registers after the requests ran, with the even register as the upper
            // half.
            const uint32_t fromRegs = (uint32_t{dev.mbRegs[2 * i]} << 16) | dev.mbRegs[2 * i + 1];
            EXPECT_EQ(Bits(rgf[i]), taken ? fromRegs : Bits(-static_cast<float>(i) - 1.0f)) << i;
        }
        // The marks are cleared: a second transfer takes nothing.
        rgf[5] = 0.5f;
        // In the cases that wrote float 5, a surviving mark would replace 0.5 with the register
        // value. Clearing also matters for the next case, which reuses the same record.
        TransSetMbRegsToFloat(rgf.data(), &dev);
        EXPECT_EQ(rgf[5], 0.5f);
    }
}

TEST_F(ModbusTest, CountZero) {
    ExpectRejected(WriteMultiReq(5, 0, {}), 0x03);
    ExpectRejected(ReadReq(5, 0), 0x03);
}

TEST_F(ModbusTest, WriteMultipleStoresInOrderAndChecksByteCount) {
    Bytes values;
    for (unsigned i = 0; i < 100; ++i) {
        values.push_back(Hi(0x1000 + i));
        values.push_back(Lo(0x1000 + i));
    }
    const Bytes longest = WriteMultiReq(0, 100, values);
    // 7 header bytes, 200 value bytes and 2 checksum bytes, so the request still fits the 8-bit
    // length.
    ASSERT_EQ(longest.size(), 209u);
    EXPECT_EQ(Process(longest), Seal({kOwnAddr, kWriteMulti, 0, 0, 0, 100}));
    for (unsigned i = 0; i < 100; ++i) {
        EXPECT_EQ(dev.mbRegs[i], 0x1000 + i) << i;
    }

    // Byte 6 claims no values for one register: refused, nothing stored.
    ExpectRejected(Seal({kOwnAddr, kWriteMulti, 0x00, 0x05, 0x00, 0x01, 0x00, 0xAB, 0xCD}), 0x03);
    EXPECT_EQ(dev.mbRegs[5], 0x1005);
}

TEST_F(ModbusTest, LockedRecordIsBusy) {
    Bytes frame = WriteSingleReq(7, 0x12, 0x34);
    dev.lock = __ZYP_LOCKED;
    // Called directly because Process expects __ZYP_OK and an unlocked record afterwards.
    EXPECT_EQ(Modbus_Process(frame.data(), static_cast<uint8_t>(frame.size()), &dev), __ZYP_BUSY);
    EXPECT_TRUE(g_replies.empty());
    EXPECT_EQ(dev.lock, __ZYP_LOCKED);
    EXPECT_EQ(dev.mbRegs[7], 0);
    EXPECT_EQ(dev.setFlag, 0);

    // The lock is held while the reply is sent.
    dev.lock = __ZYP_UNLOCKED;
    g_reenter = &dev;
    g_reenterResult = 0;
    // Process accepts one reply at most, so this also shows that the refused nested read sent
    // nothing.
    EXPECT_EQ(Process(frame), frame);
    EXPECT_EQ(g_reenterResult, __ZYP_BUSY);
}

TEST(ModbusFloatMappingTest, UpperHalfInEvenRegisterAndExactRoundTrip) {
    const uint32_t patterns[] = {
        0x42C80000,  // 100.0
        0x40400000,  // 3.0
        0x80000000,  // -0.0
        0x7F800000,  // +inf
        0xFF800000,  // -inf
        0x7FC00000,  // quiet NaN
        0x7FC12345,  // NaN with payload
        0xFFFFFFFF,  // negative NaN, all bits set
        0x00000001,  // smallest subnormal
        0x3F8CCCCD,
    };
    // Exactly fifty floats: neither function may touch more.
    std::vector<float> in(50), out(50, 7.0f);
    for (size_t i = 0; i < in.size(); ++i) {
        // The remaining entries get distinct ordinary values, such as 0x400A141E for index 10, so
        // floats stored in the wrong place are noticed.
        const uint32_t bits = i < std::size(patterns)
                                  ? patterns[i]
                                  : 0x40000000u + 0x00010203u * static_cast<uint32_t>(i);
        in[i] = std::bit_cast<float>(bits);
    }
    MODBUS_S_LOW_ZYP_Dev dev{};
    dev.bigEndian = 1;  // no part in the mapping
    UpdateMbRegsFromFloat(in.data(), &dev);
    EXPECT_EQ(dev.mbRegs[0], 0x42C8);
    EXPECT_EQ(dev.mbRegs[1], 0x0000);
    // Pattern 6 lands in registers 12 and 13. Its NaN payload must survive, which a numeric
    // conversion on the way would not guarantee.
    EXPECT_EQ(dev.mbRegs[12], 0x7FC1);
    EXPECT_EQ(dev.mbRegs[13], 0x2345);

    TransMbRegsToFloat(out.data(), &dev);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(Bits(out[i]), Bits(in[i])) << i;
    }
}

TEST(ModbusFloatMappingTest, TransferRewritesAllFiftyFloats) {
    MODBUS_S_LOW_ZYP_Dev dev{};  // as before the first refresh: all registers 0
    // Set directly rather than by a request, so no write is marked. The full transfer must still
    // take float 22 as 100.0 and overwrite the other 7.0 values with zero.
    dev.mbRegs[44] = 0x42C8;
    std::vector<float> floats(50, 7.0f);
    TransMbRegsToFloat(floats.data(), &dev);
    for (size_t i = 0; i < floats.size(); ++i) {
        EXPECT_EQ(Bits(floats[i]), i == 22 ? 0x42C80000u : 0u) << i;
    }
}

}  // namespace

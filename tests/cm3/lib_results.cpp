// Results of the module library as text, one fact per line. The same source
// is built for the host and for the Cortex-M3; run.sh compares the two
// outputs byte for byte, which shows that soft-float arithmetic, 32-bit wrap
// and the libraries' math functions give on the chip what they give on the PC.
//
// Everything is printed by the integer formatter below (floats as exact
// hexadecimal significands), so neither C library's printf takes part.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "ALGO_AlgorithmBase_ZYP.h"
#include "ALGO_CRC_ZYP.h"
#include "ALGO_Temperature_ZYP.h"
#include "CAN_ZYP.h"
#include "INCLUDE_ZYP.h"
#include "MODBUS_S_LOW_ZYP.h"
#include "MOTOR_STEP_SPEED_T_C_ZYP.h"
#include "rgf.h"

#include "results_out.h"

namespace {

// ------------------------------------------------------- saturating helper

template <typename F>
void FloatToIntRow(const char* label, F v) {
    // One row puts the same value through each width and signedness, so it shows at which type a
    // limit takes effect. The value stays in the caller's type F up to the call, so the double and
    // float rows start from different operands.
    Line()
        .s("f2i ")
        .s(label)
        .s(" u32=")
        .u(ZYP_FloatToInt<uint32_t>(v))
        .s(" i32=")
        .i(ZYP_FloatToInt<int32_t>(v))
        .s(" u16=")
        .u(ZYP_FloatToInt<uint16_t>(v))
        .s(" i16=")
        .i(ZYP_FloatToInt<int16_t>(v))
        .s(" u8=")
        .u(ZYP_FloatToInt<uint8_t>(v))
        .s(" i8=")
        .i(ZYP_FloatToInt<int8_t>(v))
        .s(" u64=")
        .u(ZYP_FloatToInt<uint64_t>(v))
        .s(" i64=")
        .i(ZYP_FloatToInt<int64_t>(v))
        .end();
}

// The inputs sit on or near the points where a conversion can change its behaviour: NaN,
// infinities, both zeros, fractions just inside 1, and the limits of the 8-, 16-, 32- and 64-bit
// types. Nothing is judged here; the rows are printed for the later comparison.
void SaturatingConversions() {
    const double inputs[] = {kNaN,
                             kInf,
                             -kInf,
                             0.0,
                             -0.0,
                             0.5,
                             -0.5,
                             0.99999999,
                             -0.99999999,
                             -1.0,
                             3.7,
                             -2.9,
                             127.5,
                             -128.5,
                             255.99,
                             256.0,
                             32767.5,
                             -32768.9,
                             65535.9,
                             65536.0,
                             65541.5,
                             2147483520.0,  // largest float below 2^31
                             2147483647.5,
                             2147483648.0,  // 2^31
                             -2147483648.0,
                             -2147483648.5,
                             -2147483904.0,  // next float below -2^31
                             4294967040.0,   // largest float below 2^32
                             4294967294.75,
                             4294967295.0,
                             4294967295.5,
                             4294967296.0,  // 2^32
                             9.2233720368547748e18,
                             9.3e18,
                             1.8446744073709552e19,
                             1e30,
                             -1e30,
                             1e-45,
                             5e-324};
    for (double v : inputs) {
        Line().s("input ").d(v).end();
        FloatToIntRow("double", v);
        FloatToIntRow("float ", static_cast<float>(v));
        // Narrowing can carry a value across a limit: 2147483647.5 becomes 2147483648.0 as a
        // float, and 5e-324 becomes 0. Rows for the same input may therefore differ without either
        // being wrong.
        const float fv = static_cast<float>(v);
        Line()
            .s("rgf u32=")
            .u(RGF_ToU32(fv))
            .s(" u16=")
            .u(RGF_ToU16(fv))
            .s(" u8=")
            .u(RGF_ToU8(fv))
            .end();
    }
}

// ------------------------------------------------------ bits, CRC, frames

void BitReversals() {
    // Covers all 256 byte values, sixteen to a line. Row 3, column 5 reverses 0x35, and the line
    // is labelled with its first input, 0x30.
    for (unsigned row = 0; row < 16U; ++row) {
        uint8_t out[16];
        for (unsigned col = 0; col < 16U; ++col) {
            uint8_t in = static_cast<uint8_t>(row * 16U + col);
            ALGO_InvertUint8_Group(&out[col], &in);
        }
        Line().s("rev8 ").x(row * 16U, 2).bytes(out, 16).end();
    }
    // 65536 results are too many to print, so they are folded into one hash. The hash depends on
    // the order of its inputs, so the loop must run the same way in both builds. The samples that
    // follow give readable values to look at when the hash differs.
    Fnv64 all;
    // The counter needs more than 16 bits: a uint16_t would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (uint32_t v = 0; v <= 0xFFFFU; ++v) {
        uint16_t w = static_cast<uint16_t>(v);
        ALGO_InvertUint16_Group(&w, &w);  // in place, as the CRC uses it
        all.add(w);
    }
    Line().s("rev16 all fnv=").x(all.h, 16).end();
    const uint16_t samples[] = {0x0000, 0x0001, 0x8000, 0x00FF, 0x1234, 0xA001, 0xFFFE, 0xFFFF};
    for (uint16_t v : samples) {
        // Source and destination are separate variables here, unlike in the loop above, so both
        // ways of calling the function are covered.
        uint16_t in = v;
        uint16_t out = 0;
        ALGO_InvertUint16_Group(&out, &in);
        Line().s("rev16 ").x(v, 4).s(" -> ").x(out, 4).end();
    }
}

// Takes each message through three steps: compute the CRC, append it and check the whole, then
// damage the message and check again. Longer fills and frames too short to hold data follow.
void Crcs() {
    // Room for 255 bytes, the longest length a uint8_t can carry, plus two CRC bytes.
    uint8_t buf[257];
    struct Case {
        const char* name;
        const uint8_t* bytes;
        uint8_t len;
    };
    static const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    static const uint8_t kRead[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    static const uint8_t kOne[] = {0x00};
    static const uint8_t kFF[] = {0xFF};
    const Case cases[] = {
        {"empty", kCheck, 0},  {"check string", kCheck, 9}, {"read request", kRead, 6},
        {"one zero", kOne, 1}, {"one 0xff", kFF, 1},
    };
    for (const Case& c : cases) {
        // The messages are constant, and the steps below write behind the data and flip a bit in
        // it, so they work on a copy.
        std::memcpy(buf, c.bytes, c.len);
        const uint16_t crc = GenCrc16Modbus(buf, c.len);
        // Both calls pass the original length, so the byte stored first does not enter the
        // calculation of the second one. For the 9-byte check string the CRC lands in buf[9] and
        // buf[10], and the check then gets a size of 11.
        buf[c.len] = GenCrc16ModbusHL(buf, c.len, 0U);
        buf[c.len + 1] = GenCrc16ModbusHL(buf, c.len, 1U);
        const uint8_t ok = CheckCrc16Modbus(buf, static_cast<uint8_t>(c.len + 2));
        // Flips a single bit of the first byte. In the empty case there is no data, so the damaged
        // byte is the first CRC byte.
        buf[0] ^= 0x40U;
        const uint8_t damaged = CheckCrc16Modbus(buf, static_cast<uint8_t>(c.len + 2));
        Line()
            .s("crc ")
            .s(c.name)
            .s(" ")
            .x(crc, 4)
            .s(" check=")
            .u(ok)
            .s(" damaged=")
            .u(damaged)
            .end();
    }
    for (unsigned fill : {0x00U, 0x55U, 0xFFU}) {
        for (unsigned k = 0; k < 255U; ++k) {
            // The value 0x55 selects a varying pattern and is not itself stored. The pattern is k
            // x 7 + 3 cut to a byte: k = 36 gives 255, and k = 37 gives 262, stored as 6.
            buf[k] = static_cast<uint8_t>(fill == 0x55U ? k * 7U + 3U : fill);
        }
        Line().s("crc 255 bytes fill ").x(fill, 2).s(" ").x(GenCrc16Modbus(buf, 255), 4).end();
    }
    // Sizes at which no data byte fits in front of the CRC. At size 2 the two 0xFF bytes match the
    // CRC of an empty message, because the Modbus CRC starts at 0xFFFF and no data changes it.
    for (uint8_t size : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        buf[0] = 0xFF;
        buf[1] = 0xFF;
        Line().s("crc check of ").u(size).s(" bytes=").u(CheckCrc16Modbus(buf, size)).end();
    }
}

// Modbus: the record's send operation copies the reply here.
uint8_t g_reply[256];
// Set back to 0 before each request whose reply is printed. g_reply itself is not cleared, so this
// length is what keeps bytes of an earlier reply out of the output.
uint32_t g_replyLen = 0;
uint32_t g_replies = 0;

// A uint8_t length is at most 255, so the copy fits the 256-byte buffer. The count tells a request
// that got no reply from one that got an empty one. The result is 0 each time, so a failing send
// is not exercised.
uint8_t CaptureReply(uint8_t* bytes, uint8_t len) {
    std::memcpy(g_reply, bytes, len);
    g_replyLen = len;
    ++g_replies;
    return 0;
}

// Appends the CRC low byte first, the order Modbus RTU uses on the wire. The caller provides room
// for len + 2 bytes, and len must fit a uint8_t because it is narrowed for the CRC. A 6-byte body
// returns 8.
uint32_t FrameWithCrc(uint8_t* frame, const uint8_t* body, uint32_t len) {
    std::memcpy(frame, body, len);
    const uint16_t crc = GenCrc16Modbus(frame, static_cast<uint8_t>(len));
    frame[len] = static_cast<uint8_t>(crc & 0xFFU);
    frame[len + 1] = static_cast<uint8_t>(crc >> 8);
    return len + 2U;
}

// Sends a table of requests to one record at address 3. The registers are filled once and carry
// over from case to case, so the order of the table matters: whatever a case writes is still there
// for later cases and for the full read after the loop.
void ModbusFrames() {
    struct Case {
        const char* name;
        uint8_t bigEndian;
        bool sealed;  // CRC appended
        uint8_t len;
        uint8_t body[16];
    };
    // Several cases probe the end of the 100 registers: 99+1 touches the last one, 100+0 and 99+2
    // step past it, and 0xffff+1 adds up to 0x10000, which a 16-bit sum would turn into 0. The
    // sealed cases carry a matching CRC, so a refusal there has to come from the content of the
    // frame.
    const Case cases[] = {
        {"read 2 at 2", 0, true, 6, {3, 0x03, 0, 2, 0, 2}},
        {"read 2 at 2, low byte first", 1, true, 6, {3, 0x03, 0, 2, 0, 2}},
        {"read 99+1", 0, true, 6, {3, 0x03, 0, 99, 0, 1}},
        {"read 100+0", 0, true, 6, {3, 0x03, 0, 100, 0, 0}},
        {"read 99+2", 0, true, 6, {3, 0x03, 0, 99, 0, 2}},
        {"read 0xffff+1", 0, true, 6, {3, 0x03, 0xFF, 0xFF, 0, 1}},
        {"write single 7", 0, true, 6, {3, 0x06, 0, 7, 0x12, 0x34}},
        {"write single 7, low byte first", 1, true, 6, {3, 0x06, 0, 7, 0x12, 0x34}},
        {"write single 100", 0, true, 6, {3, 0x06, 0, 100, 0x12, 0x34}},
        {"write 2 at 44", 0, true, 11, {3, 0x10, 0, 44, 0, 2, 4, 0x42, 0xC8, 0x00, 0x00}},
        {"write 2 at 98, low byte first",
         1,
         true,
         11,
         {3, 0x10, 0, 98, 0, 2, 4, 0xAB, 0xCD, 0xEF, 0x01}},
        {"write 2 at 99", 0, true, 11, {3, 0x10, 0, 99, 0, 2, 4, 1, 2, 3, 4}},
        {"write 3 with 2 values", 0, true, 11, {3, 0x10, 0, 10, 0, 3, 6, 1, 2, 3, 4}},
        {"write 1+0xffff", 0, true, 9, {3, 0x10, 0, 1, 0xFF, 0xFF, 2, 0x12, 0x34}},
        {"function 4", 0, true, 6, {3, 0x04, 0, 0, 0, 1}},
        {"function 0xff", 0, true, 6, {3, 0xFF, 0, 0, 0, 1}},
        {"bad crc", 0, false, 8, {3, 0x03, 0, 2, 0, 2, 0x64, 0x28}},
        {"other address", 0, true, 6, {4, 0x03, 0, 2, 0, 2}},
        {"address 0", 0, true, 6, {0, 0x03, 0, 2, 0, 2}},
        {"empty", 0, false, 0, {}},
        {"one byte", 0, false, 1, {3}},
        {"three bytes", 0, false, 3, {3, 0x03, 0}},
        {"read, short", 0, true, 3, {3, 0x03, 0}},
        {"write single, short", 0, true, 4, {3, 0x06, 0, 7}},
    };
    MODBUS_S_LOW_ZYP_Dev dev{};
    dev.addr = 3;
    dev.uartSendBytes = CaptureReply;
    dev.lock = __ZYP_UNLOCKED;
    for (uint32_t k = 0; k < MODBUS_REG_HOLDING_SIZE; ++k) {
        // Each register gets a value of its own with unequal bytes, so a swapped byte order or an
        // address off by one shows in the reply: register 2 holds 0x1202, register 3 holds 0x1303.
        dev.mbRegs[k] = static_cast<uint16_t>(0x1000U + k * 0x0101U);
    }
    for (const Case& c : cases) {
        uint8_t frame[32];
        uint32_t len = c.len;
        if (c.sealed) {
            len = FrameWithCrc(frame, c.body, c.len);
        } else {
            std::memcpy(frame, c.body, c.len);
        }
        uint16_t before[MODBUS_REG_HOLDING_SIZE];
        // The snapshot lets the end of the loop print just the registers this frame changed, with
        // old and new value, instead of all of them.
        std::memcpy(before, dev.mbRegs, sizeof(before));
        // The record is shared by all cases, so the byte order is set anew and the flag cleared
        // each time. What is printed as setFlag then belongs to this frame and not to an earlier
        // write.
        dev.bigEndian = c.bigEndian;
        dev.setFlag = 0;
        g_replies = 0;
        g_replyLen = 0;
        const uint8_t ret = Modbus_Process(frame, static_cast<uint8_t>(len), &dev);
        Line().s("modbus ").s(c.name).s(":").bytes(frame, len).end();
        Line()
            .s("  ret=")
            .u(ret)
            .s(" replies=")
            .u(g_replies)
            .s(" setFlag=")
            .u(dev.setFlag)
            .s(" lock=")
            .u(dev.lock)
            .s(" reply:")
            .bytes(g_reply, g_replyLen)
            .end();
        for (uint32_t k = 0; k < MODBUS_REG_HOLDING_SIZE; ++k) {
            if (dev.mbRegs[k] != before[k]) {
                Line().s("  reg ").u(k).s(" ").x(before[k], 4).s(" -> ").x(dev.mbRegs[k], 4).end();
            }
        }
    }

    // A read of every register: the longest reply, shown by its CRC bytes.
    for (uint8_t order : {uint8_t{0}, uint8_t{1}}) {
        // 100 registers are 200 data bytes; with address, function code, byte count and CRC a
        // normal Modbus reply comes to 205 bytes. That is why it is shown by head, tail and hash.
        // The tail of four bytes holds the last register and the CRC.
        static const uint8_t kAll[] = {3, 0x03, 0, 0, 0, 100};
        uint8_t frame[8];
        dev.bigEndian = order;
        g_replyLen = 0;
        Modbus_Process(frame, static_cast<uint8_t>(FrameWithCrc(frame, kAll, 6)), &dev);
        Fnv64 h;
        for (uint32_t k = 0; k < g_replyLen; ++k) {
            h.add(g_reply[k]);
        }
        Line()
            .s("modbus read all, order ")
            .u(order)
            .s(": len=")
            .u(g_replyLen)
            .s(" head:")
            .bytes(g_reply, 7)
            .s(" tail:")
            .bytes(g_reply + g_replyLen - 4, 4)
            .s(" fnv=")
            .x(h.h, 16)
            .end();
    }

    // A locked record refuses and sends nothing.
    {
        static const uint8_t kRead1[] = {3, 0x03, 0, 0, 0, 1};
        uint8_t frame[8];
        // The frame is valid and addressed to this record, so the lock alone is left as a reason
        // to refuse it. The record is unlocked afterwards because the float conversions below use
        // it again.
        dev.lock = __ZYP_LOCKED;
        g_replies = 0;
        const uint8_t ret =
            Modbus_Process(frame, static_cast<uint8_t>(FrameWithCrc(frame, kRead1, 6)), &dev);
        Line().s("modbus locked: ret=").u(ret).s(" replies=").u(g_replies).end();
        dev.lock = __ZYP_UNLOCKED;
    }

    // Floats onto registers and back, bit patterns kept (NaN payloads too).
    float floats[MODBUS_REG_HOLDING_SIZE / 2];
    // 14 bit patterns, among them zeros of both signs, infinities, quiet and signalling NaNs and
    // subnormals. They are starting points; the loop below alters them before use.
    const uint32_t patterns[] = {0x00000000, 0x80000000, 0x3F800000, 0x42C80000, 0x7F800000,
                                 0xFF800000, 0x7FC00000, 0x7FC00001, 0x7F800001, 0xFFC12345,
                                 0x00000001, 0x807FFFFF, 0x4B800001, 0xC2F6E979};
    for (uint32_t k = 0; k < MODBUS_REG_HOLDING_SIZE / 2U; ++k) {
        // The XOR keeps repeated patterns apart: index 14 takes pattern 0 again but becomes
        // 0x00000070. It also changes the kind of some values: at index 4, infinity 0x7F800000
        // becomes 0x7F800020, a NaN. At index 0 the pattern is used as it stands.
        const uint32_t bits = patterns[k % (sizeof(patterns) / sizeof(patterns[0]))] ^ (k << 3);
        // Copies the bits without arithmetic. A numeric conversion from the integer would yield a
        // different float, and NaN payloads could not be set at all.
        floats[k] = std::bit_cast<float>(bits);
    }
    UpdateMbRegsFromFloat(floats, &dev);
    Fnv64 regs;
    for (uint16_t r : dev.mbRegs) {
        regs.add(r);
    }
    Line().s("modbus regs from floats fnv=").x(regs.h, 16).end();
    // Overwrites the first four registers, which are two floats. The others keep what they held
    // after the conversion from floats, so the hash below also covers the way there and back for
    // them.
    dev.mbRegs[0] = 0x7F80;
    dev.mbRegs[1] = 0x0001;  // a signalling NaN
    dev.mbRegs[2] = 0xFFC0;
    dev.mbRegs[3] = 0x0000;
    TransMbRegsToFloat(floats, &dev);
    Fnv64 back;
    for (float v : floats) {
        // Hashes bit patterns, not values: a NaN compares unequal even to itself, and -0.0
        // compares equal to 0.0.
        back.add(std::bit_cast<uint32_t>(v));
    }
    Line()
        .s("modbus floats from regs fnv=")
        .x(back.h, 16)
        .s(" f0=")
        .x(std::bit_cast<uint32_t>(floats[0]), 8)
        .s(" f1=")
        .x(std::bit_cast<uint32_t>(floats[1]), 8)
        .end();
}

// CAN: the record's transmit operation prints the frame it is given.
uint8_t PrintTx(uint32_t stdId, uint8_t* data, uint8_t len) {
    // Prints at once instead of recording. The frames sent for a case therefore stand directly
    // below its heading, ahead of the register changes, which are printed after the callback
    // returns.
    Line().s("  tx id=").x(stdId, 3).s(" len=").u(len).bytes(data, len).end();
    return 0;
}

void CanFrames() {
    // The 4 and the 5 match the last digits of the ids 0x204 and 0x105 used in the table; 0x203
    // and 0x106 miss them by one.
    CAN_ZYP_Dev dev{PrintTx, 4, 5, __ZYP_UNLOCKED};
    float regs[CAN_ZYP_REG_COUNT];
    for (uint32_t k = 0; k < CAN_ZYP_REG_COUNT; ++k) {
        // Gives each register a different starting value, for example about 1000.8 in register 8,
        // so a read of the wrong register shows in the transmitted bytes.
        regs[k] = 1000.0F + static_cast<float>(k) * 0.1F;
    }
    struct Case {
        const char* name;
        uint32_t id;
        uint8_t bytes[8];
    };
    // Byte 0 is the command, byte 1 the register and bytes 2 to 5 a float with its low byte first:
    // 00 00 20 40 is 0x40200000, or 2.5. The registers persist through the table, so the second
    // read of register 8 shows what the write before it did.
    const Case cases[] = {
        {"read 8", 0x204, {0x01, 8, 0, 0, 0, 0, 0, 0}},
        {"write 8 = 2.5", 0x204, {0x02, 8, 0x00, 0x00, 0x20, 0x40, 0, 0}},
        {"read 8 again", 0x204, {0x01, 8, 0, 0, 0, 0, 0, 0}},
        {"write 99 = -0.0", 0x204, {0x02, 99, 0x00, 0x00, 0x00, 0x80, 0, 0}},
        {"write 20 = NaN payload", 0x204, {0x02, 20, 0x01, 0x00, 0xA0, 0x7F, 0, 0}},
        {"read 20", 0x204, {0x01, 20, 0, 0, 0, 0, 0, 0}},
        {"unknown command 7", 0x204, {0x07, 3, 0, 0, 0x80, 0x3F, 0, 0}},
        {"read register 100", 0x204, {0x01, 100, 0, 0, 0, 0, 0, 0}},
        {"write register 255", 0x204, {0x02, 255, 0, 0, 0x80, 0x3F, 0, 0}},
        {"broadcast write 30 = 1.0", 0x0FF, {0x02, 30, 0x00, 0x00, 0x80, 0x3F, 0, 0}},
        {"broadcast read 31 stores", 0x0FF, {0x01, 31, 0x00, 0x00, 0x40, 0x40, 0, 0}},
        {"broadcast register 100", 0x0FF, {0x02, 100, 0x00, 0x00, 0x80, 0x3F, 0, 0}},
        {"group 5 write 40 = 1e30", 0x105, {0x02, 40, 0xCA, 0xF2, 0x49, 0x71, 0, 0}},
        {"group 6 write 41", 0x106, {0x02, 41, 0x00, 0x00, 0x80, 0x3F, 0, 0}},
        {"other node 0x203", 0x203, {0x02, 42, 0x00, 0x00, 0x80, 0x3F, 0, 0}},
        {"response id 0x304", 0x304, {0x02, 43, 0x00, 0x00, 0x80, 0x3F, 0, 0}},
        {"fault id 0x014", 0x014, {0x02, 44, 0x00, 0x00, 0x80, 0x3F, 0, 0}},
    };
    for (const Case& c : cases) {
        // Kept as bits, not floats. With a float comparison a register holding a NaN would be
        // reported as changed after each later frame, and a change from 0.0 to -0.0 would go
        // unnoticed.
        uint32_t before[CAN_ZYP_REG_COUNT];
        std::memcpy(before, regs, sizeof(before));
        uint8_t frame[8];
        std::memcpy(frame, c.bytes, sizeof(frame));
        Line().s("can ").s(c.name).s(": id=").x(c.id, 3).bytes(frame, 8).end();
        CAN_RX_Callback(&dev, c.id, regs, frame);
        for (uint32_t k = 0; k < CAN_ZYP_REG_COUNT; ++k) {
            const uint32_t now = std::bit_cast<uint32_t>(regs[k]);
            if (now != before[k]) {
                Line().s("  reg ").u(k).s(" ").x(before[k], 8).s(" -> ").x(now, 8).end();
            }
        }
    }
    Line().s("can senders").end();
    // The sending functions are called directly, without a received frame, and their output
    // appears through PrintTx. The arguments include 0x7FF, the largest 11-bit identifier, and an
    // infinite value.
    CAN_Response(&dev, 0x05, 0x06, 0.5F, 0xEE);
    CAN_RegRW(&dev, 0x7FF, 0x01, 0x63, 1.0F);
    CAN_FaultReport(&dev, 0x00, 0x01, 2.5F);
    CAN_FaultReport(&dev, 0x09, 0x00, -kInff);
}

// ------------------------------------------------------------- temperature

// The conversions take logarithms, and the two C libraries' log may differ
// in the last bit (newlib's is not correctly rounded everywhere). The float
// the node stores in its register is printed for the exact comparison; the
// double goes to a "libm" line, which run.sh compares within a tolerance.
uint32_t g_libmIndex = 0;

// Finishes the line the caller has begun, then writes the same result a second time as raw double
// bits. The index numbers these lines across the whole run, so adding or removing a conversion
// renumbers all that follow.
void Celsius(const Line& line, double t) {
    line.s(" -> ").f(static_cast<float>(t)).end();
    Line().s("libm ").u(g_libmIndex++).s(" ").x(std::bit_cast<uint64_t>(t), 16).end();
}

void Temperatures() {
    struct Res {
        double rntc, r25, b;
    };
    // R equal to R25 makes the logarithm in the B equation 0. The other rows reach its edges:
    // zero, negative, infinite and NaN arguments, a B of 0, and ratios outside the range of a
    // double, such as 1e-300 / 1e300, which underflows to 0.
    const Res res[] = {
        {10.0, 10.0, 3950.0},  {10000.0, 10000.0, 3435.0}, {33.6, 10.0, 3950.0},
        {0.97, 10.0, 3950.0},  {0.1, 10.0, 3950.0},        {1000.0, 10.0, 3950.0},
        {27.28, 10.0, 3950.0}, {1.0, 100.0, 4250.0},       {4.7, 47.0, 4050.0},
        {2.2, 2.2, 3500.0},    {0.0, 10.0, 3950.0},        {-0.0, 10.0, 3950.0},
        {-5.0, 10.0, 3950.0},  {10.0, 0.0, 3950.0},        {10.0, -1.0, 3950.0},
        {10.0, 10.0, 0.0},     {10.0, 10.0, -3950.0},      {kInf, 10.0, 3950.0},
        {kNaN, 10.0, 3950.0},  {10.0, kNaN, 3950.0},       {10.0, 10.0, kNaN},
        {1e308, 10.0, 3950.0}, {5e-324, 10.0, 3950.0},     {1e-300, 1e300, 3950.0},
        {10.0, 10.0, 1e-300},  {10.0, 10.0, kInf},
    };
    for (const Res& c : res) {
        Celsius(Line().s("ntc B R=").d(c.rntc).s(" R25=").d(c.r25).s(" B=").d(c.b),
                ALGO_ResToKelvinTemp(c.rntc, c.r25, c.b));
    }
    struct Vol {
        double vadc, vref, rref;
        uint8_t pos;
    };
    // 1650 is half of 3300, where both arms of the divider have equal resistance, so the side
    // chosen by pos makes no difference to the resistance. The value 255 tries a pos that is
    // neither 0 nor 1. Voltages equal to 0 or to the reference make one arm's resistance 0 or its
    // quotient undefined.
    const Vol vol[] = {
        {1650.0, 3300.0, 10.0, 1}, {1650.0, 3300.0, 10.0, 0}, {1650.0, 3300.0, 10.0, 255},
        {500.0, 3300.0, 10.0, 1},  {500.0, 3300.0, 10.0, 0},  {3000.0, 3300.0, 10.0, 1},
        {1.0, 3300.0, 10.0, 1},    {3299.0, 3300.0, 10.0, 0}, {3300.0, 3300.0, 10.0, 1},
        {3300.0, 3300.0, 10.0, 0}, {0.0, 3300.0, 10.0, 1},    {0.0, 3300.0, 10.0, 0},
        {0.0, 0.0, 10.0, 1},       {0.0, 0.0, 10.0, 0},       {3400.0, 3300.0, 10.0, 1},
        {-10.0, 3300.0, 10.0, 0},  {1650.0, 3300.0, 0.0, 1},  {kNaN, 3300.0, 10.0, 1},
        {1650.0, kInf, 10.0, 1},   {kInf, kInf, 10.0, 0},
    };
    for (const Vol& c : vol) {
        Celsius(Line()
                    .s("ntc V v=")
                    .d(c.vadc)
                    .s(" ref=")
                    .d(c.vref)
                    .s(" r=")
                    .d(c.rref)
                    .s(" pos=")
                    .u(c.pos),
                ALGO_VolToKelvinTemp(c.vadc, c.vref, c.rref, 10.0, 3950.0, c.pos));
    }
    struct Abc {
        double r, a, b, c;
    };
    // The first seven rows share their coefficients, so the resistance alone varies. In the last
    // two all coefficients are 0, which leaves the Steinhart-Hart sum at 0 for any finite
    // logarithm, with no reciprocal to take.
    const Abc abc[] = {
        {10000.0, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7},
        {1000.0, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7},
        {100000.0, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7},
        {1.0, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7},
        {0.0, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7},
        {-1.0, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7},
        {kInf, 1.009249522e-3, 2.378405444e-4, 2.019202697e-7},
        {1.0, 0.0, 0.0, 0.0},
        {10.0, 0.0, 0.0, 0.0},
    };
    for (const Abc& c : abc) {
        Celsius(Line().s("ntc ABC R=").d(c.r), ALGO_ResToKelvinTempABC(c.r, c.a, c.b, c.c));
    }
    // Several inputs have well-known counterparts, which makes the line checkable by eye: 98.6 °F
    // is 37 °C, and -459.67 °F is absolute zero.
    Line()
        .s("units ")
        .d(ALGO_TEMP_TtoC(300.0))
        .s(" ")
        .d(ALGO_TEMP_CtoT(-40.0))
        .s(" ")
        .d(ALGO_TEMP_CtoF(37.0))
        .s(" ")
        .d(ALGO_TEMP_FtoC(98.6))
        .s(" ")
        .d(ALGO_TEMP_FtoT(-459.67))
        .s(" ")
        .d(ALGO_TEMP_TtoF(0.0))
        .s(" ")
        .d(ALGO_VoltageToResDown(1000.0, 3300.0, 10.0))
        .s(" ")
        .d(ALGO_VoltageToResUp(1000.0, 3300.0, 10.0))
        .end();

    // The divider over the 12-bit converter range, as the fan task reads it.
    for (uint32_t code = 0; code <= 4096U; code += 16U) {
        // Both ends are included, giving 257 points. Code 2048 gives 1650, and code 4096, one
        // above the highest 12-bit reading, gives exactly the reference voltage.
        const double v = 3300.0 * static_cast<double>(code) / 4096.0;
        Celsius(Line().s("ntc sweep ").u(code),
                ALGO_VolToKelvinTemp(v, 3300.0, 10.0, 10.0, 3950.0, 1));
    }
}

// ------------------------------------------------------------ motor module

using Motor = MOTOR_STEP_SPEED_T_C_ZYP_Dev;

// PrintCalls uses these values as indexes into its name table, so a new or moved entry has to be
// matched there.
enum Op : uint8_t { kEnSet, kDirSet, kStart, kStop, kCompare };
struct Call {
    Op op;
    uint32_t arg;
    uint32_t event;  // compare events so far when the call was made
};

// Calls beyond the 64th are not stored but counted in g_lostCalls, and PrintCalls reports the
// number. A long run thus cannot write past the array or lose entries unnoticed.
Call g_calls[64];
uint32_t g_nCalls = 0;
uint32_t g_lostCalls = 0;
// Follows the fake start and stop operations. PlayOut loops on it, so in most runs the module
// itself ends the run by stopping its timer.
bool g_timerOn = false;
uint32_t g_events = 0;

// While a move is played out the programmed delays go to a stream instead
// of the call list: counted, hashed and printed run-length encoded.
struct DelayStream {
    // While this is set, Record diverts compare values here. Start, stop, enable and direction
    // calls still go to the call list.
    bool on = false;
    uint32_t count = 0;
    Fnv64 hash;
    // Has meaning while runLength is not 0; a fresh stream has no current value, so a first delay
    // of 0 still opens a run of its own.
    uint32_t runValue = 0;
    uint32_t runLength = 0;
    uint32_t tokens = 0;

    void begin() {
        *this = DelayStream{};
        on = true;
    }
    // Writes the pending run: three delays of 500 come out as "500*3", a single one as "500".
    // Every tenth entry starts a new line. With nothing pending it returns at once, as on the
    // first delay or when no delay came at all. It leaves the run in place, so add starts the next
    // one itself.
    void emit() {
        if (runLength == 0U) {
            return;
        }
        if (tokens % 10U == 0U) {
            PutS(tokens == 0U ? "  delays" : "\n  delays");
        }
        PutC(' ');
        PutU(runValue);
        if (runLength > 1U) {
            PutC('*');
            PutU(runLength);
        }
        ++tokens;
    }
    void add(uint32_t v) {
        // Counting and hashing come before the test for a repeated value, because that branch
        // returns early; otherwise delays that extend a run would be missing from both totals.
        ++count;
        hash.add(v);
        if (runLength != 0U && v == runValue) {
            ++runLength;
            return;
        }
        emit();
        runValue = v;
        runLength = 1;
    }
    // The last run is still pending here, since add writes a run out when the value changes and
    // not before. The line break is skipped if no delay was printed.
    void finish() {
        emit();
        if (tokens != 0U) {
            PutC('\n');
        }
        on = false;
        Line().s("  delay count=").u(count).s(" fnv=").x(hash.h, 16).end();
    }
};
DelayStream g_stream;

void Record(Op op, uint32_t arg) {
    // A move can program thousands of delays. Kept in the list, they would use up its 64 places
    // and push out the calls that matter for the order of events.
    if (op == kCompare && g_stream.on) {
        g_stream.add(arg);
        return;
    }
    if (g_nCalls < sizeof(g_calls) / sizeof(g_calls[0])) {
        g_calls[g_nCalls++] = {op, arg, g_events};
    } else {
        ++g_lostCalls;
    }
}

uint8_t FakeEnSet(uint8_t en) {
    Record(kEnSet, en);
    return 0;
}
uint8_t FakeDirSet(uint8_t dir) {
    Record(kDirSet, dir);
    return 0;
}
void FakeStart() {
    Record(kStart, 0);
    g_timerOn = true;
}
void FakeStop() {
    Record(kStop, 0);
    g_timerOn = false;
}
// The delay is noted but not waited for. PlayOut calls the handler again straight away, so the
// runs show which delays are programmed and not real timing.
void FakeCompare(uint32_t delay) {
    Record(kCompare, delay);
}

// Prints the calls gathered since the last printout and then empties the list. A number behind @
// tells during which compare event a call was made: stop@3 came in the third event. Calls made
// outside a playout have event 0 and show no number.
void PrintCalls() {
    static const char* const kNames[] = {"enSet", "dirSet", "start", "stop", "compare"};
    PutS("  calls:");
    for (uint32_t k = 0; k < g_nCalls; ++k) {
        const Call& c = g_calls[k];
        PutC(' ');
        PutS(kNames[c.op]);
        if (c.op != kStart && c.op != kStop) {
            PutC('(');
            PutU(c.arg);
            PutC(')');
        }
        if (c.event != 0U) {
            PutC('@');
            PutU(c.event);
        }
    }
    if (g_lostCalls != 0U) {
        PutS(" lost=");
        PutU(g_lostCalls);
    }
    PutC('\n');
    g_nCalls = 0;
    g_lostCalls = 0;
}

// The planner keeps part of its state in the record and part in module variables that are not tied
// to any one record, so both are printed; a change may show up in either place.
void PrintMotor(const Motor& d) {
    Line()
        .s("  dev freq=")
        .u(d.timerFreq)
        .s(" full=")
        .u(d.fullSteps)
        .s(" micro=")
        .u(d.microstepping)
        .s(" en=")
        .u(d.enable)
        .s(" dir=")
        .u(d.direction)
        .s(" speed=")
        .u(d.fullSpeed)
        .s(" unit=")
        .u(d.unitDivision)
        .s(" acc=")
        .u(d.acceleration)
        .s(" dec=")
        .u(d.deceleration)
        .s(" mode=")
        .u(d.mode)
        .s(" lockAngle=")
        .f(d.angleLock)
        .s(" pwrOnly=")
        .u(d.powerOnlyRun)
        .s(" back=")
        .u(d.turnBackAllowed)
        .end();
    Line()
        .s("  dev state=")
        .u(d.runState)
        .s(" count=")
        .u(d.stepCountCurrent)
        .s(" accelSteps=")
        .u(d.accelSteps)
        .s(" accelLimit=")
        .u(d.accelLimit)
        .s(" decelSteps=")
        .u(d.decelSteps)
        .s(" decelStart=")
        .u(d.decelStart)
        .s(" lock=")
        .u(d.lock)
        .end();
    Line()
        .s("  var toggle=")
        .u(MSSTC_PulseToggle)
        .s(" err=")
        .u(MSSTC_CelCountErrCount)
        .s(" cel=")
        .i(MSSTC_CelCount)
        .s(" fast=")
        .u(MSSTC_FastStepDelay)
        .s(" delay=")
        .i(MSSTC_StepDelay)
        .s(" new=")
        .u(MSSTC_NewStepDelay)
        .s(" rest=")
        .i(MSSTC_Rest)
        .s(" last=")
        .i(MSSTC_LastDelay)
        .end();
    Line()
        .s("  var turn=")
        .u(MSSTC_CurrentTurn)
        .s(" angle=")
        .f(MSSTC_CurrentAngle)
        .s(" targetTurn=")
        .u(MSSTC_TargetTurn)
        .s(" targetAngle=")
        .f(MSSTC_TargetAngle)
        .s(" perStep=")
        .f(MSSTC_AnglePerStep)
        .s(" diff=")
        .i(MSSTC_StepDiff)
        .s(" K=")
        .f(K)
        .end();
}

// Module variables back to their start values, or to an arbitrary non-zero
// state that shows what an operation leaves alone.
void ResetModule(bool dirty) {
    MSSTC_PulseToggle = dirty ? 1 : 0;
    MSSTC_CelCountErrCount = dirty ? 3 : 0;
    MSSTC_CelCount = dirty ? 7 : 0;
    MSSTC_FastStepDelay = dirty ? 98 : 0;
    MSSTC_StepDelay = dirty ? 1500 : 0;
    MSSTC_NewStepDelay = dirty ? 1500 : 0;
    MSSTC_Rest = dirty ? 5 : 0;
    MSSTC_LastDelay = dirty ? 99 : 0;
    MSSTC_CurrentTurn = dirty ? 2 : 0;
    MSSTC_CurrentAngle = dirty ? 3.5f : 0.0f;
    MSSTC_TargetTurn = dirty ? 4 : 0;
    MSSTC_TargetAngle = dirty ? 45.0f : 0.0f;
    MSSTC_AnglePerStep = dirty ? 0.225f : 0.0f;
    MSSTC_StepDiff = 0;
    // K gets its start value in both variants. Some cases set it to NaN, infinity or a negative
    // number, which would otherwise spoil the plan of each later case.
    K = 0.676f;
    g_nCalls = 0;
    g_lostCalls = 0;
    g_timerOn = false;
    g_events = 0;
}

// The application's start values, mode 0.
Motor DefaultMotor() {
    // 200 x 8 gives 1600 steps per revolution, or 0.225 degrees per step, a figure the correction
    // cases rely on. The state must be standby, because a move is refused in the others.
    Motor d{};
    d.enSet = FakeEnSet;
    d.dirSet = FakeDirSet;
    d.start = FakeStart;
    d.stop = FakeStop;
    d.setTimerCompare = FakeCompare;
    d.timerFreq = 500000;
    d.fullSteps = 200;
    d.microstepping = 8;
    d.fullSpeed = 20;
    d.unitDivision = 1;
    d.acceleration = 100;
    d.deceleration = 200;
    d.mode = MSSTC_MODE_DISTANCE_CLOSE;
    d.powerOnlyRun = 1;
    d.turnBackAllowed = 1;
    d.runState = MSSTC_STATE_STANDBY;
    d.lock = __ZYP_UNLOCKED;
    return d;
}

// Calls MSSTC_Move without delivering a compare event, so the output shows the plan alone: first
// delay, ramp lengths, targets and the calls made at the start. Further down come refused moves, a
// sweep over rates and speeds, and changes of the full speed.
void Planner() {
    struct Case {
        const char* name;
        uint32_t steps;
        float startAngle;
        // Runs after the module reset and after the default record is built, so it may change the
        // record or, as the K cases do, a module variable.
        void (*setup)(Motor&);
    };
    // The steps aim at arithmetic limits as well as ordinary moves. For example, 21474837 steps x
    // deceleration 200 is 4294967400, which is 104 more than 2^32.
    const Case cases[] = {
        {"defaults 1600", 1600, 10.0f, [](Motor&) {}},
        {"steps 1", 1, 10.0f, [](Motor&) {}},
        {"steps 2", 2, 10.0f, [](Motor&) {}},
        {"steps 3", 3, 0.0f, [](Motor&) {}},
        {"steps 10", 10, 0.0f, [](Motor&) {}},
        {"steps 400", 400, 10.0f, [](Motor&) {}},
        {"steps 3100 from 300", 3100, 300.0f, [](Motor&) {}},
        {"steps 4294967295", kU32Max, 0.0f, [](Motor&) {}},
        {"steps 21474837, steps x deceleration past 2^32", 21474837, 0.0f, [](Motor&) {}},
        {"steps 0", 0, 0.0f, [](Motor&) {}},
        {"acceleration 0", 1600, 10.0f, [](Motor& d) { d.acceleration = 0; }},
        {"acceleration 0, 100 steps", 100, 10.0f, [](Motor& d) { d.acceleration = 0; }},
        {"deceleration 0", 1600, 10.0f, [](Motor& d) { d.deceleration = 0; }},
        {"both rates 0", 1600, 10.0f,
         [](Motor& d) {
             d.acceleration = 0;
             d.deceleration = 0;
         }},
        {"fullSpeed 1000", 1600, 10.0f, [](Motor& d) { d.fullSpeed = 1000; }},
        {"fullSpeed 0", 1600, 10.0f, [](Motor& d) { d.fullSpeed = 0; }},
        {"mode 2", 1600, 10.0f, [](Motor& d) { d.mode = MSSTC_MODE_SPEED_OPEN; }},
        {"mode 2, deceleration 0", 1600, 10.0f,
         [](Motor& d) {
             d.mode = MSSTC_MODE_SPEED_OPEN;
             d.deceleration = 0;
         }},
        {"mode 1, powerOnlyRun 0", 1600, 10.0f,
         [](Motor& d) {
             d.mode = MSSTC_MODE_DISTANCE_OPEN;
             d.powerOnlyRun = 0;
         }},
        {"unitDivision 0", 1600, 10.0f, [](Motor& d) { d.unitDivision = 0; }},
        {"unitDivision 1000", 1600, 10.0f,
         [](Motor& d) {
             // Speed and both rates are scaled by the same 1000 as the divisor, so the quotients
             // equal the default 20, 100 and 200. Differences from the default plan come from the
             // order of integer and float operations.
             d.unitDivision = 1000;
             d.fullSpeed = 20000;
             d.acceleration = 100000;
             d.deceleration = 200000;
         }},
        {"first delay near a whole count", 1600, 10.0f,
         [](Motor& d) {
             d.fullSpeed = 1000;
             d.acceleration = 233421;
         }},
        {"rate sum wraps to 0", 1600, 10.0f,
         [](Motor& d) {
             // Each rate is valid by itself, but 0x80000000 + 0x80000000 is 2^32, which leaves 0
             // in 32 bits.
             d.acceleration = 0x80000000u;
             d.deceleration = 0x80000000u;
         }},
        {"all settings at maximum", kU32Max, 0.0f,
         [](Motor& d) {
             d.timerFreq = d.fullSpeed = d.unitDivision = kU32Max;
             d.acceleration = d.deceleration = kU32Max;
             // A fullSteps of 1 keeps the product with microstepping at the maximum. The next two
             // cases let it wrap: the maximum squared leaves 1, and 65536 squared leaves 0.
             d.fullSteps = 1;
             d.microstepping = kU32Max;
         }},
        {"steps per revolution wraps to 1", 3, 0.0f,
         [](Motor& d) { d.fullSteps = d.microstepping = kU32Max; }},
        {"steps per revolution wraps to 0", 1600, 0.0f,
         [](Motor& d) { d.fullSteps = d.microstepping = 65536; }},
        {"microstepping 0", 1600, 0.0f, [](Motor& d) { d.microstepping = 0; }},
        {"timerFreq 0", 1600, 0.0f, [](Motor& d) { d.timerFreq = 0; }},
        {"timerFreq max", 1600, 0.0f, [](Motor& d) { d.timerFreq = kU32Max; }},
        {"tiny rates, huge speed", 1600, 0.0f,
         [](Motor& d) {
             d.acceleration = d.deceleration = 1;
             d.fullSpeed = kU32Max;
         }},
        {"speed mode, tiny deceleration", 1600, 0.0f,
         [](Motor& d) {
             d.mode = MSSTC_MODE_SPEED_OPEN;
             d.deceleration = 1;
         }},
        {"K NaN", 1600, 0.0f, [](Motor&) { K = kNaNf; }},
        {"K infinite", 1600, 0.0f, [](Motor&) { K = kInff; }},
        {"K negative", 1600, 0.0f, [](Motor&) { K = -0.5f; }},
        {"start angle 359.9", 1600, 359.9f, [](Motor&) {}},
        {"start angle 359.9, 1599 steps", 1599, 359.9f, [](Motor&) {}},
        {"start angle -10", 1600, -10.0f, [](Motor&) {}},
        {"start angle at the reduction bound", 1600, 23040.0f, [](Motor&) {}},
        {"start angle just below the bound", 1600, 23039.998f, [](Motor&) {}},
        {"start angle 1e30", 1600, 1e30f, [](Motor&) {}},
        {"start angle NaN", 1600, kNaNf, [](Motor&) {}},
        {"start angle infinite", 1600, kInff, [](Motor&) {}},
        {"start angle -infinite", 1600, -kInff, [](Motor&) {}},
        {"odd resolution 7 x 3", 1000, 1.0f,
         [](Motor& d) {
             // 21 steps per revolution make a step of 360 / 21 = 17.142857 degrees, which has no
             // exact float. PositionChecks uses the same step angle.
             d.fullSteps = 7;
             d.microstepping = 3;
         }},
        {"resolution 400 x 256", 123457, 0.5f,
         [](Motor& d) {
             d.fullSteps = 400;
             d.microstepping = 256;
             d.fullSpeed = 314;
             d.acceleration = 777;
             d.deceleration = 55;
         }},
    };
    for (const Case& c : cases) {
        ResetModule(true);
        Motor d = DefaultMotor();
        // Neither value is what DefaultMotor sets, so the printout tells whether the move left
        // direction and step count alone or rewrote them.
        d.direction = 1;
        d.stepCountCurrent = 33;
        c.setup(d);
        const uint8_t ret = MSSTC_Move(&d, c.steps, c.startAngle);
        Line().s("plan ").s(c.name).s(": ret=").u(ret).end();
        PrintCalls();
        PrintMotor(d);
    }

    // A move is refused in every state but standby.
    for (uint8_t state = MSSTC_STATE_STOP; state <= MSSTC_STATE_COMPENSATE; ++state) {
        // The loop counts through the numeric values and so relies on the states from stop to
        // compensate being consecutive. The dirty module state makes anything a refused move
        // touches stand out.
        ResetModule(true);
        Motor d = DefaultMotor();
        d.runState = state;
        const uint8_t ret = MSSTC_Move(&d, 1600, 10.0f);
        Line().s("plan refused in state ").u(state).s(": ret=").u(ret).end();
        PrintCalls();
        PrintMotor(d);
    }

    // A compact sweep of the floating-point planning over rates, speeds and
    // resolutions: fast delay, first delay and ramp lengths.
    const uint32_t rates[] = {1, 2, 3, 7, 10, 33, 100, 250, 999, 4096, 65535, 1000003};
    const uint32_t speeds[] = {1, 3, 20, 157, 5000};
    const uint32_t micro[] = {1, 16, 256};
    for (uint32_t m : micro) {
        for (uint32_t s : speeds) {
            for (uint32_t a : rates) {
                ResetModule(false);
                Motor d = DefaultMotor();
                d.microstepping = m;
                d.fullSpeed = s;
                d.acceleration = a;
                // Keeps the two ramps unequal, so a mix-up of the rates would show: an
                // acceleration of 100 goes with a deceleration of 301.
                d.deceleration = a * 3U + 1U;
                (void)MSSTC_Move(&d, 100000, 0.0f);
                g_nCalls = 0;
                Line()
                    .s("sweep m=")
                    .u(m)
                    .s(" s=")
                    .u(s)
                    .s(" a=")
                    .u(a)
                    .s(": fast=")
                    .u(MSSTC_FastStepDelay)
                    .s(" first=")
                    .i(MSSTC_StepDelay)
                    .s(" acc=")
                    .u(d.accelSteps)
                    .s(" lim=")
                    .u(d.accelLimit)
                    .s(" dec=")
                    .u(d.decelSteps)
                    .s(" at=")
                    .u(d.decelStart)
                    .s(" st=")
                    .u(d.runState)
                    .s(" perStep=")
                    .f(MSSTC_AnglePerStep)
                    .end();
            }
        }
    }

    // Speed changes while running.
    const uint32_t fullSpeeds[] = {40, 1000, 0, 20};
    // Twelve combinations of speed and unit, zeros included. The module starts clean each time, so
    // the fast delay printed is the one this call worked out, or 0 if it set none.
    for (uint32_t s : fullSpeeds) {
        for (uint32_t unit : {0U, 1U, 3U}) {
            ResetModule(false);
            Motor d = DefaultMotor();
            d.fullSpeed = s;
            d.unitDivision = unit;
            MSSTC_UpdateFullSpeed(&d);
            Line()
                .s("full speed ")
                .u(s)
                .s(" unit ")
                .u(unit)
                .s(": fast=")
                .u(MSSTC_FastStepDelay)
                .end();
            PrintCalls();
        }
    }
}

// Compare events while the timer runs (or, with untilState, until the record
// reaches that state), at most `limit`.
void PlayOut(Motor& d, uint32_t limit, int untilState = -1) {
    // The counter rises before the handler runs, so the first event is number 1 and 0 is left to
    // mean outside a playout. It goes back to 0 at the end for the same reason: calls made later
    // must not carry an old number.
    g_events = 0;
    g_stream.begin();
    // The limit ends runs in which the timer is not stopped. The condition is tested before each
    // event, so a stopped timer delivers no more. When a state is given, the timer flag is ignored
    // and reaching the state ends the loop.
    while (g_events < limit && (untilState < 0 ? g_timerOn : d.runState != untilState)) {
        ++g_events;
        MSSTC_IRQHandler(&d);
    }
    g_stream.finish();
    Line().s("  events=").u(g_events).s(" timer=").u(g_timerOn ? 1U : 0U).end();
    PrintCalls();
    PrintMotor(d);
    g_events = 0;
}

// Plays moves out event by event, from the first delay to the final stop, where Planner looks at
// the plan alone. After the table come stops at different moments, speed mode, closed-loop
// corrections and a scram.
void Runs() {
    constexpr uint32_t kLimit = 20000;
    struct Case {
        const char* name;
        uint32_t steps;
        float startAngle;
        void (*setup)(Motor&);
    };
    const Case cases[] = {
        {"2 steps", 2, 10.0f, [](Motor&) {}},
        {"10 steps", 10, 0.0f, [](Motor&) {}},
        {"1600 steps", 1600, 10.0f, [](Motor&) {}},
        {"1600 steps, acceleration 0", 1600, 10.0f, [](Motor& d) { d.acceleration = 0; }},
        {"1600 steps, deceleration 0", 1600, 10.0f, [](Motor& d) { d.deceleration = 0; }},
        {"1600 steps, fullSpeed 1000", 1600, 10.0f, [](Motor& d) { d.fullSpeed = 1000; }},
        {"single step", 1, 10.0f, [](Motor&) {}},
        {"3100 steps open", 3100, 300.0f, [](Motor& d) { d.mode = MSSTC_MODE_DISTANCE_OPEN; }},
        {"all settings at maximum", kU32Max, 0.0f,
         [](Motor& d) {
             d.timerFreq = d.fullSpeed = d.unitDivision = kU32Max;
             d.acceleration = d.deceleration = kU32Max;
             d.fullSteps = 1;
             d.microstepping = kU32Max;
         }},
        {"tiny rates, huge speed", 1600, 0.0f,
         [](Motor& d) {
             d.acceleration = d.deceleration = 1;
             d.fullSpeed = kU32Max;
         }},
        {"K NaN", 1600, 0.0f, [](Motor&) { K = kNaNf; }},
        {"timerFreq 0", 1600, 0.0f, [](Motor& d) { d.timerFreq = 0; }},
    };
    for (const Case& c : cases) {
        // Starts from clean variables, unlike the planner cases, so leftovers cannot influence the
        // sequence of delays.
        ResetModule(false);
        Motor d = DefaultMotor();
        c.setup(d);
        const uint8_t ret = MSSTC_Move(&d, c.steps, c.startAngle);
        Line().s("run ").s(c.name).s(": ret=").u(ret).end();
        PrintCalls();
        PlayOut(d, kLimit);
        // A timer still on here means the event limit cut the run short. It is then stopped and
        // the remaining ramp played out, again for at most kLimit events.
        if (g_timerOn) {
            Line().s("run ").s(c.name).s(", stopped").end();
            MSSTC_Stop(&d);
            PlayOut(d, kLimit);
        }
    }

    // A 10-step open move, then a stop while idle: a ramp from the last delay.
    {
        ResetModule(false);
        Motor d = DefaultMotor();
        d.mode = MSSTC_MODE_DISTANCE_OPEN;
        (void)MSSTC_Move(&d, 10, 0.0f);
        // Drops the calls made by the move itself, so the next printout begins with those of the
        // playout. The same reset is used in the blocks below.
        g_nCalls = 0;
        PlayOut(d, kLimit);
        Line().s("run stop while idle").end();
        MSSTC_Stop(&d);
        PlayOut(d, kLimit);
    }

    // Speed mode: up to full speed, a speed change, then the stop ramp.
    for (uint32_t dec : {200U, 0U}) {
        ResetModule(false);
        Motor d = DefaultMotor();
        d.mode = MSSTC_MODE_SPEED_OPEN;
        d.deceleration = dec;
        (void)MSSTC_Move(&d, 1600, 0.0f);
        Line().s("run speed mode, deceleration ").u(dec).end();
        PrintCalls();
        // Ends at the moment the record reports full speed. The delays of the ramp and those of
        // the constant part therefore appear as two separate streams.
        PlayOut(d, kLimit, MSSTC_STATE_FULL);
        PlayOut(d, 1001);  // full speed holds
        d.fullSpeed = 40;
        // Writing the record's field does not touch MSSTC_FastStepDelay, a separate module
        // variable, so this call has to follow to work out the new delay.
        MSSTC_UpdateFullSpeed(&d);
        Line().s("run speed mode, stopped").end();
        MSSTC_Stop(&d);
        PlayOut(d, kLimit);
    }

    // A stop at full speed on either event of a pair.
    for (uint32_t before : {1500U, 1501U}) {
        ResetModule(false);
        Motor d = DefaultMotor();
        (void)MSSTC_Move(&d, 1600, 0.0f);
        g_nCalls = 0;
        PlayOut(d, before);
        Line().s("run stop at full speed after ").u(before).end();
        MSSTC_Stop(&d);
        PlayOut(d, kLimit);
    }

    // Corrections after a closed-loop move, then acceptance; then a shaft
    // that never gets there.
    {
        ResetModule(false);
        Motor d = DefaultMotor();
        (void)MSSTC_Move(&d, 1600, 10.0f);
        g_nCalls = 0;
        PlayOut(d, kLimit);
        for (int32_t k : {22, 2}) {
            // 1600 steps are one full turn, so the target is turn 1 at 10 degrees. For k = 22 the
            // reported angle is 10 - 22.5 x 0.225 = 4.9375. The extra half step keeps the quotient
            // well away from a whole number, where a last-bit difference could change the count.
            MSSTC_UpdateAngle(&d, 1, 10.0f - (static_cast<float>(k) + 0.5f) * 0.225f);
            Line().s("run correction of ").i(k).end();
            PlayOut(d, kLimit);
        }
        MSSTC_UpdateAngle(&d, 1, 10.0f);
        Line().s("run correction accepted").end();
        PrintCalls();
        PrintMotor(d);

        ResetModule(false);
        // The record and the module variables are renewed together, because the count of failed
        // corrections lives in the module and would carry over from the part above.
        d = DefaultMotor();
        (void)MSSTC_Move(&d, 1600, 10.0f);
        g_nCalls = 0;
        PlayOut(d, kLimit);
        for (int attempt = 1; attempt <= 6; ++attempt) {
            // Reports the same angle each time, whatever was played out: 1 degree short, or about
            // 4.4 steps. The repeats show how the module acts as its error count builds up.
            MSSTC_UpdateAngle(&d, 1, 9.0f);
            Line().s("run hopeless correction ").i(attempt).end();
            PlayOut(d, kLimit);
        }
    }

    // A stop during a correction.
    {
        ResetModule(false);
        Motor d = DefaultMotor();
        (void)MSSTC_Move(&d, 1600, 10.0f);
        g_nCalls = 0;
        PlayOut(d, kLimit);
        // 5 degrees short is about 22 steps, so the 10 events that follow end well inside the
        // correction and the stop meets a move in progress.
        MSSTC_UpdateAngle(&d, 1, 5.0f);
        PlayOut(d, 10);
        Line().s("run stop during correction").end();
        MSSTC_Stop(&d);
        PlayOut(d, kLimit);
    }

    // Scram in the middle of a move.
    {
        ResetModule(false);
        Motor d = DefaultMotor();
        (void)MSSTC_Move(&d, 1600, 0.0f);
        g_nCalls = 0;
        PlayOut(d, 700);
        MSSTC_Scram(&d);
        Line().s("run scram").end();
        PrintCalls();
        PrintMotor(d);
        PlayOut(d, 3);  // late events
    }
}

// Exercises the position check without playing a move. Target, step angle and state are written
// directly, then one measurement is passed in; the printed difference, counters and state show the
// decision taken.
void PositionChecks() {
    struct Case {
        const char* name;
        uint32_t targetTurn;
        float targetAngle;
        float perStep;
        uint32_t turn;
        float angle;
        uint8_t turnBack;
    };
    // The error in steps is the angle difference divided by the step angle, with whole turns
    // counted in: 9.5 against 10.0 is 0.5 / 0.225, about 2.2 steps. Across the turn boundary,
    // 359.5 in turn 0 against 0.1 in turn 1 is 0.6 degrees, about 2.7 steps.
    const Case cases[] = {
        {"0.89 steps short", 1, 10.0f, 0.225f, 1, 9.8f, 1},
        {"just under 2 steps short", 1, 10.0f, 0.225f, 1, 9.55f, 1},
        {"2.2 steps short", 1, 10.0f, 0.225f, 1, 9.5f, 1},
        {"2.7 steps past", 1, 10.0f, 0.225f, 1, 10.6f, 1},
        {"2.7 steps past, no turning back", 1, 10.0f, 0.225f, 1, 10.6f, 0},
        {"short across the turn boundary", 1, 0.1f, 0.225f, 0, 359.5f, 1},
        {"past across the turn boundary", 0, 359.5f, 0.225f, 1, 0.1f, 1},
        {"a turn short", 2, 10.0f, 0.225f, 1, 365.0f, 1},
        {"a turn past", 1, 10.0f, 0.225f, 2, 5.0f, 1},
        {"a turn past, no turning back", 1, 10.0f, 0.225f, 2, 5.0f, 0},
        {"1.99 steps short", 0, 0.9f, 0.225f, 0, 0.9f - 1.99f * 0.225f, 1},
        {"exactly 2.0 steps short", 0, 0.9f, 0.225f, 0, 0.45f, 1},
        {"on target", 7, 123.4f, 0.225f, 7, 123.4f, 1},
        {"far turns, small error", 100000, 17.0f, 0.225f, 100000, 16.0f, 1},
        {"fine resolution", 3, 200.0f, 0.0035156f, 3, 199.99f, 1},
        {"fine resolution, a turn short", 3, 200.0f, 0.0035156f, 2, 200.0f, 1},
        {"odd step angle", 0, 51.428571f, 17.142857f, 0, 0.0f, 1},
        {"NaN measurement", 1, 10.0f, 0.225f, 1, kNaNf, 1},
        {"measurement -infinity", 1, 10.0f, 0.225f, 1, -kInff, 1},
        {"measurement +infinity", 1, 10.0f, 0.225f, 1, kInff, 1},
        {"measured turn at maximum", 1, 10.0f, 0.225f, kU32Max, 0.0f, 1},
        {"target turn at maximum", kU32Max, 10.0f, 0.225f, 0, 0.0f, 1},
        {"no step angle", 1, 10.0f, 0.0f, 5, 0.0f, 1},
        {"negative measured angle", 0, 1.0f, 0.225f, 0, -1.0f, 1},
    };
    for (const Case& c : cases) {
        ResetModule(false);
        Motor d = DefaultMotor();
        d.direction = 1;
        d.enable = 1;
        d.turnBackAllowed = c.turnBack;
        // The check acts in this state; in full speed, as the end of this function shows, the same
        // call does no more than store the measurement.
        d.runState = MSSTC_STATE_COMPENSATE;
        MSSTC_TargetTurn = c.targetTurn;
        MSSTC_TargetAngle = c.targetAngle;
        MSSTC_AnglePerStep = c.perStep;
        // A marker: if 99 is still printed as cel, the check most likely wrote no new correction
        // count.
        MSSTC_CelCount = 99;
        MSSTC_UpdateAngle(&d, c.turn, c.angle);
        Line()
            .s("check ")
            .s(c.name)
            .s(": diff=")
            .i(MSSTC_StepDiff)
            .s(" cel=")
            .i(MSSTC_CelCount)
            .s(" err=")
            .u(MSSTC_CelCountErrCount)
            .s(" state=")
            .u(d.runState)
            .s(" en=")
            .u(d.enable)
            .end();
        PrintCalls();
    }
    // Outside the check an angle update only records the measurement.
    ResetModule(true);
    Motor d = DefaultMotor();
    d.runState = MSSTC_STATE_FULL;
    MSSTC_UpdateAngle(&d, 7, 123.0f);
    Line().s("check outside the check state").end();
    PrintCalls();
    PrintMotor(d);
}

}  // namespace

// The order of these calls is the order of the output, so moving one changes the text in both
// builds alike but no longer matches results saved earlier. The exit code is 0 whatever was
// printed, since the verdict comes from comparing the outputs. Flush has to stay behind the last
// line.
int main() {
    Line().s("velkor library results").end();
    SaturatingConversions();
    BitReversals();
    Crcs();
    ModbusFrames();
    CanFrames();
    Temperatures();
    Planner();
    Runs();
    PositionChecks();
    ResultsNumeric();
    ResultsUartText();
    ResultsPwmLoops();
    ResultsSpeedProfileOld();
    Line().s("end").end();
    Flush();
    return 0;
}

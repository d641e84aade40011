// The bootloader and application pair on a machine of the twin: a reset
// ends the program and the board starts again from its bootloader, which
// finds the flash and backup registers as they were and RAM fresh; the
// bootloader hands over to the twin's application only for one of its
// images; plain nodes and pair nodes share one bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "node_json.h"
#include "register_frame.h"
#include "twin_image.h"

namespace {

constexpr uint64_t kMs = 1000000ULL;
using Image = vsim::Machine::Image;
using Program = vsim::Machine::Program;

vsim::Machine::NodeFirmware Firmware(int address, Image image, std::vector<uint8_t> flash = {}) {
    return {{"--address", std::to_string(address), "--quiet"}, image, std::move(flash)};
}

// Frames a node sent, by identifier.
std::vector<uint32_t> Sent(const vsim::Machine& m, int node, uint64_t from = 0) {
    std::vector<uint32_t> ids;
    for (const auto& c : m.carried()) {
        if (c.sender == node && c.startNs >= from) {
            ids.push_back(c.frame.id);
        }
    }
    return ids;
}

// Rising edges of the status LED.
void CountLed(void* ctx, uint64_t, size_t pin, int level) {
    if (pin == 0 && level != 0) {  // SYSLED is the first traced pin
        ++*static_cast<int*>(ctx);
    }
}

// A software reset of the pair's application: it answers, the board starts
// again (bootloader, then the application), the register file is back to
// its start values, the rotor stands where it stood, and the plain node
// beside it only stores the same write.
TEST(PairMachine, AResetRestartsTheApplicationOnTheSameBoard) {
    vsim::Machine m(VELKOR_NODE_UNIT,
                    std::vector{Firmware(1, Image::kNode), Firmware(2, Image::kPair)});
    ASSERT_TRUE(m.ok()) << m.error();
    m.recordCarried(true);
    m.run(1500 * kMs);
    ASSERT_EQ(m.program(1), Program::kApplication);
    EXPECT_EQ(m.restarts(1), 1U);  // the bootloader's hand-off
    std::string j = m.node(1).json();
    EXPECT_EQ(JsonField(j, "RGF_APP_VERSION"), "1");
    EXPECT_EQ(std::stod(JsonField(j, "rotor_deg")), -360.0);  // the start-up turn
    for (uint32_t id : {0x201U, 0x202U}) {
        m.sendCan(Frame(id, 2, 2, 5.0f), 1500 * kMs);  // group 5
        m.sendCan(Frame(id, 2, 4, 1.0f), 1600 * kMs);  // RGF_SOFTWARE_RST
    }
    m.run(4000 * kMs);
    EXPECT_FALSE(m.stopped()) << m.error();
    EXPECT_EQ(Sent(m, 1, 1500 * kMs), (std::vector<uint32_t>{0x302, 0x302}))
        << "both writes answered, the reset's before the reset";
    EXPECT_EQ(m.program(1), Program::kApplication);
    EXPECT_EQ(m.restarts(1), 3U);  // reset into the bootloader, hand-off
    j = m.node(1).json();
    EXPECT_EQ(JsonField(j, "RGF_SYS_GROUP_ID"), "0");
    EXPECT_EQ(JsonField(j, "RGF_SOFTWARE_RST"), "0");
    EXPECT_EQ(JsonField(j, "RGF_APP_VERSION"), "1");
    EXPECT_EQ(std::stod(JsonField(j, "rotor_deg")), -720.0) << "a second start-up turn";
    EXPECT_EQ(m.program(0), Program::kNode);
    EXPECT_EQ(m.restarts(0), 0U);
    j = m.node(0).json();
    EXPECT_EQ(JsonField(j, "RGF_SYS_GROUP_ID"), "5");
    EXPECT_EQ(JsonField(j, "RGF_SOFTWARE_RST"), "1");
}

// RGF_UPDATE_RST leaves the marker in the backup registers, which outlive
// the reset: the bootloader stays in update mode, answers the update
// protocol and no register frame, keeps the application's image in flash,
// and shows its own LED pattern, two flashes a second.
TEST(PairMachine, TheUpdateMarkerKeepsTheBootloaderInUpdateMode) {
    vsim::Machine m(VELKOR_NODE_UNIT, std::vector{Firmware(3, Image::kPair)});
    ASSERT_TRUE(m.ok()) << m.error();
    m.recordCarried(true);
    int flashes = 0;
    m.node(0).watchPins(CountLed, &flashes);  // kept for the programs that follow
    m.run(1500 * kMs);
    m.sendCan(Frame(0x203, 2, 5, 1.0f), 1500 * kMs);
    m.run(2000 * kMs);
    ASSERT_EQ(m.program(0), Program::kBootloader);
    flashes = 0;
    m.run(3000 * kMs);
    EXPECT_EQ(flashes, 2);
    m.sendCan(Frame(0x203, 1, 1), 3000 * kMs);  // a register read
    VelkorCanFrame info{};
    info.id = 0x603;
    info.dlc = 8;
    info.data[0] = 0x01;  // info, item 3: the image's version
    info.data[1] = 3;
    m.sendCan(info, 3000 * kMs);
    m.run(3100 * kMs);
    EXPECT_EQ(Sent(m, 0, 3000 * kMs), std::vector<uint32_t>{0x703});
    const VelkorCanFrame& answer = m.carried().back().frame;
    EXPECT_EQ(answer.data[1], 0) << "status";
    EXPECT_EQ(answer.data[4], 1) << "version 1 still in flash";
    auto board = std::make_unique<VelkorBoard>();
    m.takeBoard(0, board.get());
    EXPECT_EQ(board->backup[0], 0xA501);
    std::string why;
    EXPECT_TRUE(vsim::FindTwinApp(board->flash, 0x08006101U, &why)) << why;
}

// The Modbus frame that writes 1.0 into register `reg` (holding registers
// 2 reg and 2 reg + 1) of slave `address`, CRC-16 sealed.
std::vector<uint8_t> ModbusWriteOne(uint8_t address, uint8_t reg) {
    std::vector<uint8_t> f = {address, 0x10, 0x00, static_cast<uint8_t>(2 * reg),
                              0x00,    0x02, 0x04, 0x3F,
                              0x80,    0x00, 0x00};
    uint16_t crc = 0xFFFF;
    for (uint8_t b : f) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1U) != 0U ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U)
                                   : static_cast<uint16_t>(crc >> 1);
        }
    }
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// A reset register written while the pair's application runs a move, by
// Modbus, by CAN to the node, to its group and to all: refused (the
// register back to 0, fault 10 on the bus), the node stays in its
// application and the move ends where it would have, 3200 steps on. Before,
// an update reset stopped the move dead and left the node in its
// bootloader. Once the motor stands, the same write resets.
TEST(PairMachine, ResetRegistersWaitForTheMoveToEnd) {
    struct Case {
        const char* route;
        uint8_t reg;  // 4 software reset, 5 update reset
    };
    const Case cases[] = {
        {"modbus", 5},    {"point to point", 5}, {"group", 5},
        {"broadcast", 5}, {"modbus", 4},         {"broadcast", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.route << ", register " << int{c.reg});
        vsim::Machine m(VELKOR_NODE_UNIT, std::vector{Firmware(1, Image::kPair)});
        ASSERT_TRUE(m.ok()) << m.error();
        m.recordCarried(true);
        const int master = m.line().addStation("master", nullptr);
        m.run(1500 * kMs);
        ASSERT_EQ(m.program(0), Program::kApplication);
        const double rotor = std::stod(JsonField(m.node(0).json(), "rotor_deg"));
        m.sendCan(Frame(0x201, 2, 2, 5.0f), 1500 * kMs);  // group 5
        m.sendCan(Frame(0x201, 2, 51, 3200.0f), 1500 * kMs);
        m.sendCan(Frame(0x201, 2, 50, 1.0f), 1500 * kMs);
        const uint64_t at = 1900 * kMs;  // mid-move
        const std::string route = c.route;
        if (route == "modbus") {
            m.line().send(master, ModbusWriteOne(1, c.reg), at);
        } else {
            const uint32_t id = route == "group" ? 0x105U : route == "broadcast" ? 0x0FFU : 0x201U;
            m.sendCan(Frame(id, 2, c.reg, 1.0f), at);
        }
        m.run(4000 * kMs);
        EXPECT_EQ(m.program(0), Program::kApplication);
        EXPECT_EQ(m.restarts(0), 1U) << "no reset";
        std::string j = m.node(0).json();
        EXPECT_EQ(std::stod(JsonField(j, "rotor_deg")) - rotor, -720.0);
        EXPECT_EQ(JsonField(j, "RGF_MOTOR_CURRENT_STEPS"), "3200");
        EXPECT_EQ(JsonField(j, c.reg == 5 ? "RGF_UPDATE_RST" : "RGF_SOFTWARE_RST"), "0");
        EXPECT_EQ(JsonField(j, "RGF_SYS_ERROR"), "10");
        int busy = 0;
        for (const auto& f : m.carried()) {
            float value = 0.0f;
            std::memcpy(&value, &f.frame.data[2], 4);
            busy += (f.frame.id == 0x011U && f.frame.data[0] == 10 && value == c.reg) ? 1 : 0;
        }
        EXPECT_EQ(busy, 1) << "one fault report, the register's number";

        m.sendCan(Frame(0x201, 2, c.reg, 1.0f), 4000 * kMs);  // idle now
        m.run(4500 * kMs);
        EXPECT_EQ(m.restarts(0), c.reg == 5 ? 2U : 3U);
        EXPECT_EQ(m.program(0), c.reg == 5 ? Program::kBootloader : Program::kApplication);
    }
}

// The flash a pair node starts with: erased, with an application image.
std::vector<uint8_t> FlashWith(const std::vector<uint8_t>& app) {
    std::vector<uint8_t> flash(VELKOR_FLASH_BYTES, 0xFF);
    const size_t image = app.size() - 16U;
    std::memcpy(&flash[vsim::kAppBase - VELKOR_FLASH_BASE], app.data(), image);
    std::memcpy(&flash[vsim::kTrailerAddr - VELKOR_FLASH_BASE], &app[image], 16U);
    return flash;
}

// An image that is valid for the bootloader (vector pair, length and CRC
// right) but is no build of the twin's is code the twin cannot run: the
// machine stops and says so; with an erased area the bootloader stays.
TEST(PairMachine, OnlyTheTwinsOwnImagesStart) {
    std::vector<uint8_t> app = vsim::TwinAppImage(7);
    app[1000] ^= 0x01U;
    const uint32_t crc = UPDATE_Crc32(0U, app.data(), static_cast<uint32_t>(app.size() - 16U));
    std::memcpy(&app[app.size() - 8U], &crc, 4);
    vsim::Machine foreign(VELKOR_NODE_UNIT, std::vector{Firmware(1, Image::kNode),
                                                        Firmware(2, Image::kPair, FlashWith(app))});
    ASSERT_TRUE(foreign.ok()) << foreign.error();
    foreign.run(100 * kMs);
    EXPECT_TRUE(foreign.stopped());
    EXPECT_NE(foreign.error().find("node 2 started another image"), std::string::npos)
        << foreign.error();
    EXPECT_NE(foreign.error().find("version 7"), std::string::npos) << foreign.error();

    vsim::Machine own(VELKOR_NODE_UNIT,
                      std::vector{Firmware(2, Image::kPair, FlashWith(vsim::TwinAppImage(7)))});
    own.run(1500 * kMs);
    EXPECT_EQ(own.program(0), Program::kApplication);
    EXPECT_EQ(JsonField(own.node(0).json(), "RGF_APP_VERSION"), "7");

    vsim::Machine empty(VELKOR_NODE_UNIT, std::vector{Firmware(2, Image::kBoot)});
    empty.run(1500 * kMs);
    EXPECT_FALSE(empty.stopped());
    EXPECT_EQ(empty.program(0), Program::kBootloader);
}

}  // namespace

// A real Modbus RTU master (libmodbus) talking to the virtual node through
// its pseudo-terminal, as a bench engineer would with a USB to RS-485 adapter.
//
// The node also puts its own poll frame on the line once a second, and the
// line is half duplex, so a request now and then meets that frame: the master
// then sees a time-out or a garbled answer. Each exchange flushes and retries,
// as a careful master on a shared line does.
#include <gtest/gtest.h>
#include <modbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The virtual node as a separate program on a pseudo-terminal.
class VirtualNode {
  public:
    explicit VirtualNode(const std::string& link) : link_(link) {
        const std::string sim = VELKOR_SIM;
        std::vector<std::string> args = {sim, "--address", "3", "--modbus", link, "--quiet"};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, sim.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        struct stat st {};
        for (int i = 0; i < 500 && lstat(link.c_str(), &st) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~VirtualNode() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0; }

  private:
    std::string link_;
    pid_t pid_ = -1;
};

class ModbusMaster : public ::testing::Test {
  protected:
    void SetUp() override {
        link_ = ::testing::TempDir() + "velkor-mb-" + std::to_string(getpid());
        node_ = std::make_unique<VirtualNode>(link_);
        ASSERT_TRUE(node_->running());
        ctx_ = modbus_new_rtu(link_.c_str(), 115200, 'N', 8, 1);
        ASSERT_NE(ctx_, nullptr);
        modbus_set_slave(ctx_, 3);
        modbus_set_response_timeout(ctx_, 0, 300000);
        ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
        // The registers mirror the register file from the first 100 ms task on.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    void TearDown() override {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        node_.reset();
    }

    // Runs one exchange until it gives `want` (a result, or -1 with `wantErrno`),
    // at most five times, flushing the line in between.
    int Exchange(const std::function<int()>& op, int wantErrno = 0) {
        int rc = -1;
        for (int attempt = 0; attempt < 5; ++attempt) {
            modbus_flush(ctx_);
            rc = op();
            if ((wantErrno == 0 && rc >= 0) || (wantErrno != 0 && rc < 0 && errno == wantErrno)) {
                return rc;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return rc;
    }

    static float FloatFrom(const uint16_t* regs) {
        return std::bit_cast<float>(static_cast<uint32_t>(regs[0]) << 16 | regs[1]);
    }

    std::string link_;
    std::unique_ptr<VirtualNode> node_;
    modbus_t* ctx_ = nullptr;
};

TEST_F(ModbusMaster, ReadsAllRegistersAndTheNodeAddressAsAFloat) {
    uint16_t regs[100] = {};
    ASSERT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 0, 100, regs); }), 100)
        << modbus_strerror(errno);
    EXPECT_EQ(FloatFrom(&regs[2]), 3.0f) << "RGF_SYS_ADDR";
    EXPECT_EQ(FloatFrom(&regs[76]), 200.0f) << "RGF_MOTOR_FULL_STEPS";
}

TEST_F(ModbusMaster, WrittenFloatReachesTheRegisterFileAndReadsBack) {
    const uint32_t bits = std::bit_cast<uint32_t>(45.5f);
    const uint16_t value[2] = {static_cast<uint16_t>(bits >> 16),
                               static_cast<uint16_t>(bits & 0xFFFF)};
    ASSERT_EQ(Exchange([&] { return modbus_write_registers(ctx_, 44, 2, value); }), 2)
        << modbus_strerror(errno);
    // Past the next 100 ms refresh the registers show the register file again:
    // RGF_MOTOR_FAN_LOW_T holds the value, not just the mirror.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    uint16_t back[2] = {};
    ASSERT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 44, 2, back); }), 2);
    EXPECT_EQ(FloatFrom(back), 45.5f);
    // A single-register write of the lower half, read back the same way.
    ASSERT_EQ(Exchange([&] { return modbus_write_register(ctx_, 45, 0x0001); }), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 44, 2, back); }), 2);
    EXPECT_EQ(back[1], 0x0001);
}

// libmodbus's float helpers with the node's order (upper 16 bits first, each
// register big-endian): modbus_get_float_abcd reads it, but in the installed
// libmodbus (3.1.6) modbus_set_float_abcd swaps the bytes within each register
// and modbus_set_float_badc is the writer that matches. The README says so;
// this test tells when a libmodbus update changes it.
TEST_F(ModbusMaster, LibmodbusFloatHelpersThatMatchTheNode) {
    uint16_t out[2] = {};
    modbus_set_float_badc(41.5f, out);
    ASSERT_EQ(Exchange([&] { return modbus_write_registers(ctx_, 44, 2, out); }), 2)
        << modbus_strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    uint16_t back[2] = {};
    ASSERT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 44, 2, back); }), 2);
    EXPECT_EQ(FloatFrom(back), 41.5f) << "RGF_MOTOR_FAN_LOW_T";
    EXPECT_EQ(modbus_get_float_abcd(back), 41.5f);

    uint16_t abcd[2] = {};
    modbus_set_float_abcd(41.5f, abcd);
    EXPECT_NE(FloatFrom(abcd), 41.5f) << "modbus_set_float_abcd now writes the node's order";
}

// The node's exception reply is six bytes: a zero byte follows the code and
// the CRC covers it. libmodbus reads the five bytes of a standard exception
// reply, finds the CRC wrong (EMBBADCRC) and leaves one byte on the line; a
// flush clears it and the next request is served normally.
TEST_F(ModbusMaster, ExceptionRepliesAreSixBytesThatAStandardMasterReportsAsBadCrc) {
    uint16_t regs[2] = {};
    EXPECT_EQ(Exchange([&] { return modbus_read_input_registers(ctx_, 0, 1, regs); }, EMBBADCRC),
              -1);
    EXPECT_EQ(errno, EMBBADCRC);
    EXPECT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 99, 2, regs); }, EMBBADCRC), -1)
        << "a range past register 99";
    EXPECT_EQ(errno, EMBBADCRC);
    EXPECT_EQ(Exchange([&] { return modbus_write_register(ctx_, 100, 1); }, EMBBADCRC), -1);
    modbus_flush(ctx_);
    ASSERT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 2, 2, regs); }), 2);
    EXPECT_EQ(FloatFrom(regs), 3.0f);
}

TEST_F(ModbusMaster, AnotherSlaveAddressGetsNoAnswer) {
    modbus_set_slave(ctx_, 4);
    uint16_t regs[2] = {};
    EXPECT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 0, 2, regs); }, ETIMEDOUT), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    modbus_set_slave(ctx_, 3);
    EXPECT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 0, 2, regs); }), 2);
}

TEST_F(ModbusMaster, AMasterThatReconnectsIsServedAgain) {
    uint16_t regs[2] = {};
    ASSERT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 2, 2, regs); }), 2);
    modbus_close(ctx_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the poll frame goes unheard
    ASSERT_EQ(modbus_connect(ctx_), 0);
    ASSERT_EQ(Exchange([&] { return modbus_read_registers(ctx_, 2, 2, regs); }), 2);
    EXPECT_EQ(FloatFrom(regs), 3.0f);
}

}  // namespace

// The I/O port registers against RM0008 9.2, on a port with its engine (A)
// and on one with nothing attached (C).
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "gpio.h"
#include "mcu.h"

namespace {

using vsim::Mcu;
using vsim::PinMode;
using vsim::regs::Gpio;

constexpr uint32_t kReserved = 0x1C;

Mcu& Fresh() {
    Mcu::Config cfg;
    cfg.isr = vsim::IsrTiming();
    return vsim::resetMcu(cfg);
}

struct Access {
    uint32_t offset;
    uint32_t value;
};

// Writes in order, then one read. Pins of port A are not driven from
// outside, so both ports must agree on every row.
struct Fact {
    const char* section;
    const char* what;
    std::vector<Access> writes;
    uint32_t offset;
    uint32_t expect;
};

const std::vector<Fact>& Facts() {
    static const std::vector<Fact> facts = {
        {"9.2.1", "CRL resets to floating inputs", {}, Gpio::kCrl, 0x44444444U},
        {"9.2.2", "CRH resets to floating inputs", {}, Gpio::kCrh, 0x44444444U},
        {"9.2.1",
         "CRL: every field writable",
         {{Gpio::kCrl, 0x12345678U}},
         Gpio::kCrl,
         0x12345678U},
        {"9.2.2",
         "CRH: every field writable",
         {{Gpio::kCrh, 0xFEDCBA98U}},
         Gpio::kCrh,
         0xFEDCBA98U},
        {"9.2.3", "IDR: floating inputs read 0", {}, Gpio::kIdr, 0U},
        {"9.2.3", "IDR is read-only", {{Gpio::kIdr, 0xFFFFU}}, Gpio::kIdr, 0U},
        {"9.2.3",
         "IDR: a push-pull output reads its latch",
         {{Gpio::kCrl, 0x44444422U}, {Gpio::kOdr, 0x0003U}},
         Gpio::kIdr,
         0x0003U},
        {"9.2.3",
         "IDR: an input with pull-up reads 1, pull-down 0",
         {{Gpio::kCrl, 0x44444488U}, {Gpio::kOdr, 0x0001U}},
         Gpio::kIdr,
         0x0001U},
        {"9.1.10",
         "IDR: an analog pin reads 0 whatever its latch",
         {{Gpio::kCrl, 0x44444440U}, {Gpio::kOdr, 0x0001U}},
         Gpio::kIdr,
         0U},
        {"9.2.4", "ODR resets to 0", {}, Gpio::kOdr, 0U},
        {"9.2.4", "ODR: bits 31:16 reserved", {{Gpio::kOdr, 0xFFFFFFFFU}}, Gpio::kOdr, 0xFFFFU},
        {"9.2.5", "BSRR: BS sets", {{Gpio::kBsrr, 0x00000005U}}, Gpio::kOdr, 0x0005U},
        {"9.2.5",
         "BSRR: BR resets",
         {{Gpio::kOdr, 0x000FU}, {Gpio::kBsrr, 0x00030000U}},
         Gpio::kOdr,
         0x000CU},
        {"9.2.5",
         "BSRR: BS wins over BR of the same pin",
         {{Gpio::kBsrr, 0x00010001U}},
         Gpio::kOdr,
         0x0001U},
        {"9.2.5",
         "BSRR: zeros leave the latch",
         {{Gpio::kOdr, 0x00F0U}, {Gpio::kBsrr, 0U}},
         Gpio::kOdr,
         0x00F0U},
        {"9.2.5", "BSRR is write-only", {{Gpio::kBsrr, 0xFFFF0001U}}, Gpio::kBsrr, 0U},
        {"9.2.6",
         "BRR resets, bits 31:16 reserved",
         {{Gpio::kOdr, 0x00FFU}, {Gpio::kBrr, 0xFFFF000FU}},
         Gpio::kOdr,
         0x00F0U},
        {"9.2.6", "BRR is write-only", {{Gpio::kBrr, 0x0001U}}, Gpio::kBrr, 0U},
        {"9.2.7", "LCKR resets to 0", {}, Gpio::kLckr, 0U},
        {"9.2.7",
         "LCKR: LCK writable while unlocked",
         {{Gpio::kLckr, 0x0000A5A5U}},
         Gpio::kLckr,
         0x0000A5A5U},
        {"9.2.7",
         "LCKR: LCKK only moves by the key sequence",
         {{Gpio::kLckr, 0x0001A5A5U}},
         Gpio::kLckr,
         0x0000A5A5U},
        {"9.5", "reserved offset reads 0", {{kReserved, 0xFFFFFFFFU}}, kReserved, 0U},
    };
    return facts;
}

TEST(GpioRegisters, FactsOfTheManualOnBothKindsOfPort) {
    for (const char port : {'A', 'C'}) {
        for (const Fact& f : Facts()) {
            Mcu& m = Fresh();
            Gpio gpio(port, port == 'A' ? &m.gpioA : nullptr);
            for (const Access& a : f.writes) {
                gpio.write(a.offset, a.value);
            }
            EXPECT_EQ(gpio.read(f.offset), f.expect)
                << "RM0008 " << f.section << ": " << f.what << " (port " << port << ")";
        }
    }
}

// Each field of CRL/CRH and its latch bit into the engine's pin mode and
// pull (RM0008 9.2.1, Table 20 "Port bit configuration table").
TEST(GpioRegisters, ConfigurationFieldsReachTheEngine) {
    struct Row {
        uint32_t field;
        bool odr;
        PinMode mode;
        uint8_t pull;
    };
    const Row rows[] = {
        {0x0, false, PinMode::Analog, GPIO_NOPULL},
        {0x4, true, PinMode::Input, GPIO_NOPULL},
        {0x8, false, PinMode::Input, GPIO_PULLDOWN},
        {0x8, true, PinMode::Input, GPIO_PULLUP},
        {0x1, false, PinMode::Output, GPIO_NOPULL},  // 10 MHz
        {0x2, false, PinMode::Output, GPIO_NOPULL},  // 2 MHz
        {0x3, false, PinMode::Output, GPIO_NOPULL},  // 50 MHz
        {0x6, false, PinMode::Output, GPIO_NOPULL},  // open drain
        {0xA, false, PinMode::AltOutput, GPIO_NOPULL},
        {0xF, false, PinMode::AltOutput, GPIO_NOPULL},  // open drain
    };
    for (const int pin : {3, 12}) {
        for (const Row& r : rows) {
            Mcu& m = Fresh();
            Gpio gpio('B', &m.gpioB);
            gpio.write(Gpio::kOdr, r.odr ? 1U << pin : 0U);
            const uint32_t cr = pin < 8 ? Gpio::kCrl : Gpio::kCrh;
            const uint32_t shift = (pin % 8) * 4;
            gpio.write(cr, (0x44444444U & ~(0xFU << shift)) | (r.field << shift));
            EXPECT_EQ(m.gpioB.pin(pin).mode, r.mode) << "field " << r.field << " pin " << pin;
            EXPECT_EQ(m.gpioB.pin(pin).pull, r.pull) << "field " << r.field << " pin " << pin;
            EXPECT_EQ(m.gpioB.pin(pin ^ 1).mode, PinMode::Input) << "its neighbour stays";
        }
    }
}

// The levels the engine resolves, in both directions: latch writes drive
// outputs, the outside world shows in IDR, the latch picks an input's pull.
TEST(GpioRegisters, PinLevelsFollowTheLatchAndTheOutsideWorld) {
    Mcu& m = Fresh();
    Gpio gpio('A', &m.gpioA);
    std::vector<std::pair<int, bool>> changes;
    m.pinObservers.push_back([&](vsim::Time, const vsim::GpioPort& p, int pin, bool level) {
        if (p.name() == 'A') {
            changes.push_back({pin, level});
        }
    });
    gpio.write(Gpio::kCrl, 0x44444442U);  // PA0 output push-pull
    gpio.write(Gpio::kBsrr, 1U << 0);
    EXPECT_TRUE(m.gpioA.level(0));
    gpio.write(Gpio::kBrr, 1U << 0);
    EXPECT_FALSE(m.gpioA.level(0));
    gpio.write(Gpio::kBsrr, (1U << 16) | 1U);
    EXPECT_TRUE(m.gpioA.level(0)) << "set wins";
    const std::vector<std::pair<int, bool>> want = {{0, true}, {0, false}, {0, true}};
    EXPECT_EQ(changes, want) << "one change per write, none for the unchanged pins";

    // PA1 floating input: an outside driver shows in IDR.
    m.gpioA.drive(1, 1);
    EXPECT_EQ(gpio.read(Gpio::kIdr) & 0x2U, 0x2U);
    m.gpioA.drive(1, 0);
    EXPECT_EQ(gpio.read(Gpio::kIdr) & 0x2U, 0U);
    m.gpioA.drive(1, -1);

    // PA2 input with pull: ODR chooses up or down, BSRR and BRR included.
    gpio.write(Gpio::kCrl, 0x44444842U);
    EXPECT_FALSE(m.gpioA.level(2)) << "pull-down while the latch is 0";
    gpio.write(Gpio::kBsrr, 1U << 2);
    EXPECT_TRUE(m.gpioA.level(2)) << "pull-up";
    EXPECT_EQ(gpio.read(Gpio::kIdr) & 0x4U, 0x4U);
    gpio.write(Gpio::kBrr, 1U << 2);
    EXPECT_FALSE(m.gpioA.level(2));

    // PA3 analog: driven high outside, still 0 in IDR.
    gpio.write(Gpio::kCrl, 0x44440842U);
    m.gpioA.drive(3, 1);
    EXPECT_EQ(gpio.read(Gpio::kIdr) & 0x8U, 0U);

    // Back to an output, the latch written meanwhile drives the pin at once.
    gpio.write(Gpio::kCrl, 0x44444444U);
    gpio.write(Gpio::kBsrr, 1U << 4);
    EXPECT_FALSE(m.gpioA.level(4)) << "an input's latch drives nothing";
    gpio.write(Gpio::kCrl, 0x44424444U);
    EXPECT_TRUE(m.gpioA.level(4));
}

// What the processor reads through a contact that bounces between reads.
TEST(GpioRegisters, IdrReadsThroughTheEnginesReadHook) {
    Mcu& m = Fresh();
    Gpio gpio('D', &m.gpioD);
    m.gpioD.readHook = [](int pin, bool level) { return pin == 2 ? !level : level; };
    EXPECT_EQ(gpio.read(Gpio::kIdr), 0x0004U);
}

// RM0008 9.1.6 and 9.2.7: LCKK 1, 0, 1 with LCK unchanged, then a read of 0
// and of 1; locked fields keep their configuration until reset.
TEST(GpioRegisters, LockFreezesTheChosenPinsUntilReset) {
    Mcu& m = Fresh();
    Gpio gpio('A', &m.gpioA);
    gpio.write(Gpio::kCrl, 0x44444422U);
    const uint32_t lck = (1U << 0) | (1U << 9);
    gpio.write(Gpio::kLckr, Gpio::kLckk | lck);
    gpio.write(Gpio::kLckr, lck);
    gpio.write(Gpio::kLckr, Gpio::kLckk | lck);
    EXPECT_EQ(gpio.read(Gpio::kLckr), lck) << "the first read sees LCKK 0";
    EXPECT_EQ(gpio.read(Gpio::kLckr), Gpio::kLckk | lck) << "then 1";

    gpio.write(Gpio::kCrl, 0x33333333U);
    EXPECT_EQ(gpio.read(Gpio::kCrl), 0x33333332U) << "pin 0 keeps its field";
    gpio.write(Gpio::kCrh, 0x00000000U);
    EXPECT_EQ(gpio.read(Gpio::kCrh), 0x00000040U) << "pin 9 keeps its field";
    EXPECT_EQ(m.gpioA.pin(9).mode, PinMode::Input);
    EXPECT_EQ(m.gpioA.pin(8).mode, PinMode::Analog);
    gpio.write(Gpio::kLckr, 0U);
    EXPECT_EQ(gpio.read(Gpio::kLckr), Gpio::kLckk | lck) << "LCKR itself is locked";
    gpio.write(Gpio::kBsrr, 1U << 0);
    EXPECT_TRUE(m.gpioA.level(0)) << "the latch of a locked output still works";

    gpio.reset();
    EXPECT_EQ(gpio.read(Gpio::kLckr), 0U);
    gpio.write(Gpio::kCrl, 0x44444443U);
    EXPECT_EQ(gpio.read(Gpio::kCrl), 0x44444443U);
}

TEST(GpioRegisters, BrokenKeySequencesDoNotLock) {
    const uint32_t k = Gpio::kLckk;
    struct Row {
        const char* what;
        std::vector<uint32_t> writes;
        bool locks;
    };
    const Row rows[] = {
        {"1 0 1", {k | 1, 1, k | 1}, true},
        {"a repeated first write starts again", {k | 1, k | 1, 1, k | 1}, true},
        {"1 0 0 1", {k | 1, 1, 1, k | 1}, false},
        {"a leading 0 is no step", {1, k | 1, 1, k | 1}, true},
        {"LCK changed in the middle", {k | 1, 3, k | 3}, false},
        {"LCK changed at the end", {k | 1, 1, k | 3}, false},
        {"1 0 only", {k | 1, 1}, false},
        {"a fourth write after 1 0 1", {k | 1, 1, k | 1, 1}, false},
    };
    for (const Row& r : rows) {
        Mcu& m = Fresh();
        Gpio gpio('A', &m.gpioA);
        for (const uint32_t w : r.writes) {
            gpio.write(Gpio::kLckr, w);
        }
        (void)gpio.read(Gpio::kLckr);
        EXPECT_EQ((gpio.read(Gpio::kLckr) & k) != 0U, r.locks) << r.what;
        gpio.write(Gpio::kCrl, 0x44444443U);
        EXPECT_EQ(gpio.read(Gpio::kCrl) == 0x44444443U, !r.locks) << r.what;
    }
}

TEST(GpioRegisters, ResetReturnsTheRegistersAndFloatsThePins) {
    Mcu& m = Fresh();
    Gpio gpio('B', &m.gpioB);
    gpio.write(Gpio::kCrh, 0x22222222U);
    gpio.write(Gpio::kOdr, 0xFF00U);
    EXPECT_TRUE(m.gpioB.level(15));
    gpio.reset();
    EXPECT_EQ(gpio.read(Gpio::kCrh), 0x44444444U);
    EXPECT_EQ(gpio.read(Gpio::kOdr), 0U);
    EXPECT_EQ(m.gpioB.pin(15).mode, PinMode::Input);
    EXPECT_FALSE(m.gpioB.pin(15).odr);
    EXPECT_FALSE(m.gpioB.level(15));
}

// The backend's sequences: a pin set up as an output, written through BSRR
// and BRR and toggled by one BSRR store from ODR; a pulled input read back.
TEST(GpioRegisters, TheFirmwaresPinAccesses) {
    Mcu& m = Fresh();
    Gpio gpio('B', &m.gpioB);
    const uint32_t crl = gpio.read(Gpio::kCrl);
    gpio.write(Gpio::kCrl, (crl & ~(0xFU << 20)) | (0x2U << 20));  // PB5 output, 2 MHz
    gpio.write(Gpio::kBsrr, 1U << 5);
    EXPECT_TRUE(m.gpioB.level(5));
    const uint32_t odr = gpio.read(Gpio::kOdr);
    const uint32_t pins = (1U << 5) | (1U << 6);
    gpio.write(Gpio::kBsrr, ((odr & pins) << 16) | (~odr & pins));
    EXPECT_FALSE(m.gpioB.level(5));
    EXPECT_EQ(gpio.read(Gpio::kOdr), 1U << 6);
    gpio.write(Gpio::kBrr, 1U << 6);
    EXPECT_EQ(gpio.read(Gpio::kOdr), 0U);

    gpio.write(Gpio::kOdr, gpio.read(Gpio::kOdr) | (1U << 15));
    const uint32_t crh = gpio.read(Gpio::kCrh);
    gpio.write(Gpio::kCrh, (crh & ~(0xFU << 28)) | (0x8U << 28));  // PB15 pull-up
    EXPECT_NE(gpio.read(Gpio::kIdr) & (1U << 15), 0U);
    m.gpioB.drive(15, 0);
    EXPECT_EQ(gpio.read(Gpio::kIdr) & (1U << 15), 0U);
}

}  // namespace

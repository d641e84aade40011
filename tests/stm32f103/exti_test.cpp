// The external interrupt controller against RM0008 10.3 and the alternate
// function registers against RM0008 9.4: line selection, edges from the
// port engines, pending bits and the interrupt lines they hold.
#include <gtest/gtest.h>

#include <vector>

#include "afio_exti.h"
#include "gpio.h"
#include "mcu.h"

namespace {

using vsim::ExcOf;
using vsim::Mcu;
using vsim::regs::Afio;
using vsim::regs::Exti;
using vsim::regs::Gpio;

constexpr uint32_t kExticr2 = Afio::kExticr1 + 4;
constexpr uint32_t kExticr3 = Afio::kExticr1 + 8;
constexpr uint32_t kExticr4 = Afio::kExticr1 + 12;

Mcu& Fresh() {
    Mcu::Config cfg;
    cfg.isr = vsim::IsrTiming();
    return vsim::resetMcu(cfg);
}

struct Blocks {
    Mcu& m = Fresh();
    Exti exti{m};
    Afio afio{m, exti};
};

enum class Block { Exti, Afio };

struct Access {
    Block block;
    uint32_t offset;
    uint32_t value;
};

struct Fact {
    const char* section;
    const char* what;
    std::vector<Access> writes;
    Block block;
    uint32_t offset;
    uint32_t expect;
};

constexpr Block E = Block::Exti;
constexpr Block A = Block::Afio;

TEST(ExtiAfioRegisters, FactsOfTheManual) {
    const std::vector<Fact> facts = {
        {"10.3.1", "IMR resets to 0", {}, E, Exti::kImr, 0U},
        {"10.3.2", "EMR resets to 0", {}, E, Exti::kEmr, 0U},
        {"10.3.3", "RTSR resets to 0", {}, E, Exti::kRtsr, 0U},
        {"10.3.4", "FTSR resets to 0", {}, E, Exti::kFtsr, 0U},
        {"10.3.5", "SWIER resets to 0", {}, E, Exti::kSwier, 0U},
        {"10.3.6", "PR: nothing pending after reset", {}, E, Exti::kPr, 0U},
        {"10.3.1",
         "IMR: lines 0..18, bits 31:19 reserved",
         {{E, Exti::kImr, ~0U}},
         E,
         Exti::kImr,
         0x7FFFFU},
        {"10.3.2", "EMR: lines 0..18", {{E, Exti::kEmr, ~0U}}, E, Exti::kEmr, 0x7FFFFU},
        {"10.3.3", "RTSR: lines 0..18", {{E, Exti::kRtsr, ~0U}}, E, Exti::kRtsr, 0x7FFFFU},
        {"10.3.4", "FTSR: lines 0..18", {{E, Exti::kFtsr, ~0U}}, E, Exti::kFtsr, 0x7FFFFU},
        {"10.3.5",
         "SWIER on a masked line: the bit, no pending",
         {{E, Exti::kSwier, 1U << 7}},
         E,
         Exti::kSwier,
         1U << 7},
        {"10.3.5",
         "SWIER on a masked line sets no PR",
         {{E, Exti::kSwier, 1U << 7}},
         E,
         Exti::kPr,
         0U},
        {"10.3.5",
         "SWIER 0 to 1 on an unmasked line sets PR",
         {{E, Exti::kImr, 0x60081U}, {E, Exti::kSwier, 0x7FFFFU}},
         E,
         Exti::kPr,
         0x60081U},
        {"10.3.5",
         "SWIER already 1: a second write of 1 sets nothing",
         {{E, Exti::kSwier, 1U}, {E, Exti::kImr, 1U}, {E, Exti::kSwier, 1U}},
         E,
         Exti::kPr,
         0U},
        {"10.3.6",
         "PR: a 1 clears the pending bit",
         {{E, Exti::kImr, 3U}, {E, Exti::kSwier, 3U}, {E, Exti::kPr, 1U}},
         E,
         Exti::kPr,
         2U},
        {"10.3.6",
         "PR: a 0 leaves it",
         {{E, Exti::kImr, 3U}, {E, Exti::kSwier, 3U}, {E, Exti::kPr, 0U}},
         E,
         Exti::kPr,
         3U},
        {"10.3.5",
         "SWIER clears with its PR bit",
         {{E, Exti::kImr, 3U}, {E, Exti::kSwier, 3U}, {E, Exti::kPr, 1U}},
         E,
         Exti::kSwier,
         2U},
        {"10.3.5",
         "SWIER of a masked line clears by PR too",
         {{E, Exti::kSwier, 1U << 17}, {E, Exti::kPr, 1U << 17}},
         E,
         Exti::kSwier,
         0U},
        {"10.3.6",
         "PR is not written by a write of 1 to a line not pending",
         {{E, Exti::kPr, ~0U}},
         E,
         Exti::kPr,
         0U},
        {"10.3.7", "reserved offset reads 0", {{E, 0x18, ~0U}}, E, 0x18, 0U},
        {"9.4.1", "EVCR resets to 0", {}, A, Afio::kEvcr, 0U},
        {"9.4.1",
         "EVCR: EVOE, PORT, PIN; bits 31:8 reserved",
         {{A, Afio::kEvcr, ~0U}},
         A,
         Afio::kEvcr,
         0xFFU},
        {"9.4.2", "MAPR resets to 0", {}, A, Afio::kMapr, 0U},
        {"9.4.2",
         "MAPR: remaps 20:0 kept, reserved and SWJ_CFG read 0",
         {{A, Afio::kMapr, ~0U}},
         A,
         Afio::kMapr,
         0x001FFFFFU},
        {"9.4.2",
         "MAPR: SWJ_CFG is write-only",
         {{A, Afio::kMapr, 0x02004001U}},
         A,
         Afio::kMapr,
         0x00004001U},
        {"9.4.3", "EXTICR1 resets to port A", {}, A, Afio::kExticr1, 0U},
        {"9.4.3",
         "EXTICR1: EXTI0..3, bits 31:16 reserved",
         {{A, Afio::kExticr1, 0xFFFF3210U}},
         A,
         Afio::kExticr1,
         0x3210U},
        {"9.4.4", "EXTICR2: EXTI4..7", {{A, kExticr2, 0x6543U}}, A, kExticr2, 0x6543U},
        {"9.4.5", "EXTICR3: EXTI8..11", {{A, kExticr3, 0x1111U}}, A, kExticr3, 0x1111U},
        {"9.4.6", "EXTICR4: EXTI12..15", {{A, kExticr4, 0x3013U}}, A, kExticr4, 0x3013U},
        {"9.4.6", "EXTICRs are separate registers", {{A, kExticr4, 0x3333U}}, A, kExticr3, 0U},
        {"9.4.7", "MAPR2 resets to 0", {}, A, Afio::kMapr2, 0U},
        {"9.4.7", "MAPR2: remaps 10:5", {{A, Afio::kMapr2, ~0U}}, A, Afio::kMapr2, 0x07E0U},
        {"9.5", "AFIO reserved offset 0x18 reads 0", {{A, 0x18, ~0U}}, A, 0x18, 0U},
    };
    for (const Fact& f : facts) {
        Blocks b;
        auto block = [&](Block which) -> vsim::regs::Peripheral& {
            if (which == E) {
                return b.exti;
            }
            return b.afio;
        };
        for (const Access& a : f.writes) {
            block(a.block).write(a.offset, a.value);
        }
        EXPECT_EQ(block(f.block).read(f.offset), f.expect)
            << "RM0008 " << f.section << ": " << f.what;
    }
}

// A pending line requests its own vector (RM0008 10.1.2, Table 63).
TEST(ExtiAfioRegisters, EachLineRequestsItsVector) {
    struct Row {
        int line;
        int exc;
    };
    const Row rows[] = {
        {0, 16 + 6},
        {1, 16 + 7},
        {2, 16 + 8},
        {3, 16 + 9},
        {4, 16 + 10},
        {5, ExcOf(EXTI9_5_IRQn)},
        {9, ExcOf(EXTI9_5_IRQn)},
        {10, ExcOf(EXTI15_10_IRQn)},
        {15, ExcOf(EXTI15_10_IRQn)},
        {16, 16 + 1},
        {17, 16 + 41},
        {18, 16 + 42},
    };
    for (const Row& r : rows) {
        Blocks b;
        b.exti.write(Exti::kImr, 1U << r.line);
        b.exti.write(Exti::kSwier, 1U << r.line);
        for (const Row& other : rows) {
            EXPECT_EQ(b.m.nvic.pending(other.exc), other.exc == r.exc)
                << "line " << r.line << ", exception " << other.exc;
        }
    }
}

// The pins of the selected port drive their line on the chosen edges.
TEST(ExtiAfioRegisters, EdgesOfTheSelectedPortSetPending) {
    struct Row {
        const char* what;
        bool rising, falling, unmasked;
        std::vector<int> levels;  // driven in turn on PB9, from 0
        int sets;
    };
    const Row rows[] = {
        {"rising", true, false, true, {1, 0, 1, 0}, 2},
        {"falling", false, true, true, {1, 0, 1, 0}, 2},
        {"both", true, true, true, {1, 0, 1}, 3},
        {"no edge chosen", false, false, true, {1, 0}, 0},
        {"masked", true, true, false, {1, 0}, 0},
    };
    for (const Row& r : rows) {
        Blocks b;
        b.afio.write(kExticr3, 0x0010U);  // line 9 from port B
        b.exti.write(Exti::kRtsr, r.rising ? 1U << 9 : 0U);
        b.exti.write(Exti::kFtsr, r.falling ? 1U << 9 : 0U);
        b.exti.write(Exti::kImr, r.unmasked ? 1U << 9 : 0U);
        int sets = 0;
        for (const int level : r.levels) {
            b.m.gpioA.drive(9, level);  // the same pin of an unselected port
            b.m.gpioD.drive(9, level);
            EXPECT_EQ(b.exti.read(Exti::kPr), 0U) << r.what << ": only port B counts";
            b.m.gpioB.drive(9, level);
            if (b.exti.read(Exti::kPr) == 1U << 9) {
                ++sets;
                EXPECT_TRUE(b.m.nvic.pending(ExcOf(EXTI9_5_IRQn))) << r.what;
                b.exti.write(Exti::kPr, 1U << 9);
                b.m.nvic.clearPending(ExcOf(EXTI9_5_IRQn));
            }
        }
        EXPECT_EQ(sets, r.sets) << r.what;
    }
}

// Moving a line to another port moves its edges with it; unmasking a line
// later does not bring back an edge it missed.
TEST(ExtiAfioRegisters, ReselectionAndMaskTakeEffectAtOnce) {
    Blocks b;
    b.exti.write(Exti::kFtsr, 1U << 12);
    b.m.gpioD.drive(12, 1);
    b.m.gpioD.drive(12, 0);  // line 12 still masked
    b.exti.write(Exti::kImr, 1U << 12);
    EXPECT_EQ(b.exti.read(Exti::kPr), 0U);
    b.m.gpioA.drive(12, 1);
    b.m.gpioA.drive(12, 0);
    EXPECT_EQ(b.exti.read(Exti::kPr), 1U << 12) << "line 12 listens to port A after reset";
    b.exti.write(Exti::kPr, 1U << 12);

    b.afio.write(kExticr4, 0x0003U);  // port D
    b.m.gpioA.drive(12, 1);
    b.m.gpioA.drive(12, 0);
    EXPECT_EQ(b.exti.read(Exti::kPr), 0U);
    b.m.gpioD.drive(12, 1);
    b.m.gpioD.drive(12, 0);
    EXPECT_EQ(b.exti.read(Exti::kPr), 1U << 12);
    EXPECT_EQ(b.m.gpioA.pin(12).extiEdge, 0);
    EXPECT_EQ(b.m.gpioD.pin(12).extiEdge, 2);

    // Port C has no engine: a line selecting it hears nothing.
    b.exti.write(Exti::kPr, 1U << 12);
    b.afio.write(kExticr4, 0x0002U);
    b.m.gpioD.drive(12, 1);
    b.m.gpioD.drive(12, 0);
    EXPECT_EQ(b.exti.read(Exti::kPr), 0U);
}

// A set pending bit holds the request: a handler that returns without
// clearing it is entered again. Masking the line keeps the bit.
TEST(ExtiAfioRegisters, PendingBitHoldsTheInterruptUntilCleared) {
    Blocks b;
    const int exc = ExcOf(EXTI15_10_IRQn);
    int entries = 0;
    b.m.nvic.setHandler(exc, [&] {
        if (++entries == 2) {
            b.exti.write(Exti::kPr, b.exti.read(Exti::kPr));
        }
    });
    b.m.nvic.enable(exc, true);
    b.exti.write(Exti::kRtsr, 1U << 14);
    b.exti.write(Exti::kImr, 1U << 14);
    b.m.gpioA.drive(14, 1);
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(b.exti.read(Exti::kPr), 0U);
    EXPECT_FALSE(b.m.nvic.pending(exc));

    b.m.nvic.enable(exc, false);
    b.m.gpioA.drive(14, 0);
    b.m.gpioA.drive(14, 1);
    b.exti.write(Exti::kImr, 0U);
    EXPECT_EQ(b.exti.read(Exti::kPr), 1U << 14) << "masking keeps the pending bit";
}

// The backend's line set-up (port, edges, mask) and its handler: the pin's
// edge enters the handler once, which clears the line with a 1 in PR.
TEST(ExtiAfioRegisters, TheFirmwaresLineInterrupt) {
    Blocks b;
    Gpio gpioB('B', &b.m.gpioB);
    const int exc = ExcOf(EXTI15_10_IRQn);
    std::vector<uint32_t> seen;
    b.m.nvic.setHandler(exc, [&] {
        const uint32_t pin = 1U << 13;
        if ((b.exti.read(Exti::kPr) & pin) != 0U) {
            b.exti.write(Exti::kPr, pin);
            seen.push_back(pin);
        }
    });
    b.m.nvic.enable(exc, true);
    gpioB.write(Gpio::kOdr, gpioB.read(Gpio::kOdr) | (1U << 13));
    gpioB.write(Gpio::kCrh, (gpioB.read(Gpio::kCrh) & ~(0xFU << 20)) | (0x8U << 20));
    b.afio.write(kExticr4, (b.afio.read(kExticr4) & ~0xF0U) | (1U << 4));
    b.exti.write(Exti::kFtsr, b.exti.read(Exti::kFtsr) | (1U << 13));
    b.exti.write(Exti::kRtsr, b.exti.read(Exti::kRtsr) & ~(1U << 13));
    b.exti.write(Exti::kEmr, b.exti.read(Exti::kEmr) & ~(1U << 13));
    b.exti.write(Exti::kImr, b.exti.read(Exti::kImr) | (1U << 13));
    EXPECT_TRUE(seen.empty()) << "the pull-up raised no falling edge";
    b.m.gpioB.drive(13, 0);
    b.m.gpioB.drive(13, -1);
    EXPECT_EQ(seen, std::vector<uint32_t>{1U << 13});
    EXPECT_EQ(b.exti.read(Exti::kPr), 0U);
    EXPECT_FALSE(b.m.nvic.pending(exc));
}

// MAPR into the remaps the engines read, SWJ_CFG included although it reads
// back 0 (RM0008 9.4.2).
TEST(ExtiAfioRegisters, MaprRemapsReachTheMcu) {
    struct Row {
        uint32_t mapr;
        bool noJtag, spi1, can;
    };
    const Row rows[] = {
        {0x00000000U, false, false, false}, {0x02000000U, true, false, false},
        {0x01000000U, false, false, false},  // full SWJ without NJTRST
        {0x04000000U, false, false, false},  // both debug ports off
        {0x00000001U, false, true, false},  {0x00004000U, false, false, true},
        {0x00006000U, false, false, false},  // CAN on PD0/PD1
        {0x02004001U, true, true, true},
    };
    for (const Row& r : rows) {
        Blocks b;
        b.afio.write(Afio::kMapr, r.mapr);
        EXPECT_EQ(b.m.remaps[AFIO_REMAP_SWJ_NOJTAG], r.noJtag) << std::hex << r.mapr;
        EXPECT_EQ(b.m.remaps[AFIO_REMAP_SPI1_ENABLE], r.spi1) << std::hex << r.mapr;
        EXPECT_EQ(b.m.remaps[AFIO_REMAP_CAN1_2], r.can) << std::hex << r.mapr;
        EXPECT_EQ(b.afio.swjConfig(), r.mapr >> 24);
    }
}

TEST(ExtiAfioRegisters, ResetDisarmsTheLinesAndDropsWhatIsPending) {
    Blocks b;
    b.afio.write(Afio::kExticr1, 0x0001U);
    b.afio.write(Afio::kMapr, 0x02000001U);
    b.exti.write(Exti::kRtsr, 0x1U);
    b.exti.write(Exti::kImr, 0x40001U);
    b.exti.write(Exti::kSwier, 0x40000U);
    b.m.gpioB.drive(0, 1);
    ASSERT_EQ(b.exti.read(Exti::kPr), 0x40001U);
    b.exti.reset();
    b.afio.reset();
    EXPECT_EQ(b.exti.read(Exti::kPr), 0U);
    EXPECT_EQ(b.m.extiPending, 0);
    EXPECT_EQ(b.m.gpioB.pin(0).extiEdge, 0);
    EXPECT_EQ(b.afio.read(Afio::kExticr1), 0U);
    EXPECT_FALSE(b.m.remaps[AFIO_REMAP_SPI1_ENABLE]);
    b.m.gpioB.drive(0, 0);
    b.m.gpioB.drive(0, 1);
    EXPECT_EQ(b.exti.read(Exti::kPr), 0U);
}

}  // namespace

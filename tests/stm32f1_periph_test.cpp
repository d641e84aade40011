// The chip backend's SPI, USART/DMA, ADC and CAN steps, run with the board's
// values on register blocks in memory; the expected register values are
// worked out by hand from the reference manual. Flags the hardware would set
// are set by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "registers.h"
#include "stm32f1_blocks.h"

namespace {

// The DMA address registers hold 32 bits, so on a host with wider pointers only the low half is
// kept; the tests pass both sides of a comparison through this cut. Taking a volatile pointer lets
// it accept registers as well as plain buffers.
uint32_t Address(const volatile void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// What the callbacks saw, in order.
struct Event {
    // One of "rx", "error", "fifo0" or "fifo1", as pushed by the callbacks at the end.
    std::string what;
    // The byte count for "rx"; 0 for the other events.
    uint32_t value;
    // Lets EXPECT_EQ compare whole event vectors, so a missing, extra or reordered callback fails
    // the test.
    bool operator==(const Event& o) const { return what == o.what && value == o.value; }
};
// Global because the HAL callbacks are free functions that receive only the peripheral handle and
// so cannot reach the fixture.
std::vector<Event> g_events;
// Run by the reception callback after it is logged (the firmware re-arms there).
std::function<void(UART_HandleTypeDef*)> g_onRxEvent;

// Gives each test zeroed register blocks and an empty event log. Table-driven tests also call
// SetUp() themselves at the start of each row, so that no register value or event carries over
// from the row before.
class Stm32Periph : public ::testing::Test {
  protected:
    void SetUp() override {
        Stm32ResetBlocks();
        g_events.clear();
        g_onRxEvent = nullptr;
    }
    // A test may install a lambda that captures its locals by reference; dropping it here keeps it
    // from outliving them.
    void TearDown() override { g_onRxEvent = nullptr; }
};

// ---------------------------------------------------------------- USART2 and DMA

// The board's serial channel: 115200 bit/s 8N1, reception by DMA1 channel 6.
struct Serial {
    // After Init() the two handles point at each other, so a Serial has to stay where it is while
    // in use: a copy would still refer to the original's handles.
    UART_HandleTypeDef huart{};
    DMA_HandleTypeDef hdma{};
    uint8_t buf[64] = {};

    HAL_StatusTypeDef Init(uint32_t baud = 115200U) {
        huart.Instance = USART2;
        huart.Init.BaudRate = baud;
        huart.Init.WordLength = UART_WORDLENGTH_8B;
        huart.Init.StopBits = UART_STOPBITS_1;
        huart.Init.Parity = UART_PARITY_NONE;
        huart.Init.Mode = UART_MODE_TX_RX;
        huart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
        huart.Init.OverSampling = UART_OVERSAMPLING_16;
        hdma.Instance = DMA1_Channel6;
        hdma.Init.Direction = DMA_PERIPH_TO_MEMORY;
        hdma.Init.PeriphInc = DMA_PINC_DISABLE;
        hdma.Init.MemInc = DMA_MINC_ENABLE;
        hdma.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
        hdma.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
        hdma.Init.Mode = DMA_NORMAL;
        hdma.Init.Priority = DMA_PRIORITY_LOW;
        const HAL_StatusTypeDef s = HAL_UART_Init(&huart);
        // Stops before the DMA channel is touched when the USART settings are refused.
        if (s != HAL_OK) {
            return s;
        }
        // The link runs both ways: the UART code finds its channel through hdmarx, and
        // HAL_DMA_IRQHandler, which is given only hdma, gets back to huart for the callback and
        // the error code.
        __HAL_LINKDMA(&huart, hdmarx, hdma);
        return HAL_DMA_Init(&hdma);
    }
    // As the firmware arms: the half-transfer interrupt is turned off after.
    HAL_StatusTypeDef Arm(bool withHalfTransfer = false) {
        // Arming turns on the half-transfer interrupt itself, so it can only be switched off
        // afterwards. The CCR value goes from 0x8F to 0x8B.
        const HAL_StatusTypeDef s = HAL_UARTEx_ReceiveToIdle_DMA(&huart, buf, sizeof buf);
        if (!withHalfTransfer) {
            __HAL_DMA_DISABLE_IT(&hdma, DMA_IT_HT);
        }
        // The status is that of the arming call; the interrupt mask is changed whether or not
        // arming succeeded.
        return s;
    }
};

// USART_SR bits: four receive errors, then idle line, transmission complete and transmit register
// empty.
constexpr uint32_t kUsartPe = 1U << 0, kUsartFe = 1U << 1, kUsartNe = 1U << 2, kUsartOre = 1U << 3,
                   kUsartIdle = 1U << 4, kUsartTc = 1U << 6, kUsartTxe = 1U << 7;
// USART_CR1 bits. UE, TE and RE together make the 0x200C expected after Init().
constexpr uint32_t kCr1Ue = 1U << 13, kCr1Te = 1U << 3, kCr1Re = 1U << 2, kCr1IdleIe = 1U << 4,
                   kCr1PeIe = 1U << 8;
// USART_CR3 bits: DMAR hands received bytes to the DMA, EIE raises the interrupt for framing,
// noise and overrun errors during DMA reception.
constexpr uint32_t kCr3Dmar = 1U << 6, kCr3Eie = 1U << 0;
// DMA CCR: EN 0, TCIE 1, HTIE 2, TEIE 3, MINC 7. Channel 6 flags from bit 20.
constexpr uint32_t kCcrEn = 1U << 0, kCcrHtie = 1U << 2;
// Each channel has four flag bits in ISR and IFCR, so channel 6 starts at 4 x (6 - 1) = 20 with
// its global flag, followed by these three.
constexpr uint32_t kTcif6 = 1U << 21, kHtif6 = 1U << 22, kTeif6 = 1U << 23;

TEST_F(Stm32Periph, UsartBoardSetupGivesHandWorkedRegisters) {
    Serial s;
    ASSERT_EQ(s.Init(), HAL_OK);
    // 36 MHz / (16 x 115200) = 19.53: mantissa 19 (0x13), fraction 0.53 x 16 = 8.
    EXPECT_EQ(periph_usart2.BRR, 0x0138U);
    // UE (bit 13), TE (3), RE (2); M, PCE and the interrupts clear: 8N1.
    EXPECT_EQ(periph_usart2.CR1, 0x200CU);
    EXPECT_EQ(periph_usart2.CR2, 0U);  // STOP = 00: one stop bit
    EXPECT_EQ(periph_usart2.CR3, 0U);
    // Channel 6 before arming: MINC only (from the peripheral, bytes, low priority, off).
    EXPECT_EQ(periph_dma1.CH[5].CCR, 0x0080U);

    // 9600 bit/s: 36 MHz / 9600 = 3750 sixteenths = 0x0EA6 (234 + 6/16).
    Serial slow;
    // There is no reset between the two set-ups, so this also proves that BRR is overwritten:
    // merging 0x0138 with 0x0EA6 would give 0x0FBE.
    ASSERT_EQ(slow.Init(9600U), HAL_OK);
    EXPECT_EQ(periph_usart2.BRR, 0x0EA6U);
}

// Each row spoils one field of an otherwise valid set-up. CR1 and BRR must still be 0 afterwards,
// which shows that the settings are checked before these registers are written.
TEST_F(Stm32Periph, UsartRefusesFramingsTheBoardDoesNotOffer) {
    struct Case {
        const char* name;
        std::function<void(UART_InitTypeDef&)> change;
    };
    // The highest rate is 36 MHz / 16 = 2.25 Mbit/s; 4000000 would need a divisor of 9 sixteenths,
    // below the minimum of 16.
    const Case cases[] = {
        {"no baud rate", [](UART_InitTypeDef& i) { i.BaudRate = 0; }},
        {"baud beyond PCLK1 / 16", [](UART_InitTypeDef& i) { i.BaudRate = 4000000; }},
        {"nine data bits", [](UART_InitTypeDef& i) { i.WordLength = UART_WORDLENGTH_9B; }},
        {"two stop bits", [](UART_InitTypeDef& i) { i.StopBits = UART_STOPBITS_2; }},
        {"parity", [](UART_InitTypeDef& i) { i.Parity = UART_PARITY_EVEN; }},
    };
    for (const Case& c : cases) {
        SetUp();
        UART_HandleTypeDef h{};
        h.Instance = USART2;
        // The values follow the declaration order of UART_InitTypeDef, so reordering its members
        // would silently change what is tested.
        h.Init = {115200,          UART_WORDLENGTH_8B,  UART_STOPBITS_1,     UART_PARITY_NONE,
                  UART_MODE_TX_RX, UART_HWCONTROL_NONE, UART_OVERSAMPLING_16};
        c.change(h.Init);
        EXPECT_EQ(HAL_UART_Init(&h), HAL_ERROR) << c.name;
        EXPECT_EQ(periph_usart2.CR1, 0U) << c.name;
        EXPECT_EQ(periph_usart2.BRR, 0U) << c.name;
    }
}

TEST_F(Stm32Periph, ArmingProgramsChannel6AndTheUsart) {
    Serial s;
    ASSERT_EQ(s.Init(), HAL_OK);
    // Called directly instead of through Arm(), so that HTIE can be seen set before it is switched
    // off below.
    ASSERT_EQ(HAL_UARTEx_ReceiveToIdle_DMA(&s.huart, s.buf, sizeof s.buf), HAL_OK);
    // CH is indexed from zero: channel 6 is CH[5].
    EXPECT_EQ(periph_dma1.CH[5].CPAR, Address(&periph_usart2.DR));
    EXPECT_EQ(periph_dma1.CH[5].CMAR, Address(s.buf));
    EXPECT_EQ(periph_dma1.CH[5].CNDTR, 64U);
    // MINC | TEIE | HTIE | TCIE | EN.
    EXPECT_EQ(periph_dma1.CH[5].CCR, 0x008FU);
    // Four bits from bit 20: global, complete, half and error. A flag left from an earlier
    // transfer would otherwise raise an interrupt as soon as the channel is enabled.
    EXPECT_EQ(periph_dma1.IFCR, 0x00F00000U);  // channel 6's stale flags cleared
    EXPECT_EQ(periph_usart2.CR3, kCr3Dmar | kCr3Eie);
    // IDLEIE reports the end of a burst. PEIE is needed besides EIE because parity errors have
    // their own enable bit in CR1.
    EXPECT_EQ(periph_usart2.CR1, 0x200CU | kCr1IdleIe | kCr1PeIe);

    __HAL_DMA_DISABLE_IT(&s.hdma, DMA_IT_HT);
    EXPECT_EQ(periph_dma1.CH[5].CCR, 0x008BU);

    // A second arm while the reception runs is refused and changes nothing.
    uint8_t other[8];
    // The refusal has to come before any write: the address and count checked next must still
    // belong to the first buffer.
    EXPECT_EQ(HAL_UARTEx_ReceiveToIdle_DMA(&s.huart, other, sizeof other), HAL_BUSY);
    EXPECT_EQ(periph_dma1.CH[5].CMAR, Address(s.buf));
    EXPECT_EQ(periph_dma1.CH[5].CNDTR, 64U);

    // Stopped, it can be armed again.
    ASSERT_EQ(HAL_UART_DMAStop(&s.huart), HAL_OK);
    EXPECT_EQ(periph_dma1.CH[5].CCR & kCcrEn, 0U);
    EXPECT_EQ(periph_usart2.CR3 & kCr3Dmar, 0U);
    // Uses the other buffer, so the count of 8 shows that the channel was programmed afresh and
    // not merely enabled again.
    EXPECT_EQ(HAL_UARTEx_ReceiveToIdle_DMA(&s.huart, other, sizeof other), HAL_OK);
    EXPECT_EQ(periph_dma1.CH[5].CNDTR, 8U);
}

// Each receive interrupt: which callbacks run with which sizes, and whether
// the reception goes on.
TEST_F(Stm32Periph, ReceiveInterruptsReportAsTheSimulatedChipDoes) {
    // One row sets the status registers as the hardware would, runs the matching handler and
    // states everything that may be seen from outside.
    struct Case {
        const char* name;
        uint32_t usartSr;  // USART2 status at its interrupt (0: none)
        uint32_t dmaIsr;   // DMA1 status at channel 6's interrupt (0: none)
        // The DMA counts down from 64, so 64 - left bytes have arrived.
        uint32_t left;     // CNDTR
        // Passed to Arm(): whether HTIE stays on.
        bool halfTransferIt;
        std::vector<Event> expected;
        uint32_t errorCode;
        // True when the reception must survive the interrupt, as after a half transfer or an idle
        // line with nothing received.
        bool stillArmed;
    };
    // The reported size is 64 - left: idle with 59 left gives 5, a full buffer gives 64, a
    // half-full one 32. Idle with all 64 left gives no event and keeps the reception going. A
    // receive error yields a single "error" even with the idle flag set, and ends the reception. A
    // half-transfer flag whose interrupt is off is ignored.
    const Case cases[] = {
        {"idle after 5 bytes", kUsartIdle, 0, 59, false, {{"rx", 5}}, 0, false},
        {"idle before any byte", kUsartIdle, 0, 64, false, {}, 0, true},
        {"framing error wins over idle",
         kUsartIdle | kUsartFe,
         0,
         60,
         false,
         {{"error", 0}},
         HAL_UART_ERROR_FE,
         false},
        {"overrun", kUsartOre, 0, 60, false, {{"error", 0}}, HAL_UART_ERROR_ORE, false},
        {"noise", kUsartNe, 0, 60, false, {{"error", 0}}, HAL_UART_ERROR_NE, false},
        {"parity", kUsartPe, 0, 60, false, {{"error", 0}}, HAL_UART_ERROR_PE, false},
        {"buffer full", 0, kTcif6 | kHtif6, 0, false, {{"rx", 64}}, 0, false},
        {"half full, interrupt on", 0, kHtif6, 32, true, {{"rx", 32}}, 0, true},
        {"half full, interrupt off", 0, kHtif6, 32, false, {}, 0, true},
        {"channel bus error", 0, kTeif6, 40, false, {{"error", 0}}, HAL_UART_ERROR_DMA, false},
    };
    for (const Case& c : cases) {
        SetUp();
        Serial s;
        ASSERT_EQ(s.Init(), HAL_OK);
        ASSERT_EQ(s.Arm(c.halfTransferIt), HAL_OK);
        // Arming has just written 0x00F00000 here and plain memory keeps it; cleared, the register
        // shows only what the handler writes.
        periph_dma1.IFCR = 0;
        // Stands in for the DMA's own countdown; it must follow Arm(), which loads 64.
        periph_dma1.CH[5].CNDTR = c.left;
        if (c.usartSr != 0U) {
            // Set after arming, so the arming call cannot consume the flag before the handler sees
            // it.
            periph_usart2.SR = c.usartSr;
            HAL_UART_IRQHandler(&s.huart);
        }
        if (c.dmaIsr != 0U) {
            periph_dma1.ISR = c.dmaIsr;
            HAL_DMA_IRQHandler(&s.hdma);
        }
        EXPECT_EQ(g_events, c.expected) << c.name;
        EXPECT_EQ(s.huart.ErrorCode, c.errorCode) << c.name;
        // All three are needed for a live reception: the USART's DMA request, the enabled channel
        // and the idle interrupt. A row expecting false passes as soon as one of them is off.
        const bool armed = (periph_usart2.CR3 & kCr3Dmar) != 0U &&
                           (periph_dma1.CH[5].CCR & kCcrEn) != 0U &&
                           (periph_usart2.CR1 & kCr1IdleIe) != 0U;
        EXPECT_EQ(armed, c.stillArmed) << c.name;
        // The sum equals the OR here because the two flags are different bits. The expected value
        // has bits 20 to 22 but not TEIF6, which was not raised.
        if (c.dmaIsr == kTcif6 + kHtif6) {
            EXPECT_EQ(periph_dma1.IFCR, 0x00700000U) << c.name;  // GIF6, TCIF6, HTIF6
        }
        // Only the half-transfer flag may be cleared, because the transfer is still running and
        // its completion flag must not be lost.
        if (c.dmaIsr == kHtif6 && c.halfTransferIt) {
            EXPECT_EQ(periph_dma1.IFCR, kHtif6) << c.name;
        }
    }
}

// The firmware stops and re-arms from inside the callback; the handler must
// leave that new reception alone.
TEST_F(Stm32Periph, ReceptionReArmedInTheCallbackKeepsRunning) {
    Serial s;
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Arm(), HAL_OK);
    // A value a 64-byte reception can never show, so a callback that did not run is noticed.
    uint32_t counterSeen = 0xFFFF;
    // The order matters: the counter is read after the stop, when it no longer moves, and before
    // Arm(), which reloads it to 64.
    g_onRxEvent = [&](UART_HandleTypeDef* h) {
        HAL_UART_DMAStop(h);
        counterSeen = __HAL_DMA_GET_COUNTER(&s.hdma);
        EXPECT_EQ(s.Arm(), HAL_OK);
    };
    periph_dma1.CH[5].CNDTR = 57;
    periph_usart2.SR = kUsartIdle;
    HAL_UART_IRQHandler(&s.huart);
    // 64 - 57 = 7 bytes, reported once although the callback started a new reception.
    EXPECT_EQ(g_events, (std::vector<Event>{{"rx", 7}}));
    EXPECT_EQ(counterSeen, 57U);
    // These values belong to the second arming. A handler that finished its clean-up after the
    // callback would have cleared EN, DMAR or IDLEIE of the new reception.
    EXPECT_EQ(periph_dma1.CH[5].CNDTR, 64U);
    EXPECT_EQ(periph_dma1.CH[5].CCR, 0x008BU);
    EXPECT_EQ(periph_usart2.CR3, kCr3Dmar | kCr3Eie);
    EXPECT_NE(periph_usart2.CR1 & kCr1IdleIe, 0U);
}

TEST_F(Stm32Periph, UsartTransmitsAndWaitsForTheLastByte) {
    Serial s;
    ASSERT_EQ(s.Init(), HAL_OK);
    // Memory does not clear the flags on a write, so setting both once satisfies the wait for
    // every byte and the final wait for TC.
    periph_usart2.SR = kUsartTxe | kUsartTc;
    const uint8_t frame[] = {0x01, 0x03, 0x7E};
    EXPECT_EQ(HAL_UART_Transmit(&s.huart, frame, sizeof frame, 100), HAL_OK);
    // DR keeps only the last write, so this proves that the last byte was reached, not the ones
    // before it.
    EXPECT_EQ(periph_usart2.DR, 0x7EU);
}

// ---------------------------------------------------------------- SPI1

SPI_HandleTypeDef EncoderBus(uint32_t prescaler = SPI_BAUDRATEPRESCALER_16) {
    SPI_HandleTypeDef h{};
    h.Instance = SPI1;
    h.Init.Mode = SPI_MODE_MASTER;
    h.Init.Direction = SPI_DIRECTION_2LINES;
    h.Init.DataSize = SPI_DATASIZE_8BIT;
    // The clock idles high and data is taken on the second edge, which is SPI mode 3; it gives
    // CPOL and CPHA in CR1.
    h.Init.CLKPolarity = SPI_POLARITY_HIGH;
    h.Init.CLKPhase = SPI_PHASE_2EDGE;
    // With software NSS the SSM and SSI bits are set; SSI holds the internal select high, without
    // which a master would drop out of master mode.
    h.Init.NSS = SPI_NSS_SOFT;
    h.Init.BaudRatePrescaler = prescaler;
    h.Init.FirstBit = SPI_FIRSTBIT_MSB;
    return h;
}

// SPI_SR bits: receive buffer full, transmit buffer empty, bus busy.
constexpr uint32_t kSpiRxne = 1U << 0, kSpiTxe = 1U << 1, kSpiBsy = 1U << 7;

TEST_F(Stm32Periph, SpiSetupForTheEncoder) {
    // The prescaler is given as the divisor itself and has to become the BR code, where the
    // divisor is 2 to the power BR + 1: 16 gives 3, and 3 << 3 = 0x18 in CR1.
    struct Case {
        uint32_t prescaler;
        uint32_t cr1;
    };
    // CPHA 0x1 | CPOL 0x2 | MSTR 0x4 | BR << 3 | SPE 0x40 | SSI 0x100 | SSM 0x200;
    // MSB first (LSBFIRST 0), 8-bit (DFF 0), two lines (BIDIMODE 0).
    const Case cases[] = {
        {16, 0x035FU},   // the board: 72 MHz / 16, BR = 011
        {2, 0x0347U},    // BR = 000
        {256, 0x037FU},  // BR = 111
    };
    for (const Case& c : cases) {
        SetUp();
        SPI_HandleTypeDef h = EncoderBus(c.prescaler);
        ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK) << c.prescaler;
        EXPECT_EQ(periph_spi1.CR1, c.cr1) << c.prescaler;
        EXPECT_EQ(periph_spi1.CR2, 0U) << c.prescaler;
    }

    // 3 is not a power of two and 512 lies beyond the largest code, 111 for 256. The others ask
    // for a line layout, role or frame size that the driver refuses.
    const std::function<void(SPI_InitTypeDef&)> refused[] = {
        [](SPI_InitTypeDef& i) { i.BaudRatePrescaler = 3; },
        [](SPI_InitTypeDef& i) { i.BaudRatePrescaler = 512; },
        [](SPI_InitTypeDef& i) { i.Direction = SPI_DIRECTION_1LINE; },
        [](SPI_InitTypeDef& i) { i.Mode = SPI_MODE_SLAVE; },
        [](SPI_InitTypeDef& i) { i.DataSize = SPI_DATASIZE_16BIT; },
    };
    for (const auto& change : refused) {
        SetUp();
        SPI_HandleTypeDef h = EncoderBus();
        change(h.Init);
        EXPECT_EQ(HAL_SPI_Init(&h), HAL_ERROR);
        EXPECT_EQ(periph_spi1.CR1, 0U);
    }
}

TEST_F(Stm32Periph, SpiReceiveClocksOutTheBuffersOwnBytes) {
    SPI_HandleTypeDef h = EncoderBus();
    ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
    // Both flags stay set for the whole test, so no wait can block.
    periph_spi1.SR = kSpiTxe | kSpiRxne;
    // The data register in memory reads back what was written: each answer
    // is the byte sent in its place.
    uint8_t cmd[] = {0x83, 0x00, 0x00};
    EXPECT_EQ(HAL_SPI_Receive(&h, cmd, sizeof cmd, 10), HAL_OK);
    // A receive that clocked out dummy zeros would leave 0 here. Since the buffer's bytes are what
    // goes out, a caller can put a command in the buffer and get the answer in the same place.
    EXPECT_EQ(cmd[0], 0x83);
    EXPECT_EQ(periph_spi1.DR, 0x00U);
    uint8_t out[] = {0x03, 0x80};
    EXPECT_EQ(HAL_SPI_Transmit(&h, out, sizeof out, 10), HAL_OK);
    EXPECT_EQ(periph_spi1.DR, 0x80U);
    // A null buffer with a non-zero length is refused.
    EXPECT_EQ(HAL_SPI_Transmit(&h, nullptr, 1, 10), HAL_ERROR);
}

// ---------------------------------------------------------------- CAN

// The firmware's 1 Mbit/s timing: 36 MHz / 6 = 6 MHz quanta, 1 + 3 + 2 a bit.
CAN_HandleTypeDef BoardCan() {
    CAN_HandleTypeDef h{};
    h.Instance = CAN1;
    // Six quanta a bit at 6 MHz make 1 Mbit/s; the bit is sampled after 1 + 3 = 4 of the 6 quanta.
    h.Init.Prescaler = 6;
    h.Init.Mode = CAN_MODE_NORMAL;
    h.Init.SyncJumpWidth = CAN_SJW_1TQ;
    h.Init.TimeSeg1 = CAN_BS1_3TQ;
    h.Init.TimeSeg2 = CAN_BS2_2TQ;
    h.Init.TimeTriggeredMode = DISABLE;
    // ABOM and AWUM in MCR follow these two options directly, whereas automatic retransmission is
    // inverted: enabling it leaves NART clear.
    h.Init.AutoBusOff = ENABLE;
    h.Init.AutoWakeUp = ENABLE;
    h.Init.AutoRetransmission = ENABLE;
    h.Init.ReceiveFifoLocked = DISABLE;
    h.Init.TransmitFifoPriority = DISABLE;
    return h;
}

// Set by the controller while it is in initialisation mode.
constexpr uint32_t kMsrInak = 1U << 0;
// TSR bits, one per transmit mailbox, set while that mailbox is empty.
constexpr uint32_t kTme0 = 1U << 26, kTme1 = 1U << 27, kTme2 = 1U << 28;
// Written to RF0R or RF1R to release the oldest frame of that FIFO.
constexpr uint32_t kRfom = 1U << 5;

// Initialised (the controller acknowledges initialisation mode) and started
// (it acknowledges leaving it).
void StartCan(CAN_HandleTypeDef& h) {
    // The acknowledgement has to be in place before the call, since nothing changes memory during
    // the wait; without it HAL_CAN_Init ends in HAL_TIMEOUT.
    periph_can1.MSR = kMsrInak;
    // An ASSERT in a helper leaves only the helper; the calling test goes on after a failure here.
    ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
    // Start waits for INAK to go, so it is cleared between the two calls.
    periph_can1.MSR = 0;
    ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
}

TEST_F(Stm32Periph, CanBitTimingAndOptionsForOneMegabit) {
    CAN_HandleTypeDef h = BoardCan();
    // Starting from the reset value shows which bits the set-up keeps and which it clears; from 0
    // a lost DBF would go unnoticed.
    periph_can1.MCR = 0x00010002U;  // reset value: DBF and SLEEP
    periph_can1.MSR = kMsrInak;
    ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
    // SJW-1 = 0 at 25..24, TS2-1 = 1 at 22..20, TS1-1 = 2 at 19..16, BRP-1 = 5.
    EXPECT_EQ(periph_can1.BTR, 0x00120005U);
    // DBF kept, SLEEP left, ABOM 0x40, AWUM 0x20, INRQ 0x1; NART clear (retransmission on).
    EXPECT_EQ(periph_can1.MCR, 0x00010061U);
    periph_can1.MSR = 0;
    ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
    // Only INRQ has gone; the options chosen at initialisation stay.
    EXPECT_EQ(periph_can1.MCR, 0x00010060U);
    EXPECT_EQ(HAL_CAN_Start(&h), HAL_ERROR);  // already running

    CAN_HandleTypeDef loop = BoardCan();
    loop.Init.Mode = CAN_MODE_LOOPBACK;
    EXPECT_EQ(HAL_CAN_Init(&loop), HAL_ERROR);
}

TEST_F(Stm32Periph, CanFilterBankFromTheNodesValues) {
    CAN_HandleTypeDef h = BoardCan();
    CAN_FilterTypeDef f{};
    f.FilterBank = 1;
    f.FilterMode = CAN_FILTERMODE_IDMASK;
    f.FilterScale = CAN_FILTERSCALE_32BIT;
    // 0x0FF << 5 = 0x1FE0 becomes the upper half of the 32-bit filter word, which puts the 11
    // identifier bits at 31..21.
    f.FilterIdHigh = (0x0FFU << 5) & 0xFFFFU;  // the broadcast identifier, as the node passes it
    // With every mask bit set, the IDE and RTR bits must match too. They are 0 in the identifier
    // word, so only standard data frames with 0x0FF pass.
    f.FilterMaskIdHigh = 0xFFFF;
    f.FilterMaskIdLow = 0xFFFF;
    f.FilterFIFOAssignment = CAN_FILTER_FIFO1;
    f.FilterActivation = CAN_FILTER_ENABLE;
    // The failed initialisation is intended: it leaves a handle that is not ready, on which the
    // filter call must be refused.
    EXPECT_EQ(HAL_CAN_Init(&h), HAL_TIMEOUT);  // initialisation mode never acknowledged
    EXPECT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_ERROR);

    StartCan(h);
    // Bit n of the filter registers belongs to bank n. The stale bit makes sure that mask mode is
    // really written and not just assumed.
    periph_can1.FM1R = 0x2;  // bank 1 left in list mode
    ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_OK);
    EXPECT_EQ(periph_can1.BANK[1].FR1, 0x1FE00000U);  // STID 0x0FF at bits 31..21
    EXPECT_EQ(periph_can1.BANK[1].FR2, 0xFFFFFFFFU);
    EXPECT_EQ(periph_can1.FA1R, 0x2U);
    EXPECT_EQ(periph_can1.FFA1R, 0x2U);
    EXPECT_EQ(periph_can1.FS1R, 0x2U);
    EXPECT_EQ(periph_can1.FM1R, 0x0U);
    EXPECT_EQ(periph_can1.FMR & 1U, 0U);  // FINIT left

    // Bank 3 to FIFO 0, inactive: assigned and scaled, not activated.
    periph_can1.FFA1R = 0x2U | 0x8U;
    f.FilterBank = 3;
    f.FilterFIFOAssignment = CAN_FILTER_FIFO0;
    f.FilterActivation = CAN_FILTER_DISABLE;
    ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_OK);
    EXPECT_EQ(periph_can1.FFA1R, 0x2U);
    EXPECT_EQ(periph_can1.FA1R, 0x2U);
    // 0xA is bank 1 (0x2) plus bank 3 (0x8).
    EXPECT_EQ(periph_can1.FS1R, 0xAU);

    const std::function<void(CAN_FilterTypeDef&)> refused[] = {
        [](CAN_FilterTypeDef& g) { g.FilterMode = CAN_FILTERMODE_IDLIST; },
        [](CAN_FilterTypeDef& g) { g.FilterScale = CAN_FILTERSCALE_16BIT; },
        [](CAN_FilterTypeDef& g) { g.FilterBank = 14; },
    };
    for (const auto& change : refused) {
        // A fresh copy for each row keeps one change from reaching the next. Bank 5 is set before
        // the change, so the last row can replace it with 14, one past the last bank, 13.
        CAN_FilterTypeDef g = f;
        g.FilterBank = 5;
        change(g);
        EXPECT_EQ(HAL_CAN_ConfigFilter(&h, &g), HAL_ERROR);
        EXPECT_EQ(periph_can1.FA1R & (1U << 5), 0U);
        EXPECT_EQ(periph_can1.BANK[5].FR1, 0U);
    }
}

TEST_F(Stm32Periph, CanTransmitTakesTheFirstFreeMailbox) {
    CAN_HandleTypeDef h = BoardCan();
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CAN_TxHeaderTypeDef tx{};
    tx.StdId = 0x123;
    tx.IDE = CAN_ID_STD;
    tx.RTR = CAN_RTR_DATA;
    tx.DLC = 6;
    uint32_t mailbox = 0;
    periph_can1.MSR = kMsrInak;
    ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
    periph_can1.TSR = kTme0 | kTme1 | kTme2;
    // All three mailboxes are free, so the refusal comes from the handle's state alone.
    EXPECT_EQ(HAL_CAN_AddTxMessage(&h, &tx, data, &mailbox), HAL_ERROR);  // not started

    struct Case {
        uint32_t tsr;
        HAL_StatusTypeDef status;
        uint32_t mailbox;  // index
    };
    // The lowest free mailbox wins: with 0 and 2 free, 0 is taken. With none free the call fails
    // at once, and the mailbox column is not used.
    const Case cases[] = {
        {kTme0 | kTme1 | kTme2, HAL_OK, 0}, {kTme1 | kTme2, HAL_OK, 1}, {kTme2, HAL_OK, 2},
        {kTme0 | kTme2, HAL_OK, 0},         {0, HAL_ERROR, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        StartCan(h);
        periph_can1.TSR = c.tsr;
        // Not a value the call can return, which is 1, 2 or 4, so an unwritten result shows.
        mailbox = 0xFF;
        EXPECT_EQ(HAL_CAN_AddTxMessage(&h, &tx, data, &mailbox), c.status) << c.tsr;
        if (c.status != HAL_OK) {
            for (const CanTxMailbox& mb : periph_can1.TX) {
                EXPECT_EQ(mb.TIR, 0U);
            }
            continue;
        }
        // The mailbox is returned as a single bit, not an index: index 2 comes back as 4.
        EXPECT_EQ(mailbox, 1U << c.mailbox);
        const CanTxMailbox& mb = periph_can1.TX[c.mailbox];
        EXPECT_EQ(mb.TIR, (0x123U << 21) | 1U);  // STID, TXRQ
        EXPECT_EQ(mb.TDTR, 6U);
        // Byte 0 goes into the lowest eight bits, so 1, 2, 3, 4 reads as 0x04030201.
        EXPECT_EQ(mb.TDLR, 0x04030201U);
        EXPECT_EQ(mb.TDHR, 0x00000605U);  // only DLC bytes go out
    }

    // An extended remote frame: EXID at 31..3, IDE 0x4, RTR 0x2, no data.
    SetUp();
    StartCan(h);
    periph_can1.TSR = kTme0;
    tx.IDE = CAN_ID_EXT;
    tx.ExtId = 0x12345678;
    tx.RTR = CAN_RTR_REMOTE;
    tx.DLC = 2;
    // A remote frame carries no data, so a null pointer is accepted; its DLC is still written to
    // TDTR.
    ASSERT_EQ(HAL_CAN_AddTxMessage(&h, &tx, nullptr, &mailbox), HAL_OK);
    // 0x12345678 << 3 = 0x91A2B3C0, plus IDE 0x4, RTR 0x2 and the transmit request 0x1.
    EXPECT_EQ(periph_can1.TX[0].TIR, 0x91A2B3C7U);
    EXPECT_EQ(periph_can1.TX[0].TDTR, 2U);
    EXPECT_EQ(periph_can1.TX[0].TDLR, 0U);
}

TEST_F(Stm32Periph, CanReceivedFrameIntoHeaderAndData) {
    CAN_HandleTypeDef h = BoardCan();
    StartCan(h);
    CAN_RxHeaderTypeDef rx{};
    uint8_t data[8] = {};
    EXPECT_EQ(HAL_CAN_GetRxMessage(&h, CAN_RX_FIFO1, &rx, data), HAL_ERROR);  // empty

    // Standard data frame 0x2A5, 8 bytes, filter 3, time stamp 0x1234.
    periph_can1.RX[1].RIR = 0x2A5U << 21;
    periph_can1.RX[1].RDTR = (0x1234U << 16) | (3U << 8) | 8U;
    periph_can1.RX[1].RDLR = 0x44332211U;
    periph_can1.RX[1].RDHR = 0x88776655U;
    periph_can1.RF1R = 1;  // FMP = 1
    // The frame is in FIFO 1; the two FIFOs must not be mixed up.
    EXPECT_EQ(HAL_CAN_GetRxMessage(&h, CAN_RX_FIFO0, &rx, data), HAL_ERROR);
    ASSERT_EQ(HAL_CAN_GetRxMessage(&h, CAN_RX_FIFO1, &rx, data), HAL_OK);
    EXPECT_EQ(rx.IDE, CAN_ID_STD);
    EXPECT_EQ(rx.StdId, 0x2A5U);
    EXPECT_EQ(rx.RTR, CAN_RTR_DATA);
    EXPECT_EQ(rx.DLC, 8U);
    EXPECT_EQ(rx.FilterMatchIndex, 3U);
    EXPECT_EQ(rx.Timestamp, 0x1234U);
    const uint8_t want[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(data, want, 8), 0);
    // A read-modify-write would leave 0x21 here. On the chip it would also write back any set full
    // or overrun flag, and writing 1 clears those.
    EXPECT_EQ(periph_can1.RF1R, kRfom);  // released, and nothing else written

    // Extended remote frame in FIFO 0.
    periph_can1.RX[0].RIR = (0x12345678U << 3) | 0x4U | 0x2U;
    periph_can1.RX[0].RDTR = 0;
    periph_can1.RF0R = 2;
    ASSERT_EQ(HAL_CAN_GetRxMessage(&h, CAN_RX_FIFO0, &rx, data), HAL_OK);
    EXPECT_EQ(rx.IDE, CAN_ID_EXT);
    EXPECT_EQ(rx.ExtId, 0x12345678U);
    // The upper 11 of the 29 identifier bits: 0x12345678 >> 18 = 0x48D.
    EXPECT_EQ(rx.StdId, 0x12345678U >> 18);
    EXPECT_EQ(rx.RTR, CAN_RTR_REMOTE);
    EXPECT_EQ(rx.DLC, 0U);
    EXPECT_EQ(periph_can1.RF0R, kRfom);
}

TEST_F(Stm32Periph, CanInterruptCallsOncePerPendingEnabledFifo) {
    struct Case {
        uint32_t notify;  // CAN_IT_ bits activated
        uint32_t fmp0, fmp1;
        std::vector<Event> expected;
    };
    // Two or three waiting frames still give one callback per handler run, FIFO 0 before FIFO 1. A
    // FIFO that has frames but no notification is passed over, and so is an enabled one that is
    // empty.
    const Case cases[] = {
        {CAN_IT_RX_FIFO0_MSG_PENDING | CAN_IT_RX_FIFO1_MSG_PENDING, 2, 0, {{"fifo0", 0}}},
        {CAN_IT_RX_FIFO0_MSG_PENDING | CAN_IT_RX_FIFO1_MSG_PENDING,
         1,
         3,
         {{"fifo0", 0}, {"fifo1", 0}}},
        {CAN_IT_RX_FIFO1_MSG_PENDING, 3, 0, {}},
        {CAN_IT_RX_FIFO0_MSG_PENDING, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        CAN_HandleTypeDef h = BoardCan();
        StartCan(h);
        ASSERT_EQ(HAL_CAN_ActivateNotification(&h, c.notify), HAL_OK);
        periph_can1.RF0R = c.fmp0;
        periph_can1.RF1R = c.fmp1;
        HAL_CAN_IRQHandler(&h);
        EXPECT_EQ(g_events, c.expected) << c.notify << " " << c.fmp0 << " " << c.fmp1;
    }
    SetUp();
    CAN_HandleTypeDef h = BoardCan();
    StartCan(h);
    // Two separate calls have to add up: 0x02 from the first must survive the second, which adds
    // 0x10.
    HAL_CAN_ActivateNotification(&h, CAN_IT_RX_FIFO0_MSG_PENDING);
    HAL_CAN_ActivateNotification(&h, CAN_IT_RX_FIFO1_MSG_PENDING);
    EXPECT_EQ(periph_can1.IER, 0x12U);  // FMPIE0 (bit 1), FMPIE1 (bit 4)
}

// ---------------------------------------------------------------- ADC1

ADC_HandleTypeDef BoardAdc() {
    ADC_HandleTypeDef h{};
    h.Instance = ADC1;
    h.Init.ScanConvMode = ADC_SCAN_DISABLE;
    h.Init.ContinuousConvMode = DISABLE;
    h.Init.DiscontinuousConvMode = DISABLE;
    // Software start is itself a trigger choice, EXTSEL 111, and therefore shows up in CR2 as
    // 0xE0000.
    h.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    h.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    h.Init.NbrOfConversion = 1;
    return h;
}

constexpr uint32_t kAdcEoc = 1U << 1;
// ADC_CR2 bits: converter on, start of a regular conversion, and the internal sensor and reference
// channels.
constexpr uint32_t kCr2Adon = 1U << 0, kCr2SwStart = 1U << 22, kCr2TsVrefE = 1U << 23;

TEST_F(Stm32Periph, AdcSetupPowersUpAndStartsCalibration) {
    ADC_HandleTypeDef h = BoardAdc();
    // In memory the calibration reset bit never clears: a time-out, after the
    // set-up has been written. EXTTRIG 0x100000 | EXTSEL 111 0xE0000 | RSTCAL 0x8 | ADON.
    EXPECT_EQ(HAL_ADC_Init(&h), HAL_TIMEOUT);
    EXPECT_EQ(periph_adc1.CR2, 0x001E0009U);
    EXPECT_EQ(periph_adc1.CR1, 0U);
    EXPECT_EQ(periph_adc1.SQR1, 0U);
    // The time-out is also recorded in the state, which is what makes the channel call below fail.
    EXPECT_NE(HAL_ADC_GetState(&h) & HAL_ADC_STATE_TIMEOUT, 0U);
    ADC_ChannelConfTypeDef ch9{ADC_CHANNEL_9, ADC_REGULAR_RANK_1, ADC_SAMPLETIME_1CYCLE_5};
    EXPECT_EQ(HAL_ADC_ConfigChannel(&h, &ch9), HAL_ERROR);  // not ready

    ADC_HandleTypeDef continuous = BoardAdc();
    continuous.Init.ContinuousConvMode = ENABLE;
    EXPECT_EQ(HAL_ADC_Init(&continuous), HAL_ERROR);
}

TEST_F(Stm32Periph, AdcChannelSelection) {
    struct Case {
        uint32_t channel, sampling;
        // The expected sampling field alone; the value left in SMPR2 beforehand is added in the
        // check.
        uint32_t smpr1, smpr2;
        bool sensors;
    };
    // SMPR2: channels 0..9, three bits each from bit 0; SMPR1: 10..17.
    const Case cases[] = {
        {9, ADC_SAMPLETIME_239CYCLES_5, 0, 7U << 27, false},  // 0x38000000
        {9, ADC_SAMPLETIME_1CYCLE_5, 0, 0, false},            // the board's first choice
        {0, ADC_SAMPLETIME_7CYCLES_5, 0, 1U, false},
        {10, ADC_SAMPLETIME_13CYCLES_5, 2U, 0, false},
        {16, ADC_SAMPLETIME_239CYCLES_5, 7U << 18, 0, true},  // 0x001C0000
        {17, ADC_SAMPLETIME_239CYCLES_5, 7U << 21, 0, true},  // 0x00E00000
    };
    for (const Case& c : cases) {
        SetUp();
        ADC_HandleTypeDef h = BoardAdc();
        // Set by hand because in memory HAL_ADC_Init cannot get past its calibration wait.
        h.State = HAL_ADC_STATE_READY;    // as after a finished calibration
        periph_adc1.SMPR2 = 0x38000000U;  // a field left from an earlier choice
        // L = 15, a sequence of 16 conversions, which the call must bring back to one.
        periph_adc1.SQR1 = 0x00F00000U;
        ADC_ChannelConfTypeDef cfg{c.channel, ADC_REGULAR_RANK_1, c.sampling};
        ASSERT_EQ(HAL_ADC_ConfigChannel(&h, &cfg), HAL_OK) << c.channel;
        EXPECT_EQ(periph_adc1.SQR3, c.channel) << c.channel;
        EXPECT_EQ(periph_adc1.SQR1, 0U) << c.channel;  // L = 0: one conversion
        EXPECT_EQ(periph_adc1.SMPR1, c.smpr1) << c.channel;
        // 0x38000000 is channel 9's own field. Choosing channel 9 has to replace it, even with 0
        // for the shortest time; other channels must leave it alone, so channel 0 ends at
        // 0x38000001.
        EXPECT_EQ(periph_adc1.SMPR2, c.channel == 9 ? c.smpr2 : c.smpr2 | 0x38000000U) << c.channel;
        // Only channels 16 and 17, the internal temperature sensor and reference voltage, need
        // this bit.
        EXPECT_EQ((periph_adc1.CR2 & kCr2TsVrefE) != 0U, c.sensors) << c.channel;
    }

    // Channel 18 is one past the last, rank 2 would need a longer sequence, and sampling code 4 is
    // refused although it fits the three-bit field.
    const ADC_ChannelConfTypeDef refused[] = {
        {18, ADC_REGULAR_RANK_1, ADC_SAMPLETIME_1CYCLE_5},
        {9, 2, ADC_SAMPLETIME_1CYCLE_5},
        {9, ADC_REGULAR_RANK_1, 4},
    };
    for (ADC_ChannelConfTypeDef cfg : refused) {
        SetUp();
        ADC_HandleTypeDef h = BoardAdc();
        h.State = HAL_ADC_STATE_READY;
        EXPECT_EQ(HAL_ADC_ConfigChannel(&h, &cfg), HAL_ERROR);
        EXPECT_NE(h.State & HAL_ADC_STATE_ERROR_CONFIG, 0U);
        EXPECT_EQ(periph_adc1.SQR3, 0U);
    }
}

TEST_F(Stm32Periph, AdcConversionStartedAndRead) {
    ADC_HandleTypeDef h = BoardAdc();
    h.State = HAL_ADC_STATE_READY;
    periph_adc1.CR2 = kCr2Adon;
    ASSERT_EQ(HAL_ADC_Start(&h), HAL_OK);
    EXPECT_EQ(periph_adc1.CR2, kCr2Adon | kCr2SwStart);
    EXPECT_EQ(periph_adc1.SR & kAdcEoc, 0U);
    EXPECT_NE(HAL_ADC_GetState(&h) & HAL_ADC_STATE_REG_BUSY, 0U);
    // Set only after the start, which is expected to leave the flag clear.
    periph_adc1.SR = kAdcEoc;  // conversion done
    periph_adc1.DR = 0x0A5C;
    ASSERT_EQ(HAL_ADC_PollForConversion(&h, 1000), HAL_OK);
    // Both bits are masked together, so the end of conversion must be set and busy must be gone.
    EXPECT_EQ(HAL_ADC_GetState(&h) & (HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_REG_BUSY),
              HAL_ADC_STATE_REG_EOC);
    EXPECT_EQ(HAL_ADC_GetValue(&h), 0x0A5CU);
}

// ---------------------------------------------------------------- time-outs

// A flag that never comes ends each wait in HAL_TIMEOUT once its time is up,
// and not much later.
TEST_F(Stm32Periph, FlagsThatNeverComeTimeOut) {
    struct Case {
        const char* name;
        // Has to match the time given inside run, or the HAL's fixed limit for calls that take
        // none.
        uint32_t timeoutMs;
        std::function<HAL_StatusTypeDef()> run;
    };
    // Static, so the capture-free lambdas below can use them. They live on from row to row, so
    // each lambda sets up its handle again first.
    static uint8_t bytes[4] = {1, 2, 3, 4};
    static SPI_HandleTypeDef spi;
    static Serial serial;
    static CAN_HandleTypeDef can;
    static ADC_HandleTypeDef adc;
    const Case cases[] = {
        {"SPI TXE", 50,
         [] {
             spi = EncoderBus();
             HAL_SPI_Init(&spi);
             return HAL_SPI_Transmit(&spi, bytes, 4, 50);
         }},
        {"SPI BSY", 30,
         [] {
             spi = EncoderBus();
             HAL_SPI_Init(&spi);
             // The data flags let all bytes through, so only the wait for the bus to go idle can
             // fail.
             periph_spi1.SR = kSpiTxe | kSpiRxne | kSpiBsy;
             return HAL_SPI_Receive(&spi, bytes, 4, 30);
         }},
        {"USART TXE", 40,
         [] {
             serial.Init();
             return HAL_UART_Transmit(&serial.huart, bytes, 4, 40);
         }},
        {"USART TC", 20,
         [] {
             serial.Init();
             // TXE without TC: every byte is accepted, but the last one never finishes.
             periph_usart2.SR = kUsartTxe;
             return HAL_UART_Transmit(&serial.huart, bytes, 4, 20);
         }},
        {"CAN INAK", 10,
         [] {
             can = BoardCan();
             return HAL_CAN_Init(&can);
         }},
        {"CAN leaving initialisation", 10,
         [] {
             can = BoardCan();
             // INAK stays set, so initialisation succeeds and the start waits in vain for it to
             // clear.
             periph_can1.MSR = kMsrInak;
             HAL_CAN_Init(&can);
             return HAL_CAN_Start(&can);
         }},
        {"ADC EOC", 1000,
         [] {
             adc = BoardAdc();
             adc.State = HAL_ADC_STATE_READY;
             HAL_ADC_Start(&adc);
             const HAL_StatusTypeDef s = HAL_ADC_PollForConversion(&adc, 1000);
             // A time-out must be visible in the state and must not be taken for a finished
             // conversion.
             EXPECT_NE(HAL_ADC_GetState(&adc) & HAL_ADC_STATE_TIMEOUT, 0U);
             EXPECT_EQ(HAL_ADC_GetState(&adc) & HAL_ADC_STATE_REG_EOC, 0U);
             return s;
         }},
        {"ADC calibration", 10,
         [] {
             adc = BoardAdc();
             return HAL_ADC_Init(&adc);
         }},
    };
    for (const Case& c : cases) {
        SetUp();
        const uint32_t start = HAL_GetTick();
        EXPECT_EQ(c.run(), HAL_TIMEOUT) << c.name;
        // Unsigned subtraction gives the right span even if the tick counter wraps in between.
        const uint32_t spent = HAL_GetTick() - start;
        EXPECT_GE(spent, c.timeoutMs) << c.name;
        // Two ticks of slack for a wait that begins or ends between ticks: a 50 ms limit may take
        // 50 to 52.
        EXPECT_LE(spent, c.timeoutMs + 2U) << c.name;
    }
}

}  // namespace

extern "C" {
// These four are outside the unnamed namespace and have C linkage so that the HAL's handlers reach
// them by name.
void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef* huart, uint16_t Size) {
    // Logged before the hook runs, so the event keeps its place even if the hook starts a new
    // reception.
    g_events.push_back({"rx", Size});
    // Most tests install no hook, and calling an empty std::function would throw.
    if (g_onRxEvent) {
        g_onRxEvent(huart);
    }
}
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
    (void)huart;
    // The cause is not logged; the tests read it from the handle's ErrorCode.
    g_events.push_back({"error", 0});
}
void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef* hcan) {
    (void)hcan;
    // The callback does not take the frame out, so the FIFO count is unchanged when the handler
    // goes on.
    g_events.push_back({"fifo0", 0});
}
void HAL_CAN_RxFifo1MsgPendingCallback(CAN_HandleTypeDef* hcan) {
    (void)hcan;
    g_events.push_back({"fifo1", 0});
}
}

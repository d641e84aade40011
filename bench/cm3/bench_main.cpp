// Drives the firmware's interrupt handlers through representative events on
// the Cortex-M3 and announces each measured call. count.sh traces every
// executed instruction and cuts the trace at the markers; each measured call
// is bench_run(handler), followed by a line "CASE <vector> <case> <handler>".
// The firmware runs on the chip backend; its register blocks are RAM here
// (blocks.cpp), and the bench plays the hardware's part in them.
#include <cstring>

#include "can.h"
#include "dma.h"
#include "gpio.h"
#include "motor.h"
#include "registers.h"
#include "runtime.h"
#include "rgf.h"
#include "stm32f1xx_it.h"
#include "tim.h"
#include "usart.h"

namespace {

// Bits of the registers in which the bench plays the hardware's part.
constexpr uint32_t kUsartSrFe = 1U << 1;
constexpr uint32_t kUsartSrIdle = 1U << 4;
constexpr uint32_t kUsartSrTc = 1U << 6;
constexpr uint32_t kUsartSrTxe = 1U << 7;
constexpr uint32_t kUsartCr3Dmar = 1U << 6;
constexpr uint32_t kDmaCh6Shift = 4U * (6U - 1U);  // four flags a channel
constexpr uint32_t kDmaIsrGif = 1U << 0;
constexpr uint32_t kDmaIsrTcif = 1U << 1;
constexpr uint32_t kDmaIsrHtif = 1U << 2;
constexpr uint32_t kCanMsrInak = 1U << 0;
constexpr uint32_t kCanTsrTmeAll = 7U << 26;  // all three transmit mailboxes empty
constexpr uint32_t kCanRfrRfom = 1U << 5;
constexpr uint32_t kCanTirTxrq = 1U << 0;

void Print(const char* s) {
    bench_semihost(0x04U, s);
}

[[noreturn]] void Fail(const char* what) {
    Print("FAIL ");
    Print(what);
    Print("\n");
    bench_exit(1);
}

void Expect(bool ok, const char* what) {
    if (!ok) {
        Fail(what);
    }
}

// In pieces: building the line in a buffer would cost more traced
// instructions than the handlers themselves.
void Announce(const char* vector, const char* name, const char* handler) {
    Print("CASE ");
    Print(vector);
    Print(" ");
    Print(name);
    Print(" ");
    Print(handler);
    Print("\n");
}

#define MEASURE(vector, name, handler)    \
    do {                                  \
        bench_run(handler);               \
        Announce(vector, name, #handler); \
    } while (0)

// ---------------------------------------------------------------- set-up

// The peripherals as the firmware's MX_ set-up leaves them, then the
// firmware's own start of the 1 ms timer, the serial reception and the CAN
// node. The registers start at their reset values where the backend reads
// them: the transmitter idle with its buffer empty, the CAN mailboxes free.
void Setup() {
    periph_usart2.SR = kUsartSrTxe | kUsartSrTc;
    periph_can1.TSR = kCanTsrTmeAll;
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_TIM4_Init();
    MX_TIM1_Init();
    MX_USART2_UART_Init();
    // The controller acknowledges initialisation mode as soon as it is
    // asked, and has left it, having seen the bus idle, by the time it is
    // started.
    periph_can1.MSR = kCanMsrInak;
    MX_CAN_Init();
    periph_can1.MSR = 0U;

    RGF_SYS_ADDR = 5.0f;
    RGF_SYS_GROUP_ID = 0.0f;
    CAN_ZYP_Dev_1.addr = 5;
    CAN_ZYP_Dev_1.groupId = 0;
    Expect(CAN_1_InitConfigStart() == 0U, "CAN start");

    HW_TIMER_ZYP_Dev_4.timerInitFlag = 1U;
    TimerInit_4();
    Expect((TIM4->DIER & TIM_IT_UPDATE) != 0U, "TIM4 update interrupt on");

    HW_UART_ZYP_Dev_1.uartInitFlag = 1U;
    UartInit_1(HW_UART_ZYP_Dev_1.rx);
    Expect(DMA1_Channel6->CNDTR == UART_RX_MAX_LEN, "reception armed");
}

// ---------------------------------------------------------------- step timer

const char* StepCase(uint8_t mode, uint8_t before, uint8_t toggle, uint8_t after) {
    if (mode == MSSTC_MODE_SPEED_OPEN && before == MSSTC_STATE_FULL) {
        return "speed-full-irq-off";
    }
    if (toggle == 0U) {
        // In STOP the callback also turns the step output inactive on match.
        return before == MSSTC_STATE_STOP ? "first-of-pair-stop" : "first-of-pair";
    }
    switch (before) {
        case MSSTC_STATE_ACCEL:
            return after == MSSTC_STATE_FULL    ? "accel-to-full"
                   : after == MSSTC_STATE_DECEL ? "accel-to-decel"
                                                : "accel";
        case MSSTC_STATE_FULL:
            return after == MSSTC_STATE_DECEL ? "full-to-decel" : "full";
        case MSSTC_STATE_DECEL:
            return after == MSSTC_STATE_STOP ? "decel-enters-stop" : "decel";
        case MSSTC_STATE_STOP:
            return after == MSSTC_STATE_COMPENSATE ? "stop-closed" : "stop-open-release";
        default:
            return "late";
    }
}

// One compare event of channel 1, measured or not.
void StepEvent(bool measure) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev& d = MSSTC_Dev_1;
    const uint8_t mode = d.mode;
    const uint8_t before = d.runState;
    const uint8_t toggle = MSSTC_PulseToggle;
    TIM1->SR |= TIM_FLAG_CC1;
    if (!measure) {
        TIM1_CC_IRQHandler();
        return;
    }
    bench_run(TIM1_CC_IRQHandler);
    Announce("TIM1_CC", StepCase(mode, before, toggle, d.runState), "TIM1_CC_IRQHandler");
    Expect((TIM1->SR & TIM_FLAG_CC1) == 0U, "compare flag cleared");
}

bool Running() {
    return (TIM1->DIER & TIM_IT_CC1) != 0U;
}

void StepTimerCases() {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev& d = MSSTC_Dev_1;

    // The start-up move, closed loop: every event measured, up to the stop
    // pass that leaves the position check to the 100 ms cycle.
    Expect(MSSTC_Move(&d, 1600U, 0.0f) == 0U && Running(), "closed move starts");
    int events = 0;
    while (Running()) {
        StepEvent(true);
        Expect(++events <= 4000, "closed move ends");
    }
    Expect(d.runState == MSSTC_STATE_COMPENSATE && d.stepCountCurrent == 1600U,
           "closed move reaches its target count");
    MSSTC_UpdateAngle(&d, MSSTC_TargetTurn, MSSTC_TargetAngle);  // on target: ends
    Expect(d.runState == MSSTC_STATE_STANDBY, "position accepted");

    // Open distance move: its stop pass ends the move and releases the driver.
    d.mode = MSSTC_MODE_DISTANCE_OPEN;
    Expect(MSSTC_Move(&d, 200U, 0.0f) == 0U, "open move starts");
    events = 0;
    while (!(d.runState == MSSTC_STATE_STOP && MSSTC_PulseToggle == 1U)) {
        StepEvent(false);
        Expect(++events <= 1000, "open move reaches its stop");
    }
    StepEvent(true);
    Expect(d.runState == MSSTC_STATE_STANDBY && !Running() && d.enable == 0U,
           "open move stopped and released");

    // Speed mode: at full speed the interrupt turns itself off.
    d.mode = MSSTC_MODE_SPEED_OPEN;
    Expect(MSSTC_Move(&d, 200U, 0.0f) == 0U, "speed run starts");
    events = 0;
    while (d.runState != MSSTC_STATE_FULL) {
        StepEvent(false);
        Expect(++events <= 2000, "speed run reaches full speed");
    }
    StepEvent(true);
    Expect((TIM1->DIER & TIM_IT_CC1) == 0U, "compare interrupt off at full speed");
    MSSTC_Scram(&d);
    d.mode = MSSTC_MODE_DISTANCE_CLOSE;
}

// ---------------------------------------------------------------- 1 ms tick

// Ten seconds of ticks, each measured; after each the main loop's task
// function would lower the 1 ms, 100 ms and 1 s flags (the others stay
// raised once raised, holding their counters).
void TickCases() {
    HW_TIMER_ZYP_Dev& t = HW_TIMER_ZYP_Dev_4;
    for (int ms = 1; ms <= 10000; ++ms) {
        const uint8_t was10 = t.ms10_f;
        const uint8_t was2s = t.s2_f;
        const uint8_t was10s = t.s10_f;
        TIM4->SR |= TIM_FLAG_UPDATE;
        bench_run(TIM4_IRQHandler);
        Print("CASE TIM4 tick");
        if (t.ms10_f != was10) {
            Print("+10ms");
        }
        if (t.ms100_f != 0U) {
            Print("+100ms");
        }
        if (t.s1_f != 0U) {
            Print("+1s");
        }
        if (t.s2_f != was2s) {
            Print("+2s");
        }
        if (t.s10_f != was10s) {
            Print("+10s");
        }
        Print(" TIM4_IRQHandler\n");
        Expect(t.msN == static_cast<uint32_t>(ms) && t.ms1_f == 1U, "tick counted");
        t.ms1_f = 0U;
        t.ms100_f = 0U;
        t.s1_f = 0U;
    }
    Expect(t.s10_f == 1U, "10 s flag raised");

    // A stop written while a move runs is taken by the tick: an emergency
    // stop, and a decelerating stop at full speed.
    MOTOR_STEP_SPEED_T_C_ZYP_Dev& d = MSSTC_Dev_1;
    d.mode = MSSTC_MODE_DISTANCE_OPEN;
    const float commands[] = {2.0f, 3.0f};
    for (const float command : commands) {
        Expect(MSSTC_Move(&d, 2000U, 0.0f) == 0U, "move for a stop starts");
        int events = 0;
        while (d.runState != MSSTC_STATE_FULL) {
            StepEvent(false);
            Expect(++events <= 2000, "move for a stop reaches full speed");
        }
        RGF_MOTOR_RUN = command;
        TIM4->SR |= TIM_FLAG_UPDATE;
        bench_run(TIM4_IRQHandler);
        Print(command == 2.0f ? "CASE TIM4 tick-emergency-stop TIM4_IRQHandler\n"
                              : "CASE TIM4 tick-decelerating-stop TIM4_IRQHandler\n");
        Expect(RGF_MOTOR_RUN == 0.0f, "stop taken");
        Expect(command == 2.0f ? d.runState == MSSTC_STATE_STANDBY && !Running()
                               : d.runState == MSSTC_STATE_DECEL,
               "stop acted on");
        t.ms1_f = 0U;
        MSSTC_Scram(&d);
    }
    d.mode = MSSTC_MODE_DISTANCE_CLOSE;
}

// ---------------------------------------------------------------- CAN

struct CanCase {
    const char* name;
    uint32_t stdId;
    uint8_t dlc;
    uint8_t cmd;
    uint8_t reg;
    bool answered;
};

// Node address 5, group 0. The filters pass only these identifiers, so a
// frame for another node never reaches a FIFO.
constexpr CanCase kCanCases[] = {
    {"p2p-write-answered", 0x205, 8, CAN_CMD_WRITE, 42, true},
    {"p2p-read-answered", 0x205, 8, CAN_CMD_READ, 42, true},
    {"p2p-bad-register", 0x205, 8, CAN_CMD_READ, 200, true},
    {"broadcast-write", 0x0FF, 8, CAN_CMD_WRITE, 43, false},
    {"group-write", 0x100, 8, CAN_CMD_WRITE, 44, false},
    {"short-frame", 0x205, 4, CAN_CMD_WRITE, 42, false},
};

void CanCases() {
    for (uint32_t fifo = 0; fifo < 2U; ++fifo) {
        for (const CanCase& c : kCanCases) {
            CanRxFifo& mb = CAN1->RX[fifo];
            const float value = 12.5f;
            uint32_t raw;
            std::memcpy(&raw, &value, 4);
            mb.RIR = c.stdId << 21;
            mb.RDTR = c.dlc | (fifo << 8);
            mb.RDLR = c.cmd | (static_cast<uint32_t>(c.reg) << 8) | (raw << 16);
            mb.RDHR = raw >> 16;
            (fifo == 0U ? CAN1->RF0R : CAN1->RF1R) = 1U;  // one frame pending
            CAN1->TX[0].TIR = 0U;
            if (fifo == 0U) {
                MEASURE("CAN_RX0", c.name, USB_LP_CAN1_RX0_IRQHandler);
            } else {
                MEASURE("CAN_RX1", c.name, CAN1_RX1_IRQHandler);
            }
            Expect(((fifo == 0U ? CAN1->RF0R : CAN1->RF1R) & kCanRfrRfom) != 0U, "frame released");
            const bool sent = (CAN1->TX[0].TIR & kCanTirTxrq) != 0U;
            Expect(sent == c.answered, "answered as the protocol says");
            Expect(!sent || (CAN1->TX[0].TIR >> 21) == 0x305U, "answer from node 5");
            (fifo == 0U ? CAN1->RF0R : CAN1->RF1R) = 0U;
        }
    }
    Expect(rgf[42] == 12.5f && rgf[43] == 12.5f && rgf[44] == 12.5f, "registers written");
}

// ---------------------------------------------------------------- serial line

void SerialCases() {
    HW_UART_ZYP_Dev& s = HW_UART_ZYP_Dev_1;
    DMA_Channel_TypeDef* const ch = DMA1_Channel6;

    // A Modbus request of 8 bytes, then the line goes idle.
    ch->CNDTR = UART_RX_MAX_LEN - 8U;
    USART2->SR = kUsartSrTxe | kUsartSrTc | kUsartSrIdle;
    MEASURE("USART2", "idle-after-frame", USART2_IRQHandler);
    Expect(s.rxCount == 8U && ch->CNDTR == UART_RX_MAX_LEN, "frame handed over, rearmed");
    s.rxCount = 0U;

    // Idle with nothing new in the buffer: nothing to report.
    USART2->SR = kUsartSrTxe | kUsartSrTc | kUsartSrIdle;
    MEASURE("USART2", "idle-no-data", USART2_IRQHandler);
    Expect(s.rxCount == 0U, "nothing handed over");

    // A framing error ends the reception; it starts again.
    ch->CNDTR = UART_RX_MAX_LEN - 3U;
    USART2->SR = kUsartSrTxe | kUsartSrTc | kUsartSrFe;
    MEASURE("USART2", "framing-error", USART2_IRQHandler);
    Expect(ch->CNDTR == UART_RX_MAX_LEN && (USART2->CR3 & kUsartCr3Dmar) != 0U,
           "reception restarted after the error");

    // The buffer filled up: transfer complete (half transfer flagged but off).
    ch->CNDTR = 0U;
    periph_dma1.ISR = (kDmaIsrGif | kDmaIsrTcif | kDmaIsrHtif) << kDmaCh6Shift;
    USART2->SR = kUsartSrTxe | kUsartSrTc;
    MEASURE("DMA1_CH6", "transfer-complete", DMA1_Channel6_IRQHandler);
    // Longer than any request: dropped, with its rest up to the idle line.
    Expect(s.rxCount == 0U && ch->CNDTR == UART_RX_MAX_LEN, "full buffer dropped, rearmed");
    periph_dma1.ISR = 0U;
    ch->CNDTR = UART_RX_MAX_LEN - 5U;
    USART2->SR = kUsartSrTxe | kUsartSrTc | kUsartSrIdle;
    MEASURE("USART2", "idle-ends-dropped-rest", USART2_IRQHandler);
    Expect(s.rxCount == 0U && ch->CNDTR == UART_RX_MAX_LEN, "rest dropped, rearmed");
}

// ---------------------------------------------------------------- the rest

void OtherCases() {
    for (int i = 0; i < 3; ++i) {
        MEASURE("SysTick", "tick", SysTick_Handler);
    }
    Expect(HAL_GetTick() == 3U, "SysTick counted");

    periph_exti.PR = MS_INDEX_Pin;
    MEASURE("EXTI9_5", "edge-no-callback", EXTI9_5_IRQHandler);
    Expect(periph_exti.PR == MS_INDEX_Pin, "pending bit written back");
    periph_exti.PR = MS_DIAG_Pin;
    MEASURE("EXTI15_10", "edge-no-callback", EXTI15_10_IRQHandler);
}

}  // namespace

int main() {
    // The counting itself, on loops of known length.
    MEASURE("check", "loop-202", bench_loop_202);
    MEASURE("check", "loop-703", bench_loop_703);

    Setup();
    StepTimerCases();
    TickCases();
    CanCases();
    SerialCases();
    OtherCases();
    Print("DONE\n");
    return 0;
}

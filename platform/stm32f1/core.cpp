// Core operations on the chip: the millisecond tick, SysTick, the interrupt
// controller's enables, pending bits and priorities, the system reset, and
// the bounded wait on a register flag the other backend files share.
#include "registers.h"

namespace {

// Flash access control.
constexpr uint32_t kAcrPrefetchEnable = 1U << 4;

// Application interrupt and reset control: writes need the key in the upper
// half; the priority grouping sits in bits 10:8.
constexpr uint32_t kAircrKey = 0x05FAU << 16;
constexpr uint32_t kAircrKeyMask = 0xFFFFU << 16;
constexpr uint32_t kAircrGroupShift = 8;
constexpr uint32_t kAircrGroupMask = 7U << kAircrGroupShift;
constexpr uint32_t kAircrResetBits = 7U;  // VECTRESET, VECTCLRACTIVE, SYSRESETREQ
constexpr uint32_t kAircrSysResetReq = 1U << 2;

// Interrupt control and state: set/clear pending of the core exceptions.
constexpr uint32_t kIcsrPendStClear = 1U << 25;
constexpr uint32_t kIcsrPendStSet = 1U << 26;
constexpr uint32_t kIcsrPendSvClear = 1U << 27;
constexpr uint32_t kIcsrPendSvSet = 1U << 28;
constexpr uint32_t kIcsrNmiPendSet = 1U << 31;

// SysTick control: counter on, its interrupt on, clocked by the core clock.
constexpr uint32_t kSysTickEnable = 1U << 0;
constexpr uint32_t kSysTickInterrupt = 1U << 1;
constexpr uint32_t kSysTickCoreClock = 1U << 2;
constexpr uint32_t kSysTickCountFlag = 1U << 16;
constexpr uint32_t kSysTickMaxReload = 0x00FFFFFFU;

// Peripheral interrupt lines of this chip (0 to 42), and the four implemented
// priority bits at the top of each priority byte.
constexpr int32_t kIrqCount = 43;
constexpr uint32_t kPriorityBits = 4;

volatile uint32_t g_tick = 0;

uint8_t priorityByte(uint32_t preempt) {
    return static_cast<uint8_t>((preempt & ((1U << kPriorityBits) - 1U)) << (8U - kPriorityBits));
}

bool peripheralIrq(IRQn_Type irq) {
    return irq >= 0 && irq < kIrqCount;
}

// Index into SHP of a core exception with a settable priority (memory
// management fault, 4, and up); -1 for the others.
int32_t systemHandlerSlot(IRQn_Type irq) {
    const int32_t exception = static_cast<int32_t>(irq) + 16;
    return exception >= 4 && exception < 16 ? exception - 4 : -1;
}

// ICSR bits that set, clear and show the pending state of a core exception;
// zero where the exception has none.
struct PendBits {
    uint32_t set, clear;
};
PendBits corePendBits(IRQn_Type irq) {
    switch (irq) {
        case SysTick_IRQn:
            return {kIcsrPendStSet, kIcsrPendStClear};
        case PendSV_IRQn:
            return {kIcsrPendSvSet, kIcsrPendSvClear};
        case NonMaskableInt_IRQn:
            return {kIcsrNmiPendSet, 0U};
        default:
            return {0U, 0U};
    }
}

}  // namespace

extern "C" {

uint32_t SystemCoreClock = 8000000U;  // the internal oscillator after reset

HAL_StatusTypeDef HAL_Init(void) {
    periph_flash.ACR = periph_flash.ACR | kAcrPrefetchEnable;
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    if (HAL_SYSTICK_Config(SystemCoreClock / 1000U) != 0U) {
        return HAL_ERROR;
    }
    HAL_NVIC_SetPriority(SysTick_IRQn, TICK_INT_PRIORITY, 0U);
    HAL_MspInit();
    return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

void HAL_IncTick(void) {
    g_tick = g_tick + 1U;
}

uint32_t HAL_GetTick(void) {
    return g_tick;
}

void HAL_Delay(uint32_t Delay) {
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) {
        wait += 1U;  // the current millisecond is already partly gone
    }
    while (HAL_GetTick() - start < wait) {
        PLATFORM_PollStep();
    }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    uint32_t v = core_scb.AIRCR;
    v &= ~(kAircrKeyMask | kAircrGroupMask | kAircrResetBits);
    core_scb.AIRCR = v | kAircrKey | ((PriorityGroup << kAircrGroupShift) & kAircrGroupMask);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    (void)SubPriority;  // all four bits are pre-emption priority
    if (peripheralIrq(IRQn)) {
        core_nvic.IP[IRQn] = priorityByte(PreemptPriority);
        return;
    }
    const int32_t slot = systemHandlerSlot(IRQn);
    if (slot >= 0) {
        core_scb.SHP[slot] = priorityByte(PreemptPriority);
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (peripheralIrq(IRQn)) {
        core_nvic.ISER[IRQn >> 5] = 1U << (IRQn & 31);
    }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
    if (peripheralIrq(IRQn)) {
        core_nvic.ICER[IRQn >> 5] = 1U << (IRQn & 31);
    }
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (peripheralIrq(IRQn)) {
        core_nvic.ISPR[IRQn >> 5] = 1U << (IRQn & 31);
    } else if (corePendBits(IRQn).set != 0U) {
        core_scb.ICSR = corePendBits(IRQn).set;
    }
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    if (peripheralIrq(IRQn)) {
        return (core_nvic.ISPR[IRQn >> 5] >> (IRQn & 31)) & 1U;
    }
    const uint32_t bit = corePendBits(IRQn).set;  // reads back as the pending state
    return bit != 0U && (core_scb.ICSR & bit) != 0U ? 1U : 0U;
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if (peripheralIrq(IRQn)) {
        core_nvic.ICPR[IRQn >> 5] = 1U << (IRQn & 31);
    } else if (corePendBits(IRQn).clear != 0U) {
        core_scb.ICSR = corePendBits(IRQn).clear;
    }
}

// Nothing runs between the request and the reset: interrupts are masked,
// and the writes before it (to flash, to the backup registers) are through
// before the request goes out. The grouping is written back as it is. The
// reset takes a few cycles to reach the core, which waits for it halted.
void PLATFORM_SystemReset(void) {
    __disable_irq();
    __DSB();
    core_scb.AIRCR = kAircrKey | (core_scb.AIRCR & kAircrGroupMask) | kAircrSysResetReq;
    __DSB();
    PLATFORM_Halt("system reset");
}

// SysTick interrupt every TicksNumb core clocks; 1 when the count does not
// fit the 24-bit reload register. The priority stays as it is.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
    if (TicksNumb == 0U || TicksNumb - 1U > kSysTickMaxReload) {
        return 1U;
    }
    core_systick.CTRL = 0U;
    core_systick.LOAD = TicksNumb - 1U;
    core_systick.VAL = 0U;
    core_systick.CTRL = kSysTickCoreClock | kSysTickInterrupt | kSysTickEnable;
    return 0U;
}

}  // extern "C"

// Time is the larger of the ticks counted by the interrupt and the SysTick
// wraps seen here, so the wait also ends where the tick interrupt cannot run
// (interrupts masked, or called from a handler of higher priority). With
// SysTick stopped too (a hand-off to another image stops it before the clock
// reset) neither counts; a bound on the polls then ends the wait: one poll
// per core cycle at 72 MHz, more than any poll can take, so the bound is
// never shorter than the time-out.
HAL_StatusTypeDef Stm32WaitFlag(const Reg& reg, uint32_t mask, uint32_t value, uint32_t timeoutMs) {
    constexpr uint32_t kPollsPerMs = 72000U;
    const uint32_t start = HAL_GetTick();
    const uint64_t pollLimit = static_cast<uint64_t>(timeoutMs) * kPollsPerMs;
    uint64_t polls = 0;
    uint32_t wraps = 0;
    ReadAndDrop(core_systick.CTRL);  // drops a wrap from before the wait
    while ((reg & mask) != value) {
        if ((core_systick.CTRL & kSysTickCountFlag) != 0U) {  // cleared by the read
            ++wraps;
        }
        const uint32_t ticks = HAL_GetTick() - start;
        if ((ticks > wraps ? ticks : wraps) >= timeoutMs || ++polls > pollLimit) {
            return (reg & mask) == value ? HAL_OK : HAL_TIMEOUT;
        }
        PLATFORM_PollStep();
    }
    return HAL_OK;
}

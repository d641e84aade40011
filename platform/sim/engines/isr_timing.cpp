// How long this firmware's interrupt handlers run on the chip at 72 MHz.
#include <utility>

#include "mcu.h"

namespace vsim {

namespace {
constexpr Time kCycleNs72 = 1000000000ULL / 72000000ULL;  // 13.9 ns, rounded below
// Nanoseconds of n core cycles at 72 MHz, rounded up.
constexpr Time Cycles(Time n) {
    return (n * 1000000000ULL + 71999999ULL) / 72000000ULL;
}
static_assert(kCycleNs72 == 13);
struct Vector {
    const char* name;
    int exc;
};
const Vector kVectors[] = {
    {"SysTick", 15},
    {"DMA1_Channel6", ExcOf(DMA1_Channel6_IRQn)},
    {"USB_LP_CAN1_RX0", ExcOf(USB_LP_CAN1_RX0_IRQn)},
    {"CAN1_RX1", ExcOf(CAN1_RX1_IRQn)},
    {"EXTI9_5", ExcOf(EXTI9_5_IRQn)},
    {"TIM1_UP", ExcOf(TIM1_UP_IRQn)},
    {"TIM1_CC", ExcOf(TIM1_CC_IRQn)},
    {"TIM2", ExcOf(TIM2_IRQn)},
    {"TIM3", ExcOf(TIM3_IRQn)},
    {"TIM4", ExcOf(TIM4_IRQn)},
    {"USART2", ExcOf(USART2_IRQn)},
    {"EXTI15_10", ExcOf(EXTI15_10_IRQn)},
};
}  // namespace

bool IsrTiming::set(const std::string& name, Time ns) {
    if (name == "all") {
        entryNs = tailChainNs = ns;
        handlerNs.fill(0);
        for (const Vector& v : kVectors) {
            handlerNs[v.exc] = ns;
        }
        return true;
    }
    if (name == "entry") {
        entryNs = ns;
        return true;
    }
    if (name == "tail-chain") {
        tailChainNs = ns;
        return true;
    }
    for (const Vector& v : kVectors) {
        if (name == v.name) {
            handlerNs[v.exc] = ns;
            return true;
        }
    }
    return false;
}

const std::vector<std::string>& IsrTiming::names() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> n = {"all", "entry", "tail-chain"};
        for (const Vector& v : kVectors) {
            n.emplace_back(v.name);
        }
        return n;
    }();
    return all;
}

IsrTiming IsrTiming::Chip() {
    IsrTiming t;
    t.entryNs = Cycles(12);     // stacking and vector fetch
    t.tailChainNs = Cycles(6);  // from one handler into the next without unstacking
    // Each handler's longest path through the firmware and our chip backend,
    // in instructions counted on a Cortex-M3 (bench/cm3/count.sh, written
    // here by scripts/isr-counts.sh), at 1.5 cycles an instruction: loads
    // and stores take two, taken branches refill the pipeline, and the flash
    // runs with two wait states behind its prefetch buffer.
    const std::pair<int, Time> instructions[] = {
#include "isr_counts.inc"
    };
    for (const auto& [exc, n] : instructions) {
        t.handlerNs[exc] = Cycles((n * 3 + 1) / 2);
    }
    return t;
}

bool IsrTiming::zero() const {
    if (entryNs != 0 || tailChainNs != 0) {
        return false;
    }
    for (Time t : handlerNs) {
        if (t != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace vsim

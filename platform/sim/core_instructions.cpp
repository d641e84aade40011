// The core instructions of the chip backend, on the simulated processor: the
// interrupt masks and control registers, the barriers, a read of another
// image's memory, the jump into it, the store that programs flash, the final
// stop, and one turn of a polling loop. Each mask change, barrier and jump
// notes itself in the log when the core is traced (the hand-off's order is
// what its tests look at).
#include <cstdio>
#include <string>

#include "chip.h"
#include "mcu.h"

using vsim::mcu;

namespace {

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

// Core clocks of one turn of a polling loop: the register read, the test,
// the tick and bound checks and the branch back.
constexpr vsim::Time kPollTurnClocks = 25;

}  // namespace

extern "C" {

void __disable_irq(void) {
    vsim::Mcu& m = mcu();
    if (m.traceCore) {
        m.note("PRIMASK 1");
    }
    m.nvic.setPrimask(true);
}

void __enable_irq(void) {
    vsim::Mcu& m = mcu();
    if (m.traceCore) {
        m.note("PRIMASK 0");
    }
    m.nvic.setPrimask(false);
}

uint32_t __get_PRIMASK(void) {
    return mcu().nvic.primask() ? 1U : 0U;
}

void __set_BASEPRI(uint32_t basePri) {
    vsim::Mcu& m = mcu();
    m.note("BASEPRI " + std::to_string(basePri & 0xFFU));
    m.nvic.setBasepri(static_cast<uint8_t>(basePri));
}

void __set_FAULTMASK(uint32_t faultMask) {
    vsim::Mcu& m = mcu();
    m.note("FAULTMASK " + std::to_string(faultMask & 1U));
    m.nvic.setFaultmask((faultMask & 1U) != 0U);
}

void __set_CONTROL(uint32_t control) {
    vsim::Mcu& m = mcu();
    m.control = control & 3U;  // SPSEL and nPRIV
    m.note("CONTROL " + std::to_string(m.control));
}

void __DSB(void) {
    mcu().note("DSB");
}

void __ISB(void) {
    mcu().note("ISB");
}

uint32_t PLATFORM_ReadWord(uint32_t address) {
    return mcu().readWord(address);
}

// The store reaches the array through the flash interface's model, which
// programs it when the interface is set to.
void PLATFORM_WriteHalfWord(uint32_t address, uint16_t value) {
    ++vsim::g_hardwareAccesses;
    vsim::chip().flash.writeHalfWord(address, value);
}

void PLATFORM_StartImage(uint32_t stackPointer, uint32_t entry) {
    vsim::Mcu& m = mcu();
    m.note("start image sp " + Hex(stackPointer) + " entry " + Hex(entry));
    m.jump(stackPointer, entry);
}

void PLATFORM_Halt(const char* where) {
    mcu().halt(where);
}

// One turn of a polling loop. The flags a loop polls change only when an
// event fires, so a turn lasts until the next event (and at least a turn of
// the chip's loop): the loop ends at the same instant as on the chip, in few
// turns. Handlers that become due meanwhile run and take their time.
void PLATFORM_PollStep(void) {
    vsim::Mcu& m = mcu();
    const vsim::Time now = m.now();
    const vsim::Time turn = kPollTurnClocks * 1000000000ULL / m.hclk;
    const vsim::Time next = m.sched.next();
    const vsim::Time until = next > now + turn && next != vsim::kForever ? next : now + turn;
    m.runThread(until - now);
}

}  // extern "C"

// Operations of a hand-off to another image on the simulated microcontroller:
// the core registers it sets, the clock and peripheral reset, SysTick stop,
// the interrupt controller clear, the vector table base, the other image's
// words in memory and the jump into it. Each but the memory read notes itself
// in the log.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mcu.h"

using vsim::mcu;

namespace {

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

// A port after its reset: every pin a floating input with its latch low.
// What the outside world drives stays.
void ResetPort(vsim::GpioPort& port) {
    for (int n = 0; n < 16; ++n) {
        port.configure(n, vsim::PinMode::Input, GPIO_NOPULL, 0);
        port.write(n, false);
    }
}

}  // namespace

namespace vsim {

void Timer::reset() {
    stop();
    psc_ = 0;
    arr_ = 0xFFFF;
    refCnt_ = 0;
    dier_ = 0;
    sr_ = 0;
    for (int i = 0; i < 4; ++i) {
        Channel fresh;
        fresh.port = ch_[i].port;
        fresh.pin = ch_[i].pin;
        ch_[i] = fresh;
        applyOutput(i);
    }
    baseStarted = false;
    channelStarted = {};
    updateIrq();
}

void Mcu::writeWord(uint32_t address, uint32_t value) {
    for (uint32_t i = 0; i < 4U; ++i) {
        memory_[address + i] = static_cast<uint8_t>(value >> (8U * i));
    }
}

uint32_t Mcu::readWord(uint32_t address) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4U; ++i) {
        const auto it = memory_.find(address + i);
        v |= static_cast<uint32_t>(it == memory_.end() ? 0xFFU : it->second) << (8U * i);
    }
    return v;
}

void Mcu::jump(uint32_t stackPointer, uint32_t entry) {
    msp = stackPointer;
    if (onJump) {
        onJump(stackPointer, entry);
    }
    std::fprintf(stderr,
                 "velkor-sim: jumped to the image entry 0x%08X (stack pointer 0x%08X, vector "
                 "table 0x%08X)\n",
                 static_cast<unsigned>(entry), static_cast<unsigned>(stackPointer),
                 static_cast<unsigned>(vtor));
    std::exit(4);
}

}  // namespace vsim

extern "C" {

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

void PLATFORM_SysTickStop(void) {
    vsim::Mcu& m = mcu();
    m.configSysTick(0);
    m.note("SysTick stop");
}

void PLATFORM_NVIC_ClearAll(void) {
    vsim::Mcu& m = mcu();
    // Eight words of 32 lines from exception 16; the lines past this chip's
    // last do not exist.
    for (int line = 0; line < 8 * 32 && 16 + line < vsim::Nvic::kExceptions; ++line) {
        m.nvic.enable(16 + line, false);
        m.nvic.clearPending(16 + line);
    }
    m.note("NVIC clear");
}

void PLATFORM_SetVectorTable(uint32_t base) {
    vsim::Mcu& m = mcu();
    m.vtor = base;
    m.note("VTOR " + Hex(base));
}

uint32_t PLATFORM_ReadWord(uint32_t address) {
    return mcu().readWord(address);
}

void PLATFORM_StartImage(uint32_t stackPointer, uint32_t entry) {
    vsim::Mcu& m = mcu();
    m.note("start image sp " + Hex(stackPointer) + " entry " + Hex(entry));
    m.jump(stackPointer, entry);
}

HAL_StatusTypeDef HAL_RCC_DeInit(void) {
    vsim::Mcu& m = mcu();
    m.sysclk = m.hclk = m.pclk1 = m.pclk2 = 8000000U;
    m.adcclk = m.pclk2 / 2U;
    m.pllOut = 0;
    SystemCoreClock = m.hclk;
    if (m.sysTickRunning()) {
        m.configSysTick(m.hclk / 1000U - 1U);  // still 1 ms
    }
    m.note("RCC deinit");
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DeInit(void) {
    vsim::Mcu& m = mcu();
    for (vsim::Timer* t : {&m.tim1, &m.tim2, &m.tim3, &m.tim4}) {
        t->reset();
    }
    for (vsim::GpioPort* p : {&m.gpioA, &m.gpioB, &m.gpioD}) {
        ResetPort(*p);
    }
    m.extiPending = 0;
    m.remaps = {};

    vsim::SpiBus& spi = m.spi1;
    spi.configured = false;
    spi.master = false;
    spi.mode3 = false;
    spi.msbFirst = true;
    spi.eightBit = true;
    spi.prescaler = 2;

    vsim::Uart& uart = m.usart2;
    uart.stopDma();
    uart.configured = false;
    uart.clearIdle();
    uart.clearDma(true, true);
    uart.clearError();

    vsim::BxCan& can = m.can1;
    can.initialised = false;
    can.started = false;
    can.bitrate = 0;
    can.fifoLocked = false;
    can.filters = {};
    for (auto& q : can.fifo) {
        q.clear();
    }
    can.overrun = {};
    can.notify = {};
    can.mailboxBusy = {};
    can.updateIrqs();

    vsim::Adc& adc = m.adc1;
    adc.configured = false;
    adc.channel = 0;
    adc.sampleHalfCycles = 3;
    adc.sensorsOn = false;
    adc.state = 0;
    adc.running = false;

    m.note("HAL deinit");
    return HAL_OK;
}

}  // extern "C"

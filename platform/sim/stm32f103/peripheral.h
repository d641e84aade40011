// The simulated STM32F103 as its bus sees it: every peripheral is a block of
// registers at the chip's address, answering word and byte accesses at the
// offsets of the reference manual. Behind each block is the peripheral's
// engine in mcu.h (timers, ports, serial, CAN, ...), which keeps what the
// peripheral does on its pins and lines; the block adds what the registers
// say: reset values, reserved and read-only bits, flags that hardware sets
// and the accesses that clear them, preload and handshakes.
#pragma once

#include <cstdint>

namespace vsim {

class Mcu;

namespace regs {

class Peripheral {
  public:
    virtual ~Peripheral() = default;
    virtual const char* name() const = 0;
    // Bytes the block spans from its base address.
    virtual uint32_t size() const = 0;
    // A 32-bit access at a word-aligned offset. Reserved offsets read 0 and
    // ignore writes.
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    // A byte access (the interrupt priority registers). By default the byte
    // of the word: a read of the word, and a write of the word with only that
    // byte changed.
    virtual uint8_t read8(uint32_t offset);
    virtual void write8(uint32_t offset, uint8_t value);
    // The manual's reset values; the engine's state follows.
    virtual void reset() = 0;
};

// The writable bits of `value` over the old register: read-only and reserved
// bits keep what they hold.
constexpr uint32_t Merge(uint32_t old, uint32_t value, uint32_t writable) {
    return (old & ~writable) | (value & writable);
}

// Bits that software clears by writing 0 and that a write of 1 leaves alone
// (the timers' status flags): what a write of `value` leaves of `flags`.
constexpr uint32_t ClearByZero(uint32_t flags, uint32_t value, uint32_t clearable) {
    return flags & (value | ~clearable);
}

// The firmware's memory as the bus sees it: addresses are the low 32 bits of
// the host's. The node's data lies in one loaded image, far less than 2 GiB
// across, wherever the loader put it (across a 4 GiB boundary too): a bus
// address stands for the host address with those low bits nearest to an
// object of that image. A DMA channel's memory address register holds such
// an address; `HostPointer` gives the host's byte back.
void SetMemoryWindow(const void* anyObjectInTheWindow);
uint32_t BusAddress(const void* p);
uint8_t* HostPointer(uint32_t busAddress);

// The host address whose low 32 bits are `busAddress`, within 2 GiB of
// `reference`.
constexpr uintptr_t HostAddress(uintptr_t reference, uint32_t busAddress) {
    const uint32_t offset = busAddress - static_cast<uint32_t>(reference);
    return offset < 0x80000000U ? reference + offset
                                : reference - static_cast<uintptr_t>(0U - offset);
}

}  // namespace regs
}  // namespace vsim

#include "peripheral.h"

namespace vsim::regs {

uint8_t Peripheral::read8(uint32_t offset) {
    const uint32_t shift = (offset & 3U) * 8U;
    return static_cast<uint8_t>(read(offset & ~3U) >> shift);
}

void Peripheral::write8(uint32_t offset, uint8_t value) {
    const uint32_t shift = (offset & 3U) * 8U;
    const uint32_t word = read(offset & ~3U);
    write(offset & ~3U, (word & ~(0xFFU << shift)) | (static_cast<uint32_t>(value) << shift));
}

namespace {
uintptr_t g_reference = 0;
}

void SetMemoryWindow(const void* anyObjectInTheWindow) {
    g_reference = reinterpret_cast<uintptr_t>(anyObjectInTheWindow);
}

uint32_t BusAddress(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

uint8_t* HostPointer(uint32_t busAddress) {
    return reinterpret_cast<uint8_t*>(HostAddress(g_reference, busAddress));
}

}  // namespace vsim::regs

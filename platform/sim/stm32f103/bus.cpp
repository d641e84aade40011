// The bus between the chip backend's registers and the simulated
// peripherals: which block an access falls in, and its offset there.
#include <array>
#include <cstddef>
#include <cstdint>

#include "peripheral.h"
#include "stm32f1_reg.h"

namespace vsim::regs {

namespace {

struct Block {
    uintptr_t base;
    uintptr_t end;
    Peripheral* owner;
};

// The chip has two dozen blocks; a twin attaches each once.
std::array<Block, 32> g_blocks{};
std::size_t g_count = 0;
// All attached blocks lie in [g_low, g_high): one test for the plain ones.
uintptr_t g_low = UINTPTR_MAX;
uintptr_t g_high = 0;
void (*g_onAccess)() = nullptr;
void (*g_onWrite)(Peripheral&, uint32_t) = nullptr;

Peripheral* Owner(const void* at, uint32_t* offset) {
    const auto a = reinterpret_cast<uintptr_t>(at);
    if (a < g_low || a >= g_high) {
        return nullptr;
    }
    for (std::size_t i = 0; i < g_count; ++i) {
        const Block& b = g_blocks[i];
        if (a >= b.base && a < b.end) {
            *offset = static_cast<uint32_t>(a - b.base);
            if (g_onAccess != nullptr) {
                g_onAccess();
            }
            return b.owner;
        }
    }
    return nullptr;
}

}  // namespace

void Attach(const void* base, uint32_t size, Peripheral* owner) {
    const auto a = reinterpret_cast<uintptr_t>(base);
    for (std::size_t i = 0; i < g_count; ++i) {
        if (g_blocks[i].base == a) {
            g_blocks[i] = {a, a + size, owner};
            return;
        }
    }
    if (g_count == g_blocks.size()) {
        return;  // more blocks than the chip has: a fault of the caller
    }
    g_blocks[g_count++] = {a, a + size, owner};
    g_low = a < g_low ? a : g_low;
    g_high = a + size > g_high ? a + size : g_high;
}

void OnAccess(void (*hook)()) {
    g_onAccess = hook;
}

void OnWrite(void (*hook)(Peripheral& owner, uint32_t offset)) {
    g_onWrite = hook;
}

void DetachAll() {
    g_count = 0;
    g_low = UINTPTR_MAX;
    g_high = 0;
}

uint32_t Load32(const void* at, const uint32_t* storage) {
    uint32_t offset = 0;
    if (Peripheral* p = Owner(at, &offset)) {
        return p->read(offset);
    }
    return *storage;
}

void Store32(void* at, uint32_t* storage, uint32_t value) {
    uint32_t offset = 0;
    if (Peripheral* p = Owner(at, &offset)) {
        if (g_onWrite != nullptr) {
            g_onWrite(*p, offset);
        }
        p->write(offset, value);
        return;
    }
    *storage = value;
}

uint8_t Load8(const void* at, const uint8_t* storage) {
    uint32_t offset = 0;
    if (Peripheral* p = Owner(at, &offset)) {
        return p->read8(offset);
    }
    return *storage;
}

void Store8(void* at, uint8_t* storage, uint8_t value) {
    uint32_t offset = 0;
    if (Peripheral* p = Owner(at, &offset)) {
        if (g_onWrite != nullptr) {
            g_onWrite(*p, offset);
        }
        p->write8(offset, value);
        return;
    }
    *storage = value;
}

}  // namespace vsim::regs

// The bus between the chip backend's registers and the simulated
// peripherals: which block an access falls in, and its offset there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
uintptr_t g_span = 0;  // g_high - g_low, 0 while nothing is attached
void (*g_onAccess)() = nullptr;
void (*g_onWrite)(Peripheral&, uint32_t) = nullptr;
const bool* g_writeWhen = nullptr;

// Which block each word of [g_low, g_high) falls in: its index + 1, 0 for
// none, rebuilt at every attach (the blocks of a twin lie side by side);
// blocks spread wider (a test's) are searched. On the heap: the run loop
// compares the program's own memory after each pass.
constexpr uintptr_t kMapWords = uintptr_t{1} << 16;
std::vector<uint8_t> g_map;

void BuildMap() {
    g_span = g_high > g_low ? g_high - g_low : 0;
    g_map.clear();
    if ((g_span + 3) / 4 > kMapWords) {
        return;
    }
    g_map.resize((g_span + 3) / 4, 0);
    for (std::size_t i = 0; i < g_count; ++i) {
        for (uintptr_t a = g_blocks[i].base; a < g_blocks[i].end; a += 4) {
            g_map[(a - g_low) / 4] = static_cast<uint8_t>(i + 1);
        }
    }
}

inline Peripheral* Owner(const void* at, uint32_t* offset) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(at) - g_low;  // wraps below g_low
    if (d >= g_span) {
        return nullptr;
    }
    const Block* b = nullptr;
    if (!g_map.empty()) {
        const uint8_t i = g_map[d / 4];
        if (i == 0) {
            return nullptr;
        }
        b = &g_blocks[i - 1U];
    } else {
        const uintptr_t a = reinterpret_cast<uintptr_t>(at);
        for (std::size_t i = 0; i < g_count && b == nullptr; ++i) {
            if (a >= g_blocks[i].base && a < g_blocks[i].end) {
                b = &g_blocks[i];
            }
        }
        if (b == nullptr) {
            return nullptr;
        }
    }
    *offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at) - b->base);
    if (g_onAccess != nullptr) {
        g_onAccess();
    }
    return b->owner;
}

}  // namespace

void Attach(const void* base, uint32_t size, Peripheral* owner) {
    const auto a = reinterpret_cast<uintptr_t>(base);
    for (std::size_t i = 0; i < g_count; ++i) {
        if (g_blocks[i].base == a) {
            g_blocks[i] = {a, a + size, owner};
            BuildMap();
            return;
        }
    }
    if (g_count == g_blocks.size()) {
        return;  // more blocks than the chip has: a fault of the caller
    }
    g_blocks[g_count++] = {a, a + size, owner};
    g_low = a < g_low ? a : g_low;
    g_high = a + size > g_high ? a + size : g_high;
    BuildMap();
}

void OnAccess(void (*hook)()) {
    g_onAccess = hook;
}

void OnWrite(void (*hook)(Peripheral& owner, uint32_t offset), const bool* when) {
    g_onWrite = hook;
    g_writeWhen = when;
}

void DetachAll() {
    g_count = 0;
    g_low = UINTPTR_MAX;
    g_high = 0;
    g_span = 0;
    g_map.clear();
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
        if (g_onWrite != nullptr && (g_writeWhen == nullptr || *g_writeWhen)) {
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
        if (g_onWrite != nullptr && (g_writeWhen == nullptr || *g_writeWhen)) {
            g_onWrite(*p, offset);
        }
        p->write8(offset, value);
        return;
    }
    *storage = value;
}

}  // namespace vsim::regs

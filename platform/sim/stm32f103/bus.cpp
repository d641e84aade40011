// The bus between the chip backend's registers and the simulated
// peripherals: which block an access falls in, and its offset there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stm32f1_reg.h"

namespace vsim::regs {

Bus g_bus;

namespace {

struct Block {
    uintptr_t base;
    uintptr_t end;
    Peripheral* owner;
};

// The chip has two dozen blocks; a twin attaches each once.
std::array<Block, 32> g_blocks{};
std::size_t g_count = 0;
uintptr_t g_high = 0;

// Which block each word of the span falls in: its index + 1, 0 for none,
// rebuilt at every attach (the blocks of a twin lie side by side); blocks
// spread wider (a test's) are searched. On the heap: the run loop compares
// the program's own memory after each pass.
constexpr uintptr_t kMapWords = uintptr_t{1} << 16;
std::vector<uint8_t> g_map;

void BuildMap() {
    g_bus.span = g_high > g_bus.low ? g_high - g_bus.low : 0;
    g_map.clear();
    g_bus.map = nullptr;
    for (std::size_t i = 0; i < g_count; ++i) {
        g_bus.base[i] = g_blocks[i].base;
        g_bus.owner[i] = g_blocks[i].owner;
    }
    if ((g_bus.span + 3) / 4 > kMapWords) {
        return;
    }
    g_map.resize((g_bus.span + 3) / 4, 0);
    for (std::size_t i = 0; i < g_count; ++i) {
        for (uintptr_t a = g_blocks[i].base; a < g_blocks[i].end; a += 4) {
            g_map[(a - g_bus.low) / 4] = static_cast<uint8_t>(i + 1);
        }
    }
    g_bus.map = g_map.data();
}

}  // namespace

Peripheral* Bus::search(uintptr_t a, uint32_t* offset) const {
    for (std::size_t i = 0; i < g_count; ++i) {
        if (a >= g_blocks[i].base && a < g_blocks[i].end) {
            *offset = static_cast<uint32_t>(a - g_blocks[i].base);
            return g_blocks[i].owner;
        }
    }
    return nullptr;
}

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
    g_bus.low = a < g_bus.low ? a : g_bus.low;
    g_high = a + size > g_high ? a + size : g_high;
    BuildMap();
}

void OnAccess(void (*hook)()) {
    g_bus.onAccess = hook;
}

void CountAccessesIn(uint64_t* counter) {
    g_bus.counter = counter;
}

void OnWrite(void (*hook)(Peripheral& owner, uint32_t offset), const bool* when) {
    g_bus.onWrite = hook;
    g_bus.writeWhen = when;
}

void DetachAll() {
    g_count = 0;
    g_bus.low = UINTPTR_MAX;
    g_high = 0;
    g_bus.span = 0;
    g_bus.map = nullptr;
    g_map.clear();
}

}  // namespace vsim::regs

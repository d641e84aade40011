// A register of the simulated STM32F103, as the chip backend sees it: the
// same size and place in its block as the chip's word (or byte), whose reads
// and writes go to the peripheral that owns the block. A block that no
// peripheral owns (the host tests of the backend's configuration steps) is
// plain memory.
#ifndef STM32F1_REG_H
#define STM32F1_REG_H

#include <cstdint>

#include "peripheral.h"

namespace vsim::regs {

// The peripheral that answers accesses to [base, base + size), from now on.
void Attach(const void* base, uint32_t size, Peripheral* owner);
// Every block plain memory again.
void DetachAll();

// Called before every access that reaches a peripheral. Null: nothing.
void OnAccess(void (*hook)());
// Every access that reaches a peripheral adds one here (the twin's count of
// hardware accesses). Null: nothing.
void CountAccessesIn(uint64_t* counter);
// Called before every write that reaches a peripheral, while *when is true
// (when null: always). Null: nothing.
void OnWrite(void (*hook)(Peripheral& owner, uint32_t offset), const bool* when = nullptr);

// Where accesses go: the attached blocks as the registers' fast path sees
// them. Written by Attach and the hooks above.
struct Bus {
    uintptr_t low = UINTPTR_MAX;   // the lowest attached address
    uintptr_t span = 0;            // bytes from `low` the blocks reach
    const uint8_t* map = nullptr;  // the block of each word (index + 1), or null: search
    uintptr_t base[32] = {};
    Peripheral* owner[32] = {};
    uint64_t* counter = nullptr;
    void (*onAccess)() = nullptr;
    void (*onWrite)(Peripheral&, uint32_t) = nullptr;
    const bool* writeWhen = nullptr;

    // The peripheral owning the register at `a` and the offset there; null
    // for plain memory.
    Peripheral* ownerOf(uintptr_t a, uint32_t* offset) const {
        const uintptr_t d = a - low;  // wraps below `low`
        if (d >= span) {
            return nullptr;
        }
        Peripheral* p = nullptr;
        if (map != nullptr) {
            const uint8_t i = map[d / 4];
            if (i == 0) {
                return nullptr;
            }
            *offset = static_cast<uint32_t>(a - base[i - 1U]);
            p = owner[i - 1U];
        } else if ((p = search(a, offset)) == nullptr) {
            return nullptr;
        }
        if (counter != nullptr) {
            ++*counter;
        }
        if (onAccess != nullptr) {
            onAccess();
        }
        return p;
    }
    void wrote(Peripheral& p, uint32_t offset) const {
        if (onWrite != nullptr && (writeWhen == nullptr || *writeWhen)) {
            onWrite(p, offset);
        }
    }
    Peripheral* search(uintptr_t a, uint32_t* offset) const;
};
extern Bus g_bus;

// One register of `T` bits on the bus.
template <typename T>
class BusRegister {
  public:
    operator T() const { return load(); }
    BusRegister& operator=(T value) {
        store(value);
        return *this;
    }
    BusRegister& operator=(const BusRegister& other) {
        store(other.load());
        return *this;
    }
    BusRegister& operator|=(T bits) {
        store(static_cast<T>(load() | bits));
        return *this;
    }
    BusRegister& operator&=(T bits) {
        store(static_cast<T>(load() & bits));
        return *this;
    }
    BusRegister& operator^=(T bits) {
        store(static_cast<T>(load() ^ bits));
        return *this;
    }

  private:
    T load() const {
        uint32_t offset = 0;
        if (Peripheral* p = g_bus.ownerOf(reinterpret_cast<uintptr_t>(this), &offset)) {
            if constexpr (sizeof(T) == 4) {
                return p->read(offset);
            } else {
                return p->read8(offset);
            }
        }
        return value_;
    }
    void store(T v) {
        uint32_t offset = 0;
        if (Peripheral* p = g_bus.ownerOf(reinterpret_cast<uintptr_t>(this), &offset)) {
            g_bus.wrote(*p, offset);
            if constexpr (sizeof(T) == 4) {
                p->write(offset, v);
            } else {
                p->write8(offset, v);
            }
            return;
        }
        value_ = v;
    }
    T value_;
};

}  // namespace vsim::regs

using Reg = vsim::regs::BusRegister<uint32_t>;
using Reg8 = vsim::regs::BusRegister<uint8_t>;
static_assert(sizeof(Reg) == 4 && alignof(Reg) == 4 && sizeof(Reg8) == 1);

#endif

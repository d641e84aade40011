// A register of the simulated STM32F103, as the chip backend sees it: the
// same size and place in its block as the chip's word (or byte), whose reads
// and writes go to the peripheral that owns the block. A block that no
// peripheral owns (the host tests of the backend's configuration steps) is
// plain memory.
#ifndef STM32F1_REG_H
#define STM32F1_REG_H

#include <cstdint>

namespace vsim::regs {

class Peripheral;

// The peripheral that answers accesses to [base, base + size), from now on.
void Attach(const void* base, uint32_t size, Peripheral* owner);
// Every block plain memory again.
void DetachAll();

// Called before every access that reaches a peripheral: the twin counts it as
// a hardware access and lets the bus time pass. Null: nothing.
void OnAccess(void (*hook)());
// Called before every write that reaches a peripheral, while *when is true
// (when null: always). Null: nothing.
void OnWrite(void (*hook)(Peripheral& owner, uint32_t offset), const bool* when = nullptr);

uint32_t Load32(const void* at, const uint32_t* storage);
void Store32(void* at, uint32_t* storage, uint32_t value);
uint8_t Load8(const void* at, const uint8_t* storage);
void Store8(void* at, uint8_t* storage, uint8_t value);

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
        if constexpr (sizeof(T) == 4) {
            return Load32(this, &value_);
        } else {
            return Load8(this, &value_);
        }
    }
    void store(T v) {
        if constexpr (sizeof(T) == 4) {
            Store32(this, &value_, v);
        } else {
            Store8(this, &value_, v);
        }
    }
    T value_;
};

}  // namespace vsim::regs

using Reg = vsim::regs::BusRegister<uint32_t>;
using Reg8 = vsim::regs::BusRegister<uint8_t>;
static_assert(sizeof(Reg) == 4 && alignof(Reg) == 4 && sizeof(Reg8) == 1);

#endif

#include "mcu.h"

#include "chip.h"

#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vsim {

// ---------------------------------------------------------------- MCU

Mcu::Mcu(const Config& cfg)
    : config(cfg), sysTick_([this] {
          sched.schedule(&sysTick_, now() + sysTickPeriod_);
          if (onSysTickWrap) {
              onSysTickWrap();
          }
          if (sysTickInterrupt) {
              nvic.setPending(15);
          }
      }) {
    // Event sources register in a fixed order: the tie-break at equal times.
    sched.add(&sysTick_);
    nvic.attachCore(&sched, &config.isr, &hclk);
    for (Timer* t : {&tim1, &tim2, &tim3, &tim4}) {
        t->attach(this);
    }
    for (GpioPort* p : {&gpioA, &gpioB, &gpioD}) {
        p->attach(this);
    }
    usart2.attach(this);
    can1.attach(this);
    nvic.setPriority(15, 15);
    installVectors(nvic);
    // Board wiring of the timer outputs: TIM1 channel 1 on PA8, TIM3 channel 1 on PA6.
    tim1.bindPin(0, &gpioA, 8);
    tim3.bindPin(0, &gpioA, 6);
}

void Mcu::configSysTick(uint32_t reload) {
    if (reload == 0) {
        sched.cancel(&sysTick_);
        sysTickPeriod_ = 0;
        return;
    }
    sysTickPeriod_ = (static_cast<Time>(reload) + 1) * 1000000000ULL / hclk;
    sched.schedule(&sysTick_, now() + sysTickPeriod_);
}

void Mcu::runThreadThroughEvents(Time ns, Time deadline) {
    Time left = ns;
    if (deadline < sched.now()) {
        deadline = sched.now();
    }
    for (;;) {
        const Time next = sched.next();
        if (!nvic.busy()) {
            if (left == 0) {
                return;
            }
            const Time now = sched.now();
            const Time end = deadline - now < left ? deadline : now + left;
            if (next > end) {
                if (!sched.moveTo(end)) {
                    left -= sched.now() - now;  // stopped at the bound: look again
                    continue;
                }
                left -= end - now;
                if (end == deadline) {
                    return;
                }
                continue;
            }
            if (!sched.moveTo(next)) {
                left -= sched.now() - now;  // what arrives at the bound may come first
                continue;
            }
            left -= next - now;
        } else if (next > deadline) {
            if (deadline > sched.now() && !sched.moveTo(deadline)) {
                continue;
            }
            return;
        }
        fireNextEvents();
    }
}

void Mcu::drainThroughEvents() {
    while (nvic.busy() && sched.next() != kForever) {
        fireNextEvents();
    }
}

void Mcu::advanceThroughEvents(Time t) {
    do {
        while (sched.next() <= t) {
            fireNextEvents();
        }
    } while (t > sched.now() && !sched.moveTo(t));
}

void Mcu::fireNextEvents() {
    nvic.hold(true);
    sched.fireNext();
    nvic.hold(false);
    nvic.dispatch();
}

bool Mcu::step() {
    if (sched.next() == kForever) {
        return false;
    }
    fireNextEvents();
    return true;
}

void Mcu::pinChanged(const GpioPort& port, int pin, bool level) {
    for (auto& obs : pinObservers) {
        obs(now(), port, pin, level);
    }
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

void Mcu::halt(const std::string& where) {
    if (onHalt) {
        onHalt(where);
    }
    std::fprintf(stderr, "velkor-sim: node halted in %s at %.6f s (interrupts masked)\n",
                 where.c_str(), static_cast<double>(now()) / 1e9);
    std::exit(3);
}

namespace {
std::unique_ptr<Mcu> g_mcu;
// The registers the chip backend reaches, in front of g_mcu's engines.
std::unique_ptr<regs::Chip> g_chip;
}  // namespace

uint64_t g_hardwareAccesses = 0;

regs::Chip& chip() {
    if (!g_chip) {
        resetMcu();
    }
    return *g_chip;
}

Mcu& mcu() {
    ++g_hardwareAccesses;
    if (!g_mcu) {
        resetMcu();
    }
    return *g_mcu;
}

namespace {
struct Lookup {
    uintptr_t code;
    std::vector<std::pair<uintptr_t, uintptr_t>> writable;  // [begin, end)
};

[[maybe_unused]] int FindWritable(struct dl_phdr_info* info, size_t, void* data) {
    auto* l = static_cast<Lookup*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && l->code >= begin && l->code < begin + ph.p_memsz) {
            holds = true;
        }
    }
    if (!holds) {
        return 0;
    }
    uintptr_t relroBegin = 0, relroEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) {
            relroBegin = info->dlpi_addr + ph.p_vaddr;
            relroEnd = relroBegin + ph.p_memsz;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) {
            continue;
        }
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = begin + ph.p_memsz;
        // What lies before and after the read-only part.
        if (relroBegin < relroEnd && relroBegin < end && relroEnd > begin) {
            if (begin < relroBegin) {
                l->writable.emplace_back(begin, relroBegin);
            }
            if (relroEnd < end) {
                l->writable.emplace_back(relroEnd, end);
            }
        } else {
            l->writable.emplace_back(begin, end);
        }
    }
    return 1;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define VSIM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSIM_ADDRESS_SANITIZER 1
#endif
#endif

ProgramMemory::ProgramMemory(const void* code) {
#if defined(VSIM_ADDRESS_SANITIZER)
    // The address sanitizer keeps poisoned zones between globals, which may
    // not be read: nothing is watched, and nothing is ever said unchanged.
    (void)code;
#else
    Lookup l{reinterpret_cast<uintptr_t>(code), {}};
    dl_iterate_phdr(FindWritable, &l);
    // The register blocks are not memory: every access to them goes to the
    // chip's models, and counts as a hardware access.
    const auto [b, e] = regs::BlockSection();
    size_t total = 0;
    for (auto [begin, end] : l.writable) {
        if (b < end && e > begin) {
            if (b > begin) {
                ranges_.push_back({reinterpret_cast<const unsigned char*>(begin), b - begin});
                total += b - begin;
            }
            begin = e < end ? e : end;
        }
        if (end > begin) {
            ranges_.push_back({reinterpret_cast<const unsigned char*>(begin), end - begin});
            total += end - begin;
        }
    }
    copy_.resize(total);
#endif
}

void ProgramMemory::take() {
    unsigned char* to = copy_.data();
    for (const Range& r : ranges_) {
        std::memcpy(to, r.begin, r.size);
        to += r.size;
    }
}

bool ProgramMemory::unchanged() const {
    if (ranges_.empty()) {
        return false;  // not found: nothing can be said
    }
    // Where it differed last is where it most likely differs again.
    if (hint_.size != 0 && std::memcmp(hint_.copy, hint_.live, hint_.size) != 0) {
        return false;
    }
    const unsigned char* from = copy_.data();
    for (const Range& r : ranges_) {
        if (std::memcmp(from, r.begin, r.size) != 0) {
            for (size_t at = 0;; at += kHintBytes) {
                const size_t n = std::min(kHintBytes, r.size - at);
                if (std::memcmp(from + at, r.begin + at, n) != 0) {
                    hint_ = {from + at, r.begin + at, n};
                    return false;
                }
            }
        }
        from += r.size;
    }
    return true;
}

Mcu& resetMcu(const Mcu::Config& cfg, bool registers) {
    g_chip.reset();
    g_mcu.reset();
    g_mcu = std::make_unique<Mcu>(cfg);
    if (registers) {
        g_chip = std::make_unique<regs::Chip>(*g_mcu);
    }
    return *g_mcu;
}

}  // namespace vsim

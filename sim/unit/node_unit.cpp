// The C entry points of the loadable node unit; only these are visible
// outside the shared object.
#include "node_unit.h"

#include <setjmp.h>
#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "can_plain.h"
#include "chip.h"
#include "node.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define VELKOR_ASAN_FIBERS 1
#else
#define VELKOR_ASAN_FIBERS 0
#endif
// On x86-64 the switches between the caller's stack and the node's are our
// own few instructions (the sanitizer's bookkeeping wants the library's).
#if defined(__x86_64__) && !VELKOR_ASAN_FIBERS
#define VELKOR_OWN_SWITCH 1
#else
#define VELKOR_OWN_SWITCH 0
#endif

// The node's firmware runs on a stack of its own: when its clock reaches the
// end of the step it was given, it stops right there, also in the middle of
// a blocking wait, and goes on from there at the next step. So a node run in
// steps runs exactly as one run in one go.
struct VelkorNodeUnit {
    // What every step asks first.
    std::unique_ptr<vsim::Node> node;
    vsim::Scheduler* sched = nullptr;  // the node's
    bool started = false;
    // The frames waiting for the bus, as last asked: they stay so while the
    // node has neither run nor been changed from outside.
    bool pendingKnown = false;
    size_t pendingCount = 0;
    VelkorCanRequest pending[3];
    ucontext_t caller{};
    ucontext_t fiber{};
    std::vector<char> stack;
    bool entered = false;
    jmp_buf callerJump;
    jmp_buf fiberJump;
    // Where the other side's stack is, for the address sanitizer.
    void* fakeStack = nullptr;
    void* fiberFakeStack = nullptr;
    const void* callerBottom = nullptr;
    size_t callerSize = 0;
    // Each side's stack pointer while the other runs (our own switch).
    void* callerSp = nullptr;
    void* fiberSp = nullptr;
    // The program asked for a system reset (it halts right after).
    bool resetAsked = false;
    VelkorUnitEnd end{VELKOR_END_NONE, 0, 0, 0};
};

namespace {

constexpr size_t kFiberStack = 1U << 20;

#if VELKOR_OWN_SWITCH
// Pushes the registers a call has to keep, leaves the stack pointer in
// *from, takes `to` as the stack pointer and pops what was pushed there the
// same way (or prepared as if): the return then goes on where that side
// stopped.
[[gnu::naked, gnu::noinline]] void SwitchStack(void** /*from*/, void* /*to*/) {
    asm("pushq %rbp\n\t"
        "pushq %rbx\n\t"
        "pushq %r12\n\t"
        "pushq %r13\n\t"
        "pushq %r14\n\t"
        "pushq %r15\n\t"
        "movq %rsp, (%rdi)\n\t"
        "movq %rsi, %rsp\n\t"
        "popq %r15\n\t"
        "popq %r14\n\t"
        "popq %r13\n\t"
        "popq %r12\n\t"
        "popq %rbx\n\t"
        "popq %rbp\n\t"
        "ret");
}

// The first instructions on a fresh node stack (see PrepareFiber): calls
// r12 with rbx, and never returns.
[[gnu::naked]] void FiberStart() {
    asm("movq %rbx, %rdi\n\t"
        "callq *%r12\n\t"
        "ud2");
}
#endif

// From the caller into the node's stack, back when the node stops. Without
// our own switch, the first entry starts the node's stack through its
// context; every later switch, both ways, is a jump between two saved
// register sets, which unlike a context switch costs no system call.
[[gnu::noinline]] void SwitchIn(VelkorNodeUnit* u) {
    u->pendingKnown = false;
#if VELKOR_OWN_SWITCH
    SwitchStack(&u->callerSp, u->fiberSp);
#else
#if VELKOR_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&u->fakeStack, u->stack.data(), u->stack.size());
#endif
    if (_setjmp(u->callerJump) == 0) {
        if (!u->entered) {
            u->entered = true;
            swapcontext(&u->caller, &u->fiber);
        } else {
            _longjmp(u->fiberJump, 1);
        }
    }
#if VELKOR_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(u->fakeStack, nullptr, nullptr);
#endif
#endif
}

// From the node's stack back to the caller; returns when switched in again.
[[gnu::noinline]] void SwitchOut(VelkorNodeUnit* u) {
#if VELKOR_OWN_SWITCH
    SwitchStack(&u->fiberSp, u->callerSp);
#else
#if VELKOR_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&u->fiberFakeStack, u->callerBottom, u->callerSize);
#endif
    if (_setjmp(u->fiberJump) == 0) {
        _longjmp(u->callerJump, 1);
    }
#if VELKOR_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(u->fiberFakeStack, &u->callerBottom, &u->callerSize);
#endif
#endif
}

// The program has ended by a reset or a jump into another image: the unit
// keeps its state for the caller to read and runs no further.
[[noreturn]] void EndProgram(VelkorNodeUnit* u, int32_t kind, uint32_t sp, uint32_t entry) {
    u->end = VelkorUnitEnd{kind, u->node->mcu().now(), sp, entry};
    for (;;) {
        SwitchOut(u);
    }
}

void RunNode(VelkorNodeUnit* u) {
    u->node->boot();
    u->node->run(vsim::kForever, nullptr);
    for (;;) {
        SwitchOut(u);  // the end of time: nothing more runs
    }
}

#if VELKOR_OWN_SWITCH
// A fresh stack with a frame as SwitchStack leaves one (r15, r14, r13, r12,
// rbx, rbp, then where to go on): FiberStart finds RunNode in r12 and the
// unit in rbx, with the stack aligned as a call wants it.
void PrepareFiber(VelkorNodeUnit* u) {
    u->stack.resize(kFiberStack);
    const uintptr_t top =
        (reinterpret_cast<uintptr_t>(u->stack.data()) + u->stack.size()) & ~uintptr_t{15};
    void** frame = reinterpret_cast<void**>(top - 9 * sizeof(void*));
    frame[0] = frame[1] = frame[2] = nullptr;
    frame[3] = reinterpret_cast<void*>(&RunNode);
    frame[4] = u;
    frame[5] = nullptr;
    frame[6] = reinterpret_cast<void*>(&FiberStart);
    u->fiberSp = frame;
}
#else
void FiberMain(unsigned hi, unsigned lo) {
    auto* u = reinterpret_cast<VelkorNodeUnit*>((static_cast<uintptr_t>(hi) << 32) | lo);
#if VELKOR_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &u->callerBottom, &u->callerSize);
#endif
    RunNode(u);
}

// getcontext returns twice: kept apart, so no caller's variable lives across it.
[[gnu::noinline]] void PrepareFiber(VelkorNodeUnit* u) {
    u->stack.resize(kFiberStack);
    getcontext(&u->fiber);
    u->fiber.uc_stack.ss_sp = u->stack.data();
    u->fiber.uc_stack.ss_size = u->stack.size();
    u->fiber.uc_link = nullptr;
    const auto bits = reinterpret_cast<uintptr_t>(u);
    makecontext(&u->fiber, reinterpret_cast<void (*)()>(FiberMain), 2,
                static_cast<unsigned>(bits >> 32), static_cast<unsigned>(bits & 0xFFFFFFFFU));
}
#endif

}  // namespace

namespace {
[[gnu::noinline]] void AskPending(VelkorNodeUnit* unit) {
    vsim::CanBus::TxRequest pending[3];
    unit->pendingCount = unit->node->can().pendingTx(pending);
    for (size_t i = 0; i < unit->pendingCount; ++i) {
        unit->pending[i] =
            VelkorCanRequest{pending[i].mailbox, pending[i].at, vsim::ToPlain(pending[i].frame)};
    }
    unit->pendingKnown = true;
}

// A node coasting through passes that repeat may not have run those it has
// passed yet: every entry point that reads or changes more than the
// simulated hardware first ends the stretch, and the node runs them and
// stops at the bound at which it waits, as it would have.
void Settle(VelkorNodeUnit* unit) {
    unit->pendingKnown = false;
    vsim::Scheduler& sched = unit->node->mcu().sched;
    if (sched.coasting()) {
        sched.breakCoast();
        SwitchIn(unit);
    }
}

void copyOut(const std::string& text, char* buf, size_t len) {
    if (buf == nullptr || len == 0) {
        return;
    }
    const size_t n = std::min(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}
}  // namespace

#define VELKOR_UNIT_EXPORT extern "C" __attribute__((visibility("default")))

VELKOR_UNIT_EXPORT VelkorNodeUnit* velkor_unit_create(int argc, const char* const* argv, char* err,
                                                      size_t errLen) {
    std::string e;
    bool help = false;
    const auto opts = vsim::ParseOptions(argc, argv, &e, &help);
    if (!opts || help) {
        copyOut(opts ? std::string("--help is not a node option") : e, err, errLen);
        return nullptr;
    }
    auto unit = std::make_unique<VelkorNodeUnit>();
    unit->node = std::make_unique<vsim::Node>(*opts);
    if (!unit->node->open(&e)) {
        copyOut(e, err, errLen);
        return nullptr;
    }
    // Boots at the first step, on the node's own stack.
    VelkorNodeUnit* u = unit.get();
    PrepareFiber(u);
    vsim::Scheduler& sched = u->node->mcu().sched;
    u->sched = &sched;
    sched.setLimit(0);
    sched.onLimit([u] { SwitchOut(u); });
    // A reset request or a jump into another image ends the program, for the
    // caller to start the next one on the same board; any other halt ends
    // the process, as for a node alone.
    vsim::chip().scb.onSystemReset = [u] { u->resetAsked = true; };
    vsim::Mcu& m = u->node->mcu();
    m.onHalt = [u](const std::string&) {
        if (u->resetAsked) {
            EndProgram(u, VELKOR_END_RESET, 0, 0);
        }
        u->node->finish();
    };
    m.onJump = [u](uint32_t sp, uint32_t entry) { EndProgram(u, VELKOR_END_JUMP, sp, entry); };
    return unit.release();
}

VELKOR_UNIT_EXPORT void velkor_unit_run(VelkorNodeUnit* unit, uint64_t untilNs) {
    if (unit->end.kind != VELKOR_END_NONE) {
        return;
    }
    vsim::Scheduler& sched = *unit->sched;
    if (untilNs <= sched.now() && unit->started) {
        return;
    }
    // A node on its way past this bound would only stop there again.
    if (sched.passLimit(untilNs)) {
        return;
    }
    sched.setLimit(untilNs);
    unit->started = true;
    SwitchIn(unit);
}

VELKOR_UNIT_EXPORT int32_t velkor_unit_end(VelkorNodeUnit* unit, VelkorUnitEnd* out) {
    *out = unit->end;
    return unit->end.kind;
}

VELKOR_UNIT_EXPORT void velkor_unit_take_board(VelkorNodeUnit* unit, VelkorBoard* out) {
    if (unit->end.kind == VELKOR_END_NONE) {
        Settle(unit);
    }
    vsim::Mcu& m = unit->node->mcu();
    for (uint32_t a = 0; a < VELKOR_FLASH_BYTES; a += 4U) {
        const uint32_t w = m.readWord(VELKOR_FLASH_BASE + a);
        std::memcpy(&out->flash[a], &w, sizeof w);
    }
    for (size_t i = 0; i < 10; ++i) {
        out->backup[i] = vsim::chip().bkp.data(i + 1);
    }
    const vsim::Motor& motor = unit->node->motor();
    out->rotorUnits = motor.rotorUnits();
    out->driverSteps = motor.driverSteps();
    out->stalled = motor.stalled() ? 1 : 0;
    out->primask = m.nvic.primask() ? 1U : 0U;
    out->vtor = m.vtor;
}

VELKOR_UNIT_EXPORT void velkor_unit_put_board(VelkorNodeUnit* unit, const VelkorBoard* board,
                                              uint64_t startNs) {
    vsim::Mcu& m = unit->node->mcu();
    for (uint32_t a = 0; a < VELKOR_FLASH_BYTES; a += 4U) {
        uint32_t w = 0;
        std::memcpy(&w, &board->flash[a], sizeof w);
        if (w != 0xFFFFFFFFU) {
            m.writeWord(VELKOR_FLASH_BASE + a, w);
        }
    }
    for (size_t i = 0; i < 10; ++i) {
        vsim::chip().bkp.setData(i + 1, board->backup[i]);
    }
    vsim::Motor& motor = unit->node->motor();
    motor.restore(board->rotorUnits, board->driverSteps);
    motor.setStalled(board->stalled != 0);
    m.nvic.setPrimask(board->primask != 0);
    m.vtor = board->vtor;
    unit->node->startAt(startNs);
}

VELKOR_UNIT_EXPORT uint64_t velkor_unit_now(VelkorNodeUnit* unit) {
    return unit->node->mcu().now();
}

VELKOR_UNIT_EXPORT void velkor_unit_finish(VelkorNodeUnit* unit) {
    Settle(unit);
    unit->node->finish();
}

VELKOR_UNIT_EXPORT size_t velkor_unit_json(VelkorNodeUnit* unit, char* buf, size_t len) {
    Settle(unit);
    const std::string j = unit->node->json();
    copyOut(j, buf, len);
    return j.size();
}

VELKOR_UNIT_EXPORT size_t velkor_unit_brief(VelkorNodeUnit* unit, char* buf, size_t len) {
    Settle(unit);
    const std::string b = unit->node->brief();
    copyOut(b, buf, len);
    return b.size();
}

VELKOR_UNIT_EXPORT void velkor_unit_destroy(VelkorNodeUnit* unit) {
    delete unit;
}

VELKOR_UNIT_EXPORT void velkor_unit_can_share(VelkorNodeUnit* unit) {
    Settle(unit);
    unit->node->can().share();
}

VELKOR_UNIT_EXPORT size_t velkor_unit_can_pending(VelkorNodeUnit* unit, VelkorCanRequest* out,
                                                  size_t max) {
    if (!unit->pendingKnown) {
        AskPending(unit);
    }
    const size_t n = std::min(unit->pendingCount, max);
    for (size_t i = 0; i < n; ++i) {
        out[i] = unit->pending[i];
    }
    return n;
}

VELKOR_UNIT_EXPORT void velkor_unit_can_start(VelkorNodeUnit* unit, int32_t mailbox,
                                              uint64_t endNs) {
    Settle(unit);
    if (mailbox >= 0 && mailbox < 3) {
        unit->node->can().startTx(mailbox, endNs);
    }
}

VELKOR_UNIT_EXPORT void velkor_unit_can_deliver(VelkorNodeUnit* unit, const VelkorCanFrame* frame,
                                                uint64_t atNs) {
    Settle(unit);
    unit->node->can().deliver(vsim::FromPlain(*frame), atNs);
}

VELKOR_UNIT_EXPORT size_t velkor_unit_pin_count(void) {
    return vsim::kTracedPins.size();
}

VELKOR_UNIT_EXPORT const char* velkor_unit_pin_name(size_t pin) {
    return pin < vsim::kTracedPins.size() ? vsim::kTracedPins[pin].name : "";
}

VELKOR_UNIT_EXPORT int velkor_unit_pin_level(VelkorNodeUnit* unit, size_t pin) {
    if (pin >= vsim::kTracedPins.size()) {
        return 0;
    }
    const vsim::TracedPin& p = vsim::kTracedPins[pin];
    vsim::Mcu& m = unit->node->mcu();
    const vsim::GpioPort& port = p.port == 'A' ? m.gpioA : (p.port == 'B' ? m.gpioB : m.gpioD);
    return port.level(p.pin) ? 1 : 0;
}

VELKOR_UNIT_EXPORT void velkor_unit_watch_pins(VelkorNodeUnit* unit, VelkorPinWatch watch,
                                               void* ctx) {
    Settle(unit);
    unit->node->mcu().pinObservers.push_back(
        [watch, ctx](vsim::Time t, const vsim::GpioPort& port, int pin, bool level) {
            for (size_t i = 0; i < vsim::kTracedPins.size(); ++i) {
                if (vsim::kTracedPins[i].port == port.name() && vsim::kTracedPins[i].pin == pin) {
                    watch(ctx, t, i, level ? 1 : 0);
                }
            }
        });
}

VELKOR_UNIT_EXPORT size_t velkor_unit_value_count(void) {
    return vsim::kTracedValues.size();
}

VELKOR_UNIT_EXPORT const char* velkor_unit_value_name(size_t value) {
    return value < vsim::kTracedValues.size() ? vsim::kTracedValues[value].name : "";
}

VELKOR_UNIT_EXPORT int velkor_unit_value_bits(size_t value) {
    return value < vsim::kTracedValues.size() ? vsim::kTracedValues[value].bits : 0;
}

VELKOR_UNIT_EXPORT double velkor_unit_value(VelkorNodeUnit* unit, size_t value) {
    return value < vsim::kTracedValues.size() ? unit->node->tracedValue(value) : 0.0;
}

VELKOR_UNIT_EXPORT void velkor_unit_watch_values(VelkorNodeUnit* unit, VelkorValueWatch watch,
                                                 void* ctx) {
    Settle(unit);
    unit->node->valueObservers.push_back(
        [watch, ctx](vsim::Time t, size_t value, double v) { watch(ctx, t, value, v); });
}

VELKOR_UNIT_EXPORT void velkor_unit_line_share(VelkorNodeUnit* unit) {
    Settle(unit);
    unit->node->rs485().share();
}

VELKOR_UNIT_EXPORT size_t velkor_unit_line_take(VelkorNodeUnit* unit, VelkorLineChar* out,
                                                size_t max) {
    vsim::Rs485Line::TxChar taken[8];
    const size_t n = unit->node->rs485().takeTx(taken, std::min<size_t>(max, 8));
    for (size_t i = 0; i < n; ++i) {
        out[i] = VelkorLineChar{taken[i].start, taken[i].byte, 0};
    }
    return n;
}

VELKOR_UNIT_EXPORT void velkor_unit_line_start(VelkorNodeUnit* unit, uint64_t atNs) {
    Settle(unit);
    unit->node->rs485().lineStartBit(atNs);
}

VELKOR_UNIT_EXPORT void velkor_unit_line_char(VelkorNodeUnit* unit, const VelkorLineChar* c) {
    Settle(unit);
    uint32_t error = 0;
    error |= (c->error & VELKOR_LINE_FRAMING) != 0 ? HAL_UART_ERROR_FE : 0U;
    error |= (c->error & VELKOR_LINE_NOISE) != 0 ? HAL_UART_ERROR_NE : 0U;
    error |= (c->error & VELKOR_LINE_PARITY) != 0 ? HAL_UART_ERROR_PE : 0U;
    error |= (c->error & VELKOR_LINE_OVERRUN) != 0 ? HAL_UART_ERROR_ORE : 0U;
    unit->node->rs485().lineChar(c->atNs, c->byte, error);
}

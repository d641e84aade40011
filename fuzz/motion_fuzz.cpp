// The stepper motion module driven by an arbitrary record and an arbitrary
// stream of compare events, stops, scrams, speed and angle updates.
//
// Input (little-endian):
//   [selector] [timerFreq fullSteps microstepping fullSpeed unitDivision
//   acceleration deceleration: 4 bytes each] [mode enable direction
//   powerOnlyRun turnBackAllowed: 1 byte each] [steps: 4] [start angle: float]
//   then operations, one byte each with their arguments:
//     0  compare events until the move rests (timer stopped)
//     1  N compare events while the timer runs (N: next byte + 1)
//     2  MSSTC_Stop
//     3  MSSTC_Scram
//     4  MSSTC_UpdateFullSpeed with a new fullSpeed (4 bytes)
//     5  MSSTC_UpdateAngle (flags byte, turn: 4, angle: float); flags bit 0
//        puts the measurement a few steps (the next byte, signed) from the
//        target instead, so that the check can also find the move done
//     6  a compare event whether or not the timer runs (a late interrupt)
//     7  MSSTC_Move with new steps (4) and start angle (float)
// Selector bit 0 clear keeps steps per revolution at most 255 x 15; bit 1
// clear takes steps modulo 4096: each input then runs in well under a
// millisecond. With the bits set the values are taken whole, and only the
// event budget limits a run.
//
// Checks: every delay given to the timer is at least 2; runState is always
// one of the six states; a distance move without Stop or UpdateFullSpeed
// toggles the step output at most twice per planned and correction step (a
// few events of margin), every correction is at most one revolution and at
// most the move plus one step, and the move comes to rest within that many
// events.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MOTOR_STEP_SPEED_T_C_ZYP.h"
#include "fuzz_check.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    bool more() const { return pos < n; }
    uint8_t u8() { return pos < n ? p[pos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(u8()) << (8 * i);
        }
        return v;
    }
    float f32() {
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

constexpr uint64_t kEventBudget = 200000;  // per input
constexpr uint64_t kMarginEvents = 8;      // per move and per correction

MOTOR_STEP_SPEED_T_C_ZYP_Dev g_dev;
bool g_timerOn = false;
uint32_t g_lastDelay = 0;
uint64_t g_events = 0;
bool g_wholeSteps = false;

// The move under watch: a distance move nothing outside the module disturbed.
struct Watch {
    bool active = false;
    uint64_t steps = 0;
    uint64_t correctionSteps = 0;
    uint64_t corrections = 0;
    uint64_t toggles = 0;  // compare events with the timer on since the move began
    uint64_t Bound() const {
        return 2 * steps + 2 * correctionSteps + kMarginEvents * (1 + corrections);
    }
} g_watch;

uint8_t EnSet(uint8_t) {
    return 0;
}
uint8_t DirSet(uint8_t) {
    return 0;
}
void Start() {
    g_timerOn = true;
}
void Stop() {
    g_timerOn = false;
}
void SetTimerCompare(uint32_t delay) {
    // The compare events must not catch up with the counter: the module's
    // floor holds for the interrupt, the planner and the speed update alike.
    FUZZ_CHECK(delay >= 2U);
    g_lastDelay = delay;
}

uint32_t StepsPerRev() {
    return g_dev.fullSteps * g_dev.microstepping;
}

void CheckState() {
    FUZZ_CHECK(g_dev.runState <= MSSTC_STATE_COMPENSATE);
}

bool AtRest() {
    return g_dev.runState == MSSTC_STATE_STANDBY || g_dev.runState == MSSTC_STATE_COMPENSATE;
}

// One compare event; the output toggles with it only while the timer runs.
void Event() {
    const bool toggles = g_timerOn;
    MSSTC_IRQHandler(&g_dev);
    ++g_events;
    CheckState();
    if (g_watch.active && toggles) {
        ++g_watch.toggles;
        FUZZ_CHECK(g_watch.toggles <= g_watch.Bound());
    }
    if (g_watch.active && g_dev.runState == MSSTC_STATE_STANDBY) {
        FUZZ_CHECK(!g_timerOn);  // a finished move leaves the step timer off
    }
}

void StartMove(uint32_t steps, float angle) {
    const bool standby = g_dev.runState == MSSTC_STATE_STANDBY;
    const uint8_t r = MSSTC_Move(&g_dev, steps, angle);
    CheckState();
    FUZZ_CHECK(r == (standby ? 0U : 1U));
    if (!standby) {
        return;  // refused: the running move goes on as it was
    }
    g_watch = Watch{};
    const bool planned = steps != 0U && g_dev.fullSpeed != 0U && StepsPerRev() != 0U;
    if (!planned) {
        FUZZ_CHECK(g_dev.runState == MSSTC_STATE_STANDBY && !g_timerOn);
        return;
    }
    FUZZ_CHECK(g_timerOn && g_dev.runState != MSSTC_STATE_STANDBY);
    if (g_dev.mode != MSSTC_MODE_SPEED_OPEN) {
        g_watch.active = true;
        g_watch.steps = steps;
    }
}

void Reset(Reader& in) {
    // The module's state as at reset.
    MSSTC_PulseToggle = 0U;
    MSSTC_CelCountErrCount = 0U;
    MSSTC_CelCount = 0;
    MSSTC_FastStepDelay = 0U;
    MSSTC_StepDelay = 2;
    MSSTC_NewStepDelay = 0U;
    MSSTC_Rest = 0;
    MSSTC_LastDelay = 0;
    MSSTC_CurrentTurn = 0U;
    MSSTC_CurrentAngle = 0.0F;
    MSSTC_TargetTurn = 0U;
    MSSTC_TargetAngle = 0.0F;
    MSSTC_AnglePerStep = 0.0F;
    MSSTC_StepDiff = 0;

    g_timerOn = false;
    g_events = 0;
    g_watch = Watch{};
    g_dev = MOTOR_STEP_SPEED_T_C_ZYP_Dev{};
    g_dev.enSet = EnSet;
    g_dev.dirSet = DirSet;
    g_dev.start = Start;
    g_dev.stop = Stop;
    g_dev.setTimerCompare = SetTimerCompare;

    const uint8_t selector = in.u8();
    g_dev.timerFreq = in.u32();
    g_dev.fullSteps = in.u32();
    g_dev.microstepping = in.u32();
    g_dev.fullSpeed = in.u32();
    g_dev.unitDivision = in.u32();
    g_dev.acceleration = in.u32();
    g_dev.deceleration = in.u32();
    g_dev.mode = in.u8();
    g_dev.enable = in.u8();
    g_dev.direction = in.u8();
    g_dev.powerOnlyRun = in.u8();
    g_dev.turnBackAllowed = in.u8();
    g_dev.runState = MSSTC_STATE_STANDBY;
    g_dev.lock = __ZYP_UNLOCKED;
    if ((selector & 1U) == 0U) {
        g_dev.fullSteps %= 256U;
        g_dev.microstepping %= 16U;
    }
    // Step counts are cut unless the selector asks for whole values.
    g_wholeSteps = (selector & 2U) != 0U;
}

uint32_t Steps(uint32_t s) {
    return g_wholeSteps ? s : s % 4096U;
}

// Compare events while the timer runs, at most `n` and within the budget.
void Run(uint64_t n) {
    for (uint64_t i = 0; i < n && g_timerOn && g_events < kEventBudget; ++i) {
        Event();
    }
}

// Events until the move rests; a watched move must get there within its bound.
void RunToRest() {
    if (g_watch.active) {
        const uint64_t left = g_watch.Bound() - g_watch.toggles;
        if (g_events + left > kEventBudget) {
            Run(kEventBudget);  // too long to follow to its end here
            return;
        }
        Run(left + 1);
        FUZZ_CHECK(!g_timerOn || AtRest());
        return;
    }
    Run(kEventBudget);
}

void UpdateAngle(Reader& in) {
    const uint8_t flags = in.u8();
    uint32_t turn = in.u32();
    float angle = in.f32();
    if ((flags & 1U) != 0U) {
        // A measurement a few steps from the target.
        const int8_t off = static_cast<int8_t>(in.u8());
        turn = MSSTC_TargetTurn;
        angle = MSSTC_TargetAngle + static_cast<float>(off) * MSSTC_AnglePerStep;
    }
    const bool checking = g_dev.runState == MSSTC_STATE_COMPENSATE;
    const uint8_t corrections = MSSTC_CelCountErrCount;
    MSSTC_UpdateAngle(&g_dev, turn, angle);
    CheckState();
    if (!checking) {
        return;
    }
    // The check ends the move, or runs one correction as a deceleration of
    // |StepDiff| steps, at most one revolution and at most the move itself
    // plus the step the check accepts.
    FUZZ_CHECK(g_dev.runState == MSSTC_STATE_STANDBY || g_dev.runState == MSSTC_STATE_DECEL);
    if (g_dev.runState == MSSTC_STATE_DECEL) {
        FUZZ_CHECK(g_timerOn);
        FUZZ_CHECK(MSSTC_CelCountErrCount == corrections + 1U);
        FUZZ_CHECK(MSSTC_CelCount < 0);
        const uint64_t size = 0U - static_cast<uint64_t>(static_cast<int64_t>(MSSTC_CelCount));
        FUZZ_CHECK(size <= StepsPerRev());
        FUZZ_CHECK(size <= static_cast<uint64_t>(MSSTC_MoveSteps) + 1U);
        if (g_watch.active) {
            g_watch.correctionSteps += size;
            ++g_watch.corrections;
        }
    } else {
        FUZZ_CHECK(!g_timerOn);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Reset(in);
    const uint32_t steps = Steps(in.u32());
    StartMove(steps, in.f32());
    while (in.more() && g_events < kEventBudget) {
        const uint8_t op = in.u8();
        switch (op % 8U) {
            case 0:
                RunToRest();
                break;
            case 1:
                Run(static_cast<uint64_t>(in.u8()) + 1U);
                break;
            case 2:
                g_watch.active = false;
                MSSTC_Stop(&g_dev);
                CheckState();
                break;
            case 3:
                MSSTC_Scram(&g_dev);
                FUZZ_CHECK(g_dev.runState == MSSTC_STATE_STANDBY && !g_timerOn);
                g_watch.active = false;
                break;
            case 4:
                g_watch.active = false;
                g_dev.fullSpeed = in.u32();
                MSSTC_UpdateFullSpeed(&g_dev);
                CheckState();
                break;
            case 5:
                UpdateAngle(in);
                break;
            case 6:
                Event();  // with the timer off, an interrupt still pending
                break;
            case 7: {
                const uint32_t s = Steps(in.u32());
                StartMove(s, in.f32());
                break;
            }
        }
    }
    return 0;
}

// Library results of one group of modules; see lib_results.cpp.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "MOTOR_STEP_C_ZYP.h"
#include "Motor_Close_ZYP.h"
#include "Motor_Open_ZYP.h"
#include "results_out.h"

namespace {

// The operations print each call as it happens, so the output holds every
// call in order between the cycles' field lines.
uint8_t PwmEnSet(uint8_t en) {
    // The hook returns a constant 0, so nothing a later cycle does can depend on state kept here.
    // The two leading spaces set hook lines apart from the cycle headers that RunCycles and
    // OpenLoop print.
    Line().s("  enSet ").u(en).end();
    return 0;
}
uint8_t PwmDirSet(uint8_t dir) {
    Line().s("  dirSet ").u(dir).end();
    return 0;
}
void PwmRun(float freq, float duty) {
    // Both floats go out in exact hexadecimal form, so a difference in the last bit shows: 1600.0f
    // prints as 0x1.9p+10.
    Line().s("  pwmSet ").f(freq).s(" ").f(duty).end();
}
void PwmRunCount(float freq, float duty, uint16_t num) {
    Line().s("  pwmSetCount ").f(freq).s(" ").f(duty).s(" ").u(num).end();
}

// Arguments of one cycle of the position loops.
struct LoopIn {
    // The tables fill this struct by position, so reordering or inserting a field silently shifts
    // the meaning of each row. The narrow integer types matter too: 65535 is the largest stepCount
    // a row can hold.
    uint8_t mode;
    uint8_t enable;
    uint8_t direction;
    uint16_t stepCount;
    float frequency;
    float dutyCycle;
    float speed;
    float currentAngle;
    uint8_t angleLock;
    float targetAngle;
};

// CloseLoop and StepCLoop present two modules under the same four names, Dev, kName, Cycle and
// Move, which is all that PositionLoop and RunCycles ask for. A further loop module can join by
// supplying these names and a device with the fields that LoopDev and PrintLoop use.
struct CloseLoop {
    using Dev = Motor_Close_ZYP_Dev;
    static constexpr const char* kName = "close";
    static uint8_t Cycle(Dev* d, const LoopIn& in) {
        return Motor_Close_Cycle(d, in.mode, in.enable, in.direction, in.stepCount, in.frequency,
                                 in.dutyCycle, in.speed, in.currentAngle, in.angleLock,
                                 in.targetAngle);
    }
    static uint8_t Move(Dev* d, float target, float current) {
        return Motor_MoveToAngleSteps(d, target, current);
    }
};

// MOTOR_STEP_C_ZYP takes angleLock from its owner, who writes it before the
// cycle.
struct StepCLoop {
    using Dev = MOTOR_STEP_C_ZYP_Dev;
    static constexpr const char* kName = "stepc";
    static uint8_t Cycle(Dev* d, const LoopIn& in) {
        // MSC_Cycle has no angleLock parameter, so the row's value can reach it only through this
        // field. It is written on each cycle because the rows switch between 0 and 1.
        d->angleLock = in.angleLock;
        return MSC_Cycle(d, in.mode, in.enable, in.direction, in.stepCount, in.frequency,
                         in.dutyCycle, in.speed, in.currentAngle, in.targetAngle);
    }
    static uint8_t Move(Dev* d, float target, float current) {
        return MSC_MoveToAngleSteps(d, target, current);
    }
};

// Builds a device with the printing hooks attached and known settings. Returning it by value gives
// each scenario its own state, so the scenarios can be reordered without one device's history
// reaching another.
template <typename Dev>
Dev LoopDev(uint16_t fullSteps, uint8_t microstepping, uint8_t autoPower) {
    // The empty braces matter: mode, direction, stepCount, positionFixFlag and the other fields
    // not set below are printed or read later and must not start out indeterminate.
    Dev d{};
    d.enSet = PwmEnSet;
    d.dirSet = PwmDirSet;
    d.pwmSet = PwmRun;
    d.pwmSetCount = PwmRunCount;
    d.enable = 1;
    d.frequency = 1600.0f;
    d.dutyCycle = 50.0f;
    d.speed = 60.0f;
    d.autoPower = autoPower;
    d.targetAngle = 10.0f;
    d.fullSteps = fullSteps;
    d.microstepping = microstepping;
    // The unlocked state is written by name, so it does not rest on the zero that the braces give.
    d.lock = __ZYP_UNLOCKED;
    return d;
}

template <typename Dev>
void PrintLoop(const Dev& d) {
    // One line per call, with the field order fixed by this chain. Both device types go through
    // the same chain, so their lines can be compared column by column.
    Line()
        .s("  mode=")
        .u(d.mode)
        .s(" en=")
        .u(d.enable)
        .s(" dir=")
        .u(d.direction)
        .s(" steps=")
        .u(d.stepCount)
        .s(" freq=")
        .f(d.frequency)
        .s(" duty=")
        .f(d.dutyCycle)
        .s(" speed=")
        .f(d.speed)
        .s(" auto=")
        .u(d.autoPower)
        .s(" fix=")
        .u(d.positionFixFlag)
        .s(" start=")
        .f(d.startAngle)
        .s(" target=")
        .f(d.targetAngle)
        .s(" lock=")
        .u(d.angleLock)
        .end();
}

// Runs the rows in order on one device. State carries over from row to row, so the result of a row
// depends on those before it, and moving a row changes the output after it.
template <typename M>
void RunCycles(typename M::Dev& d, const char* label, const LoopIn* cycles, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        Line().s(M::kName).s(" ").s(label).s(" cycle ").u(k).end();
        // The result is held in a variable because the hooks print while the cycle runs. Called
        // inside the chain below, the cycle would put its hook lines after "  ret=" and split that
        // line.
        const uint8_t ret = M::Cycle(&d, cycles[k]);
        Line().s("  ret=").u(ret).end();
        PrintLoop(d);
    }
}

template <typename M>
void PositionLoop() {
    using Dev = typename M::Dev;

    // A counted move, its corrections as the shaft comes near, the hold with
    // and without angleLock, continuous running, the quiet mode, power
    // switching, and inputs far outside their ranges.
    static const LoopIn kMoves[] = {
        {0, 1, 0, 400, 1600.0f, 50.0f, 60.0f, 350.0f, 0, 10.0f},
        {0, 1, 0, 400, 1600.0f, 50.0f, 60.0f, 30.0f, 0, 80.0f},
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 77.3f, 0, 80.0f},
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 79.9f, 0, 80.0f},
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 79.9f, 0, 80.0f},
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 85.0f, 0, 80.0f},
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 85.0f, 1, 80.0f},
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 79.95f, 1, 80.0f},
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 79.95f, 1, 80.0f},
        {0, 1, 1, 0, 1600.0f, 50.0f, 60.0f, 300.7f, 1, 80.0f},
        {0, 1, 1, 0, 1600.0f, 50.0f, 60.0f, 300.7f, 1, 725.3f},
        {0, 1, 1, 0, 1600.0f, 50.0f, 60.0f, 3.3f, 1, 725.3f},
        {0, 0, 1, 1599, 1600.0f, 50.0f, 37.7f, 359.9f, 0, 725.3f},
        {1, 0, 1, 1599, 1600.0f, 50.0f, 37.7f, 359.9f, 0, 725.3f},
        {1, 1, 0, 1599, 2.1f, 150.0f, 37.7f, 12.0f, 0, 725.3f},
        {1, 1, 0, 1599, 2.1f, -5.0f, 37.7f, 12.0f, 0, 725.3f},
        {1, 1, 0, 1599, 2.1f, 0.0f, 0.1f, 12.0f, 0, 725.3f},
        {2, 1, 0, 7, 2.1f, 0.0f, 0.1f, 12.0f, 0, 725.3f},
        {2, 1, 0, 8, 2.1f, 0.0f, 1.0f / 3.0f, 12.0f, 0, 725.3f},
        {3, 1, 0, 8, 2.1f, 0.0f, 1.0f / 3.0f, 12.0f, 0, 725.3f},
        {0, 1, 0, 0, 2.1f, 0.0f, 1.0f / 3.0f, 12.0f, 0, 725.3f},
        {0, 1, 0, 65535, 2.1f, 0.0f, 1.0f / 3.0f, 123.456f, 0, 1e30f},
        {0, 1, 0, 0, 2.1f, 0.0f, 3e38f, kNaNf, 1, kInff},
        {0, 1, 0, 0, 2.1f, 0.0f, 3e38f, kInff, 1, -kInff},
        {0, 1, 0, 7, kInff, kNaNf, 3e38f, -kInff, 0, kNaNf},
        {0, 1, 0, 0, kInff, kNaNf, kNaNf, 1e-30f, 0, -10.0f},
        {0, 1, 0, 3, 1e30f, 101.0f, kNaNf, 359.0f, 0, -1e-6f},
    };
    // The device is created inside the loop, so the three power settings meet the 27 rows from the
    // same starting state, apart from autoPower itself.
    for (uint8_t autoPower : {0, 1, 2}) {
        Dev d = LoopDev<Dev>(200, 8, autoPower);
        Line().s(M::kName).s(" moves, autoPower ").u(autoPower).end();
        RunCycles<M>(d, "moves", kMoves, sizeof(kMoves) / sizeof(kMoves[0]));
    }
    // The same cycles at odd, very fine and no resolutions.
    struct Resolution {
        // The field widths set the extremes used below: 65535 and 255 are the largest values that
        // fit.
        uint16_t fullSteps;
        uint8_t microstepping;
    };
    // The products are 7 * 3 = 21, 65535 * 255 = 16711425, which needs more than 16 bits, and
    // twice zero, once through each factor.
    for (Resolution r :
         {Resolution{7, 3}, Resolution{65535, 255}, Resolution{0, 8}, Resolution{200, 0}}) {
        Dev d = LoopDev<Dev>(r.fullSteps, r.microstepping, 1);
        Line().s(M::kName).s(" moves at ").u(r.fullSteps).s(" x ").u(r.microstepping).end();
        RunCycles<M>(d, "moves", kMoves, sizeof(kMoves) / sizeof(kMoves[0]));
    }

    // A shaft that never gets there: the hold counter stops at 255.
    {
        // Starting at 250 brings 255 within five counts, while two rounds of four cycles give
        // eight chances to count. The rows repeat the target of 10.0f that LoopDev stored and hold
        // the shaft at 20.0f, so no input changes between cycles.
        Dev d = LoopDev<Dev>(200, 8, 1);
        d.positionFixFlag = 250;
        d.stepCount = 5;
        static const LoopIn kStuck[] = {
            {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 20.0f, 1, 10.0f},
            {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 20.0f, 1, 10.0f},
            {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 20.0f, 1, 10.0f},
            {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 20.0f, 1, 10.0f},
        };
        for (int round = 0; round < 2; ++round) {
            RunCycles<M>(d, "stuck", kStuck, sizeof(kStuck) / sizeof(kStuck[0]));
            // Only the step count is put back. positionFixFlag keeps what the first round left, so
            // the second round continues from there.
            d.stepCount = 5;
        }
    }

    // Corrections over a grid of angles and resolutions.
    const float angles[] = {0.0f,   0.1f,     0.2249f, 0.3f,   10.0f,  12.0f,
                            179.9f, 180.0f,   190.0f,  190.5f, 350.0f, 359.7f,
                            359.9f, 359.999f, -5.0f,   400.0f, kNaNf,  kInff};
    const Resolution resolutions[] = {{200, 8}, {7, 3}, {65535, 255}, {1, 1}, {0, 0}};
    // Five resolutions with 18 targets and 18 current angles make 1620 moves. The angle 0.2249
    // lies just below 360 / (200 * 8) = 0.225.
    for (Resolution r : resolutions) {
        for (float target : angles) {
            for (float current : angles) {
                // A new device for each pair keeps one correction from influencing the next.
                Dev d = LoopDev<Dev>(r.fullSteps, r.microstepping, 0);
                // This value and the two below differ from what LoopDev sets. A move that leaves
                // stepCount alone therefore prints 9, which cannot be mistaken for a written 0,
                // and a hook line carrying 321.5 or 12.25 shows that the device's own settings
                // were passed on.
                d.stepCount = 9;
                d.frequency = 321.5f;
                d.dutyCycle = 12.25f;
                Line()
                    .s(M::kName)
                    .s(" move ")
                    .u(r.fullSteps)
                    .s("x")
                    .u(r.microstepping)
                    .s(" target=")
                    .f(target)
                    .s(" current=")
                    .f(current)
                    .end();
                // Move is called directly, without a cycle around it, so the output shows the
                // correction alone.
                const uint8_t ret = M::Move(&d, target, current);
                Line().s("  ret=").u(ret).s(" steps=").u(d.stepCount).end();
            }
        }
    }

    // Target reductions, each passed twice.
    const float targets[] = {359.99f, 360.0f,  725.5f,   23039.5f, 23040.0f, 1e6f,
                             1.3e8f,  1.35e8f, 3e9f,     1e30f,    3.4e38f,  kInff,
                             -kInff,  kNaNf,   -10.0f,   -370.0f,  -720.0f,  -1e-6f,
                             -3e9f,   -1e30f,  1.4e-45f, -1.4e-45f};
    // The list has values on both sides of 2^27 = 134217728, whole multiples of 360 such as 23040
    // = 64 * 360, magnitudes beyond int32_t, and the smallest subnormal float with either sign.
    for (float t : targets) {
        Dev d = LoopDev<Dev>(200, 8, 0);
        // Both passes share the device. The first brings a target that differs from the stored
        // 10.0f; the second repeats the same input on the state the first one left. A NaN target
        // differs from the stored value both times, since NaN never equals itself.
        for (int pass = 0; pass < 2; ++pass) {
            const LoopIn in{0, 1, 0, 0, 1600.0f, 50.0f, 60.0f, 10.0f, 0, t};
            Line().s(M::kName).s(" reduce ").f(t).s(" pass ").u(pass).end();
            const uint8_t ret = M::Cycle(&d, in);
            Line().s("  ret=").u(ret).s(" target=").f(d.targetAngle).end();
        }
    }

    // Pulse settings: speeds and frequencies over resolutions.
    const float values[] = {0.1f,  1.0f / 3.0f, 2.1f,  60.0f, 123.456f, 1e6f,
                            3e38f, -5.0f,       kInff, kNaNf, 1e-40f};
    for (Resolution r : resolutions) {
        for (float v : values) {
            Dev d = LoopDev<Dev>(r.fullSteps, r.microstepping, 0);
            // The device starts in the mode that the cycles below pass, so the first cycle brings
            // no change of mode.
            d.mode = 2;
            Line()
                .s(M::kName)
                .s(" pulse ")
                .u(r.fullSteps)
                .s("x")
                .u(r.microstepping)
                .s(" value=")
                .f(v)
                .end();
            // Apart from the speed, these arguments equal what the device already holds, so v is
            // the only new input. For v = 60.0f nothing is new at all.
            LoopIn in{2, 1, 0, 0, 1600.0f, 50.0f, v, 10.0f, 0, 10.0f};
            (void)M::Cycle(&d, in);
            // Printed now because the next cycle may overwrite these fields.
            Line().s("  by speed: freq=").f(d.frequency).s(" duty=").f(d.dutyCycle).end();
            in = LoopIn{2, 1, 0, 0, v, v, d.speed, 10.0f, 0, 10.0f};
            (void)M::Cycle(&d, in);
            // That cycle took v as both frequency and duty and passed the device's own speed back,
            // so the speed was not a new input unless it was NaN.
            Line().s("  by frequency: speed=").f(d.speed).s(" duty=").f(d.dutyCycle).end();
        }
    }
}

// The position loop's arguments without angles and lock, again filled by position.
struct OpenIn {
    uint8_t mode;
    uint8_t enable;
    uint8_t direction;
    uint16_t stepCount;
    float frequency;
    float dutyCycle;
    float speed;
};

void PrintOpen(const Motor_Open_ZYP_Dev& d) {
    Line()
        .s("  mode=")
        .u(d.mode)
        .s(" en=")
        .u(d.enable)
        .s(" dir=")
        .u(d.direction)
        .s(" steps=")
        .u(d.stepCount)
        .s(" freq=")
        .f(d.frequency)
        .s(" duty=")
        .f(d.dutyCycle)
        .s(" speed=")
        .f(d.speed)
        .end();
}

// Runs the 17 rows at each of four resolutions, with state carried along the rows as in RunCycles.
void OpenLoop() {
    static const OpenIn kCycles[] = {
        {0, 1, 0, 0, 1600.0f, 50.0f, 60.0f},     {0, 1, 0, 400, 1600.0f, 50.0f, 60.0f},
        {0, 1, 0, 400, 1600.0f, 50.0f, 37.7f},   {0, 1, 0, 1, 1600.0f, 50.0f, 37.7f},
        {0, 1, 0, 1, 1600.0f, 50.0f, 1.0f / 3},  {0, 0, 1, 1, 2.1f, 150.0f, 1.0f / 3},
        {1, 0, 1, 1, 2.1f, 150.0f, 1.0f / 3},    {1, 0, 1, 1, 2.1f, -5.0f, 1.0f / 3},
        {1, 1, 0, 1, 123.456f, 20.0f, 1.0f / 3}, {0, 1, 0, 250, 123.456f, 20.0f, 1.0f / 3},
        {2, 1, 0, 250, 123.456f, 20.0f, 99.0f},  {2, 1, 0, 3, 123.456f, 20.0f, 99.0f},
        {0, 1, 0, 65535, 1e30f, 20.0f, 99.0f},   {1, 1, 0, 65535, kInff, kNaNf, 99.0f},
        {1, 1, 0, 65535, kInff, kNaNf, 3e38f},   {1, 1, 0, 65535, kInff, kNaNf, kNaNf},
        {0, 1, 0, 1, 1600.0f, 50.0f, -kInff},
    };
    struct Resolution {
        uint16_t fullSteps;
        uint8_t microstepping;
    };
    for (Resolution r :
         {Resolution{200, 8}, Resolution{7, 3}, Resolution{65535, 255}, Resolution{0, 8}}) {
        // Filled here and not by LoopDev, which also writes autoPower and targetAngle. The
        // starting values equal the first row, so cycle 0 shows what happens when no input
        // changes.
        Motor_Open_ZYP_Dev d{};
        d.enSet = PwmEnSet;
        d.dirSet = PwmDirSet;
        d.pwmSet = PwmRun;
        d.pwmSetCount = PwmRunCount;
        d.enable = 1;
        d.frequency = 1600.0f;
        d.dutyCycle = 50.0f;
        d.speed = 60.0f;
        d.fullSteps = r.fullSteps;
        d.microstepping = r.microstepping;
        d.lock = __ZYP_UNLOCKED;
        Line().s("open at ").u(r.fullSteps).s(" x ").u(r.microstepping).end();
        for (size_t k = 0; k < sizeof(kCycles) / sizeof(kCycles[0]); ++k) {
            const OpenIn& in = kCycles[k];
            Line().s("open cycle ").u(k).end();
            // Held until the hooks have printed, for the same reason as in RunCycles.
            const uint8_t ret = Motor_Open_Cycle(&d, in.mode, in.enable, in.direction, in.stepCount,
                                                 in.frequency, in.dutyCycle, in.speed);
            Line().s("  ret=").u(ret).end();
            PrintOpen(d);
        }
    }
}

}  // namespace

// The order of the calls fixes the order of the output. Nothing here calls Flush, so the last
// lines can stay in g_out until the caller flushes.
void ResultsPwmLoops() {
    PositionLoop<CloseLoop>();
    PositionLoop<StepCLoop>();
    OpenLoop();
}

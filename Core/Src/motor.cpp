#include "motor.h"

#include <bit>
#include <cmath>

#include "can.h"
#include "rgf.h"
#include "spi.h"
#include "tim.h"

MOTOR_STEP_SPEED_T_C_ZYP_Dev MSSTC_Dev_1 = {
    .enSet = MSSTC_1_EnSet,
    .dirSet = MSSTC_1_DirSet,
    .start = MSSTC_1_Start,
    .stop = MSSTC_1_Stop,
    .setTimerCompare = MSSTC_1_SetTimerCompare,
    .timerFreq = 500000,  // half the step timer's 1 MHz count: a step is two compare events
    .fullSteps = 200,
    .microstepping = 8,
    .enable = 0,
    .direction = 0,
    .fullSpeed = 20,
    .unitDivision = 1,
    .acceleration = 100,
    .deceleration = 200,
    .mode = MSSTC_MODE_DISTANCE_CLOSE,
    .angleLock = 0.0f,
    .powerOnlyRun = 1,
    .turnBackAllowed = 1,
    .runState = MSSTC_STATE_STANDBY,
    .stepCountCurrent = 0,
    .accelSteps = 0,
    .accelLimit = 0,
    .decelSteps = 0,
    .decelStart = 0,
    .lock = __ZYP_UNLOCKED,
};

MT6816_ZYP_Dev MT6816_ZYP_Dev_1 = {
    .nssSet = MT6816_1_NSS_SET,
    .spiProcess = MT6816_1_SPI,
    .angleValue = 0,
    .angle = 0.0f,
    .angleLast = 0.0f,
    .angleStart = 0.0f,
    .angleTotal = 0.0f,
    .turnCount = 0,
    .start = 0,
    .error = 0,
    .zeroPoint = 0,
    .angleReverseDir = 1,
    .lock = __ZYP_UNLOCKED,
};

// ---------------------------------------------------------------- bindings

// Driver enable is active low.
uint8_t MSSTC_1_EnSet(uint8_t en) {
    HAL_GPIO_WritePin(MS_EN_GPIO_Port, MS_EN_Pin, en != 0U ? GPIO_PIN_RESET : GPIO_PIN_SET);
    return 0;
}

// Direction 1 is a low level.
uint8_t MSSTC_1_DirSet(uint8_t dir) {
    HAL_GPIO_WritePin(MS_DIR_GPIO_Port, MS_DIR_Pin, dir != 0U ? GPIO_PIN_RESET : GPIO_PIN_SET);
    return 0;
}

namespace {

// The toggling step output starts every run from low. A move ends after an
// odd number of compare events, which leaves the output's reference level
// high; enabling the output again from there would put a rising edge, an
// extra step, on the line before the first compare event.
void StepOutputFromLow(void) {
    TIM_OC_InitTypeDef oc = {};
    oc.Pulse = __HAL_TIM_GET_COMPARE(&MS_1_TIM, MS_1_TIM_CHANNEL);
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    oc.OCNPolarity = TIM_OCNPOLARITY_HIGH;
    oc.OCFastMode = TIM_OCFAST_DISABLE;
    oc.OCIdleState = TIM_OCIDLESTATE_RESET;
    oc.OCNIdleState = TIM_OCNIDLESTATE_RESET;
    oc.OCMode = TIM_OCMODE_FORCED_INACTIVE;
    HAL_TIM_OC_ConfigChannel(&MS_1_TIM, &oc, MS_1_TIM_CHANNEL);
    oc.OCMode = TIM_OCMODE_TOGGLE;
    HAL_TIM_OC_ConfigChannel(&MS_1_TIM, &oc, MS_1_TIM_CHANNEL);
}

// Once the last step is out, the next match ends its pulse (or finds the
// output low) and the compare events that finish the move put no further
// edge on the line. Toggling on would give the driver one step more than the
// move counts.
// Inlined into the compare callback, which then reads the record's address
// once.
[[gnu::always_inline]] inline void StepOutputEndIfLast(void) {
    if (__builtin_expect(MSSTC_Dev_1.runState == MSSTC_STATE_STOP, 0)) {
        PLATFORM_TIM_SetOutputCompareMode(MS_1_TIM_INSTANCE, MS_1_TIM_CHANNEL, TIM_OCMODE_INACTIVE);
    }
}

// Set while the step output's last pulse runs to its end after an emergency
// stop: the channel runs on, its interrupt off, until the next 100 ms cycle
// or start.
volatile uint8_t pulseEnding = 0U;

// The emergency stop's `stop` operation while a pulse is on the line: the
// pulse is a step the driver takes, so it is not cut short but ends at the
// next match, the shortest interval from now, and nothing toggles after.
void StopAfterPulse(void) {
    PLATFORM_TIM_SetOutputCompareMode(MS_1_TIM_INSTANCE, MS_1_TIM_CHANNEL, TIM_OCMODE_INACTIVE);
    __HAL_TIM_DISABLE_IT(&MS_1_TIM, MS_1_TIM_IT_CC);
    MSSTC_1_SetTimerCompare(MS_1_MIN_DELAY);
    __HAL_TIM_CLEAR_IT(&MS_1_TIM, MS_1_TIM_IT_CC);
    pulseEnding = 1U;
}

}  // namespace

// From a zero count; a channel that already runs refuses the start, so then
// only the count restarts, and the output toggles again if the end of a move
// had parked it. A stopped channel's compare flag may still be set from a
// match after its interrupt went off (speed mode at full speed, or a stop
// just after a match): it is stale, and taken as an event it would put the
// step count one compare event out of phase with the output.
void MSSTC_1_Start(void) {
    if (pulseEnding != 0U) {
        pulseEnding = 0U;
        HAL_TIM_OC_Stop_IT(&MS_1_TIM, MS_1_TIM_CHANNEL);
    }
    __HAL_TIM_SET_COUNTER(&MS_1_TIM, 0);
    if (HAL_TIM_GetChannelState(&MS_1_TIM, MS_1_TIM_CHANNEL) == HAL_TIM_CHANNEL_STATE_READY) {
        __HAL_TIM_CLEAR_IT(&MS_1_TIM, MS_1_TIM_IT_CC);
        StepOutputFromLow();
    } else {
        PLATFORM_TIM_SetOutputCompareMode(MS_1_TIM.Instance, MS_1_TIM_CHANNEL, TIM_OCMODE_TOGGLE);
    }
    HAL_TIM_OC_Start_IT(&MS_1_TIM, MS_1_TIM_CHANNEL);
}

void MSSTC_1_Stop(void) {
    HAL_TIM_OC_Stop_IT(&MS_1_TIM, MS_1_TIM_CHANNEL);
}

namespace {

// The interval the module last asked for. The timer's set-up leaves compare
// and reload at 65535, and only this operation changes them afterwards.
uint32_t intervalAsked = 65535U;

}  // namespace

// The next compare event comes `value` counts from now, and then every
// value + 1 counts: compare and reload both hold the value, limited to the
// timer's 16 bits and to the shortest interval the compare path can follow.
// Runs at every compare event, and most ask for the interval of the event
// before: then only the count restarts. Otherwise the three register writes
// go in one platform operation, and the handle keeps the period as
// __HAL_TIM_SET_AUTORELOAD does.
void MSSTC_1_SetTimerCompare(uint32_t value) {
    if (value == intervalAsked) {
        PLATFORM_TIM_SetCounter(MS_1_TIM_INSTANCE, 0U);
        return;
    }
    intervalAsked = value;
    // One comparison in range: below the floor the difference wraps high.
    if (value - MS_1_MIN_DELAY > 65535U - MS_1_MIN_DELAY) {
        value = (value < MS_1_MIN_DELAY) ? MS_1_MIN_DELAY : 65535U;
    }
    MS_1_TIM.Init.Period = value;
    PLATFORM_TIM_SetInterval(MS_1_TIM_INSTANCE, MS_1_TIM_CHANNEL, value);
}

void MT6816_1_NSS_SET(uint8_t level) {
    if (level == 0U) {
        HAL_GPIO_WritePin(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_PIN_RESET);
    } else if (level == 1U) {
        HAL_GPIO_WritePin(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_PIN_SET);
    }
}

uint8_t MT6816_1_SPI(uint8_t* data, uint16_t len, uint8_t rw) {
    if (rw == __ZYP_RW_R) {
        return static_cast<uint8_t>(HAL_SPI_Receive(&hspi1, data, len, 1000));
    }
    return static_cast<uint8_t>(HAL_SPI_Transmit(&hspi1, data, len, 1000));
}

// Step timer compare event, from the compare vector once it has taken the
// channel's flag.
void MSSTC_1_CompareEvent(void) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev* const d = &MSSTC_Dev_1;
    // At full speed in speed mode the output keeps toggling in hardware
    // without interrupts until a decelerating stop turns them on again.
    if (d->mode == MSSTC_MODE_SPEED_OPEN && d->runState == MSSTC_STATE_FULL) {
        __HAL_TIM_DISABLE_IT(&MS_1_TIM, MS_1_TIM_IT_CC);
        MSSTC_1_FreeRunning(true, MS_1_TIM.Init.Period, true);  // the interval it keeps
        return;
    }
    MSSTC_IRQHandler(d);
    StepOutputEndIfLast();
}

// The same event through the generic timer dispatch: only channel 1 of TIM1
// is the step timer's.
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim) {
    if (htim == &MS_1_TIM && htim->Channel == MS_1_TIM_ACTIVE_CHANNEL) {
        MSSTC_1_CompareEvent();
    }
}

// ---------------------------------------------------------------- position and following error

namespace {

constexpr int32_t kCountsPerTurn = 16384;  // the encoder's 14 bits
constexpr float kDegPerCount = 360.0f / static_cast<float>(kCountsPerTurn);
constexpr float kFollowMaxLimit = 3600.0f;
constexpr uint32_t kFollowMsLimit = 1000U;
constexpr uint8_t kRegSetZero = 25U;  // RGF_MOTOR_ANGLE_SET_ZERO

// The shaft's position from the encoder: counts since power-on, positive in
// direction 1 (the chip's own counting direction), a turn 16384 counts. Each
// reading adds the shortest way from the last one, so it follows every
// movement of the shaft between two readings of less than half a turn.
struct Position {
    bool known = false;
    uint16_t lastRaw = 0;
    int64_t counts = 0;  // 64 bits: no overflow in years of turning
};
Position position;

// The commanded position: microsteps of every pulse put out, signed by the
// direction, before the move that runs; and what is followed of that move.
struct Follow {
    int64_t stepsBefore = 0;  // commanded position at the move's start
    int64_t sign = 1;         // +1 a move in direction 1, -1 in direction 0
    int64_t countsAtStart = 0;
    bool active = false;  // a move is being followed
    float error = 0.0f;
    float peak = 0.0f;
    uint32_t over = 0;  // consecutive readings above the threshold
    // Speed mode at full speed: the pulses the timer puts out on its own.
    bool free = false;
    uint32_t freeNextUs = 0;  // when the output toggles next, as marked
    bool freeHigh = false;    // the output's level before that toggle
    uint32_t freeDelay = 0;   // timer counts a toggle, less one
    uint32_t freeSteps = 0;   // rising edges counted from stretches so far
    float max = 0.0f;         // the alarm setting in use, 0 off
    uint32_t readings = 3U;   // readings above it that raise the alarm
    uint32_t flagged = 0;     // consecutive readings the encoder flagged
    uint8_t lostBits = 0;     // error bits of an encoder lost in a move run on without it
};
Follow follow;

// Microseconds of the 1 ms tick's timer (1 MHz, 1000 counts a period): the
// millisecond count and the counter, read together.
uint32_t TickMicroseconds(void) {
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    uint32_t ms = HW_TIMER_ZYP_Dev_4.msN;
    const uint32_t cnt = __HAL_TIM_GET_COUNTER(&htim4);
    // A wrap whose interrupt has not run yet.
    if (__HAL_TIM_GET_FLAG(&htim4, TIM_FLAG_UPDATE) == SET && cnt < 500U) {
        ++ms;
    }
    if (primask == 0U) {
        __enable_irq();
    }
    return ms * 1000U + cnt;
}

// The step output's toggles in a free-running stretch, marked by when the
// next one comes (from the step timer's count: compare and reload hold the
// delay, so it toggles when the count reaches the delay) and the level
// before it. Two marks are a whole number of toggles apart, which the
// level tells exactly where the two clocks' microseconds leave it open.
struct FreeMark {
    uint32_t nextUs;
    bool high;
};

FreeMark FreeMarkNow(void) {
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    const uint32_t now = TickMicroseconds();
    const uint32_t count = __HAL_TIM_GET_COUNTER(&MS_1_TIM);
    const bool high = HAL_GPIO_ReadPin(MS_STEP_GPIO_Port, MS_STEP_Pin) == GPIO_PIN_SET;
    if (primask == 0U) {
        __enable_irq();
    }
    // At the delay the match has just toggled: the next is a period on.
    const uint32_t left =
        count < follow.freeDelay ? follow.freeDelay - count : follow.freeDelay + 1U;
    return {now + left, high};
}

// Rising edges on the output from the stretch's mark to `to`.
uint32_t FreeRises(const FreeMark& to) {
    const uint32_t period = follow.freeDelay + 1U;
    const uint32_t span = to.nextUs - follow.freeNextUs;
    uint32_t toggles = (span + period / 2U) / period;
    if (((toggles & 1U) != 0U) != (to.high != follow.freeHigh)) {
        // The two clocks left it a whole period open: the level decides.
        if (span >= toggles * period || toggles == 0U) {
            ++toggles;
        } else {
            --toggles;
        }
    }
    // Toggles from low are rises at even places, from high at odd ones.
    return follow.freeHigh ? toggles / 2U : (toggles + 1U) / 2U;
}

// Rising edges the timer has put out on its own since the stretch's mark.
uint32_t FreePulses(void) {
    if (!follow.free) {
        return 0U;
    }
    return FreeRises(FreeMarkNow());
}

// Steps put out in the running (or last) move.
uint32_t StepsIssued(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* d) {
    return d->stepCountCurrent + follow.freeSteps + FreePulses();
}

int64_t CommandedSteps(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* d) {
    if (!follow.active) {
        return follow.stepsBefore;
    }
    return follow.stepsBefore + follow.sign * static_cast<int64_t>(StepsIssued(d));
}

// The rises of the free-running stretch so far join the count, and the
// stretch goes on from a new mark: the 32-bit microsecond count wraps after
// 71 minutes, a speed-mode run may last longer.
void FreeFold(void) {
    const FreeMark mark = FreeMarkNow();
    follow.freeSteps += FreeRises(mark);
    follow.freeNextUs = mark.nextUs;
    follow.freeHigh = mark.high;
}

// A valid reading into the position; flagged readings (parity, no magnet)
// are skipped.
void PositionFromReading(const MT6816_ZYP_Dev* e) {
    if ((e->error & 0x03U) != 0U) {
        return;
    }
    const uint16_t raw = static_cast<uint16_t>(e->angleValue >> 2);
    if (!position.known) {
        position.known = true;
        position.counts =
            (static_cast<int32_t>(raw) - static_cast<int32_t>(e->zeroPoint) + kCountsPerTurn) %
            kCountsPerTurn;
    } else {
        int32_t delta = static_cast<int32_t>(raw) - static_cast<int32_t>(position.lastRaw);
        if (delta > kCountsPerTurn / 2) {
            delta -= kCountsPerTurn;
        } else if (delta <= -kCountsPerTurn / 2) {
            delta += kCountsPerTurn;
        }
        position.counts += delta;
    }
    position.lastRaw = raw;
}

// The alarm settings as taken: a value that is not a number, infinite or
// negative is refused (the register shows the value in use); others are
// cut to their range.
void FollowSettingsTake(void) {
    const float max = RGF_MOTOR_FOLLOW_ERR_MAX;
    if (std::isfinite(max) && max >= 0.0f) {
        follow.max = max > kFollowMaxLimit ? kFollowMaxLimit : max;
    }
    RGF_MOTOR_FOLLOW_ERR_MAX = follow.max;
    const float ms = RGF_MOTOR_FOLLOW_ERR_MS;
    if (std::isfinite(ms) && ms >= 0.0f) {
        const uint32_t n = RGF_ToU32(ms);
        follow.readings = n < 1U ? 1U : (n > kFollowMsLimit ? kFollowMsLimit : n);
    }
    RGF_MOTOR_FOLLOW_ERR_MS = static_cast<float>(follow.readings);
}

void FollowStart(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* d) {
    follow.stepsBefore = CommandedSteps(d);
    follow.sign = d->direction == 1U ? 1 : -1;
    follow.countsAtStart = position.counts;
    follow.active = true;
    follow.error = 0.0f;
    follow.peak = 0.0f;
    follow.over = 0U;
    follow.flagged = 0U;
    follow.lostBits = 0U;
    follow.free = false;
    follow.freeSteps = 0U;
}

// The move is over: its pulses join the commanded position.
void FollowEnd(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* d) {
    if (follow.active) {
        follow.stepsBefore = CommandedSteps(d);
        follow.active = false;
        follow.free = false;
    }
}

}  // namespace

// The timer puts out pulses on its own from now (speed mode at full speed),
// a toggle every `delay` + 1 counts; and, with `on` false, no more.
void MSSTC_1_FreeRunning(bool on, uint32_t delay, bool atEvent) {
    if (follow.free) {
        FreeFold();
    }
    follow.free = on;
    if (on) {
        follow.freeDelay = delay;
        const FreeMark mark = FreeMarkNow();
        follow.freeNextUs = mark.nextUs;
        follow.freeHigh = mark.high;
        // The event that starts the stretch is not the module's: its pulse
        // counts here, unless the module counted it at its rise already (a
        // fall after a counting rise).
        if (atEvent && (mark.high || MSSTC_PulseToggle != 0U)) {
            follow.freeSteps += 1U;
        }
    }
}

// ---------------------------------------------------------------- start-up

namespace {

// Encoder state into the registers.
void EncoderToRegisters(void) {
    const MT6816_ZYP_Dev& e = MT6816_ZYP_Dev_1;
    RGF_MOTOR_ANGLE_ZERO = static_cast<float>(e.zeroPoint);
    RGF_MOTOR_ANGLE = e.angle;
    RGF_MOTOR_ANGLE_ERR = static_cast<float>(e.error);
    RGF_MOTOR_ANGLE_ANGLE_START = e.angleStart;
    RGF_MOTOR_ANGLE_TURN_COUNT = static_cast<float>(e.turnCount);
    RGF_MOTOR_ANGLE_ANGLE_TOTAL = e.angleTotal;
    RGF_MOTOR_ANGLE_START = static_cast<float>(e.start);
}

// Microstep select inputs: 8 low/low, 16 high/high, 32 low/high, 64 high/low;
// MS_MS1 first. Other values leave both alone.
void MicrostepPinsSet(uint32_t microsteps) {
    GPIO_PinState ms1;
    GPIO_PinState ms2;
    switch (microsteps) {
        case 8:
            ms1 = GPIO_PIN_RESET;
            ms2 = GPIO_PIN_RESET;
            break;
        case 16:
            ms1 = GPIO_PIN_SET;
            ms2 = GPIO_PIN_SET;
            break;
        case 32:
            ms1 = GPIO_PIN_RESET;
            ms2 = GPIO_PIN_SET;
            break;
        case 64:
            ms1 = GPIO_PIN_SET;
            ms2 = GPIO_PIN_RESET;
            break;
        default:
            return;
    }
    HAL_GPIO_WritePin(MS_MS1_GPIO_Port, MS_MS1_Pin, ms1);
    HAL_GPIO_WritePin(MS_MS2_GPIO_Port, MS_MS2_Pin, ms2);
}

// The driver's select inputs set only these resolutions.
bool MicrostepsSelectable(uint32_t microsteps) {
    return microsteps == 8U || microsteps == 16U || microsteps == 32U || microsteps == 64U;
}

// A fault into RGF_SYS_ERROR and onto the bus as the protocol's fault report.
// The frame is queued with interrupts held off: a bus interrupt answering a
// request could otherwise pick the same free transmit mailbox. Faults arise
// only in the main loop while the motor stands, so no step is held back
// meanwhile.
void FaultRaise(uint8_t code, uint8_t severity, float value) {
    RGF_SYS_ERROR = static_cast<float>(code);
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    CAN_FaultReport(&CAN_ZYP_Dev_1, code, severity, value);
    if (primask == 0U) {
        __enable_irq();
    }
}

// Ends the move at once, with interrupts held so that no compare event comes
// between, and counts what the driver takes: a match whose interrupt has
// not run yet is the module's first; then a pulse on the line whose rise the
// module has not counted (the second event of its pair still to come) is one
// step more. That pulse runs to its end rather than being cut short (a cut
// pulse could be too short for the driver yet counted). In a free-running
// stretch the timer's rises are counted up to now, the high one included.
void ScramCounted(MOTOR_STEP_SPEED_T_C_ZYP_Dev* d) {
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    if (__HAL_TIM_GET_IT_SOURCE(&MS_1_TIM, MS_1_TIM_IT_CC) == SET &&
        __HAL_TIM_GET_FLAG(&MS_1_TIM, TIM_FLAG_CC1) == SET) {
        __HAL_TIM_CLEAR_IT(&MS_1_TIM, MS_1_TIM_IT_CC);
        MSSTC_1_CompareEvent();
    }
    const bool high = HAL_GPIO_ReadPin(MS_STEP_GPIO_Port, MS_STEP_Pin) == GPIO_PIN_SET;
    bool uncounted = false;
    if (follow.free) {
        MSSTC_1_FreeRunning(false, 0U);
    } else {
        uncounted = high && MSSTC_PulseToggle == 1U;
    }
    void (*const stop)(void) = d->stop;
    if (high) {
        d->stop = StopAfterPulse;
    }
    MSSTC_Scram(d);
    d->stop = stop;
    if (uncounted) {
        d->stepCountCurrent = d->stepCountCurrent + 1U;
    }
    if (primask == 0U) {
        __enable_irq();
    }
}

// A closed-loop move that has just ended in its position check: a fault when
// the shaft was left two or more steps off. An overshoot kept because
// turning back is not allowed is the record's choice, not a fault.
void FaultIfGivenUp(const MOTOR_STEP_SPEED_T_C_ZYP_Dev* d) {
    const int32_t diff = MSSTC_StepDiff;
    if (diff >= -1 && diff <= 1) {
        return;
    }
    const float value = static_cast<float>(diff);
    if (MSSTC_CelCountErrCount > MSSTC_MAX_CORRECTIONS) {
        FaultRaise(MSSTC_1_FAULT_GAVE_UP, CAN_FAULT_SEVERITY_CRITICAL, value);
    } else if (diff >= 2 || d->turnBackAllowed == 1U) {
        FaultRaise(MSSTC_1_FAULT_POSITION_LOST, CAN_FAULT_SEVERITY_CRITICAL, value);
    }
}

// Takes the run command and clears it as one step, so that a command a bus
// interrupt writes between the two is kept for the next cycle, not lost.
// With `stopsOnly` only a stop (2 or 3) is taken, and only while a move runs;
// anything else stays for the 100 ms cycle. Returns 0 when nothing was taken.
uint8_t RunCommandTake(bool stopsOnly) {
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    const float command = RGF_MOTOR_RUN;
    uint8_t taken = RGF_ToU8(command);
    if (stopsOnly && ((taken != 2U && taken != 3U) || MSSTC_IsRunning(&MSSTC_Dev_1) == 0U)) {
        taken = 0U;
    } else {
        RGF_MOTOR_RUN = 0.0f;
    }
    if (primask == 0U) {
        __enable_irq();
    }
    return taken;
}

// Set while the 100 ms cycle works on the motion record (a plan, a position
// check, a start): the 1 ms tick then leaves a stop to the cycle, which takes
// it itself, so the two never act on the record at once.
volatile uint8_t cycleBusy = 0U;

// Set by a decelerating stop: the move ends where its ramp ends, without a
// position check, however far that is from the target.
volatile uint8_t stopRequested = 0U;

// Set by the 1 ms tick when it finds a start waiting for the 100 ms cycle: a
// stop that overwrites it ends a move that never put a pulse out.
volatile uint8_t startWaiting = 0U;

// A stop command acting on the motion record; an idle motor is left alone.
// One before the first pulse is an emergency stop: there is no speed to ramp
// down from.
// The decelerating stop ramps down from acceleration or full speed. A move
// already ramping down to its end goes on as it is (ramping down again from
// there would lengthen the move), and a correction, which runs at the ramp's
// last speed, ends at once; neither is followed by a position check.
void StopCommand(uint8_t command) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev* const d = &MSSTC_Dev_1;
    if (d->runState == MSSTC_STATE_STANDBY) {
        // A stop that overtook a start not yet taken ends that move, which
        // put nothing out.
        if (startWaiting != 0U) {
            d->stepCountCurrent = 0U;
            follow.freeSteps = 0U;
        }
        return;
    }
    const bool high = HAL_GPIO_ReadPin(MS_STEP_GPIO_Port, MS_STEP_Pin) == GPIO_PIN_SET;
    // Nothing out yet: there is no speed to ramp down from.
    const bool noPulse = !follow.free && !high && MSSTC_PulseToggle == 0U && StepsIssued(d) == 0U;
    if (command == 2U || (d->runState == MSSTC_STATE_ACCEL && noPulse)) {
        ScramCounted(d);
        stopRequested = 0U;
        return;
    }
    if (follow.free) {
        // The compare events take over again with every rise counted; a
        // pulse on the line is the module's to count, at its fall.
        MSSTC_1_FreeRunning(false, 0U);
        MSSTC_PulseToggle = 0U;
        if (high) {
            follow.freeSteps -= 1U;
        }
    }
    switch (d->runState) {
        case MSSTC_STATE_ACCEL:
        case MSSTC_STATE_FULL:
            // The interval in force restarts now, as the stop's start
            // restarts it once the ramp is computed: no second match comes
            // meanwhile.
            __HAL_TIM_SET_COUNTER(&MS_1_TIM, 0);
            stopRequested = 1U;
            MSSTC_Stop(d);
            StepOutputEndIfLast();  // a one-step ramp ends in the stop's own pass
            // Speed mode suspends the compare interrupt at full speed; a
            // match it left flagged meanwhile is no event of the ramp.
            if (__HAL_TIM_GET_IT_SOURCE(&MS_1_TIM, MS_1_TIM_IT_CC) == RESET) {
                __HAL_TIM_CLEAR_IT(&MS_1_TIM, MS_1_TIM_IT_CC);
                __HAL_TIM_ENABLE_IT(&MS_1_TIM, MS_1_TIM_IT_CC);
            }
            break;
        case MSSTC_STATE_DECEL:
            if (MSSTC_StepDiff != 0) {
                ScramCounted(d);  // a correction
            } else {
                stopRequested = 1U;
            }
            break;
        case MSSTC_STATE_STOP:
            stopRequested = 1U;
            break;
        case MSSTC_STATE_COMPENSATE:
            MSSTC_Scram(d);  // every step is out; the check is skipped
            break;
        default:
            break;
    }
}

// A start from standby. Settings that plan no move, or a driver that would
// stay switched off, refuse it before any pulse with a fault of their own, and
// the step counter reads 0: nothing of the previous move stands for this one.
// A start while a move runs changes nothing, not even the turn tracking the
// running move's check depends on.
void StartCommand(void) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev* const d = &MSSTC_Dev_1;
    MT6816_ZYP_Dev* const e = &MT6816_ZYP_Dev_1;
    if (MSSTC_IsRunning(d) != 0U) {
        return;
    }
    const float countReg = RGF_MOTOR_STEP_COUNT;
    const uint32_t steps = RGF_ToU32(countReg);
    uint8_t refused = 0U;
    float value = 0.0f;
    if (steps == 0U) {
        refused = MSSTC_1_FAULT_NO_STEPS;
        value = countReg;
    } else if (d->fullSpeed == 0U) {
        refused = MSSTC_1_FAULT_NO_SPEED;
        value = RGF_MOTOR_SPEED;
    } else if (d->fullSteps * d->microstepping == 0U) {
        refused = MSSTC_1_FAULT_NO_RESOLUTION;
        value = (d->fullSteps != 0U && d->microstepping == 0U) ? RGF_MOTOR_MICROSTEPPING
                                                               : RGF_MOTOR_FULL_STEPS;
    } else if (d->powerOnlyRun != 1U && d->enable == 0U) {
        refused = MSSTC_1_FAULT_DRIVER_OFF;
        value = RGF_MOTOR_AUTO_POWER;
    }
    if (refused != 0U) {
        d->stepCountCurrent = 0U;
        follow.freeSteps = 0U;
        FaultRaise(refused, CAN_FAULT_SEVERITY_WARN, value);
        return;
    }
    MT6816_TurnCountOffsetStart(e, d->direction);
    stopRequested = 0U;
    FollowStart(d);
    MSSTC_Move(d, steps, e->angleStart);
    if (MSSTC_IsRunning(d) != 0U) {
        RGF_SYS_ERROR = 0.0f;  // a fault stands until the next move starts
    } else {
        follow.active = false;  // nothing was put out
    }
}

}  // namespace

// On the 1 ms tick, in its interrupt: a stop written while a move runs acts
// within a millisecond, however long the main loop is held (a Modbus answer
// goes out byte by byte for up to 18 ms). It shares the other peripheral
// interrupts' priority, so no compare or bus interrupt runs meanwhile.
void MSSTC_1_CommandTick(void) {
    // Almost always 0: one load and compare.
    if (std::bit_cast<uint32_t>(RGF_MOTOR_RUN) == 0U || cycleBusy != 0U) {
        return;
    }
    const uint8_t command = RunCommandTake(true);
    if (command != 0U) {
        StopCommand(command);
    } else if (MSSTC_IsRunning(&MSSTC_Dev_1) == 0U && RGF_ToU8(RGF_MOTOR_RUN) == 1U) {
        startWaiting = 1U;
    }
}

bool MSSTC_1_RefusedWhileMoving(uint8_t index) {
    if (index >= RGF_SIZE || MSSTC_IsRunning(&MSSTC_Dev_1) == 0U) {
        return false;
    }
    rgf[index] = 0.0f;
    FaultRaise(MSSTC_1_FAULT_BUSY, CAN_FAULT_SEVERITY_WARN, static_cast<float>(index));
    return true;
}

void MT6816_1_Init(void) {
    MT6816_ReadAngleFull(&MT6816_ZYP_Dev_1);
    HAL_Delay(100);
    MT6816_ReadAngleFull(&MT6816_ZYP_Dev_1);
    PositionFromReading(&MT6816_ZYP_Dev_1);
    RGF_MOTOR_ANGLE_SET_ZERO = 0.0f;
    EncoderToRegisters();
}

void MSSTC_1_Init(void) {
    MT6816_1_Init();
    MSSTC_EventLatency = MS_1_EVENT_LATENCY;

    HAL_GPIO_WritePin(MS_SP_GPIO_Port, MS_SP_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(MS_MS1_GPIO_Port, MS_MS1_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(MS_MS2_GPIO_Port, MS_MS2_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(MS_EN_GPIO_Port, MS_EN_Pin, GPIO_PIN_SET);  // driver released

    RGF_MOTOR_FOLLOW_ERR_MS = static_cast<float>(follow.readings);
    RGF_MOTOR_FREQUENCY = 26.666666f;
    RGF_MOTOR_DUTY_CYCLE = 50.0f;

    const MOTOR_STEP_SPEED_T_C_ZYP_Dev& d = MSSTC_Dev_1;
    RGF_MOTOR_FULL_STEPS = static_cast<float>(d.fullSteps);
    RGF_MOTOR_MICROSTEPPING = static_cast<float>(d.microstepping);
    RGF_MOTOR_ENABLE = static_cast<float>(d.enable);
    RGF_MOTOR_DIRECTION = static_cast<float>(d.direction);
    RGF_MOTOR_SPEED = static_cast<float>(d.fullSpeed);
    RGF_MOTOR_UNIT_DIVISION = static_cast<float>(d.unitDivision);
    RGF_MOTOR_ACCELERATION = static_cast<float>(d.acceleration);
    RGF_MOTOR_DECELERATION = static_cast<float>(d.deceleration);
    RGF_MOTOR_MODE = static_cast<float>(d.mode);
    RGF_MOTOR_ANGLE_LOCK_TARGET = d.angleLock;
    RGF_MOTOR_AUTO_POWER = static_cast<float>(d.powerOnlyRun);
    RGF_MOTOR_RUN_STATE = static_cast<float>(d.runState);

    RGF_MOTOR_RUN = 1.0f;
    RGF_MOTOR_STEP_COUNT = 1600.0f;
}

// ---------------------------------------------------------------- 100 ms cycle

namespace {

// Ends the followed move at once, with a critical fault.
void FollowScram(uint8_t code, float value) {
    ScramCounted(&MSSTC_Dev_1);
    stopRequested = 0U;
    FaultRaise(code, CAN_FAULT_SEVERITY_CRITICAL, value);
}

// At each reading of a followed move: the following error, its peak, and
// the stall alarm, which stops the move at once, without a correction.
// Readings the encoder flags (no magnet, parity) count for nothing; as many
// in a row as the alarm counts mean the encoder is lost, which stops a move
// that depends on it: closed loop, or the alarm on.
void FollowReading(const MT6816_ZYP_Dev* e) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev* const d = &MSSTC_Dev_1;
    const uint32_t perTurn = d->fullSteps * d->microstepping;
    if (!follow.active || d->runState == MSSTC_STATE_STANDBY || perTurn == 0U) {
        return;
    }
    const uint8_t bits = static_cast<uint8_t>(e->error & 0x03U);
    if (bits != 0U) {
        if (follow.lostBits == 0U && ++follow.flagged >= follow.readings) {
            if (d->mode == MSSTC_MODE_DISTANCE_CLOSE || follow.max > 0.0f) {
                FollowScram(MSSTC_1_FAULT_ENCODER_LOST, static_cast<float>(bits));
            } else {
                follow.lostBits = bits;  // reported when the move ends
            }
        }
        return;
    }
    follow.flagged = 0U;
    const float commanded =
        static_cast<float>(StepsIssued(d)) * 360.0f / static_cast<float>(perTurn);
    const float travel =
        static_cast<float>(follow.sign * (position.counts - follow.countsAtStart)) * kDegPerCount;
    const float error = commanded - travel;
    const float size = std::fabs(error);
    follow.error = error;
    follow.peak = size > follow.peak ? size : follow.peak;
    if (follow.max > 0.0f && size > follow.max) {
        if (++follow.over >= follow.readings) {
            FollowScram(MSSTC_1_FAULT_STALL, error);
        }
    } else {
        follow.over = 0U;
    }
}

}  // namespace

// While a move is tracked the encoder is read every millisecond, so that the
// shaft turns less than half a revolution between two readings at any speed
// the step timer reaches (25000 steps/s, 5.6 degrees a millisecond at 8
// microsteps; 56 even at the module's own floor of 2 counts): the turn count
// cannot alias.
void MT6816_1_TrackCycle(void) {
    MT6816_ZYP_Dev* const e = &MT6816_ZYP_Dev_1;
    if (e->start == 1U) {
        MT6816_ReadAngleFull(e);
        MT6816_TurnCountOffset(e);
        PositionFromReading(e);
        FollowReading(e);
    }
}

void MT6816_1_UpdateCycle(void) {
    MT6816_ReadAngleFull(&MT6816_ZYP_Dev_1);
    MT6816_TurnCountOffset(&MT6816_ZYP_Dev_1);
    PositionFromReading(&MT6816_ZYP_Dev_1);
    // A new zero during a move would move the target of its position check.
    if (RGF_ToU8(RGF_MOTOR_ANGLE_SET_ZERO) == 1U && !MSSTC_1_RefusedWhileMoving(kRegSetZero)) {
        RGF_MOTOR_ANGLE_SET_ZERO = 0.0f;
        MT6816_SetZeroPoint(&MT6816_ZYP_Dev_1);
        // The present position is 0 from now on.
        position.known = true;
        position.lastRaw = MT6816_ZYP_Dev_1.zeroPoint;
        position.counts = 0;
    }
    EncoderToRegisters();
}

void MSSTC_1_Cycle(void) {
    MOTOR_STEP_SPEED_T_C_ZYP_Dev* const d = &MSSTC_Dev_1;
    MT6816_ZYP_Dev* const e = &MT6816_ZYP_Dev_1;
    cycleBusy = 1U;
    FollowSettingsTake();

    // Settings reach the motion record only while the motor is idle.
    if (MSSTC_IsRunning(d) == 0U) {
        d->fullSteps = RGF_ToU32(RGF_MOTOR_FULL_STEPS);

        // Only a resolution the select inputs can set reaches the record, so
        // that the plan and the check count the steps the driver takes. 0
        // is taken too: no move starts without a resolution. Any other value
        // is refused, and the register shows the resolution kept.
        const float mReg = RGF_MOTOR_MICROSTEPPING;
        const uint32_t m = RGF_ToU32(mReg);
        if (m != d->microstepping) {
            if (MicrostepsSelectable(m)) {
                d->microstepping = m;
                d->enSet(0);  // released while the select inputs change
                MicrostepPinsSet(m);
                if (d->powerOnlyRun == 0U) {
                    d->enSet(d->enable);
                }
            } else if (m == 0U) {
                d->microstepping = 0U;
            } else {
                RGF_MOTOR_MICROSTEPPING = static_cast<float>(d->microstepping);
                FaultRaise(MSSTC_1_FAULT_MICROSTEPS_REFUSED, CAN_FAULT_SEVERITY_WARN, mReg);
            }
        }

        const uint8_t en = RGF_ToU8(RGF_MOTOR_ENABLE);
        if (en != d->enable) {
            d->enable = en;
            if (d->powerOnlyRun == 0U) {
                d->enSet(en);
            }
        }

        const uint8_t dir = RGF_ToU8(RGF_MOTOR_DIRECTION);
        if (dir != d->direction) {
            d->direction = dir;
            d->dirSet(dir);
            // The encoder counts in the new direction; turn tracking restarts.
            MT6816_TurnCountOffsetStart(e, dir);
            MT6816_TurnCountOffsetStop(e);
        }

        d->fullSpeed = RGF_ToU32(RGF_MOTOR_SPEED);
        d->unitDivision = RGF_ToU32(RGF_MOTOR_UNIT_DIVISION);
        d->acceleration = RGF_ToU32(RGF_MOTOR_ACCELERATION);
        d->deceleration = RGF_ToU32(RGF_MOTOR_DECELERATION);
        d->mode = RGF_ToU8(RGF_MOTOR_MODE);

        const float lock = static_cast<float>(RGF_ToU16(RGF_MOTOR_ANGLE_LOCK_TARGET));
        if (lock != d->angleLock) {
            d->angleLock = lock;
        }

        const uint8_t p = RGF_ToU8(RGF_MOTOR_AUTO_POWER);
        if (p != d->powerOnlyRun) {
            d->powerOnlyRun = p;
            d->enSet(p == 0U ? d->enable : 0U);
        }
    }

    // A stop that arrived since the last tick acts before the check. A
    // stopped closed-loop move ends where its ramp ended: no check.
    const uint8_t stop = RunCommandTake(true);
    if (stop != 0U) {
        StopCommand(stop);
    }
    MT6816_1_UpdateCycle();
    if (stopRequested != 0U) {
        // Not handed to the check: the compare interrupt may park the move
        // for it at any moment, and the next cycle ends it then.
        if (d->runState == MSSTC_STATE_COMPENSATE) {
            MSSTC_Scram(d);
        }
    } else {
        // In the closed mode only the check ends a move in this window (the
        // compare interrupt parks it for the check, the tick is held off), so
        // a move that was on and is now over has just been checked.
        // The check waits for a reading the encoder does not flag: flagged
        // ones go on until the encoder counts as lost, which ends the move.
        const bool moving = d->runState != MSSTC_STATE_STANDBY;
        if ((e->error & 0x03U) == 0U) {
            MSSTC_UpdateAngle(d, e->turnCount, e->angleStart + e->angleTotal);
        }
        if (moving && d->mode == MSSTC_MODE_DISTANCE_CLOSE && d->runState == MSSTC_STATE_STANDBY) {
            FaultIfGivenUp(d);
        }
    }

    // A speed-mode run follows the speed register at once, without a ramp.
    if (d->mode == MSSTC_MODE_SPEED_OPEN) {
        const uint32_t speed = RGF_ToU32(RGF_MOTOR_SPEED);
        if (speed != d->fullSpeed) {
            d->fullSpeed = speed;
            // The rises at the old pace are counted before the timer
            // restarts at the new one.
            const bool free = follow.free;
            if (free) {
                MSSTC_1_FreeRunning(false, 0U);
            }
            MSSTC_UpdateFullSpeed(d);
            if (free) {
                MSSTC_1_FreeRunning(true, MS_1_TIM.Init.Period);
            }
        }
    }

    const uint8_t command = RunCommandTake(false);
    if (command == 1U) {
        StartCommand();
    } else if (command == 2U || command == 3U) {
        StopCommand(command);
    }
    startWaiting = 0U;
    // The last pulse of an emergency stop has ended: the channel stops.
    if (pulseEnding != 0U && HAL_GPIO_ReadPin(MS_STEP_GPIO_Port, MS_STEP_Pin) == GPIO_PIN_RESET) {
        pulseEnding = 0U;
        HAL_TIM_OC_Stop_IT(&MS_1_TIM, MS_1_TIM_CHANNEL);
    }

    // Turn tracking ends in the first cycle after a move.
    if (d->runState == MSSTC_STATE_STANDBY) {
        stopRequested = 0U;
        // A move that ran on without its encoder (open loop, alarm off)
        // does not end as a success.
        if (follow.active && follow.lostBits != 0U) {
            FaultRaise(MSSTC_1_FAULT_ENCODER_LOST, CAN_FAULT_SEVERITY_WARN,
                       static_cast<float>(follow.lostBits));
        }
        FollowEnd(d);
        if (e->start == 1U) {
            MT6816_TurnCountOffsetStop(e);
        }
    }

    RGF_MOTOR_ENABLE = static_cast<float>(d->enable);
    RGF_MOTOR_DIRECTION = static_cast<float>(d->direction);
    RGF_MOTOR_RUN_STATE = static_cast<float>(d->runState);
    RGF_MOTOR_CURRENT_STEPS = static_cast<float>(StepsIssued(d));
    RGF_MOTOR_ACCEL_STEPS = static_cast<float>(d->accelSteps);
    RGF_MOTOR_ACCEL_LIMIT = static_cast<float>(d->accelLimit);
    RGF_MOTOR_DECEL_STEPS = static_cast<float>(d->decelSteps);
    RGF_MOTOR_DECEL_START = static_cast<float>(d->decelStart);
    if (follow.free) {
        FreeFold();
    }
    RGF_MOTOR_POSITION = static_cast<float>(position.counts) * kDegPerCount;
    RGF_MOTOR_POSITION_STEPS = static_cast<float>(CommandedSteps(d));
    RGF_MOTOR_FOLLOW_ERR = follow.error;
    RGF_MOTOR_FOLLOW_ERR_PEAK = follow.peak;
    cycleBusy = 0U;
}

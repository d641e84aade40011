// The simulated microcontroller: event order, interrupt controller, timers,
// SysTick delay and GPIO.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "main.h"
#include "mcu.h"

namespace {

using vsim::ExcOf;
using vsim::Mcu;
using vsim::Time;

constexpr Time kUs = 1000;
constexpr Time kMs = 1000000;

// A fresh microcontroller's engines alone, with the board's clock tree
// (72 MHz core, APB1 at 36 MHz with its timers at 72 MHz); handlers take no
// time unless asked.
Mcu& Fresh(const vsim::IsrTiming& isr = vsim::IsrTiming()) {
    Mcu::Config cfg;
    cfg.isr = isr;
    Mcu& m = vsim::resetMcu(cfg, false);
    m.sysclk = m.hclk = m.pclk2 = 72000000;
    m.pclk1 = 36000000;
    return m;
}

// A fresh chip, registers and all, brought to the board's clock tree by the
// firmware's own start-up steps (the crystal and the PLL take their time).
Mcu& Board() {
    Mcu::Config cfg;
    cfg.isr = vsim::IsrTiming();
    Mcu& m = vsim::resetMcu(cfg);
    HAL_Init();
    SystemClock_Config();
    EXPECT_EQ(m.hclk, 72000000u);
    EXPECT_EQ(m.pclk1, 36000000u);
    return m;
}

TEST(Scheduler, SameInstantFiresInRegistrationOrderBeforeTimeMoves) {
    vsim::Scheduler s;
    std::vector<std::pair<char, Time>> fired;
    vsim::Event a([&] { fired.push_back({'a', s.now()}); });
    vsim::Event b([&] {
        fired.push_back({'b', s.now()});
        if (fired.size() < 3) {
            s.schedule(&a, s.now());  // again at this instant
        }
    });
    vsim::Event c([&] { fired.push_back({'c', s.now()}); });
    s.add(&a);
    s.add(&b);
    s.add(&c);
    s.schedule(&c, 10);
    s.schedule(&b, 10);
    s.schedule(&a, 20);
    s.fireNext();
    EXPECT_EQ(s.now(), 10u);
    const std::vector<std::pair<char, Time>> want = {{'b', 10}, {'c', 10}, {'a', 10}};
    EXPECT_EQ(fired, want);
    EXPECT_EQ(s.next(), vsim::kForever);  // a's later time was replaced
}

// A node run in steps stops at the step's end also inside a wait; what the
// machine hands it there (a frame that ends later) must fire at its own time,
// not when the wait ends, and the thread's time must not count the wait twice.
TEST(Scheduler, WhatArrivesAtTheBoundFiresAtItsTimeInsideAWait) {
    struct Case {
        const char* wait;
        Time arrives;
    };
    for (const Case c : {Case{"runThread", 40}, Case{"runThread", 30}, Case{"advance", 40},
                         Case{"advance", 99}, Case{"runThread-after-event", 45}}) {
        SCOPED_TRACE(std::string(c.wait) + " " + std::to_string(c.arrives));
        Mcu& m = Fresh();
        Time firedAt = 0;
        vsim::Event frame([&] { firedAt = m.now(); });
        vsim::Event early([] {});
        m.sched.add(&frame);
        m.sched.add(&early);
        int pauses = 0;
        m.sched.setLimit(30);
        m.sched.onLimit([&] {
            ++pauses;
            m.sched.schedule(&frame, c.arrives);
            m.sched.setLimit(1000);
        });
        const std::string wait = c.wait;
        if (wait == "advance") {
            m.advance(100);
        } else {
            if (wait == "runThread-after-event") {
                m.sched.schedule(&early, 60);  // due after the bound: the wait heads for it
            }
            m.runThread(100);
        }
        EXPECT_EQ(pauses, 1);
        EXPECT_EQ(firedAt, c.arrives);
        EXPECT_EQ(m.now(), 100u);  // handlers take no time here
    }
}

// A clock that moves over a stretch in which nothing happens stops at every
// bound on the way, and stays at the bound where something from outside
// (here the bound's hook) scheduled an event or broke the stretch.
TEST(Scheduler, CoastStopsAtEachBoundAndEndsWhereItIsBroken) {
    vsim::Scheduler s;
    vsim::Event later([] {});
    s.add(&later);
    std::vector<Time> stops;
    std::function<void()> meanwhile;
    s.setLimit(100);
    s.onLimit([&] {
        stops.push_back(s.now());
        if (stops.size() == 2 && meanwhile) {
            meanwhile();
        }
        s.setLimit(s.limit() + 100);
    });
    EXPECT_TRUE(s.coast(350));
    EXPECT_EQ(s.now(), 350u);
    EXPECT_EQ(stops, (std::vector<Time>{100, 200, 300}));
    const std::pair<const char*, std::function<void()>> breaks[] = {
        {"an event scheduled", [&] { s.schedule(&later, 10000); }},
        {"an event cancelled", [&] { s.cancel(&later); }},
        {"broken off", [&] { s.breakCoast(); }},
    };
    for (const auto& [what, action] : breaks) {
        SCOPED_TRACE(what);
        stops.clear();
        meanwhile = action;
        const Time from = s.now();
        const Time bound = s.limit();
        EXPECT_FALSE(s.coast(from + 1000));
        EXPECT_EQ(stops, (std::vector<Time>{bound, bound + 100}));
        EXPECT_EQ(s.now(), bound + 100);
        EXPECT_FALSE(s.coasting());
    }
}

// Called from outside while the clock waits at a bound for a later time,
// passLimit does what the hook's return and the next turn of the wait would:
// clock and bound move to the new bound, as long as the wait goes past it
// and nothing was scheduled or cancelled meanwhile (then the waiting side
// must look again, and the bound is not passed for it).
TEST(Scheduler, PassLimitMovesAWaitingClockWhileItWaitsForALaterTime) {
    vsim::Scheduler s;
    vsim::Event ev([] {});
    s.add(&ev);
    EXPECT_FALSE(s.passLimit(50));  // not waiting
    for (const bool coast : {true, false}) {
        for (const bool arrives : {false, true}) {
            SCOPED_TRACE(std::string(coast ? "coast" : "plain wait") +
                         (arrives ? ", an event scheduled" : ""));
            const Time from = s.now();
            std::vector<std::pair<Time, bool>> passed;
            s.setLimit(from + 100);
            s.onLimit([&] {
                if (arrives) {
                    s.schedule(&ev, from + 5000);
                }
                for (const Time to : {from + 200, from + 300, from + 350, from + 400}) {
                    passed.push_back({s.now(), s.passLimit(to)});
                }
                s.setLimit(from + 1000);
            });
            const bool reached = coast ? s.coast(from + 350) : s.moveTo(from + 350);
            // A plain wait, and a broken coast, stop at a bound and look again.
            EXPECT_EQ(reached, coast && !arrives);
            if (arrives) {
                EXPECT_EQ(passed, (std::vector<std::pair<Time, bool>>{{from + 100, false},
                                                                      {from + 100, false},
                                                                      {from + 100, false},
                                                                      {from + 100, false}}));
                EXPECT_EQ(s.now(), from + 100);
            } else {
                EXPECT_EQ(passed, (std::vector<std::pair<Time, bool>>{{from + 100, true},
                                                                      {from + 200, true},
                                                                      {from + 300, false},
                                                                      {from + 300, false}}));
                EXPECT_EQ(s.now(), coast ? from + 350 : from + 300);
            }
            EXPECT_EQ(s.heading(), 0u);
            s.cancel(&ev);
            EXPECT_TRUE(s.moveTo(from + 400));
        }
    }
}

volatile int g_zeroed;
volatile int g_initialised = 5;

// Every change of the program's writable memory shows, in its initialised
// and in its zeroed data.
TEST(ProgramMemory, SeesAChangeOfAnyGlobal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not watched under the address sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "not watched under the address sanitizer";
#endif
#endif
    vsim::ProgramMemory memory(reinterpret_cast<const void*>(&Fresh));
    memory.take();
    EXPECT_TRUE(memory.unchanged());
    for (volatile int* g : {&g_zeroed, &g_initialised}) {
        *g = *g + 1;
        EXPECT_FALSE(memory.unchanged());
        *g = *g - 1;
        EXPECT_TRUE(memory.unchanged());
    }
    vsim::ProgramMemory nowhere(nullptr);
    nowhere.take();
    EXPECT_FALSE(nowhere.unchanged());
}

class NvicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Mcu& m = Fresh();
        nvic = &m.nvic;
        for (int irq : {TIM1_CC_IRQn, TIM4_IRQn, USART2_IRQn}) {
            nvic->setPriority(ExcOf(static_cast<IRQn_Type>(irq)), 0);
            nvic->enable(ExcOf(static_cast<IRQn_Type>(irq)), true);
        }
        for (int exc : {15, ExcOf(TIM1_CC_IRQn), ExcOf(TIM4_IRQn), ExcOf(USART2_IRQn)}) {
            nvic->setHandler(exc, [this, exc] {
                ran.push_back(exc);
                if (onRun) {
                    onRun(exc);
                }
            });
        }
    }
    vsim::Nvic* nvic = nullptr;
    std::vector<int> ran;
    std::function<void(int)> onRun;
};

TEST_F(NvicTest, PendingTogetherRunLowestNumberFirstAndSysTickLast) {
    nvic->setPrimask(true);
    nvic->setPending(15);
    nvic->setPending(ExcOf(USART2_IRQn));
    nvic->setPending(ExcOf(TIM4_IRQn));
    nvic->setPending(ExcOf(TIM1_CC_IRQn));
    EXPECT_TRUE(ran.empty()) << "masked interrupts must wait";
    nvic->setPrimask(false);
    const std::vector<int> want = {ExcOf(TIM1_CC_IRQn), ExcOf(TIM4_IRQn), ExcOf(USART2_IRQn), 15};
    EXPECT_EQ(ran, want);
}

TEST_F(NvicTest, EqualPrioritiesDoNotNestButSysTickIsPreempted) {
    std::vector<int> depth;
    onRun = [&](int exc) {
        depth.push_back(nvic->active());
        if (exc == ExcOf(TIM4_IRQn)) {
            nvic->setPending(ExcOf(TIM1_CC_IRQn));  // same priority: waits
            EXPECT_EQ(ran.back(), ExcOf(TIM4_IRQn));
        } else if (exc == 15) {
            nvic->setPending(ExcOf(TIM4_IRQn));  // more urgent: pre-empts at once
        }
    };
    nvic->setPending(15);
    const std::vector<int> want = {15, ExcOf(TIM4_IRQn), ExcOf(TIM1_CC_IRQn)};
    EXPECT_EQ(ran, want);
    const std::vector<int> wantDepth = {1, 2, 2};  // both ran inside SysTick, one after the other
    EXPECT_EQ(depth, wantDepth);
}

TEST_F(NvicTest, DisabledInterruptStaysPendingUntilEnabled) {
    nvic->enable(ExcOf(USART2_IRQn), false);
    nvic->setPending(ExcOf(USART2_IRQn));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(nvic->pending(ExcOf(USART2_IRQn)));
    nvic->enable(ExcOf(USART2_IRQn), true);
    EXPECT_EQ(ran, std::vector<int>{ExcOf(USART2_IRQn)});
}

TEST_F(NvicTest, RequestLineStillHighAfterHandlerRunsItAgain) {
    const int exc = ExcOf(TIM4_IRQn);
    int runs = 0;
    onRun = [&](int) {
        if (++runs == 3) {
            nvic->setLine(exc, false);  // the handler finally clears its flag
        }
    };
    nvic->setLine(exc, true);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(nvic->pending(exc));
}

TEST(Timer, UpdateAndSysTickAtTheSameInstantRunInPriorityOrder) {
    Mcu& m = Fresh();
    m.nvic.keepHistory(true);
    std::vector<std::pair<int, Time>> runs;
    m.nvic.setHandler(15, [&] { runs.push_back({15, m.now()}); });
    m.nvic.setHandler(ExcOf(TIM4_IRQn), [&] {
        runs.push_back({ExcOf(TIM4_IRQn), m.now()});
        m.tim4.clearFlags(TIM_IT_UPDATE);
    });
    m.nvic.setPriority(ExcOf(TIM4_IRQn), 0);
    m.nvic.enable(ExcOf(TIM4_IRQn), true);
    m.configSysTick(72000 - 1);  // 1 ms
    m.tim4.init(71, 999);        // 1 MHz count, update every 1000 counts
    m.tim4.enableIt(TIM_IT_UPDATE, true);
    m.tim4.start();
    m.advanceTo(3 * kMs);
    const std::vector<std::pair<int, Time>> want = {{ExcOf(TIM4_IRQn), 1 * kMs}, {15, 1 * kMs},
                                                    {ExcOf(TIM4_IRQn), 2 * kMs}, {15, 2 * kMs},
                                                    {ExcOf(TIM4_IRQn), 3 * kMs}, {15, 3 * kMs}};
    EXPECT_EQ(runs, want);
}

// With handler durations: a handler acts when it would finish on the chip; a
// same-priority request waits and is tail-chained; a higher priority
// pre-empts and delays the interrupted handler; the main loop is not
// running meanwhile.
TEST(Nvic, HandlersTakeTheirTimeAndWaitAsOnTheChip) {
    vsim::IsrTiming isr;
    isr.entryNs = 100;
    isr.tailChainNs = 50;
    isr.handlerNs[ExcOf(TIM4_IRQn)] = 1000;
    isr.handlerNs[ExcOf(TIM1_CC_IRQn)] = 400;
    isr.handlerNs[15] = 300;
    Mcu& m = Fresh(isr);
    std::vector<std::pair<int, Time>> bodies;
    for (int exc : {15, ExcOf(TIM4_IRQn), ExcOf(TIM1_CC_IRQn)}) {
        m.nvic.setHandler(exc, [&m, &bodies, exc] { bodies.push_back({exc, m.now()}); });
        m.nvic.setPriority(exc, exc == 15 ? 15 : 0);
        m.nvic.enable(exc, true);
    }
    // Requests at given times, as peripherals raise them.
    const std::pair<Time, int> requests[] = {
        {1000, ExcOf(TIM4_IRQn)},
        {1500, ExcOf(TIM1_CC_IRQn)},  // waits for TIM4
        {3000, 15},
        {3200, ExcOf(TIM4_IRQn)},  // pre-empts SysTick
    };
    std::vector<std::unique_ptr<vsim::Event>> raises;
    for (const auto& [at, exc] : requests) {
        raises.push_back(std::make_unique<vsim::Event>([&m, exc] { m.nvic.setPending(exc); }));
        m.sched.add(raises.back().get());
        m.sched.schedule(raises.back().get(), at);
    }
    m.advanceTo(10000);
    const std::vector<std::pair<int, Time>> want = {
        {ExcOf(TIM4_IRQn), 1000 + 100 + 1000},
        {ExcOf(TIM1_CC_IRQn), 2100 + 50 + 400},
        {ExcOf(TIM4_IRQn), 3200 + 100 + 1000},
        {15, 4300 + 200},  // SysTick needed 200 ns more when it was pre-empted
    };
    EXPECT_EQ(bodies, want);
    EXPECT_FALSE(m.nvic.busy());

    // A loop pass of 5 us that a 1.1 us interrupt meets ends 1.1 us later; a
    // deadline stops it even inside the handler.
    vsim::Event& tim4 = *raises[0];
    m.sched.schedule(&tim4, 11000);
    m.runThread(5000);
    EXPECT_EQ(m.now(), 10000u + 5000 + 1100);
    m.sched.schedule(&tim4, 16200);
    m.runThread(5000, 16500);
    EXPECT_EQ(m.now(), 16500u);
    EXPECT_TRUE(m.nvic.busy());
    m.drain();
    EXPECT_EQ(m.now(), 17300u);
}

// Times at which a pin changed, with its new level.
using Edges = std::vector<std::pair<Time, bool>>;
std::shared_ptr<Edges> Trace(Mcu& m, char port, int pin) {
    auto out = std::make_shared<Edges>();
    m.pinObservers.push_back([=](Time t, const vsim::GpioPort& p, int n, bool lvl) {
        if (p.name() == port && n == pin) {
            out->push_back({t, lvl});
        }
    });
    return out;
}

TEST(Timer, PwmHoldsTheOutputHighForTheCompareValueCounts) {
    struct Case {
        uint32_t ccr;
        std::vector<std::pair<Time, bool>> edges;  // over the first two seconds
    };
    const Case cases[] = {
        {5000, {{0, true}, {500 * kMs, false}, {1000 * kMs, true}, {1500 * kMs, false}}},
        {10000, {{0, true}}},  // beyond the period: high the whole cycle
        {0, {}},               // never high
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ccr);
        Mcu& m = Fresh();
        m.gpioA.configure(6, vsim::PinMode::AltOutput, GPIO_NOPULL, 0);
        const auto edges = Trace(m, 'A', 6);
        m.tim3.init(7199, 9999);
        m.tim3.configChannel(0, TIM_OCMODE_PWM1, c.ccr, false);
        m.tim3.enableChannel(0, true);
        m.tim3.start();
        m.advanceTo(2000 * kMs - 1);
        EXPECT_EQ(*edges, c.edges);
    }
}

TEST(Timer, PwmTakesANewCompareValueAtTheNextPeriod) {
    Mcu& m = Fresh();
    m.gpioA.configure(6, vsim::PinMode::AltOutput, GPIO_NOPULL, 0);
    const auto edges = Trace(m, 'A', 6);
    m.tim3.init(7199, 9999);
    m.tim3.configChannel(0, TIM_OCMODE_PWM1, 2000, false);
    m.tim3.enableChannel(0, true);
    m.tim3.start();
    m.advanceTo(100 * kMs);
    m.tim3.setCompare(0, 7500);  // mid-period: this period still ends high at 200 ms
    EXPECT_EQ(m.tim3.compare(0), 7500u);
    m.advanceTo(2000 * kMs - 1);
    const Edges want = {{0, true}, {200 * kMs, false}, {1000 * kMs, true}, {1750 * kMs, false}};
    EXPECT_EQ(*edges, want);
}

TEST(Timer, ToggleRepeatsEveryValuePlusOneCountsAndInterruptsOnlyWhileEnabled) {
    Mcu& m = Fresh();
    m.gpioA.configure(8, vsim::PinMode::AltOutput, GPIO_NOPULL, 0);
    const auto edges = Trace(m, 'A', 8);
    int interrupts = 0;
    m.nvic.setHandler(ExcOf(TIM1_CC_IRQn), [&] {
        ++interrupts;
        m.tim1.clearFlags(TIM_IT_CC1);
    });
    m.nvic.enable(ExcOf(TIM1_CC_IRQn), true);
    m.tim1.init(71, 65535);
    m.tim1.configChannel(0, TIM_OCMODE_TOGGLE, 0, false);
    // Reprogrammed at run time as the step generator does: compare and reload
    // to one value, counter back to 0.
    m.tim1.setCompare(0, 499);
    m.tim1.setAutoreload(499);
    m.tim1.setCounter(0);
    m.tim1.enableIt(TIM_IT_CC1, true);
    m.tim1.enableChannel(0, true);
    m.tim1.start();
    m.advanceTo(2000 * kUs);
    m.tim1.enableIt(TIM_IT_CC1, false);  // the output goes on without interrupts
    m.advanceTo(4000 * kUs);
    // The first match comes 499 counts after the reset, then one every 500.
    ASSERT_EQ(edges->size(), 8u);
    for (size_t i = 0; i < edges->size(); ++i) {
        EXPECT_EQ((*edges)[i].first, (499 + i * 500) * kUs);
        EXPECT_EQ((*edges)[i].second, i % 2 == 0);
    }
    EXPECT_EQ(interrupts, 4);
    // A new interval written mid-period takes effect from the counter reset.
    m.advanceTo(4100 * kUs);
    m.tim1.setCompare(0, 99);
    m.tim1.setAutoreload(99);
    m.tim1.setCounter(0);
    m.advanceTo(4300 * kUs);
    ASSERT_EQ(edges->size(), 10u);
    EXPECT_EQ((*edges)[8].first, 4199 * kUs);
    EXPECT_EQ((*edges)[9].first, 4299 * kUs);
}

TEST(SysTick, DelayWaitsAtLeastTheTimeWhileInterruptsRun) {
    Mcu& m = Board();  // 1 ms SysTick at priority 15, counted by the firmware's handler
    int updates = 0;
    TIM_HandleTypeDef h = {};
    h.Instance = TIM4;
    h.Init.Prescaler = 71;
    h.Init.Period = 999;
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
    m.nvic.setHandler(ExcOf(TIM4_IRQn), [&] {
        ++updates;
        PLATFORM_TIM_ClearFlag(TIM4, TIM_FLAG_UPDATE);
    });
    HAL_NVIC_EnableIRQ(TIM4_IRQn);
    const Time t0 = m.now();
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
    m.advanceTo(t0 + 300 * kUs);  // part-way into a tick
    HAL_Delay(100);
    EXPECT_GE(m.now(), t0 + 100 * kMs + 300 * kUs);
    EXPECT_LE(m.now(), t0 + 101 * kMs + 300 * kUs);
    EXPECT_EQ(updates, 101);
}

TEST(Gpio, InputsFollowPullsAndOutsideDriversAndRaiseEdgeInterrupts) {
    Mcu& m = Board();
    m.nvic.keepHistory(true);
    m.gpioB.configure(15, vsim::PinMode::Input, GPIO_PULLUP, 0);
    m.gpioB.configure(14, vsim::PinMode::Input, GPIO_NOPULL, 0);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_15), GPIO_PIN_SET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_14), GPIO_PIN_RESET);
    m.gpioB.drive(15, 0);  // a closed switch
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_15), GPIO_PIN_RESET);
    m.gpioB.drive(15, -1);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_15), GPIO_PIN_SET);

    GPIO_InitTypeDef init = {};
    init.Pin = GPIO_PIN_9;
    init.Mode = GPIO_MODE_IT_RISING;
    HAL_GPIO_Init(GPIOA, &init);
    HAL_NVIC_EnableIRQ(EXTI9_5_IRQn);
    m.gpioA.drive(9, 1);
    m.gpioA.drive(9, 0);  // falling: no interrupt
    m.gpioA.drive(9, 1);
    const std::vector<int> want = {ExcOf(EXTI9_5_IRQn), ExcOf(EXTI9_5_IRQn)};
    EXPECT_EQ(m.nvic.history(), want);
    EXPECT_EQ(m.extiPending, 0) << "the handler clears its line";

    init.Pin = GPIO_PIN_0;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    HAL_GPIO_Init(GPIOA, &init);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_SET);
    EXPECT_TRUE(m.gpioA.level(0));
    HAL_GPIO_TogglePin(GPIOA, GPIO_PIN_0);
    EXPECT_FALSE(m.gpioA.level(0));
}

}  // namespace

namespace {

// A device that records what it was sent while selected, and when.
struct FakeSpiDevice : vsim::SpiBus::Device {
    bool sel = false;
    std::vector<std::pair<Time, uint8_t>> got;
    uint8_t next = 0x40;
    bool selected() const override { return sel; }
    uint8_t exchange(uint8_t mosi, bool mode3, bool msbFirst) override {
        EXPECT_TRUE(mode3);
        EXPECT_TRUE(msbFirst);
        got.push_back({vsim::mcu().now(), mosi});
        return next++;
    }
};

SPI_HandleTypeDef EncoderBus() {
    SPI_HandleTypeDef h = {};
    h.Instance = SPI1;
    h.Init.Mode = SPI_MODE_MASTER;
    h.Init.Direction = SPI_DIRECTION_2LINES;
    h.Init.DataSize = SPI_DATASIZE_8BIT;
    h.Init.CLKPolarity = SPI_POLARITY_HIGH;
    h.Init.CLKPhase = SPI_PHASE_2EDGE;
    h.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_16;
    h.Init.FirstBit = SPI_FIRSTBIT_MSB;
    return h;
}

TEST(Spi, BlockingTransfersTakeTheirByteTimesAndReachOnlyTheSelectedDevice) {
    Mcu& m = Board();
    FakeSpiDevice dev;
    m.spi1.devices.push_back(&dev);
    SPI_HandleTypeDef h = EncoderBus();
    uint8_t cmd[1] = {0x83};
    EXPECT_EQ(HAL_SPI_Transmit(&h, cmd, 1, 1000), HAL_ERROR) << "not set up yet";
    ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
    // 8 bits at 72 MHz / 16 = 4.5 MHz: 1777 ns a byte.
    dev.sel = true;
    const Time t0 = m.now();
    EXPECT_EQ(HAL_SPI_Transmit(&h, cmd, 1, 1000), HAL_OK);
    uint8_t rx[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(HAL_SPI_Receive(&h, rx, 3, 1000), HAL_OK);
    EXPECT_EQ(m.now() - t0, 4u * 1777u);
    const std::vector<std::pair<Time, uint8_t>> want = {
        {t0 + 1777, 0x83}, {t0 + 2 * 1777, 0xAA}, {t0 + 3 * 1777, 0xBB}, {t0 + 4 * 1777, 0xCC}};
    EXPECT_EQ(dev.got, want) << "a receive clocks out the buffer's bytes";
    EXPECT_EQ(rx[0], 0x41);
    EXPECT_EQ(rx[2], 0x43);
    dev.sel = false;
    EXPECT_EQ(HAL_SPI_Receive(&h, rx, 1, 1000), HAL_OK);
    EXPECT_EQ(rx[0], 0xFF) << "nothing drives the data line";
    EXPECT_EQ(dev.got.size(), 4u);
}

TEST(Timer, OutputCompareStartIsRefusedWhileTheChannelRuns) {
    Board();
    TIM_HandleTypeDef h = {};
    h.Instance = TIM1;
    h.Init.Prescaler = 71;
    h.Init.Period = 65535;
    ASSERT_EQ(HAL_TIM_OC_Init(&h), HAL_OK);
    EXPECT_EQ(HAL_TIM_GetChannelState(&h, TIM_CHANNEL_1), HAL_TIM_CHANNEL_STATE_READY);
    EXPECT_EQ(HAL_TIM_OC_Start_IT(&h, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(HAL_TIM_GetChannelState(&h, TIM_CHANNEL_1), HAL_TIM_CHANNEL_STATE_BUSY);
    EXPECT_EQ(HAL_TIM_OC_Start_IT(&h, TIM_CHANNEL_1), HAL_ERROR);
    EXPECT_TRUE(vsim::mcu().tim1.running());
    EXPECT_EQ(HAL_TIM_OC_Stop_IT(&h, TIM_CHANNEL_1), HAL_OK);
    EXPECT_FALSE(vsim::mcu().tim1.running()) << "the counter stops with its last channel";
    EXPECT_EQ(HAL_TIM_OC_Start_IT(&h, TIM_CHANNEL_1), HAL_OK);
}

}  // namespace

#include "can_bus.h"
#include "slcan.h"

namespace {

vsim::CanFrame Std(uint32_t id, uint8_t dlc = 8) {
    vsim::CanFrame f;
    f.id = id;
    f.dlc = dlc;
    return f;
}

CAN_HandleTypeDef NodeCan(uint32_t prescaler) {
    CAN_HandleTypeDef h = {};
    h.Instance = CAN1;
    h.Init.Prescaler = prescaler;
    h.Init.Mode = CAN_MODE_NORMAL;
    h.Init.SyncJumpWidth = CAN_SJW_1TQ;
    h.Init.TimeSeg1 = CAN_BS1_3TQ;
    h.Init.TimeSeg2 = CAN_BS2_2TQ;
    return h;
}

CAN_FilterTypeDef Bank(uint32_t bank, uint32_t stdId, uint32_t fifo) {
    CAN_FilterTypeDef f = {};
    f.FilterBank = bank;
    f.FilterMode = CAN_FILTERMODE_IDMASK;
    f.FilterScale = CAN_FILTERSCALE_32BIT;
    f.FilterIdHigh = stdId << 5;
    f.FilterMaskIdHigh = 0xFFFF;
    f.FilterMaskIdLow = 0xFFFF;
    f.FilterFIFOAssignment = fifo;
    f.FilterActivation = CAN_FILTER_ENABLE;
    return f;
}

TEST(BxCan, FiltersFifosAndTheOverrunRule) {
    Mcu& m = Board();
    CAN_HandleTypeDef h = NodeCan(6);
    ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
    CAN_FilterTypeDef f = Bank(3, 0x203, CAN_FILTER_FIFO1);
    ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_OK);
    f.FilterMode = CAN_FILTERMODE_IDLIST;
    EXPECT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_ERROR) << "list mode is not modelled";
    ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
    EXPECT_EQ(m.can1.bitrate, 1000000u);

    vsim::CanFrame remote = Std(0x203);
    remote.rtr = true;
    vsim::CanFrame ext = Std(0x203);
    ext.ext = true;
    m.can1.receive(remote);  // the full masks admit standard data frames only
    m.can1.receive(ext);
    m.can1.receive(Std(0x204));
    EXPECT_TRUE(m.can1.fifo[1].empty());
    for (uint8_t i = 0; i < 5; ++i) {
        vsim::CanFrame d = Std(0x203);
        d.data[0] = i;
        m.can1.receive(d);
    }
    // Three places; not locked, so each newer frame replaced the last one.
    ASSERT_EQ(m.can1.fifo[1].size(), 3u);
    EXPECT_EQ(m.can1.fifo[1][0].data[0], 0);
    EXPECT_EQ(m.can1.fifo[1][1].data[0], 1);
    EXPECT_EQ(m.can1.fifo[1][2].data[0], 4);
    EXPECT_TRUE(m.can1.overrun[1]);

    CAN_RxHeaderTypeDef rx = {};
    uint8_t data[8] = {};
    EXPECT_EQ(HAL_CAN_GetRxMessage(&h, CAN_RX_FIFO1, &rx, data), HAL_OK);
    EXPECT_EQ(rx.StdId, 0x203u);
    EXPECT_EQ(rx.DLC, 8u);
    EXPECT_EQ(HAL_CAN_GetRxMessage(&h, CAN_RX_FIFO0, &rx, data), HAL_ERROR) << "empty FIFO";
}

TEST(BxCan, MailboxesLeaveInIdentifierOrderAndAWrongBitRateNeverJoins) {
    for (const uint32_t prescaler : {6u, 4u}) {
        SCOPED_TRACE(prescaler);
        Mcu& m = Board();
        vsim::CanBus bus(m);
        std::vector<std::pair<Time, uint32_t>> seen;
        bus.addStation("tool", [&](const vsim::CanFrame& f) { seen.push_back({m.now(), f.id}); });
        CAN_HandleTypeDef h = NodeCan(prescaler);
        ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
        ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
        const Time t0 = m.now();
        CAN_TxHeaderTypeDef tx = {};
        tx.IDE = CAN_ID_STD;
        tx.DLC = 8;
        uint8_t data[8] = {};
        uint32_t mb = 0;
        for (uint32_t id : {0x303u, 0x013u, 0x120u}) {
            tx.StdId = id;
            EXPECT_EQ(HAL_CAN_AddTxMessage(&h, &tx, data, &mb), HAL_OK);
        }
        tx.StdId = 0x001;
        if (prescaler == 6) {
            // The first frame is on the wire, so one mailbox is free again only after it.
            EXPECT_EQ(HAL_CAN_AddTxMessage(&h, &tx, data, &mb), HAL_ERROR) << "three mailboxes";
            m.advanceTo(t0 + 1000000);
            // 0x303 won the idle bus at once; then the lowest identifiers first. A
            // standard 8-byte frame is 108 bits, 24 stuff bits at worst and 3 of
            // interframe space: 135 us at 1 Mbit/s.
            const std::vector<std::pair<Time, uint32_t>> want = {
                {t0 + 135000, 0x303}, {t0 + 270000, 0x013}, {t0 + 405000, 0x120}};
            EXPECT_EQ(seen, want);
        } else {
            m.advanceTo(t0 + 1000000);
            EXPECT_EQ(m.can1.bitrate, 1500000u);
            EXPECT_TRUE(seen.empty()) << "a controller at 1.5 Mbit/s is not on this bus";
        }
    }
}

TEST(Slcan, CommandsAsAnAdapterAnswersThem) {
    Mcu& m = Fresh();
    vsim::CanBus bus(m);
    std::vector<vsim::CanFrame> seen;
    bus.addStation("node side", [&](const vsim::CanFrame& f) { seen.push_back(f); });
    vsim::SlcanBridge slcan(bus);
    const std::pair<const char*, const char*> dialogue[] = {
        {"t20380000000000000000", "\a"},  // channel closed
        {"O", "\a"},                      // no bit rate set yet
        {"S6", "\a"},                     // 500 kbit/s: not this bus
        {"S8", "\r"},
        {"O", "\r"},
        {"S8", "\a"},  // only while closed
        {"V", "V1013\r"},
        {"N", "NVK01\r"},
        {"t2038020A0000803F0000", "z\r"},
        {"T000002034AABBCCDD", "Z\r"},
        {"r1234", "z\r"},
        {"t20390011", "\a"},  // nine bytes
        {"t2032AA", "\a"},    // fewer data digits than the length says
        {"tXYZ0", "\a"},
        {"C", "\r"},
        {"?", "\a"},
    };
    for (const auto& [cmd, want] : dialogue) {
        EXPECT_EQ(slcan.command(cmd), want) << cmd;
    }
    m.advanceTo(10000000);
    // One station's frames leave in the order it sent them.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].id, 0x203u);
    EXPECT_FALSE(seen[0].ext);
    EXPECT_EQ(seen[0].data[4], 0x80);
    EXPECT_TRUE(seen[1].ext);
    EXPECT_EQ(seen[1].id, 0x203u);
    EXPECT_EQ(seen[1].data[3], 0xDD);
    EXPECT_EQ(seen[2].id, 0x123u);
    EXPECT_TRUE(seen[2].rtr);
    EXPECT_EQ(seen[2].dlc, 4);
}

}  // namespace

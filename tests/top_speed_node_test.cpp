// The top step rate under the worst bus load: at the step timer's floor,
// with CAN frames back to back, Modbus requests one after another (some
// overrunning the receive buffer), the 1 ms tick, and many times a move the
// longest handler chain set up between a compare match and the restart of
// the count, every move puts exactly its steps on MS_STEP and the driver
// takes each; a floor one or two counts lower loses the count under the
// same load.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>

#include "motor.h"
#include "node_harness.h"
#include "rgf.h"
#include "top_speed_load.h"

namespace {

using nodetest::InChild;
using topspeed::kMoves;
using topspeed::Move;
using topspeed::Result;
using topspeed::Rig;
using vsim::Time;

std::string Name(const Move& m) {
    std::ostringstream s;
    s << m.microsteps << " microsteps, mode " << m.mode << ", " << m.speed << " rad/s, " << m.steps
      << " steps";
    return s.str();
}

TEST(TopSpeed, EveryMoveAtTheFloorTurnsExactlyItsStepsUnderFullBusLoad) {
    for (const Move& m : kMoves) {
        SCOPED_TRACE(Name(m));
        InChild([&m] {
            const vsim::NodeOptions opts = Rig::Options();
            vsim::Node node(opts);
            Rig rig(node);
            rig.bootToIdle();
            const Result r = rig.run(m);
            ASSERT_TRUE(r.ended);
            ASSERT_EQ(r.driverMicrosteps, m.microsteps);
            EXPECT_EQ(r.interval, MS_1_MIN_DELAY) << "the floor sets the step rate";

            EXPECT_EQ(r.pulses, m.steps);
            EXPECT_EQ(r.reg52, m.steps);
            EXPECT_EQ(r.driverSteps, static_cast<int64_t>(m.steps));
            EXPECT_GE(r.highMinNs, opts.driverMinPulseNs);
            EXPECT_GE(r.lowMinNs, opts.driverMinPulseNs);
            // Every restart of the count came before the match after the one
            // it answers, which would toggle the output uncounted.
            EXPECT_LT(r.restartMaxNs, (MS_1_MIN_DELAY + 1U) * 1000U);
            // The longest chain was set up many times and met the compare
            // handler each time: the tick's handler running at the match, the
            // DMA completion and the CAN frame's handler taken first. Its
            // restart came later than a floor one count lower would allow.
            const vsim::IsrTiming& t = node.mcu().config.isr;
            auto ns = [&t](IRQn_Type irq) { return t.handlerNs[vsim::ExcOf(irq)]; };
            const Time chain = t.entryNs + ns(TIM4_IRQn) + t.tailChainNs + ns(DMA1_Channel6_IRQn) +
                               t.tailChainNs + ns(CAN1_RX1_IRQn) + t.tailChainNs + ns(TIM1_CC_IRQn);
            EXPECT_EQ(r.restartMaxNs, chain - topspeed::kMatchAfterTickNs);
            EXPECT_GT(r.restartMaxNs, MS_1_MIN_DELAY * 1000U);
            EXPECT_GE(r.load.chains, 5u);
            EXPECT_EQ(r.load.chainsMissed, 0u);
            EXPECT_EQ(r.lateRestarts, r.load.chains) << "each chain set up, and nothing else";

            // The load was there, in full, and lost nothing.
            const topspeed::Load& l = r.load;
            EXPECT_GE(l.busLoad(), 0.98);
            EXPECT_GT(l.broadcast, 0u);
            EXPECT_GT(l.group, 0u);
            EXPECT_EQ(l.answers, l.p2p);
            EXPECT_EQ(l.badAnswers, 0u);
            EXPECT_EQ(l.missing, 0u);
            EXPECT_EQ(l.fifo[0] + l.fifo[1], l.toolFrames()) << "every frame passed a filter";
            EXPECT_EQ(rgf[71], l.lastBroadcast);
            EXPECT_EQ(rgf[72], l.lastGroup);
            EXPECT_GE(l.mbOverlong, 2u);
            EXPECT_GT(l.mbReads, 2 * l.mbOverlong);
            EXPECT_EQ(l.mbBadAnswers + l.mbMissing, 0u);
            EXPECT_EQ(l.mbUnexpected, 0u) << "an over-long request is dropped unanswered";
            // Only the node's own requests on the line may cost one an answer.
            EXPECT_LE(l.mbDisturbed, 2 * l.nodePolls);
            EXPECT_GE(l.mbAnswers + l.mbDisturbed, l.mbReads);
            EXPECT_GE(l.mbDropped + l.mbDisturbed, l.mbOverlong);
        });
    }
}

// With the record's interval operation replaced by one whose floor is one
// or two counts lower, the compare handler held back by the longest chain
// restarts the count after the next match has toggled the output: every
// move of the table puts out another number of pulses than it counts or was
// asked for. The firmware's operation, back in place, turns exactly again.
TEST(TopSpeed, AFloorOneOrTwoCountsLowerLosesTheCountUnderTheSameLoad) {
    struct Lowered {
        uint32_t floor;
        topspeed::IntervalOp op;
    };
    const Lowered lowered[] = {
        {MS_1_MIN_DELAY - 1U, topspeed::SetIntervalWithFloor<MS_1_MIN_DELAY - 1U>},
        {MS_1_MIN_DELAY - 2U, topspeed::SetIntervalWithFloor<MS_1_MIN_DELAY - 2U>},
    };
    for (const Lowered& low : lowered) {
        SCOPED_TRACE("floor " + std::to_string(low.floor));
        InChild([&low] {
            vsim::Node node(Rig::Options());
            Rig rig(node);
            rig.bootToIdle();
            size_t inexact = 0;
            std::ostringstream moves;
            for (const Move& m : kMoves) {
                const Result r = rig.run(m, low.op);
                ASSERT_TRUE(r.ended) << Name(m);
                EXPECT_EQ(r.interval, low.floor) << Name(m);
                const bool exact = r.pulses == m.steps && r.reg52 == m.steps;
                inexact += exact ? 0 : 1;
                moves << Name(m) << ": " << r.pulses << " pulses, register 52 " << r.reg52
                      << ", restart up to " << r.restartMaxNs << " ns after the match\n";
            }
            EXPECT_EQ(inexact, std::size(kMoves)) << moves.str();

            EXPECT_EQ(MSSTC_Dev_1.setTimerCompare, &MSSTC_1_SetTimerCompare);
            const Result r = rig.run(kMoves[0]);
            EXPECT_EQ(r.interval, MS_1_MIN_DELAY);
            EXPECT_EQ(r.pulses, kMoves[0].steps);
            EXPECT_EQ(r.reg52, kMoves[0].steps);
        });
    }
}

}  // namespace

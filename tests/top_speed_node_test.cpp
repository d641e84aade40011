// The top step rate under the heaviest bus load: at the step timer's floor,
// with CAN frames back to back, Modbus requests one after another (some
// overrunning the receive buffer) and the 1 ms tick, every move puts exactly
// its steps on MS_STEP and the driver takes each; a floor two counts lower
// loses the count under the same load.
#include <gtest/gtest.h>

#include <sstream>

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

// With the record's interval operation replaced by one whose floor is two
// counts lower, the compare handler held back by a CAN frame's handler
// restarts the count after the next match has toggled the output: at least
// one move of the table puts out another number of pulses than it counts or
// was asked for. The firmware's operation, back in place, turns exactly
// again.
TEST(TopSpeed, AFloorTwoCountsLowerLosesTheCountUnderTheSameLoad) {
    InChild([] {
        vsim::Node node(Rig::Options());
        Rig rig(node);
        rig.bootToIdle();
        constexpr uint32_t kLowered = MS_1_MIN_DELAY - 2U;
        int inexact = 0;
        std::ostringstream moves;
        for (const Move& m : kMoves) {
            const Result r = rig.run(m, topspeed::SetIntervalWithFloor<kLowered>);
            ASSERT_TRUE(r.ended) << Name(m);
            EXPECT_EQ(r.interval, kLowered) << Name(m);
            const bool exact = r.pulses == m.steps && r.reg52 == m.steps;
            inexact += exact ? 0 : 1;
            moves << Name(m) << ": " << r.pulses << " pulses, register 52 " << r.reg52
                  << ", restart up to " << r.restartMaxNs << " ns after the match\n";
        }
        EXPECT_GT(inexact, 0) << moves.str();

        EXPECT_EQ(MSSTC_Dev_1.setTimerCompare, &MSSTC_1_SetTimerCompare);
        const Result r = rig.run(kMoves[0]);
        EXPECT_EQ(r.interval, MS_1_MIN_DELAY);
        EXPECT_EQ(r.pulses, kMoves[0].steps);
        EXPECT_EQ(r.reg52, kMoves[0].steps);
    });
}

}  // namespace

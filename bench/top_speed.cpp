// The top step rate under the worst bus load, in virtual time (exact,
// whatever the machine): every microstep setting in both distance modes at a
// speed the step timer's floor limits, with CAN frames back to back, Modbus
// requests one after another (some overrunning the receive buffer) and the
// 1 ms tick, and many times a move the longest handler chain set up between
// a compare match and the restart of the count. Per move: the pulses on
// MS_STEP against the steps asked and register 52, the programmed interval,
// the step interval at full speed, the shortest pulse and gap, the rate, the
// longest time from a compare match to the handler's restart of the count,
// the chains set up and the restarts later than the floor's count (beyond
// the window of a floor one count lower). The moves run one after another on
// one node.
//
//   bench_top_speed [lower [1|2]]   lower: the step timer's floor that many
//                                   counts lower (default 2)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "motor.h"
#include "node.h"
#include "top_speed_load.h"

int main(int argc, char** argv) {
    const bool lower = argc > 1 && std::strcmp(argv[1], "lower") == 0;
    const uint32_t by = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : (lower ? 2U : 0U);
    if (argc > 3 || (argc > 1 && !lower) || (lower && by != 1U && by != 2U)) {
        std::fprintf(stderr, "usage: bench_top_speed [lower [1|2]]\n");
        return 2;
    }
    const topspeed::IntervalOp op = by == 2U   ? topspeed::SetIntervalWithFloor<MS_1_MIN_DELAY - 2U>
                                    : by == 1U ? topspeed::SetIntervalWithFloor<MS_1_MIN_DELAY - 1U>
                                               : MSSTC_1_SetTimerCompare;
    vsim::Node node(topspeed::Rig::Options());
    topspeed::Rig rig(node);
    rig.bootToIdle();

    std::printf("floor %u counts%s; times in us\n", MS_1_MIN_DELAY - by,
                by == 2U   ? " (lowered by 2)"
                : by == 1U ? " (lowered by 1)"
                           : "");
    std::printf(
        "usteps mode  asked pulses  reg52 ivl | step mean    min    max jitter | high   low | "
        "steps/s     rpm | restart chains late | CAN p2p answered bus%% | Modbus reads answered "
        "long\n");
    topspeed::Load all;
    for (const topspeed::Move& m : topspeed::kMoves) {
        const topspeed::Result r = rig.run(m, op);
        const double mean = r.stepMeanNs / 1000.0;
        const double rate = r.stepMeanNs > 0 ? 1e9 / r.stepMeanNs : 0.0;
        const topspeed::Load& l = r.load;
        std::printf(
            "%6d %4d %6u %6zu %6u %3u | %9.3f %6.3f %6.3f %6.3f | %5.3f %5.3f | %7.0f %7.1f | "
            "%7.3f %6lu %4zu | %7lu %8lu %4.1f | %12lu %8lu %4lu%s\n",
            m.microsteps, m.mode, m.steps, r.pulses, r.reg52, r.interval, mean,
            static_cast<double>(r.stepMinNs) / 1000.0, static_cast<double>(r.stepMaxNs) / 1000.0,
            static_cast<double>(r.stepMaxNs - r.stepMinNs) / 1000.0,
            static_cast<double>(r.highMinNs) / 1000.0, static_cast<double>(r.lowMinNs) / 1000.0,
            rate, rate * 60.0 / (200.0 * m.microsteps),
            static_cast<double>(r.restartMaxNs) / 1000.0, static_cast<unsigned long>(l.chains),
            r.lateRestarts, static_cast<unsigned long>(l.p2p),
            static_cast<unsigned long>(l.answers), 100.0 * l.busLoad(),
            static_cast<unsigned long>(l.mbReads), static_cast<unsigned long>(l.mbAnswers),
            static_cast<unsigned long>(l.mbOverlong), r.ended ? "" : "  (not ended)");
        all.fifo[0] += l.fifo[0];
        all.fifo[1] += l.fifo[1];
        all.broadcast += l.broadcast;
        all.group += l.group;
        all.missing += l.missing + l.badAnswers;
        all.nodePolls += l.nodePolls;
        all.mbDisturbed += l.mbDisturbed;
        all.chainsMissed += l.chainsMissed;
    }
    std::printf(
        "CAN frames filtered into FIFO 0: %lu, FIFO 1: %lu (broadcast %lu, group %lu); "
        "point-to-point requests unanswered or answered wrongly: %lu\n",
        static_cast<unsigned long>(all.fifo[0]), static_cast<unsigned long>(all.fifo[1]),
        static_cast<unsigned long>(all.broadcast), static_cast<unsigned long>(all.group),
        static_cast<unsigned long>(all.missing));
    std::printf(
        "the node's own requests on the RS-485 line: %lu, Modbus requests they disturbed: %lu\n",
        static_cast<unsigned long>(all.nodePolls), static_cast<unsigned long>(all.mbDisturbed));
    std::printf("aimed ticks in a move without a chain set up: %lu\n",
                static_cast<unsigned long>(all.chainsMissed));
    return 0;
}

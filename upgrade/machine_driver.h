// The one loop that drives a protocol machine without I/O (XmodemSender, RequestExchange) to its
// end. Every driver uses it: the link's (upgrade/xmodem.cpp, upgrade/upgrade_run.cpp) and the
// tests' and fuzz targets' simulated time (tests/core/machine_sim.h). What differs between them
// is only how a step is carried out: the `carrier` does that, and feeds the result back to the
// machine with the time it happened.
//
// A carrier has, for a machine `M` and a step `s`:
//   void Before(M&)             - stops and losses that are due, fed to the machine
//   void Write(M&, s)           - the step's bytes out, then Written()
//   void Await(M&, s)           - a read until s.deadline (the machine's own limit for the wait;
//                                 the transports' limits are the same values, one place:
//                                 upgrade/read_limits.h), then Received() or NothingCame()
//   void Pause(M&, s)           - nothing sent until s.deadline, then Elapsed() (or a stop)
//   void CheckStop(M&, s)       - the stop s.stop names, if asked for, then Proceed()
//   void After(M&)              - what the step's link calls came to (a lost device)
//
// How runs are driven, in one place: a run is a plain call on one thread (RunUpgradeJob). Where
// one thread carries many runs or an event loop (the fleet's and the single upgrade's poll loop,
// the window's Qt loop), each run is a fiber (link/fiber.h, link/poll_loop.h, app/run_driver.h):
// a blocking wait of the link suspends the fiber and the loop resumes it once the wait's line,
// deadline or stop descriptor is ready. Without a loop (tests, a CLI run that got no stack) the
// same waits poll() on the calling thread. The machines are the protocol in both cases: this
// loop steps them, whoever does the waiting.
#pragma once

#include <climits>

#include "upgrade/machine_step.h"

namespace quill {

// Drives `machine` (started by the caller) until it is Done or `maxSteps` steps have gone (a
// bound for a faulty machine under test); returns the steps taken.
template <class Machine, class Carrier>
int DriveMachine(Machine& machine, Carrier& carrier, int maxSteps = INT_MAX) {
    int steps = 0;
    for (; steps < maxSteps; ++steps) {
        carrier.Before(machine);
        // Made in place each round rather than assigned over the last one: the copy read the
        // step back in wide loads from the narrow stores that had just written it, and stalled.
        const MachineStep step = machine.Next();
        switch (step.kind) {
            case MachineStep::Kind::Done:
                return steps;
            case MachineStep::Kind::Write:
                carrier.Write(machine, step);
                break;
            case MachineStep::Kind::Await:
                carrier.Await(machine, step);
                break;
            case MachineStep::Kind::Pause:
                carrier.Pause(machine, step);
                break;
            case MachineStep::Kind::CheckStop:
                carrier.CheckStop(machine, step);
                break;
        }
        carrier.After(machine);
    }
    return steps;
}

}  // namespace quill

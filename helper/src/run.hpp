#pragma once

// The job runner: one loop per paired workspace that long-polls the workspace for jobs,
// claims them and runs each on one of a few workers that the runner owns, plus the runner
// that starts, restarts and stops those loops. Everything here runs on plain threads.
//
// The module's parts: what is offered (run/offer.hpp), the stop flag (run/stop.hpp), the
// intervals (run/timings.hpp), claims and jobs in flight (run/claims.hpp), the neighbours
// and the shared wiring (run/neighbours.hpp), the workers that run the jobs
// (run/workers.hpp), and the loops and the runner (run/runner.hpp).

#include "src/run/claims.hpp"
#include "src/run/neighbours.hpp"
#include "src/run/offer.hpp"
#include "src/run/runner.hpp"
#include "src/run/stop.hpp"
#include "src/run/timings.hpp"

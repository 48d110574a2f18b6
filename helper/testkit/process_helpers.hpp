#pragma once

#include <sys/types.h>

namespace vesparol_testkit {

// True once the process is gone or only a zombie waiting for a parent that may never reap
// it; either way it runs no more. Reads /proc, so it sees any process, not only our children.
bool process_dead(pid_t pid);

// The id of a process that has ended and been reaped: what a helper killed mid-write, or
// one that crashed, leaves behind in its files.
pid_t ended_process();

}  // namespace vesparol_testkit

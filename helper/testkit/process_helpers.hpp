#pragma once

#include <cstddef>
#include <vector>

#include <sys/types.h>

namespace vesparol_testkit {

// True once the process is gone or only a zombie waiting for a parent that may never reap
// it; either way it runs no more. Reads /proc, so it sees any process, not only our children.
bool process_dead(pid_t pid);

// How many descriptors this process has open now.
std::size_t open_descriptor_count();

// How many threads this process runs now.
std::size_t thread_count();

// Children of this process that have exited and wait to be reaped.
std::vector<pid_t> zombie_children();

// True once `pid`, a child of ours, has been reaped by whoever owns it; looks without reaping.
bool child_reaped(pid_t pid);

// The id of a process that has ended and been reaped: what a helper killed mid-write, or
// one that crashed, leaves behind in its files.
pid_t ended_process();

}  // namespace vesparol_testkit

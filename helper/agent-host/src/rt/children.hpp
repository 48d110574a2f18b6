#pragma once

// The last resort of a way out whose bound has run out: the children a run time started
// (rt::Child) are killed with their process groups, whoever still waits for them.
namespace vesparol_agent_host::rt {

class Runtime;

// Sends SIGKILL to the group of every child started on `runtime` that is neither reaped nor
// handed to its reaper, and to the programs its blocking work runs, which no longer start
// from then on (Runtime::cut_blocking_programs). Those who wait for the children see them
// end and reap them. Any thread.
void kill_children(const Runtime& runtime);

}  // namespace vesparol_agent_host::rt

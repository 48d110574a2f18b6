#pragma once

#include <memory>

#include <sys/types.h>

#include "common/proc.hpp"

// Reaps children that nobody waits for: those whose rt::Child was dropped (their group was
// sent SIGKILL) and programs handed over to run on their own. One thread of its own, started
// with the first child, sleeps in poll() on the children's pidfds; where the system has no
// pidfd it looks every few milliseconds instead. It reaps by pid only: it never waits for
// any child (-1) nor touches SIGCHLD, so other owners' children are left alone.
namespace vesparol_agent_host::rt {

class Child;

class Reaper {
public:
    Reaper();
    // Stops, as `stop` does.
    ~Reaper();
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // Reaps the started program once it ends; our ends of its pipes are closed now. The
    // program must be a child of this process, in a group of its own, not yet reaped.
    void adopt(vesparol_common::proc::Spawned spawned);
    // The same for a child on the run time (nothing to do for one that was reaped).
    void adopt(Child child);

    // Sends SIGKILL to the group of every child still in its care, reaps them and joins the
    // thread. A child handed over afterwards is killed and reaped at once. Idempotent; not
    // from the reaper's own thread.
    void stop();

    // For programs the agent host starts outside any run time and leaves running on their
    // own (launch's): made on first use and kept, with its thread, until the process ends,
    // since what it looks after may outlive every run time.
    static Reaper& detached_programs();

private:
    friend class Child;
    // Takes `pid` (unreaped, the leader of its group) into its care, with its pidfd (owned;
    // -1 when there is none).
    void watch(pid_t pid, int pidfd);

    struct Inside;
    std::unique_ptr<Inside> inside_;
};

}  // namespace vesparol_agent_host::rt

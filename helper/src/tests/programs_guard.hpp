#pragma once

// The system programs table is process-wide: a test that points entries at recorder
// programs holds a guard, so the table in force before it comes back whatever the test does.

#include "common/system.hpp"

namespace vesparol_helper::system_testing {

class ProgramsGuard {
public:
    ProgramsGuard() : saved_(vesparol_common::system::programs()) {}
    ~ProgramsGuard() { vesparol_common::system::install(saved_); }
    ProgramsGuard(const ProgramsGuard&) = delete;
    ProgramsGuard& operator=(const ProgramsGuard&) = delete;

    // Changes the table in force; `change` receives it and edits it in place.
    template <class Edit>
    void edit(Edit change) {
        auto table = vesparol_common::system::programs();
        change(table);
        vesparol_common::system::install(table);
    }

private:
    vesparol_common::system::Programs saved_;
};

}  // namespace vesparol_helper::system_testing

#pragma once

// The system programs table is process-wide: a test that points entries at recorder
// programs holds a guard, so the table in force before it comes back whatever the test does.

#include "src/system.hpp"

namespace vesparol_helper::system_testing {

class ProgramsGuard {
public:
    ProgramsGuard() : saved_(vesparol_helper::system::programs()) {}
    ~ProgramsGuard() { vesparol_helper::system::install(saved_); }
    ProgramsGuard(const ProgramsGuard&) = delete;
    ProgramsGuard& operator=(const ProgramsGuard&) = delete;

    // Changes the table in force; `change` receives it and edits it in place.
    template <class Edit>
    void edit(Edit change) {
        auto table = vesparol_helper::system::programs();
        change(table);
        vesparol_helper::system::install(table);
    }

private:
    vesparol_helper::system::Programs saved_;
};

}  // namespace vesparol_helper::system_testing

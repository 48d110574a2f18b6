#pragma once

#include <algorithm>
#include <chrono>

// When the tray indicator is to be made anew. Ayatana's indicator asks for the session bus
// and starts watching the tray host's name at the same moment; on a loaded machine the name
// can be reported before the bus, and the indicator then never makes its proxy to the host,
// never registers its item and reports nothing: the person gets no tray icon for the whole
// run. The shell watches the host's name itself and checks the indicator now and then: one
// still unconnected while a host is there at two checks in a row is replaced by a new one.
// Each replacement doubles the time between checks, so an indicator that is merely slow on a
// crowded machine gets ever longer to connect instead of being replaced over and over. Once
// connected, the indicator follows the host by itself and the checks end. Header-only: the
// desktop module uses it without linking the executable's libraries.
namespace vesparol_helper_app::shell {

class TrayKeeper {
public:
    enum class Step { Keep, Replace, Done };

    static constexpr std::chrono::milliseconds kFirstCheck{2'000};
    static constexpr std::chrono::milliseconds kLongestCheck{60'000};

    explicit TrayKeeper(std::chrono::milliseconds first = kFirstCheck, std::chrono::milliseconds longest = kLongestCheck)
        : interval_(first), longest_(std::max(first, longest)) {}

    // The time until the next check.
    std::chrono::milliseconds interval() const { return interval_; }

    // One check: whether a tray host owns its name on the bus, and whether the indicator is
    // connected to it.
    Step check(bool host_present, bool connected) {
        if (connected) return Step::Done;
        if (!host_present) {
            unconnected_checks_ = 0;
            return Step::Keep;
        }
        if (++unconnected_checks_ < 2) return Step::Keep;
        unconnected_checks_ = 0;
        interval_ = std::min(interval_ * 2, longest_);
        return Step::Replace;
    }

private:
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds longest_;
    int unconnected_checks_ = 0;
};

}  // namespace vesparol_helper_app::shell

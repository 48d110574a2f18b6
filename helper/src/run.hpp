#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "src/status.hpp"

// The job runner. So far only what the status file needs of it: the record of what this
// computer offers a place, and how that record fills the status lists.
namespace vesparol_helper::run {

using vesparol_common::json::Json;

// One application detected for a place.
struct OfferedApp {
    std::string id;
    std::string name;  // display name
    std::string path;
    std::string source;  // "found", "workspace" or "added"
    std::string icon;    // icon store reference; empty when none
    bool hidden = false;  // the person hid it: detected, but not offered

    bool operator==(const OfferedApp&) const = default;
};

// What the computer offers a place, as last published.
struct Offer {
    std::vector<OfferedApp> apps;  // every detected application, hidden ones included, in order
    std::vector<Json> actions;     // the action descriptions; "name" is what people see
    std::vector<std::string> roots;  // storage root names
    std::vector<Json> mounts;        // network mounts as last seen

    bool operator==(const Offer&) const = default;
};

// Replaces the status's `apps`, `app_list`, `actions` and `roots` from the offer and
// leaves every other field alone. Never fails.
void offered(status::Status& status, const Offer& offer);

}  // namespace vesparol_helper::run

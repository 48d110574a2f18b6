#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "src/api.hpp"
#include "src/config.hpp"

// Pairing this computer with a workspace and undoing it: a new secret registered under a
// short code, approved by a person in the workspace, then the identity the workspace gave.
// Every operation blocks; the callers own the waiting between looks.
namespace vesparol_helper::pairing {

// A pairing that waits for approval; kept by its caller until finish or abandon.
struct Started {
    std::string workspace;    // normalised
    std::string id;           // the service's id of the pairing; empty when it gave none
    std::string code;         // what the person enters in the workspace; empty when none
    std::string approve_url;  // the workspace's page that approves the code
    config::Place place;
    std::string secret;
    api::Api api;  // built with the new secret
    // Set when the keychain refused the secret and the private file holds it instead.
    std::optional<std::string> note;
};

// Makes and stores a new secret, saves the place as pending and sends the pairing request.
// `name` is the computer's name in the workspace (the host name when absent or blank);
// `mode` is "shared" for the whole workspace, anything else pairs it for one person.
std::expected<Started, std::string> start(const std::filesystem::path& home, std::string_view workspace,
                                          const std::optional<std::string>& name, std::string_view mode);

// One look, one request; never sleeps, never retries and changes nothing on disk. An error
// means only that this look failed.
std::expected<api::Pairing, std::string> poll(const Started& started);

// Stores the approved identity; the place is paired afterwards.
std::expected<config::Config, std::string> finish(const Started& started, const vesparol_common::json::Json& helper);

// Undoes a pending pairing: forgets its secret and tidies the place. A paired place is left
// alone. Never fails.
void abandon(const config::Place& place);

// Removes what an unpaired place left on disk, unless its actions folder holds something.
// Never fails.
void tidy(const config::Place& place);

// Tells the workspace (best effort), then forgets the pairing here. The value is a warning
// for the person when the workspace could not be told.
std::expected<std::optional<std::string>, std::string> unpair(const config::Place& place);

// The workspace named by a "vesparol-helper:" pairing link, normalised.
std::expected<std::string, std::string> link_workspace(std::string_view link);
// Whether the text is a link of the helper's scheme at all.
bool is_link(std::string_view text);

}  // namespace vesparol_helper::pairing

namespace vesparol_helper {

// Renames this computer in the workspace and stores the name the workspace kept.
std::expected<std::string, std::string> rename(const config::Place& place, std::string_view name);

}  // namespace vesparol_helper

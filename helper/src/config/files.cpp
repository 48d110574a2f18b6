/*
 * Turns the two kinds of config.json, the one in each place and the one in the home folder, into
 * records and back. Loading goes from the file's bytes through a UTF-8 check and a strict parse to
 * a reader for the record, and the first failure ends it with a message naming the file. Saving
 * goes the other way, from record to Json to indented text, which then replaces the file in one
 * atomic write. Place::change joins both directions and keeps the text it read, so that its write
 * can depend on the file still holding it. No record is cached here, so every load goes to the
 * disk again.
 */
#include "src/config.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_helper::config {

namespace json = vesparol_common::json;
namespace files = vesparol_common::files;
using json::Json;

namespace {

// Reads the keys of one object that the record knows, in whatever order they come;
// unknown keys are passed over (and so dropped by the next save).
template <typename Fields>
std::expected<void, std::string> read_object(const Json& value, std::string_view what, Fields&& fields) {
    // A file holding null or a list is refused here, while an empty object passes and leaves the
    // record at its defaults.
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected {}", json::describe(value), what));
    for (auto it = value.begin(); it != value.end(); ++it) {
        // The first key that fails ends the reading; keys before it have already been stored, so
        // callers drop the record on failure.
        if (auto ok = fields(it.key(), it.value()); !ok) return ok;
    }
    return {};
}

// `into` is assigned only after the value has been read, so a value of the wrong type leaves it as
// it was.
std::expected<void, std::string> take_text(const Json& value, std::string_view key, std::string& into) {
    auto read = json::read_string(value, key);
    if (!read) return std::unexpected(read.error());
    into = std::move(*read);
    return {};
}

// The three flags record that a key was present, not that it had content: an application with an
// empty name is accepted, one without the key is refused.
std::expected<ConfiguredApp, std::string> app_from_json(const Json& value) {
    ConfiguredApp app;
    bool has_id = false, has_name = false, has_path = false;
    auto ok = read_object(value, "an application", [&](const std::string& key, const Json& v)
                                                      -> std::expected<void, std::string> {
        // The comma sets the flag before the value is read. That does no harm when the read fails,
        // because the failure ends the whole application before the flags are looked at.
        if (key == "id") return has_id = true, take_text(v, key, app.id);
        if (key == "name") return has_name = true, take_text(v, key, app.name);
        if (key == "path") return has_path = true, take_text(v, key, app.path);
        if (key == "version") return take_text(v, key, app.version);
        if (key == "args") {
            auto list = json::read_string_list(v, key);
            if (!list) return std::unexpected(list.error());
            app.args = std::move(*list);
        } else if (key == "env") {
            auto map = json::read_string_map(v, key);
            if (!map) return std::unexpected(map.error());
            app.env = std::move(*map);
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    // Tested after the loop because keys may come in any order. Only the first gap is reported, so
    // an empty object complains about `id` alone; version, args and env may be absent.
    if (!has_id) return std::unexpected("missing field `id` in an application");
    if (!has_name) return std::unexpected("missing field `name` in an application");
    if (!has_path) return std::unexpected("missing field `path` in an application");
    return app;
}

// Starting from an object makes an empty map come out as {}, which the map reader can take back.
Json string_map(const std::map<std::string, std::string>& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// A file's text as its record; malformed text is refused with a message naming the file.
template <typename Record, typename Parse>
std::expected<Record, std::string> parse_file(const fs::path& file, const std::string& content, Parse parse) {
    // Checked before parsing, so that stray bytes are reported as a file that could not be read
    // and not as a syntax error.
    if (!vesparol_common::text::valid_utf8(content))
        return std::unexpected(fmt::format("could not read {}: stream did not contain valid UTF-8", file.string()));
    auto value = json::parse_strict(content);
    if (!value) return std::unexpected(fmt::format("{} is not valid: {}", file.string(), value.error()));
    auto record = parse(*value);
    if (!record) return std::unexpected(fmt::format("{} is not valid: {}", file.string(), record.error()));
    return std::move(*record);
}

// Missing gives the empty record; anything unreadable or malformed is refused with a
// message naming the file.
template <typename Record, typename Parse>
std::expected<Record, std::string> load_file(const fs::path& file, Parse parse) {
    auto content = files::read(file);
    if (!content) {
        // Only a missing file counts as empty. If a permission or disk error did too, a paired
        // place would look unpaired and a later save could overwrite its configuration.
        if (content.error() == std::errc::no_such_file_or_directory) return Record{};
        return std::unexpected(fmt::format("could not read {}: {}", file.string(), files::error_text(content.error())));
    }
    return parse_file<Record>(file, *content, parse);
}

std::expected<void, std::string> save_file(const fs::path& file, const Json& value) {
    // A Place value creates nothing on disk, so the first save of a new place has to make its
    // folder.
    if (auto made = files::create_dirs(file.parent_path()); !made) return made;
    return files::write_atomic(file, json::pretty(value) + "\n");
}

}  // namespace

// Mode, actions and roots are left out when empty, and reading a file without them gives the same
// empty values, so nothing is lost on the way. The other four keys are written even when empty.
Json config_json(const Config& config) {
    Json out = Json::object();
    out["workspace"] = config.workspace;
    out["helper_id"] = config.helper_id;
    out["name"] = config.name;
    if (!config.mode.empty()) out["mode"] = config.mode;
    out["secret_store"] = config.secret_store;
    if (!config.actions.empty()) out["actions"] = config.actions;
    if (!config.roots.empty()) out["roots"] = string_map(config.roots);
    return out;
}

Json computer_json(const Computer& computer) {
    Json out = Json::object();
    Json apps = Json::array();
    for (const auto& app : computer.apps) {
        Json entry = Json::object();
        entry["id"] = app.id;
        entry["name"] = app.name;
        entry["path"] = app.path;
        entry["version"] = app.version;
        entry["args"] = app.args;
        entry["env"] = string_map(app.env);
        apps.push_back(std::move(entry));
    }
    out["apps"] = std::move(apps);
    if (!computer.hidden_apps.empty()) out["hidden_apps"] = computer.hidden_apps;
    out["env"] = string_map(computer.env);
    if (!computer.python.empty()) out["python"] = computer.python;
    if (!computer.interpreters.empty()) {
        Json interpreters = Json::object();
        for (const auto& [k, v] : computer.interpreters) interpreters[k] = v;
        out["interpreters"] = std::move(interpreters);
    }
    // Tests whether a choice was made, not its value: a stored false is written, and an unset one
    // stays absent.
    if (computer.updates) out["updates"] = *computer.updates;
    return out;
}

// No key is required, so an empty object gives a Config with an empty helper_id, which read_places
// counts as neither paired nor damaged.
std::expected<Config, std::string> config_from_json(const Json& value) {
    Config config;
    auto ok = read_object(value, "a workspace configuration", [&](const std::string& key, const Json& v)
                                                                  -> std::expected<void, std::string> {
        if (key == "workspace") return take_text(v, key, config.workspace);
        if (key == "helper_id") return take_text(v, key, config.helper_id);
        if (key == "name") return take_text(v, key, config.name);
        if (key == "mode") return take_text(v, key, config.mode);
        if (key == "secret_store") return take_text(v, key, config.secret_store);
        if (key == "actions") return take_text(v, key, config.actions);
        if (key == "roots") {
            auto map = json::read_string_map(v, key);
            if (!map) return std::unexpected(map.error());
            config.roots = std::move(*map);
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return config;
}

std::expected<Computer, std::string> computer_from_json(const Json& value) {
    Computer computer;
    auto ok = read_object(value, "a computer configuration", [&](const std::string& key, const Json& v)
                                                                 -> std::expected<void, std::string> {
        if (key == "apps") {
            if (!v.is_array())
                return std::unexpected(fmt::format("invalid type: {}, expected a sequence for \"apps\"", json::describe(v)));
            for (const auto& item : v) {
                auto app = app_from_json(item);
                // One bad application refuses the whole file. Skipping it would make the next save
                // delete it without a word.
                if (!app) return std::unexpected(app.error());
                computer.apps.push_back(std::move(*app));
            }
        } else if (key == "hidden_apps") {
            auto list = json::read_string_list(v, key);
            if (!list) return std::unexpected(list.error());
            computer.hidden_apps = std::move(*list);
        } else if (key == "env") {
            auto map = json::read_string_map(v, key);
            if (!map) return std::unexpected(map.error());
            computer.env = std::move(*map);
        } else if (key == "python") {
            auto list = json::read_string_list(v, key);
            if (!list) return std::unexpected(list.error());
            computer.python = std::move(*list);
        } else if (key == "interpreters") {
            if (!v.is_object())
                return std::unexpected(
                    fmt::format("invalid type: {}, expected a map for \"interpreters\"", json::describe(v)));
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The outer key is passed on, so the reader is given "interpreters" and not the
                // name of the entry at fault.
                auto list = json::read_string_list(it.value(), key);
                if (!list) return std::unexpected(list.error());
                computer.interpreters[it.key()] = std::move(*list);
            }
        } else if (key == "updates") {
            // Null means the same as an absent key, and the next save leaves the key out.
            if (v.is_null()) {
                computer.updates.reset();
            } else {
                auto flag = json::read_bool(v, key);
                if (!flag) return std::unexpected(flag.error());
                computer.updates = *flag;
            }
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return computer;
}

std::expected<Config, std::string> Place::load() const {
    return load_file<Config>(dir / "config.json", config_from_json);
}

// Writes without looking at what the file holds now, and creates it when missing. To edit an
// existing configuration use change, which cannot bring back a pairing removed in the meantime.
std::expected<void, std::string> Place::save(const Config& config) const {
    return save_file(dir / "config.json", config_json(config));
}

// Reads the file itself instead of calling load, because load hides a missing file and does not
// hand back the text that the final write compares against.
std::expected<bool, std::string> Place::change(const std::function<bool(Config&)>& edit) const {
    fs::path file = dir / "config.json";
    auto content = files::read(file);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) return false;
        return std::unexpected(fmt::format("could not read {}: {}", file.string(), files::error_text(content.error())));
    }
    auto config = parse_file<Config>(file, *content, config_from_json);
    if (!config) return std::unexpected(config.error());
    // When `edit` returns false, whatever it did to its copy is thrown away and the file is
    // untouched.
    if (!edit(*config)) return false;
    // The comparison uses the text as read, not the record written out again, so a file with other
    // spacing or key order still counts as unchanged.
    return files::write_atomic_if_unchanged(file, *content, json::pretty(config_json(*config)) + "\n");
}

// Pairing keys such as `helper_id` in this file are passed over, and a save_computer afterwards
// drops them. So migrate, which reads them from the same file, has to run before such a save.
std::expected<Computer, std::string> load_computer(const fs::path& home) {
    return load_file<Computer>(home / "config.json", computer_from_json);
}

std::expected<void, std::string> save_computer(const fs::path& home, const Computer& computer) {
    return save_file(home / "config.json", computer_json(computer));
}

}  // namespace vesparol_helper::config

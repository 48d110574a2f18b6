/*
 * Keeps the adapter settings that can change at run time and answers whether an adapter could
 * start as things stand. The overrides, the pins and the built-in Claude version each have their
 * own mutex, and no method here holds two at once, so there is no lock order to keep. The presence
 * checks judge the program text handed in by the caller, not the stored overrides.
 */
#include "agent-host/src/agent/settings.hpp"

#include "agent-host/src/tools/programs.hpp"
#include "agent-host/src/tools/tools.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent {

namespace text = vesparol_common::text;

namespace {
// Resolves as claude_code whatever brand the program belongs to, and keeps only whether a result
// came back.
bool found(const programs::Lookup& programs, std::string_view program) {
    return programs.resolve_program(program, programs::CodingTool::claude_code).has_value();
}
}  // namespace

// The pins are read from the member data_dir_, because the parameter has been moved from by then.
// This relies on data_dir_ being declared before pins_.
AdapterSettings::AdapterSettings(fs::path data_dir, std::shared_ptr<const Installers> installers,
                                 std::shared_ptr<const programs::Lookup> programs)
    : data_dir_(std::move(data_dir)),
      installers_(std::move(installers)),
      programs_(std::move(programs)),
      pins_(read_pins(data_dir_)) {}

void AdapterSettings::set_adapter_overrides(std::string_view claude, std::string_view codex,
                                            std::string_view antigravity, std::string_view cursor,
                                            std::string_view grok) {
    // Trimming happens before the lock, so a reader waits only for the move and sees either the
    // old set or the new one, never a mix.
    AdapterOverrides next{text::trim(claude), text::trim(codex), text::trim(antigravity), text::trim(cursor),
                          text::trim(grok)};
    std::lock_guard lock(overrides_mutex_);
    overrides_ = std::move(next);
}

AdapterOverrides AdapterSettings::overrides() const {
    std::lock_guard lock(overrides_mutex_);
    return overrides_;
}

std::expected<void, std::string> AdapterSettings::save_adapter_pin(std::string_view brand, std::string_view version) {
    // Held through the write as well, so two saves reach the file in the order they changed the
    // map.
    std::lock_guard lock(pins_mutex_);
    pins_[std::string(brand)] = std::string(version);
    return write_pins(data_dir_, pins_);
}

std::pair<std::string, bool> AdapterSettings::claude_adapter_version() const {
    std::string builtin;
    {
        std::lock_guard lock(claude_adapter_mutex_);
        builtin = claude_adapter_;
    }
    // Copied out so that the pointer passed below refers to a local, not to a map entry another
    // thread may replace.
    std::optional<std::string> pin;
    {
        std::lock_guard lock(pins_mutex_);
        if (auto it = pins_.find(std::string(kBrandClaude)); it != pins_.end()) pin = it->second;
    }
    return choose_claude_adapter(builtin, pin ? &*pin : nullptr);
}

bool AdapterSettings::adapter_present(std::string_view brand, std::string_view program) const {
    std::string trimmed = text::trim(program);
    // Grok and Cursor are settled by the lookup alone, with no installed copy to fall back on. A
    // blank program means the default name.
    if (brand == kBrandGrok) return found(*programs_, trimmed.empty() ? kGrokProgram : std::string_view(trimmed));
    if (brand == kBrandCursor) return found(*programs_, trimmed.empty() ? kCursorProgram : std::string_view(trimmed));
    if (!trimmed.empty()) return found(*programs_, program);
    if (found(*programs_, brand == kBrandCodex ? kCodexAdapterCommand : kClaudeAdapterCommand)) return true;
    auto spec = adapter_spec(brand, claude_adapter_version().first);
    return installers_->installed_bin(data_dir_, brand, spec).has_value();
}

bool AdapterSettings::antigravity_server_present(std::string_view program) const {
    // A given program decides alone: if it does not resolve, the installed server is not
    // consulted.
    if (!text::trim(program).empty()) return found(*programs_, program);
    return installers_->installed_server(data_dir_).has_value();
}

std::uint64_t AdapterSettings::adapter_download_bytes(std::string_view brand) {
    return brand == kBrandCodex ? kCodexAdapterBytes : kClaudeAdapterBytes;
}

std::optional<WallTime> grok_sign_in() {
    auto path = tools::grok_auth_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    auto modified = fs::last_write_time(*path, ec);
    // A failed read, such as a missing file, gives none instead of an exception.
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(modified));
}

}  // namespace vesparol_agent_host::agent

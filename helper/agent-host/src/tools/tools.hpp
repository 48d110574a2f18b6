#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/tools/programs.hpp"
#include "common/json.hpp"

// What each coding tool needs before it can serve on this computer (the requirement rows of
// the setup report), and who is signed in to each tool and how it bills. Everything is learnt
// from the tools' own files and status commands, read-only; nothing reports an error: what
// cannot be learnt is `unknown`, none or the empty billing kind. The checks block (status
// commands of up to 10 s): asynchronous callers reach them through the run time's blocking
// pool. Answers are kept in the caches of a `ToolChecks`, with the lifetimes of its program
// lookup's timings.
namespace vesparol_agent_host::tools {

namespace fs = std::filesystem;
using Json = vesparol_common::json::Json;

enum class VendorAuth { signed_out, signed_in, unknown };
// true, false or null.
Json auth_json(VendorAuth auth);
// "signed_in", "signed_out" or "unknown".
std::string_view auth_code(VendorAuth auth);

// Requirement rows: objects with "key", "ok", "code" and, on a pending download, "size_mb".
// Claude and Codex: "cli", "auth", "runtime", "skill".
Json tool_requirements(bool cli_found, VendorAuth auth, bool adapter_installed, bool download_possible,
                       std::uint64_t download_bytes, bool skill_installed);
// Cursor and Grok, whose own program is the agent: "cli", "auth".
Json cli_requirements(bool cli_found, VendorAuth auth);
// Antigravity: "server", "key".
Json antigravity_requirements(bool server_downloadable, bool server_installed, VendorAuth auth);

// Whether the product's skill file for a brand ("claude" or "codex") is in the home folder.
bool skill_present(std::string_view brand);

// A program with its arguments and the environment entries it needs beyond ours.
struct PreparedCommand {
    fs::path program;
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};
};
// Runs the command with PATH set to the launch path of `programs`, standard input and error on
// the null device, and gives its standard output as text whatever its exit status. Nothing
// when it cannot start, outlives `limit` (its group is killed) or prints something that is not
// UTF-8.
std::optional<std::string> run_with_timeout(const programs::Lookup& programs, const PreparedCommand& command,
                                            std::chrono::milliseconds limit);

// Where the tools keep their files; none when the environment gives no absolute place.
std::optional<fs::path> codex_home();
// Claude's ".claude.json": in CLAUDE_CONFIG_DIR when set (none when set empty), else in the home folder.
std::optional<fs::path> claude_config_file();
std::optional<Json> claude_config();
std::optional<fs::path> grok_auth_path();
std::optional<fs::path> antigravity_server_home();

// The Cursor program's answer to "status": the e-mail only when authenticated.
struct CursorStatus {
    std::optional<std::string> email;
    bool authenticated = false;
    friend bool operator==(const CursorStatus&, const CursorStatus&) = default;
};

struct GrokAccount {
    std::optional<std::string> email;
    friend bool operator==(const GrokAccount&, const GrokAccount&) = default;
};

// Account e-mails in the order Claude, Codex, Antigravity (always none), Cursor, Grok.
struct AccountEmails {
    std::optional<std::string> claude;
    std::optional<std::string> codex;
    std::optional<std::string> antigravity;
    std::optional<std::string> cursor;
    std::optional<std::string> grok;
    friend bool operator==(const AccountEmails&, const AccountEmails&) = default;
};

// Parsers of the tools' outputs and files.
VendorAuth claude_signed_in_from_status(std::string_view output);
std::optional<CursorStatus> cursor_status_from_json(std::string_view output);
std::optional<std::vector<GrokAccount>> grok_accounts_from_json(std::string_view file);
std::string claude_billing_from_status(std::string_view output);
std::string codex_billing_from_auth(std::string_view file);

// "api-key" or "settings": where Antigravity's sign-in comes from, if anywhere.
std::optional<std::string> antigravity_session_source(bool embedder_has_gemini_key);
// "gemini-api-key" exactly when the source is an API key.
std::optional<std::string> antigravity_auth_method(bool embedder_has_gemini_key);

// The account e-mails the tools' files hold, read afresh.
std::optional<std::string> claude_account_email();
std::optional<std::string> codex_account_email();
std::optional<std::string> grok_account_email();

// The checks that run the tools' programs or are cached, over one program lookup. Shared by
// handle; safe to call from many threads at once. Each cache is one slot: two callers that
// miss together both compute, the later store wins.
class ToolChecks {
public:
    // `antigravity_archive_check` tells whether the Antigravity server has a build for this
    // computer (the installers own the answer: their archive address); without one the
    // Antigravity sign-in state stays `unknown`.
    explicit ToolChecks(std::shared_ptr<const programs::Lookup> lookup,
                        std::function<bool()> antigravity_archive_check = {});
    ~ToolChecks();

    const programs::Lookup& programs() const { return *programs_; }

    // Sign-in states, each cached: 60 s when signed in, 3 s otherwise. `program` is the name
    // or path of the tool's command-line program.
    VendorAuth claude_vendor_auth(std::string_view program) const;
    VendorAuth codex_vendor_auth(std::string_view program) const;
    VendorAuth codex_vendor_auth_uncached(std::string_view program) const;
    VendorAuth cursor_vendor_auth(std::string_view program) const;
    VendorAuth grok_vendor_auth(std::string_view program) const;
    VendorAuth antigravity_vendor_auth(bool embedder_has_gemini_key) const;

    // The Cursor program's status, cached; it serves both the Cursor sign-in and its e-mail.
    std::optional<CursorStatus> cursor_status(std::string_view program) const;

    // Account e-mails, cached 15 s.
    AccountEmails vendor_account_emails(std::string_view cursor_program) const;

    // Billing kinds: "api", "subscription" or "" (not known), cached 600 s.
    std::string claude_billing(std::string_view program) const;
    std::string codex_billing() const;

    // Forgets the program lookup cache and every answer above.
    void clear_caches() const;

private:
    struct Caches;
    std::optional<std::string> claude_status_output(std::string_view program) const;

    const std::shared_ptr<const programs::Lookup> programs_;
    const std::function<bool()> antigravity_archive_check_;
    const std::unique_ptr<Caches> caches_;
};

}  // namespace vesparol_agent_host::tools

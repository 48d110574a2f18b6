/*
 * Works out whether coding tools are installed and signed in, with which account and how they are
 * billed, and shapes such answers into requirement rows. Text from a status command or a sign-in
 * file goes through parsers that turn unexpected shapes into unknown, empty or none. ToolChecks
 * supplies that text and keeps each result in a cache slot, for a time that may depend on the
 * result. The shared Lookup finds the programs, gives them their environment and supplies the
 * clock that ages the slots. A check whose slot has run out may block while a command runs.
 */
#include "agent-host/src/tools/tools.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "agent-host/src/tools/programs.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::tools {

namespace encoding = vesparol_common::encoding;
namespace files = vesparol_common::files;
namespace json = vesparol_common::json;
namespace proc = vesparol_common::proc;
namespace text = vesparol_common::text;
using programs::CodingTool;

// ---------------------------------------------------------------------------------------
// Requirement rows

namespace {

// `ok` is Json rather than bool because it has three states: true, false, and null when a check
// could not tell.
Json row(std::string_view key, Json ok, std::string_view code) {
    Json out = Json::object();
    out["key"] = key;
    out["ok"] = std::move(ok);
    out["code"] = code;
    return out;
}

// Counts as met, since the absent part can be fetched. The code tells such a row from an installed
// one, and "size_mb" is the one key the other rows do not have.
Json download_row(std::string_view key, std::uint64_t size_mb) {
    Json out = row(key, true, "will_download");
    out["size_mb"] = size_mb;
    return out;
}

Json cli_row(bool found) { return found ? row("cli", true, "found") : row("cli", false, "not_found"); }

Json auth_row(VendorAuth auth) { return row("auth", auth_json(auth), auth_code(auth)); }

}  // namespace

Json auth_json(VendorAuth auth) {
    switch (auth) {
        case VendorAuth::signed_in: return true;
        case VendorAuth::signed_out: return false;
        // Leaves the switch for the null below instead of using a default label, so a compiler can
        // warn when a new state gets no case here.
        case VendorAuth::unknown: break;
    }
    return nullptr;
}

std::string_view auth_code(VendorAuth auth) {
    switch (auth) {
        case VendorAuth::signed_in: return "signed_in";
        case VendorAuth::signed_out: return "signed_out";
        case VendorAuth::unknown: break;
    }
    return "unknown";
}

Json tool_requirements(bool cli_found, VendorAuth auth, bool adapter_installed, bool download_possible,
                       std::uint64_t download_bytes, bool skill_installed) {
    // Installed wins over downloadable, and the row is false only when neither holds. The shift
    // divides by 1048576 and drops the remainder: 157286400 bytes give 150, and anything under
    // 1048576 gives 0.
    Json runtime = adapter_installed   ? row("runtime", true, "installed")
                   : download_possible ? download_row("runtime", download_bytes >> 20)
                                       : row("runtime", false, "node_missing");
    Json skill = skill_installed ? row("skill", true, "installed") : row("skill", false, "missing");
    return Json::array({cli_row(cli_found), auth_row(auth), std::move(runtime), std::move(skill)});
}

Json cli_requirements(bool cli_found, VendorAuth auth) { return Json::array({cli_row(cli_found), auth_row(auth)}); }

Json antigravity_requirements(bool server_downloadable, bool server_installed, VendorAuth auth) {
    // The server archive's size is stated, not measured: the report only needs its order of size.
    constexpr std::uint64_t kServerSizeMb = 300;
    Json server = server_installed       ? row("server", true, "installed")
                  : server_downloadable ? download_row("server", kServerSizeMb)
                                        : row("server", false, "unsupported");
    // This row has its own words but takes `ok` from auth_json, so the two mappings have to agree:
    // true goes with "set", false with "missing" and null with "unknown".
    std::string_view key_code = auth == VendorAuth::signed_in    ? "set"
                                : auth == VendorAuth::signed_out ? "missing"
                                                                 : "unknown";
    return Json::array({std::move(server), row("key", auth_json(auth), key_code)});
}

bool skill_present(std::string_view brand) {
    auto home = programs::home_folder();
    if (!home) return false;
    // Either of a brand's two places is enough. Any other brand gives false before the disk is
    // touched.
    std::array<const char*, 2> places{};
    if (brand == "claude") places = {".claude/skills/vesparol/SKILL.md", ".agents/skills/vesparol/SKILL.md"};
    else if (brand == "codex") places = {".agents/skills/vesparol/SKILL.md", ".codex/skills/vesparol/SKILL.md"};
    else return false;
    for (const char* place : places) {
        // Without the error code, exists would throw on a folder that may not be read; with it,
        // such a place counts as absent.
        std::error_code ec;
        if (fs::exists(*home / place, ec)) return true;  // follows links: a dangling one is absent
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Running status commands

std::optional<std::string> run_with_timeout(const programs::Lookup& lookup, const PreparedCommand& command,
                                            std::chrono::milliseconds limit) {
    // launch_environment appends these after the PATH it computes, so a PATH from the command
    // would stand in the list twice. Leaving it out keeps the computed one.
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& entry : command.env)
        if (entry.first != "PATH") extra.push_back(entry);
    proc::Command run{.program = command.program.native(), .args = command.args};
    run.env = lookup.launch_environment(extra);
    run.capture_stderr = false;
    run.timeout = limit;
    run.kill_at_timeout = true;
    auto ran = proc::run(run);
    // The exit code plays no part: text printed by a command that ended with a failure is still
    // returned, and the parsers judge it. Output cut short by the time limit is refused even if it
    // would parse.
    if (!ran || ran->timed_out || !text::valid_utf8(ran->out)) return std::nullopt;
    return std::move(ran->out);
}

// ---------------------------------------------------------------------------------------
// Reading the tools' files and answers

namespace {

// Unset and set to nothing stay apart here, which folder_from and claude_config_file rely on.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A folder a variable names when it is set: an empty value names none rather than the
// working folder.
std::optional<fs::path> folder_from(const char* variable, const char* under_home) {
    // CODEX_HOME, for example, gives ".codex" under the home folder when unset, the named folder
    // as it stands when set, and none when empty, without falling back.
    if (auto set = env_value(variable)) {
        if (set->empty()) return std::nullopt;
        return fs::path(*set);
    }
    auto home = programs::home_folder();
    if (!home) return std::nullopt;
    return *home / under_home;
}

const Json& member(const Json& object, std::string_view key) {
    // The result refers into `object` or to this one shared null, so the object must outlive it.
    // As null is not an object, calls can be nested: when "tokens" is absent, the lookup of
    // "id_token" in it is simply null again.
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    // White space counts as text here, unlike in non_blank_text, and the value is returned
    // untrimmed.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> non_blank_text(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    if (!value.is_string()) return std::nullopt;
    std::string trimmed = text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool is_true(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    // Strictly the boolean: the text "true" or the number 1 does not count.
    return value.is_boolean() && value.get<bool>();
}

// A key source, or a provider other than "firstParty", means use through an API. An absent
// provider gives false, so {} and {"apiProvider": "firstParty"} are both a no while
// {"apiProvider": "bedrock"} is a yes.
bool api_key_in_status(const Json& status) {
    if (non_empty_text(status, "apiKeySource")) return true;
    auto provider = non_empty_text(status, "apiProvider");
    return provider && *provider != "firstParty";
}

// Command output and sign-in files: surrounding white space of any kind goes, then exactly
// one JSON document must remain.
std::optional<Json> parse_trimmed(std::string_view content) { return json::parse(text::trim(content)); }

std::optional<std::string> read_text(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto content = files::read(*path);
    // A file that cannot be read and one that is not UTF-8 look the same to callers: both give
    // none.
    if (!content || !text::valid_utf8(*content)) return std::nullopt;
    return std::move(*content);
}

std::optional<Json> read_json(const std::optional<fs::path>& path) {
    auto content = read_text(path);
    if (!content) return std::nullopt;
    return json::parse(*content);
}

std::optional<fs::path> codex_auth_file() {
    auto home = codex_home();
    if (!home) return std::nullopt;
    return *home / "auth.json";
}

bool non_blank_env(const char* name) {
    auto value = env_value(name);
    // A variable holding only white space counts as unset, so it does not pass for a key.
    return value && text::valid_utf8(*value) && !text::trim(*value).empty();
}

}  // namespace

std::optional<fs::path> codex_home() { return folder_from("CODEX_HOME", ".codex"); }

std::optional<fs::path> claude_config_file() {
    std::optional<fs::path> folder;
    // With the variable set, the file lies in the folder it names. Without it, the file lies
    // directly in the home folder, not inside ".claude". Set but empty gives none rather than the
    // home folder.
    if (auto set = env_value("CLAUDE_CONFIG_DIR")) {
        if (!set->empty()) folder = fs::path(*set);
    } else {
        folder = programs::home_folder();
    }
    if (!folder) return std::nullopt;
    return *folder / ".claude.json";
}

std::optional<Json> claude_config() { return read_json(claude_config_file()); }

std::optional<fs::path> grok_auth_path() {
    // This variable names the file itself, not a folder, and an empty value falls back to the home
    // folder, unlike in folder_from.
    if (auto set = env_value("GROK_AUTH_PATH"); set && !set->empty()) return fs::path(*set);
    auto home = programs::home_folder();
    if (!home) return std::nullopt;
    return *home / ".grok" / "auth.json";
}

std::optional<fs::path> antigravity_server_home() {
    auto base = folder_from("GEMINI_HOME", ".gemini");
    if (!base) return std::nullopt;
    return *base / "antigravity-acp";
}

VendorAuth claude_signed_in_from_status(std::string_view output) {
    auto status = parse_trimmed(output);
    if (!status) return VendorAuth::unknown;
    // Without a boolean "loggedIn" the report is not understood and the rest of it is ignored, an
    // API key source included. With it, a key source alone is enough: {"loggedIn": false,
    // "apiKeySource": "x"} is signed in.
    if (!member(*status, "loggedIn").is_boolean()) return VendorAuth::unknown;
    return api_key_in_status(*status) || is_true(*status, "loggedIn") ? VendorAuth::signed_in : VendorAuth::signed_out;
}

std::string claude_billing_from_status(std::string_view output) {
    auto status = parse_trimmed(output);
    if (!status) return "";
    // Tested before "loggedIn", so a key decides the billing whether or not an account is signed
    // in too.
    if (api_key_in_status(*status)) return "api";
    if (!is_true(*status, "loggedIn")) return "";
    const Json& method = member(*status, "authMethod");
    // A signed-in report whose method is absent, empty or not a text is treated like "claude.ai".
    if (!method.is_string() || method.get_ref<const std::string&>().empty() ||
        method.get_ref<const std::string&>() == "claude.ai")
        return "subscription";
    // For any other method the mere presence of the key decides; its value is not looked at.
    return status->contains("subscriptionType") ? "subscription" : "";
}

std::optional<CursorStatus> cursor_status_from_json(std::string_view output) {
    auto status = parse_trimmed(output);
    if (!status) return std::nullopt;
    const Json& authenticated = member(*status, "isAuthenticated");
    // None means the report was not understood, which cursor_vendor_auth turns into unknown. A
    // clear false is an answer of its own, and any address in that report is dropped.
    if (!authenticated.is_boolean()) return std::nullopt;
    if (!authenticated.get<bool>()) return CursorStatus{.email = std::nullopt, .authenticated = false};
    // Four places are tried and the first one that is not blank wins; a blank "email" does not end
    // the search. When all four fail the status is still authenticated, just without an address.
    std::optional<std::string> email = non_blank_text(*status, "email");
    if (!email) email = non_blank_text(*status, "userEmail");
    if (!email) email = non_blank_text(member(*status, "user"), "email");
    if (!email) email = non_blank_text(member(*status, "account"), "email");
    return CursorStatus{.email = std::move(email), .authenticated = true};
}

std::optional<std::vector<GrokAccount>> grok_accounts_from_json(std::string_view file) {
    auto doc = parse_trimmed(file);
    // An object with no members is a valid answer, an empty list, which grok_vendor_auth reads as
    // signed out. None is left for content that is not a JSON object.
    if (!doc || !doc->is_object()) return std::nullopt;
    std::vector<GrokAccount> accounts;
    // An account without an address still goes into the list, since its presence alone tells that
    // someone is signed in. Members whose value is not an object are skipped.
    for (const auto& [name, value] : doc->items())
        if (value.is_object()) accounts.push_back(GrokAccount{.email = non_blank_text(value, "email")});
    return accounts;
}

std::string codex_billing_from_auth(std::string_view file) {
    auto auth = parse_trimmed(file);
    if (!auth) return "";
    // A mode the file states goes first. When it is absent or unfamiliar, what the file stores
    // decides, and a key wins over tokens: a file with both and no mode gives "api".
    const Json& mode = member(*auth, "auth_mode");
    if (mode.is_string()) {
        const auto& m = mode.get_ref<const std::string&>();
        if (m == "api" || m == "apikey" || m == "api_key") return "api";
        if (m == "chatgpt") return "subscription";
    }
    if (non_empty_text(*auth, "OPENAI_API_KEY")) return "api";
    if (member(*auth, "tokens").is_object()) return "subscription";
    return "";
}

// ---------------------------------------------------------------------------------------
// Cached checks

namespace {

// One slot holding the value computed last and when. The lock covers the slot only, never
// the computation: two callers that miss together both compute, the later store wins.
template <class T>
class Cache {
public:
    // The slot has no key: what `compute` captures, such as a program name, is not compared on a
    // hit.
    template <class Compute, class Life>
    T get(const programs::Lookup& lookup, Compute compute, Life life_of) {
        {
            // The life is worked out at each read from the stored value. With the default
            // intervals, a signed-in state 30 s old is returned, while a signed-out one of that
            // age is computed again.
            std::lock_guard lock(mutex_);
            if (slot_ && lookup.now() - slot_->first < life_of(slot_->second, lookup.timings()))
                return slot_->second;
        }
        // May itself use another slot, as the e-mails do with the Cursor status. If it throws, the
        // slot stays as it was.
        T value = compute();
        std::lock_guard lock(mutex_);
        // Stamped after the computation, so the time a slow command took does not shorten the
        // value's life.
        slot_.emplace(lookup.now(), value);
        return value;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        slot_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<std::pair<programs::Instant, T>> slot_;
};

using Life = std::chrono::milliseconds;
// Signed out and unknown share the short life, so a fresh sign-in shows within about 3 s by
// default, while a signed-in state spares the command for 60 s.
Life auth_life(VendorAuth auth, const programs::Timings& t) {
    return auth == VendorAuth::signed_in ? t.signed_in_life : t.other_state_life;
}
// No status at all ages like an unauthenticated one, so a command that failed is soon tried again.
Life cursor_life(const std::optional<CursorStatus>& status, const programs::Timings& t) {
    return status && status->authenticated ? t.signed_in_life : t.other_state_life;
}
// The value goes unused, but Cache::get calls every life function in the same way.
Life email_life(const AccountEmails&, const programs::Timings& t) { return t.email_life; }
Life billing_life(const std::string&, const programs::Timings& t) { return t.billing_life; }

}  // namespace

// The slots are independent, so results drawn from the same command, such as `claude_auth` and
// `claude_billing`, can differ in age.
struct ToolChecks::Caches {
    Cache<VendorAuth> codex_auth;
    Cache<VendorAuth> claude_auth;
    Cache<VendorAuth> antigravity_auth;
    Cache<std::optional<CursorStatus>> cursor_status;
    Cache<VendorAuth> grok_auth;
    Cache<AccountEmails> emails;
    Cache<std::string> claude_billing;
    Cache<std::string> codex_billing;
};

// `lookup` is dereferenced by the checks and must not be null. The archive check may be empty,
// which antigravity_vendor_auth takes as a no.
ToolChecks::ToolChecks(std::shared_ptr<const programs::Lookup> lookup, std::function<bool()> antigravity_archive_check)
    : programs_(std::move(lookup)),
      antigravity_archive_check_(std::move(antigravity_archive_check)),
      caches_(std::make_unique<Caches>()) {}

// Stands here because destroying the unique_ptr needs the complete Caches type.
ToolChecks::~ToolChecks() = default;

// The Claude program's "auth status --json", which both the sign-in and the billing read.
std::optional<std::string> ToolChecks::claude_status_output(std::string_view program) const {
    // Nothing is kept at this level: the sign-in and the billing each run the command when their
    // own slot has run out.
    auto path = programs_->resolve_program(program, CodingTool::claude_code);
    if (!path) return std::nullopt;
    return run_with_timeout(*programs_, {.program = *path, .args = {"auth", "status", "--json"}},
                            programs_->timings().status_limit);
}

VendorAuth ToolChecks::claude_vendor_auth(std::string_view program) const {
    return caches_->claude_auth.get(
        *programs_,
        [&] {
            auto output = claude_status_output(program);
            return output ? claude_signed_in_from_status(*output) : VendorAuth::unknown;
        },
        auth_life);
}

VendorAuth ToolChecks::codex_vendor_auth_uncached(std::string_view program) const {
    // A regular file is enough, whatever it holds, and saves starting the program.
    if (auto file = codex_auth_file()) {
        std::error_code ec;
        if (fs::is_regular_file(*file, ec)) return VendorAuth::signed_in;
    }
    auto path = programs_->resolve_program(program, CodingTool::codex_cli);
    if (!path) return VendorAuth::unknown;
    proc::Command command{.program = path->native(), .args = {"login", "status"}};
    command.env = programs_->launch_environment();
    // Only how the command ends is read, so neither output stream is captured.
    command.capture_stdout = false;
    command.capture_stderr = false;
    command.timeout = programs_->timings().status_limit;
    command.kill_at_timeout = true;
    auto ran = proc::run(command);
    // A command killed at the time limit tells nothing about the sign-in. It has to be ruled out
    // before the signal is looked at, or it would read as signed out.
    if (!ran || ran->timed_out) return VendorAuth::unknown;
    if (ran->exit_code == 0) return VendorAuth::signed_in;
    // -1 without a signal: the child was reaped elsewhere and how it ended is not known.
    if (ran->signal || ran->exit_code > 0) return VendorAuth::signed_out;
    return VendorAuth::unknown;
}

VendorAuth ToolChecks::codex_vendor_auth(std::string_view program) const {
    return caches_->codex_auth.get(*programs_, [&] { return codex_vendor_auth_uncached(program); }, auth_life);
}

std::optional<CursorStatus> ToolChecks::cursor_status(std::string_view program) const {
    return caches_->cursor_status.get(
        *programs_,
        [&]() -> std::optional<CursorStatus> {
            // With this tool kind the search has no bundle fallback. CodingTool::cursor would let
            // a miss in the folders return the editor's command from its application bundle
            // instead of asking the login shell.
            auto path = programs_->resolve_program(program, CodingTool::claude_code);
            if (!path) return std::nullopt;
            auto output = run_with_timeout(
                *programs_,
                {.program = *path, .args = {"status", "--format", "json"}, .env = {{"NO_OPEN_BROWSER", "1"}}},
                programs_->timings().status_limit);
            if (!output) return std::nullopt;
            return cursor_status_from_json(*output);
        },
        cursor_life);
}

VendorAuth ToolChecks::cursor_vendor_auth(std::string_view program) const {
    // Needs no slot of its own: the status is cached already, and the account e-mails share it.
    auto status = cursor_status(program);
    if (!status) return VendorAuth::unknown;
    return status->authenticated ? VendorAuth::signed_in : VendorAuth::signed_out;
}

VendorAuth ToolChecks::grok_vendor_auth(std::string_view program) const {
    return caches_->grok_auth.get(
        *programs_,
        [&] {
            // A file that parses settles the question: no accounts is signed out, one or more is
            // signed in. Content that is not a JSON object falls through to the test for the
            // program.
            if (auto content = read_text(grok_auth_path()))
                if (auto accounts = grok_accounts_from_json(*content))
                    return accounts->empty() ? VendorAuth::signed_out : VendorAuth::signed_in;
            // No readable sign-in file: an installed Grok simply has nobody signed in yet.
            return programs_->resolve_program(program, CodingTool::claude_code) ? VendorAuth::signed_out
                                                                                : VendorAuth::unknown;
        },
        auth_life);
}

std::optional<std::string> antigravity_session_source(bool embedder_has_gemini_key) {
    // A key, from the environment or from the embedder, goes before the saved settings, so the
    // settings file is not read when there is one.
    if (non_blank_env("GEMINI_API_KEY")) return "api-key";
    if (embedder_has_gemini_key || non_blank_env("GOOGLE_API_KEY")) return "api-key";
    auto home = antigravity_server_home();
    if (!home) return std::nullopt;
    auto settings = read_json(*home / "settings.json");
    // Any text that is not blank will do; which type it names is not checked.
    if (settings && non_blank_text(member(*settings, "auth"), "type")) return "settings";
    return std::nullopt;
}

std::optional<std::string> antigravity_auth_method(bool embedder_has_gemini_key) {
    // An empty optional is unequal to any text, so having no source and having "settings" both
    // give none.
    if (antigravity_session_source(embedder_has_gemini_key) == "api-key") return "gemini-api-key";
    return std::nullopt;
}

VendorAuth ToolChecks::antigravity_vendor_auth(bool embedder_has_gemini_key) const {
    return caches_->antigravity_auth.get(
        *programs_,
        [&] {
            // When the archive check says no, keys and settings are not looked at and the state is
            // unknown rather than signed out.
            if (!antigravity_archive_check_ || !antigravity_archive_check_()) return VendorAuth::unknown;
            return antigravity_session_source(embedder_has_gemini_key) ? VendorAuth::signed_in
                                                                       : VendorAuth::signed_out;
        },
        auth_life);
}

std::optional<std::string> claude_account_email() {
    auto config = claude_config();
    if (!config) return std::nullopt;
    return non_empty_text(member(*config, "oauthAccount"), "emailAddress");
}

std::optional<std::string> codex_account_email() {
    auto auth = read_json(codex_auth_file());
    if (!auth) return std::nullopt;
    const Json& token = member(member(*auth, "tokens"), "id_token");
    if (!token.is_string()) return std::nullopt;
    // A JSON Web Token: header, payload and signature joined by dots. Only the payload's
    // "email" claim is read; the token is not verified, since nothing is granted on it.
    auto segments = text::split(token.get_ref<const std::string&>(), '.');
    // "aaa.bbb.ccc" splits into three and the payload is "bbb". A text without a dot has a single
    // segment, and reading the second would be out of range.
    if (segments.size() < 2) return std::nullopt;
    auto payload = encoding::base64_url_decode(segments[1]);
    if (!payload) return std::nullopt;
    auto claims = json::parse(*payload);
    if (!claims) return std::nullopt;
    return non_empty_text(*claims, "email");
}

std::optional<std::string> grok_account_email() {
    auto content = read_text(grok_auth_path());
    if (!content) return std::nullopt;
    auto accounts = grok_accounts_from_json(*content);
    if (!accounts) return std::nullopt;
    // Accounts without an address are passed over, so a later one can still supply it.
    for (auto& account : *accounts)
        if (account.email) return std::move(account.email);
    return std::nullopt;
}

AccountEmails ToolChecks::vendor_account_emails(std::string_view cursor_program) const {
    return caches_->emails.get(
        *programs_,
        [&] {
            // The addresses do not depend on each other: a tool whose file cannot be read leaves
            // its own field empty and the rest are still filled.
            AccountEmails emails;
            emails.claude = claude_account_email();
            emails.codex = codex_account_email();
            // Read through the cached status, so this address can outlast the e-mail life. By
            // default a status nearly 60 s old may be copied here and kept for another 15 s, about
            // 75 s in all.
            if (auto status = cursor_status(cursor_program); status && status->authenticated)
                emails.cursor = status->email;
            emails.grok = grok_account_email();
            return emails;
        },
        email_life);
}

std::string ToolChecks::claude_billing(std::string_view program) const {
    return caches_->claude_billing.get(
        *programs_,
        [&] {
            auto output = claude_status_output(program);
            return output ? claude_billing_from_status(*output) : std::string();
        },
        billing_life);
}

std::string ToolChecks::codex_billing() const {
    return caches_->codex_billing.get(
        *programs_,
        [] {
            // A file that cannot be read becomes the empty text and is kept like a real answer, 10
            // minutes by default, unless clear_caches is called.
            auto content = read_text(codex_auth_file());
            return content ? codex_billing_from_auth(*content) : std::string();
        },
        billing_life);
}

void ToolChecks::clear_caches() const {
    // Goes first, so that a check run after its slot is emptied does not start from an old program
    // answer. The Lookup is shared, so its other users search anew as well.
    programs_->clear_cache();
    caches_->codex_auth.clear();
    caches_->claude_auth.clear();
    caches_->antigravity_auth.clear();
    // Emptied before the e-mails, whose computation reads this slot; the other way round they
    // could be filled again from the old status.
    caches_->cursor_status.clear();
    caches_->grok_auth.clear();
    caches_->emails.clear();
    caches_->claude_billing.clear();
    caches_->codex_billing.clear();
}

}  // namespace vesparol_agent_host::tools

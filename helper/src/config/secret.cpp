/*
 * Creates the helper's secret and keeps it in one of two places: the keychain or a file in the
 * place's folder. store_secret tries the keychain first unless the environment asks for the file,
 * and reports which store took the secret. read_secret, forget_secret and move_secret_to_file go
 * by config.secret_store instead, where "file" selects the file and other values mean the
 * keychain. Keychain items are found again by workspace and home folder, so both must be the same
 * when reading as they were when storing.
 */
#include "src/config.hpp"

#include <algorithm>
#include <cstdlib>

#include <sodium.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "src/constants.hpp"
#include "src/keychain.hpp"
#include "src/lib.hpp"

namespace vesparol_helper::config {

namespace files = vesparol_common::files;

namespace {

// The product's initials, then "h_": tells a helper secret apart from other tokens at a glance.
constexpr std::string_view kSecretPrefix = "vhh_";

fs::path secret_path(const Place& place) { return place.dir / "secret"; }

// Stores through set, and on a refusal removes the item and tries once more; the second attempt's
// result is what the caller gets.
std::expected<void, std::string> keychain_set(keychain::Keychain& kc, const std::string& account,
                                              std::string_view secret) {
    // Asked first so that an unreachable keychain returns its reason at once, without a set, a
    // remove and another set that cannot work.
    if (auto addressed = kc.address(constants::kKeychainService, account); !addressed) return addressed;
    if (kc.set(constants::kKeychainService, account, secret)) return {};
    // A stale item (another owner, damaged attributes) can refuse an update that a
    // fresh item accepts.
    (void)kc.remove(constants::kKeychainService, account);
    return kc.set(constants::kKeychainService, account, secret);
}

}  // namespace

std::string keychain_account(std::string_view workspace, const fs::path& home) {
    return fmt::format("{} {}", workspace, home.string());
}

std::expected<std::string, std::string> new_secret() {
    if (!sodium_ready()) return std::unexpected(std::string("no randomness: the crypto library cannot start"));
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // 32 bytes make ten groups of 3 (40 characters) and 2 bytes over (3 characters): 43 without
    // padding, plus the closing NUL. With the four-character prefix the secret is 47 characters
    // long.
    char encoded[64];
    sodium_bin2base64(encoded, sizeof encoded, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(kSecretPrefix) + encoded;
}

std::string secret_hash(std::string_view secret) { return sha256_hex(secret); }

std::expected<Stored, std::string> store_secret(const Place& place, std::string_view workspace,
                                                std::string_view secret) {
    std::optional<std::string> keychain_error;
    const char* wanted = std::getenv(constants::kSecretStoreEnv);
    // Only the exact value "file" skips the keychain; an unset variable or another value still
    // tries it.
    if (wanted == nullptr || std::string_view(wanted) != "file") {
        auto kc = keychain::current();
        auto stored = keychain_set(*kc, keychain_account(workspace, place.home), secret);
        if (stored) return Stored{"keychain", std::nullopt};
        // A keychain refusal is not a failure yet: it travels back beside "file", so the caller
        // can tell a fallback from a file that was asked for.
        keychain_error = stored.error();
    }
    if (auto written = write_secret_file(place, secret); !written) return std::unexpected(written.error());
    return Stored{"file", keychain_error};
}

// Reads from the configured store only; a keychain failure is returned and the file is not tried
// in its place.
std::expected<std::string, std::string> read_secret(const Place& place, const Config& config) {
    if (config.secret_store == "file") {
        fs::path path = secret_path(place);
        auto content = files::read(path);
        if (!content)
            return std::unexpected(
                fmt::format("could not read {}: {}", path.string(), files::error_text(content.error())));
        if (!vesparol_common::text::valid_utf8(*content))
            return std::unexpected(
                fmt::format("could not read {}: stream did not contain valid UTF-8", path.string()));
        // An empty secret would be sent as it is and refused by the workspace, which then
        // reads as if it had removed this helper: say what is wrong with the file instead.
        std::string secret = vesparol_common::text::trim(*content);
        if (secret.empty()) return std::unexpected(fmt::format("{} is empty", path.string()));
        // Accepts 0x21 to 0x7e. A space or line break inside the text fails, and so do bytes above
        // 0x7f, whether char is signed or not.
        if (!std::ranges::all_of(secret, [](char c) { return c > ' ' && c < '\x7f'; }))
            return std::unexpected(fmt::format("{} is damaged: it holds characters no secret has", path.string()));
        return secret;
    }
    auto kc = keychain::current();
    std::string account = keychain_account(config.workspace, place.home);
    if (auto addressed = kc->address(constants::kKeychainService, account); !addressed)
        return std::unexpected(fmt::format("could not read the secret from the keychain: {}", addressed.error()));
    auto found = kc->find(constants::kKeychainService, account);
    if (!found) return std::unexpected(fmt::format("could not read the secret from the keychain: {}", found.error()));
    return std::move(*found);
}

void forget_secret(const Place& place, const Config& config) {
    if (config.secret_store == "file") {
        // The error_code overload keeps a failed removal from throwing; forgetting reports nothing
        // to its caller.
        std::error_code ignored;
        fs::remove(secret_path(place), ignored);
        return;
    }
    if (config.workspace.empty()) return;
    auto kc = keychain::current();
    std::string account = keychain_account(config.workspace, place.home);
    if (kc->address(constants::kKeychainService, account)) (void)kc->remove(constants::kKeychainService, account);
}

// The order matters: the file is written, then the config that points to it is saved, and only
// then is the keychain item removed. A failure in either of the first two steps leaves the
// keychain item in place.
std::expected<void, std::string> move_secret_to_file(const Place& place, Config& config, std::string_view secret) {
    if (config.secret_store == "file") return {};
    if (auto written = write_secret_file(place, secret); !written) return written;
    // forget_secret picks the store by secret_store, so it needs the config as it was; given the
    // changed one it would delete the file just written.
    Config before = config;
    config.secret_store = "file";
    if (auto saved = place.save(config); !saved) return saved;
    forget_secret(place, before);
    return {};
}

std::expected<void, std::string> write_secret_file(const Place& place, std::string_view secret) {
    if (auto made = files::create_dirs(place.dir); !made) return made;
    if (auto written = files::write_private(secret_path(place), secret); !written)
        return std::unexpected(written.error().text());
    return {};
}

}  // namespace vesparol_helper::config

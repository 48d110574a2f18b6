#include "src/keychain.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesparol_helper::keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.vesparol.helper.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

// D-Bus would otherwise try to launch a bus of its own, which can hang without a
// desktop session; no session bus means no Secret Service.
bool session_bus_reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st {};
    std::string bus = std::string(runtime) + "/bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceKeychain final : public Keychain {
public:
    std::expected<void, std::string> address(std::string_view, std::string_view account) override {
        if (!session_bus_reachable()) return std::unexpected("no Secret Service is running (no session bus)");
        if (account.find('\0') != std::string_view::npos) return std::unexpected("the account name holds a NUL byte");
        return {};
    }

    std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                         std::string_view password) override {
        if (auto ok = address(service, account); !ok) return ok;
        std::string s(service), a(account), p(password);
        std::string label = fmt::format("{} ({})", s, a);
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(),
                                                     nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                     nullptr);
        if (!stored) return std::unexpected(take_error(error, "the Secret Service refused the item"));
        return {};
    }

    std::expected<std::string, std::string> find(std::string_view service, std::string_view account) override {
        if (auto ok = address(service, account); !ok) return std::unexpected(ok.error());
        std::string s(service), a(account);
        GError* error = nullptr;
        gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                      a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_error(error, "the Secret Service refused"));
        if (password == nullptr) return std::unexpected("The specified item could not be found in the keychain.");
        std::string out(password);
        secret_password_free(password);
        return out;
    }

    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
        if (auto ok = address(service, account); !ok) return ok;
        std::string s(service), a(account);
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                      a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_error(error, "the Secret Service refused"));
        if (!removed) return std::unexpected("The specified item could not be found in the keychain.");
        return {};
    }
};

std::mutex slot_mutex;
std::shared_ptr<Keychain> slot;

}  // namespace

std::shared_ptr<Keychain> secret_service() { return std::make_shared<SecretServiceKeychain>(); }

std::shared_ptr<Keychain> current() {
    std::lock_guard lock(slot_mutex);
    if (!slot) slot = secret_service();
    return slot;
}

void install(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(slot_mutex);
    slot = std::move(keychain);
}

}  // namespace vesparol_helper::keychain

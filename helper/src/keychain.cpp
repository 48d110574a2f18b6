/*
 * Keeps passwords in the Secret Service through libsecret, which is loaded at run time, and holds
 * the one Keychain that the process shares. set, find and remove each begin with address, which
 * checks the session bus, the account name and the library in turn; the loaded function pointers
 * may be called only after it succeeds. Failures come back as text. current creates the shared
 * keychain when there is none, and install replaces it, both under slot_mutex.
 */
#include "src/keychain.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesparol_helper::keychain {

namespace {

// Items are matched by service and account alone, not by the schema's name. Both attribute names
// must equal the ones passed in the calls below, and the null entry ends the list. The value is
// static because libsecret is handed a pointer to it.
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

// libsecret and GLib are opened on the first use of the keychain: every command pays
// their loading otherwise, most of them without ever reading a secret. A computer
// without the library simply has no keychain, and the private file takes over.
struct Library {
    // decltype only takes the types from the headers and does not call or link the functions, so
    // the program starts on a computer without the library.
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) free_password = nullptr;
    decltype(&g_error_free) free_error = nullptr;
    // Empty means that all five pointers are set; otherwise it holds the first problem met, and
    // some or all pointers are null.
    std::string failure;
};

constexpr const char* kLibraryName = "libsecret-1.so.0";

const Library& library() {
    // Runs once, even with several threads asking at the same time. A failure is kept as well: the
    // library is not looked for again until the process restarts.
    static const Library loaded = [] {
        Library lib;
        // Never closed: GLib keeps threads and types alive for the life of the process.
        void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            lib.failure = fmt::format("the Secret Service library could not be loaded: {}",
                                      why != nullptr ? why : kLibraryName);
            return lib;
        }
        auto take = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
            // Only the first missing function is reported; later ones do not overwrite the
            // message.
            if (slot == nullptr && lib.failure.empty())
                lib.failure = fmt::format("the Secret Service library has no {}", name);
        };
        take(lib.store, "secret_password_store_sync");
        take(lib.lookup, "secret_password_lookup_sync");
        take(lib.clear, "secret_password_clear_sync");
        take(lib.free_password, "secret_password_free");
        take(lib.free_error, "g_error_free");
        return lib;
    }();
    return loaded;
}

// Takes over the error and frees it, after copying its message. A null error gives the fallback
// text. The library must have loaded, since the freeing function comes from it.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) library().free_error(error);
    return text;
}

// D-Bus would otherwise try to launch a bus of its own, which can hang without a
// desktop session; no session bus means no Secret Service.
bool session_bus_reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A set address is enough here; no connection is tried, so a dead bus shows up only in the
    // call that follows.
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st {};
    // With XDG_RUNTIME_DIR at /run/user/1000 this looks for /run/user/1000/bus, which must be a
    // socket and not just any file.
    std::string bus = std::string(runtime) + "/bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceKeychain final : public Keychain {
public:
    std::expected<void, std::string> address(std::string_view, std::string_view account) override {
        // Tested before library() is called, so a computer without a session bus does not load
        // libsecret at all.
        if (!session_bus_reachable()) return std::unexpected("no Secret Service is running (no session bus)");
        // The account is passed on as a C string, which would end at the NUL and so name a
        // different item.
        if (account.find('\0') != std::string_view::npos) return std::unexpected("the account name holds a NUL byte");
        if (!library().failure.empty()) return std::unexpected(library().failure);
        return {};
    }

    std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                         std::string_view password) override {
        if (auto ok = address(service, account); !ok) return ok;
        // The views need not end in NUL, which the C functions require, so copies are made that
        // live through the call.
        std::string s(service), a(account), p(password);
        std::string label = fmt::format("{} ({})", s, a);
        GError* error = nullptr;
        // The attributes are variable arguments in name and value pairs, and the last nullptr ends
        // them; without it the call would read past its arguments. The nullptr before &error means
        // the call cannot be cancelled.
        gboolean stored = library().store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(),
                                                     nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                     nullptr);
        if (!stored) return std::unexpected(take_error(error, "the Secret Service refused the item"));
        return {};
    }

    std::expected<std::string, std::string> find(std::string_view service, std::string_view account) override {
        if (auto ok = address(service, account); !ok) return std::unexpected(ok.error());
        std::string s(service), a(account);
        GError* error = nullptr;
        gchar* password = library().lookup(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                      a.c_str(), nullptr);
        // A null password can mean a failure or a missing item, so the error has to be looked at
        // first to tell them apart.
        if (error != nullptr) return std::unexpected(take_error(error, "the Secret Service refused"));
        if (password == nullptr) return std::unexpected("The specified item could not be found in the keychain.");
        std::string out(password);
        // Memory from libsecret goes back through its own function, which also wipes the password;
        // the copy in out must be made before that.
        library().free_password(password);
        return out;
    }

    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
        if (auto ok = address(service, account); !ok) return ok;
        std::string s(service), a(account);
        GError* error = nullptr;
        gboolean removed = library().clear(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                      a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_error(error, "the Secret Service refused"));
        // No error and nothing removed means there was no such item. That is a failure here, so
        // callers for whom a missing item is fine must ignore the result.
        if (!removed) return std::unexpected("The specified item could not be found in the keychain.");
        return {};
    }
};

// Guards slot only, not the calls made on the keychain that current returns.
std::mutex slot_mutex;
std::shared_ptr<Keychain> slot;

}  // namespace

std::shared_ptr<Keychain> secret_service() { return std::make_shared<SecretServiceKeychain>(); }

std::shared_ptr<Keychain> current() {
    std::lock_guard lock(slot_mutex);
    // Also runs after a null keychain was installed, so install(nullptr) brings back a Secret
    // Service keychain at the next call.
    if (!slot) slot = secret_service();
    return slot;
}

void install(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(slot_mutex);
    // Callers that already hold the earlier keychain keep it alive through their own shared
    // pointer; only later calls of current see the new one.
    slot = std::move(keychain);
}

}  // namespace vesparol_helper::keychain

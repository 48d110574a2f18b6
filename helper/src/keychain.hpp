#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// Generic passwords addressed by service and account. On macOS this is the keychain;
// here the Secret Service stands in, and when none answers every call refuses quickly so
// that callers fall back to their private file.
namespace vesparol_helper::keychain {

class Keychain {
public:
    virtual ~Keychain() = default;
    // Whether an item with this service and account can be addressed at all.
    virtual std::expected<void, std::string> address(std::string_view service, std::string_view account) = 0;
    virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                                 std::string_view password) = 0;
    virtual std::expected<std::string, std::string> find(std::string_view service, std::string_view account) = 0;
    virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service over D-Bus (libsecret).
std::shared_ptr<Keychain> secret_service();

// The keychain every caller uses; tests install their own.
std::shared_ptr<Keychain> current();
void install(std::shared_ptr<Keychain> keychain);

}  // namespace vesparol_helper::keychain

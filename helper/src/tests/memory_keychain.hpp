/*
 * Stands in for the real keychain during tests. ScopedKeychain installs a fresh MemoryKeychain,
 * code under test reaches it through the keychain interface, and the test prepares refusals and
 * inspects calls and items through the fake pointer. The methods share one mutex, but the public
 * fields are reached without it, so a test should touch them only while no other thread is making
 * calls.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/keychain.hpp"

namespace vesparol_helper::testing {

// A keychain in memory that records every call and can be told to refuse.
class MemoryKeychain final : public keychain::Keychain {
public:
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::vector<std::string> calls;                     // "address", "set", "find", "remove"
    std::optional<std::string> refuse_address;          // every address fails with this text
    // With 2 here, two sets fail and the third stores its password.
    int refuse_sets = 0;                                // the next N sets fail
    std::string set_error = "The user name or passphrase you entered is not correct.";

    // Looks at no items: it succeeds for any names unless refuse_address is set.
    std::expected<void, std::string> address(std::string_view, std::string_view) override {
        std::lock_guard lock(mutex_);
        calls.push_back("address");
        if (refuse_address) return std::unexpected(*refuse_address);
        return {};
    }
    std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                         std::string_view password) override {
        std::lock_guard lock(mutex_);
        // Recorded before the refusal check, so failed attempts show up in calls as well.
        calls.push_back("set");
        if (refuse_sets > 0) {
            --refuse_sets;
            return std::unexpected(set_error);
        }
        // An existing password for the same service and account is overwritten; a refused set
        // leaves it as it was.
        items[{std::string(service), std::string(account)}] = std::string(password);
        return {};
    }
    std::expected<std::string, std::string> find(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        calls.push_back("find");
        auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return std::unexpected("The specified item could not be found in the keychain.");
        return it->second;
    }
    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        calls.push_back("remove");
        if (items.erase({std::string(service), std::string(account)}) == 0)
            return std::unexpected("The specified item could not be found in the keychain.");
        return {};
    }

private:
    std::mutex mutex_;
};

// Installs a fresh memory keychain for one test and puts the earlier one back after it.
class ScopedKeychain {
public:
    ScopedKeychain() : previous_(keychain::current()), fake(std::make_shared<MemoryKeychain>()) {
        keychain::install(fake);
    }
    // Nested scopes must end in reverse order, or an older keychain would replace the one still in
    // use.
    ~ScopedKeychain() { keychain::install(previous_); }

private:
    std::shared_ptr<keychain::Keychain> previous_;

public:
    std::shared_ptr<MemoryKeychain> fake;
};

}  // namespace vesparol_helper::testing

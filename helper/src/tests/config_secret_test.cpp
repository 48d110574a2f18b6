/*
 * Follows a helper's secret through its life: creation, hashing, storing, reading, forgetting and
 * moving from the keychain to a file. ScopedKeychain supplies a fake that records calls, holds
 * items in memory and can be told to refuse, while TempHome takes the file store. The
 * configuration's secret_store decides where reading and forgetting look, so it must agree with
 * the store that store_secret reports. The last test uses a real Secret Service and runs only when
 * an environment variable is set.
 */
#include "src/config.hpp"

#include <cstdlib>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/lib.hpp"
#include "src/tests/memory_keychain.hpp"
#include "testkit/temp_home.hpp"

namespace config = vesparol_helper::config;
namespace fs = std::filesystem;
using vesparol_helper::testing::ScopedKeychain;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

namespace {

constexpr const char* kWs = "https://a.example.com";

// The mask keeps the nine permission bits and drops the file type that st_mode also carries. The
// struct starts zeroed, so a failed stat records a test failure and yields 0 instead of an
// undefined value.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::pair<std::string, std::string> item_key(const TempHome& home) {
    return {"com.vesparol.helper", std::string(kWs) + " " + home.path().string()};
}

}  // namespace

TEST(Secret, NewSecretsAreRandomBase64UrlWithThePrefix) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto s = config::new_secret();
        ASSERT_TRUE(s) << s.error();
        // The length is the 4 characters of "vhh_" plus 43, which is what 32 bytes take in base64
        // without padding: 256 bits at 6 per character, rounded up.
        ASSERT_EQ(s->size(), 47u);
        EXPECT_EQ(s->substr(0, 4), "vhh_");
        EXPECT_EQ(s->substr(4).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << *s;
        seen.insert(*s);
    }
    // A set drops duplicates, so a size of 20 means that no two secrets were equal.
    EXPECT_EQ(seen.size(), 20u);
}

// Known digests, so a mistake in the hashing cannot hide. The third input is 56 bytes long: with
// the padding byte and the 8-byte length it no longer fits one 64-byte block and makes the hash
// process a second.
TEST(Secret, HashIsLowerCaseSha256) {
    EXPECT_EQ(config::secret_hash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    EXPECT_EQ(config::secret_hash(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
    EXPECT_EQ(config::secret_hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Values below 16 must keep their leading zero, 0 as "00" and 15 as "0f"; otherwise the digest
    // text would be shorter and ambiguous.
    const unsigned char bytes[] = {0, 15, 255};
    EXPECT_EQ(vesparol_helper::hex_of(std::span<const unsigned char>(bytes, 3)), "000fff");
    EXPECT_EQ(vesparol_helper::hex_of(std::span<const unsigned char>()), "");
}

// The variable selects the file store only when it is exactly "file". The keychain is then not
// even asked, which the empty call list shows, and there is no keychain error to report.
TEST(Secret, FileStoreWhenTheEnvironmentSaysExactlyFile) {
    ScopedKeychain kc;
    TempHome home;
    auto place = config::Place::of(home.path(), kWs);
    ScopedEnv env("VESPAROL_HELPER_SECRET_STORE", "file");
    auto secret = *config::new_secret();
    auto stored = config::store_secret(place, kWs, secret);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->store, "file");
    EXPECT_EQ(stored->keychain_error, std::nullopt);
    EXPECT_TRUE(kc.fake->calls.empty());
    fs::path file = place.dir / "secret";
    // The file holds the 47 characters of the secret and no newline, and only its owner may read
    // or write it.
    EXPECT_EQ(fs::file_size(file), 47u);
    EXPECT_EQ(mode_of(file), 0600u);

    config::Config c;
    c.workspace = kWs;
    c.secret_store = "file";
    EXPECT_EQ(*config::read_secret(place, c), secret);

    // Another case, a trailing space, the other store's name and an empty value all leave the
    // keychain as first choice. A fresh fake for each round accepts the item at once.
    for (const char* other : {"FILE", "file ", "keychain", ""}) {
        ScopedEnv e("VESPAROL_HELPER_SECRET_STORE", other);
        ScopedKeychain fresh;
        auto again = config::store_secret(place, kWs, secret);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->store, "keychain") << "'" << other << "'";
    }
}

// Tries the steps of store_secret from best to worst: keychain, keychain again after a delete,
// file, error. The variable is unset so that it cannot cut the ladder short.
TEST(Secret, KeychainLadder) {
    TempHome home;
    auto place = config::Place::of(home.path(), kWs);
    ScopedEnv env("VESPAROL_HELPER_SECRET_STORE", std::nullopt);
    {
        // Accepted at once.
        ScopedKeychain kc;
        auto stored = config::store_secret(place, kWs, "s1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->store, "keychain");
        EXPECT_EQ(kc.fake->items.at(item_key(home)), "s1");
        EXPECT_FALSE(fs::exists(place.dir / "secret"));
    }
    {
        // The first set fails: delete, set once more, and the second attempt decides.
        ScopedKeychain kc;
        // Only the first set is refused. The address call is made once, and the remove between the
        // two sets clears an item that may be standing in the way.
        kc.fake->refuse_sets = 1;
        auto stored = config::store_secret(place, kWs, "s2");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->store, "keychain");
        EXPECT_EQ(kc.fake->calls, (std::vector<std::string>{"address", "set", "remove", "set"}));
        EXPECT_EQ(kc.fake->items.at(item_key(home)), "s2");
    }
    {
        // Both sets fail: the file takes the secret and the keychain's text comes back.
        ScopedKeychain kc;
        kc.fake->refuse_sets = 2;
        auto stored = config::store_secret(place, kWs, "s3");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->store, "file");
        // Falling back to the file is still a success, so the keychain's refusal is passed along
        // in its own field for the caller to report.
        EXPECT_EQ(stored->keychain_error, kc.fake->set_error);
        EXPECT_EQ(*home.read("workspaces/a.example.com/secret"), "s3");
        EXPECT_EQ(mode_of(place.dir / "secret"), 0600u);
    }
    {
        // An item that cannot even be addressed decides at once: no second attempt.
        ScopedKeychain kc;
        kc.fake->refuse_address = "no keychain in this session";
        auto stored = config::store_secret(place, kWs, "s4");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->store, "file");
        EXPECT_EQ(stored->keychain_error, std::optional<std::string>("no keychain in this session"));
        EXPECT_EQ(kc.fake->calls, (std::vector<std::string>{"address"}));
    }
    {
        // Keychain refused and the file cannot be written: the file's text is the result.
        ScopedKeychain kc;
        kc.fake->refuse_address = "refused";
        TempHome other;
        // A plain file named "workspaces" stops the place's folder from being created, which makes
        // the file store fail as well.
        other.write("workspaces", "a file where the folder should be");
        auto blocked = config::Place::of(other.path(), kWs);
        auto stored = config::store_secret(blocked, kWs, "s5");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().rfind("could not create " + blocked.dir.string() + ": ", 0), 0u) << stored.error();
    }
}

// Reading has no fallback between the stores: the one named in the configuration either gives the
// secret or an error that says where it looked.
TEST(Secret, ReadingGoesByTheConfiguredStoreOnly) {
    ScopedKeychain kc;
    TempHome home;
    auto place = config::Place::of(home.path(), kWs);
    config::Config file_config;
    file_config.workspace = kWs;
    file_config.secret_store = "file";

    auto missing = config::read_secret(place, file_config);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("could not read " + (place.dir / "secret").string() + ": ", 0), 0u);

    // A newline at the end, such as an editor adds, is trimmed from the file's content.
    home.write("workspaces/a.example.com/secret", "vhh_abc\n");
    EXPECT_EQ(*config::read_secret(place, file_config), "vhh_abc");

    // An empty or damaged file is reported as that; sent on, the workspace would refuse it
    // as if it had removed this helper.
    const std::string path = (place.dir / "secret").string();
    struct Case {
        std::string content;
        std::string error;
    };
    // The length 7 is passed because the text contains a zero byte, at which a plain C string
    // would end after "vhh_a". The é is valid UTF-8 and is refused for its character, while \xff
    // already fails when the file is read as text.
    const std::vector<Case> cases{
        {"", path + " is empty"},
        {"  \n", path + " is empty"},
        {"vhh_a\nb", path + " is damaged: it holds characters no secret has"},
        {std::string("vhh_a\0b", 7), path + " is damaged: it holds characters no secret has"},
        {"vhh_\xc3\xa9", path + " is damaged: it holds characters no secret has"},
        {"vhh_\xff", "could not read " + path + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        home.write("workspaces/a.example.com/secret", c.content);
        auto read = config::read_secret(place, file_config);
        ASSERT_FALSE(read) << c.error;
        EXPECT_EQ(read.error(), c.error);
    }

    // The place's secret file is still there with the last damaged content. An error about the
    // keychain shows that the file was not looked at.
    config::Config kc_config = file_config;
    kc_config.secret_store = "keychain";
    auto absent = config::read_secret(place, kc_config);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().rfind("could not read the secret from the keychain: ", 0), 0u) << absent.error();

    kc.fake->items[item_key(home)] = " spaced \n";
    EXPECT_EQ(*config::read_secret(place, kc_config), " spaced \n");  // the keychain's password is untrimmed

    // The account names the home folder: another home is another item.
    TempHome other;
    auto elsewhere = config::Place::of(other.path(), kWs);
    EXPECT_FALSE(config::read_secret(elsewhere, kc_config));
}

// A secret is removed from the configured store only, and a missing one is no failure.
// forget_secret returns nothing to check, so the test looks at the file and at the fake's items.
TEST(Secret, ForgettingTouchesOnlyTheConfiguredStore) {
    ScopedKeychain kc;
    TempHome home;
    auto place = config::Place::of(home.path(), kWs);
    config::Config c;
    c.workspace = kWs;
    c.secret_store = "file";
    config::forget_secret(place, c);  // no file: nothing to report
    home.write("workspaces/a.example.com/secret", "s");
    kc.fake->items[item_key(home)] = "s";
    config::forget_secret(place, c);
    EXPECT_FALSE(fs::exists(place.dir / "secret"));
    // The configuration said file, so the keychain item under the same address must survive.
    EXPECT_EQ(kc.fake->items.size(), 1u);

    c.secret_store = "keychain";
    // Without an address no account can be named, so the keychain must not be called at all. The
    // empty call list also covers the two file-store calls above.
    c.workspace = "";
    config::forget_secret(place, c);
    EXPECT_TRUE(kc.fake->calls.empty());
    c.workspace = kWs;
    config::forget_secret(place, c);
    EXPECT_TRUE(kc.fake->items.empty());
    config::forget_secret(place, c);  // already gone: still nothing reported
}

// After the move the secret is in the file, the saved configuration says so and the keychain item
// is gone. The caller's configuration is changed in place, so it agrees with the saved one.
TEST(Secret, MovingIntoTheFile) {
    ScopedKeychain kc;
    TempHome home;
    auto place = config::Place::of(home.path(), kWs);
    config::Config c;
    c.workspace = kWs;
    c.helper_id = "h1";
    c.secret_store = "keychain";
    ASSERT_TRUE(place.save(c));
    kc.fake->items[item_key(home)] = "s";

    ASSERT_TRUE(config::move_secret_to_file(place, c, "s"));
    EXPECT_EQ(c.secret_store, "file");
    EXPECT_EQ(place.load()->secret_store, "file");
    EXPECT_EQ(*home.read("workspaces/a.example.com/secret"), "s");
    EXPECT_TRUE(kc.fake->items.empty());

    // Already in the file: nothing is rewritten.
    home.write("workspaces/a.example.com/secret", "unchanged");
    // The secret passed in is ignored once secret_store says file, so "other" must not replace
    // what the file holds.
    ASSERT_TRUE(config::move_secret_to_file(place, c, "other"));
    EXPECT_EQ(*home.read("workspaces/a.example.com/secret"), "unchanged");
}

// The keychain item may go only after the configuration has been saved. Removed earlier, a failed
// save could leave a stored configuration that points to a keychain item no longer there.
TEST(Secret, FailedSaveWhileMovingKeepsTheKeychainItem) {
    ScopedKeychain kc;
    TempHome home;
    auto place = config::Place::of(home.path(), kWs);
    config::Config c;
    c.workspace = kWs;
    c.secret_store = "keychain";
    kc.fake->items[item_key(home)] = "s";
    // Writing a file below config.json makes config.json a folder with content, and a file cannot
    // be renamed over that.
    home.write("workspaces/a.example.com/config.json/block", "");  // the save's rename fails
    auto moved = config::move_secret_to_file(place, c, "s");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().rfind("could not write ", 0), 0u) << moved.error();
    // The caller's configuration already says file although the save failed, so after an error it
    // can differ from what is on disk.
    EXPECT_EQ(c.secret_store, "file");
    EXPECT_EQ(kc.fake->items.size(), 1u);
}

// Uses the real service for what the fake only imitates. The account contains the temporary home's
// path, which keeps this item apart from those of a real helper.
TEST(Secret, RealSecretServiceRoundTrip) {
    if (std::getenv("VESPAROL_TEST_REAL_KEYRING") == nullptr)
        GTEST_SKIP() << "no unlocked Secret Service in this run (the test script starts one)";
    auto real = vesparol_helper::keychain::secret_service();
    TempHome home;
    std::string account = config::keychain_account(kWs, home.path());
    ASSERT_TRUE(real->address("com.vesparol.helper", account));
    auto set = real->set("com.vesparol.helper", account, "vhh_real");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*real->find("com.vesparol.helper", account), "vhh_real");
    // Setting the same account again must replace the value, so that a new pairing does not read
    // an old secret.
    ASSERT_TRUE(real->set("com.vesparol.helper", account, "vhh_again"));
    EXPECT_EQ(*real->find("com.vesparol.helper", account), "vhh_again");
    // Removing the item cleans up the keyring and also shows that a later find fails instead of
    // returning an old value.
    ASSERT_TRUE(real->remove("com.vesparol.helper", account));
    EXPECT_FALSE(real->find("com.vesparol.helper", account));
}

/*
 * Checks that hashing bytes in memory and hashing a file give the same hex digest, that an absent
 * file yields an error text instead of a digest, and that two hex digests compare without regard
 * to letter case.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace {

using namespace vesparol_common;

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, DigestsOfBytesAndOfFilesAgree) {
    EXPECT_EQ(sha256::hex("abc"), kAbc);
    EXPECT_EQ(sha256::hex(""), kEmpty);

    vesparol_testkit::TempHome home;
    // Larger than the read buffer, so the streamed digest crosses several reads.
    std::string big(200'000, 'x');
    // The pattern repeats after 251 bytes, a prime, so neighbouring blocks of a power-of-two size
    // differ and swapping them changes the digest.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    EXPECT_EQ(sha256::file_hex(home.write("big", big)), sha256::hex(big));
    EXPECT_EQ(sha256::file_hex(home.write("empty", "")), kEmpty);
}

TEST(Sha256, MissingFileGivesTheSystemsText) {
    vesparol_testkit::TempHome home;
    auto digest = sha256::file_hex(home.path() / "absent");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "No such file or directory");
}

TEST(Sha256, ComparisonIgnoresTheCaseOfTheExpectedDigest) {
    std::string upper(kAbc);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(sha256::same_digest(kAbc, upper));
    EXPECT_FALSE(sha256::same_digest(kAbc, kEmpty));
    // Equal as strings, yet no match: digests missing on both sides must not count as agreement.
    EXPECT_FALSE(sha256::same_digest("", ""));
}

}  // namespace

/*
 * Checks how minisign public keys and signature files are decoded, and what verify accepts.
 * TestKey makes real keys and signatures; the tests then damage the text before decoding, to try
 * the parser, or the decoded fields, to try verification by itself. Decoding judges only the form,
 * so a legacy signature still reads, and verify is what turns it away.
 */
#include "src/update/minisign.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/tests/update_support.hpp"
#include "src/update.hpp"

namespace {

namespace minisign = vesparol_helper::update::minisign;
using update_support::TestKey;

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The file has to end in a newline, as signed files do: each line is cut at the next one, and
    // the search goes on just past it.
    while (start < file.size()) {
        auto end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        start = end + 1;
    }
    // at() throws when there is no such line, so a wrong index cannot pass as a damaged file.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(UpdateMinisign, TheBuiltInReleaseKeyReads) {
    // Shows only that the key compiled into the helper is well formed; nothing is verified with
    // it.
    auto key = minisign::PublicKey::decode(vesparol_helper::update::Trust::built_in().public_key);
    ASSERT_TRUE(key.has_value()) << key.error();
}

TEST(UpdateMinisign, PublicKeysReadFromTheirLastLine) {
    TestKey key;
    std::string text = key.public_text();
    // The text is a comment line and a key line. This takes what follows the first newline and
    // then drops the last one, leaving the bare base64.
    std::string line = text.substr(text.find('\n') + 1);
    line.pop_back();

    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: reads
    };
    // The last line that is not blank is taken as the key, even when it is a comment. 52 base64
    // characters are valid but give 39 bytes, while 42 bytes need 56. Keys start with RW, which
    // begins the letters Ed; RU makes that ED, so only the algorithm check fails.
    const std::vector<Case> cases = {
        {"two-line file", text, ""},
        {"bare key", line, ""},
        {"trailing blank lines and CR", "untrusted comment: x\r\n  " + line + " \r\n\n\n", ""},
        {"empty", "", "the key is empty"},
        {"comment alone last", text + "untrusted comment: y\n", "the key is not base64"},
        {"cut short", line.substr(0, 52), "the key is not 42 bytes long"},
        {"other algorithm", "RU" + line.substr(2), "the key is not an Ed25519 key"},
    };
    for (const auto& c : cases) {
        auto read = minisign::PublicKey::decode(c.text);
        if (c.error.empty()) {
            // ASSERT stops here on a failure, because the next lines read through the result.
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
            EXPECT_EQ(read->id, key.id) << c.name;
            EXPECT_EQ(read->key, key.pk) << c.name;
        } else {
            EXPECT_EQ(read, std::unexpected(c.error)) << c.name;
        }
    }
}

TEST(UpdateMinisign, SignaturesNeedFourWellFormedLines) {
    TestKey key;
    std::string good = key.sign("release", "vesparol-helper 0.2.28 macos x86_64 app");
    auto read = minisign::Signature::decode(good);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->prehashed);
    EXPECT_EQ(read->key_id, key.id);
    EXPECT_EQ(read->trusted_comment, "vesparol-helper 0.2.28 macos x86_64 app");

    std::string crlf;
    // Puts a carriage return before each newline, as a file saved with Windows line ends would
    // have.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(minisign::Signature::decode(crlf).has_value()) << "CR LF line ends";
    EXPECT_FALSE(minisign::Signature::decode(key.sign("release", "x", true))->prehashed) << "legacy decodes";

    // Cuts out the second line, the base64 of the signature, as raw material for the damaged
    // files.
    std::string sig_line = good.substr(good.find('\n') + 1);
    sig_line = sig_line.substr(0, sig_line.find('\n'));
    struct Case {
        const char* name;
        std::string file;
    };
    // The shortened lines stay valid base64, so only their length is wrong: 96 characters give 72
    // bytes where 74 are needed, and 84 give 63 where the global signature needs 64. For three
    // lines, the search starts before the final newline, so the cut falls at the end of the third.
    const std::vector<Case> bad = {
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
        {"no untrusted comment", with_line(good, 0, "comment: x")},
        {"signature not base64", with_line(good, 1, "not base64!")},
        {"signature too short", with_line(good, 1, sig_line.substr(0, 96))},
        {"unknown algorithm", with_line(good, 1, "AA" + sig_line.substr(2))},
        {"no trusted comment", with_line(good, 2, "comment: vesparol-helper")},
        {"global signature not base64", with_line(good, 3, "???")},
        {"global signature too short", with_line(good, 3, sig_line.substr(0, 84))},
    };
    for (const auto& c : bad) EXPECT_FALSE(minisign::Signature::decode(c.file).has_value()) << c.name;
}

TEST(UpdateMinisign, VerifiesPrehashedSignaturesByThisKeyOnly) {
    TestKey key, other;
    // Read without a check: the key comes straight from TestKey, and decoding it has a test of its
    // own.
    auto public_key = *minisign::PublicKey::decode(key.public_text());
    const std::string message = "the release file's bytes";
    const std::string comment = "vesparol-helper 0.2.28 macos x86_64 app";
    auto decode = [](const std::string& file) { return *minisign::Signature::decode(file); };

    EXPECT_TRUE(minisign::verify(public_key, decode(key.sign(message, comment)), message).has_value());

    struct Case {
        const char* name;
        minisign::Signature signature;
        std::string message;
        std::string error;
    };
    // Changed after decoding, so the file's signature still holds and only the global one, which
    // covers the comment, can notice.
    auto tampered_comment = decode(key.sign(message, comment));
    tampered_comment.trusted_comment = "vesparol-helper 0.2.99 macos x86_64 app";
    // With our id copied in, the quick comparison of ids passes and the signature itself has to
    // fail.
    auto other_with_our_id = decode(other.sign(message, comment));
    other_with_our_id.key_id = key.id;
    auto bad_global = decode(key.sign(message, comment));
    // Flipping a single bit is enough to break it.
    bad_global.global_signature[0] ^= 1;

    // The texts show which check fails first: a foreign id is reported before the file is
    // compared, and a damaged comment only after the file has matched.
    const std::vector<Case> cases = {
        {"legacy signature", decode(key.sign(message, comment, true)), message, "legacy signatures are not accepted"},
        {"another key", decode(other.sign(message, comment)), message, "the signature was made with another key"},
        {"another key claiming our id", other_with_our_id, message, "the signature does not match the file"},
        {"another file", decode(key.sign(message, comment)), message + ".", "the signature does not match the file"},
        {"changed trusted comment", tampered_comment, message, "the trusted comment is not signed"},
        {"bad global signature", bad_global, message, "the trusted comment is not signed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(minisign::verify(public_key, c.signature, c.message), std::unexpected(c.error)) << c.name;
}

}  // namespace

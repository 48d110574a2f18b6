/*
 * Checks base64_url_decode against a table in which an empty result and a refusal (nullopt) are
 * different outcomes.
 */
#include "common/encoding.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using vesparol_common::encoding::base64_url_decode;

TEST(Encoding, Base64UrlDecodesTheUrlSafeAlphabetWithoutPadding) {
    struct Case {
        std::string encoded;
        std::optional<std::string> decoded;
    };
    // "Zg" carries 12 bits: 8 make "f" and the last 4 are zero. "Zh" differs only in those spare
    // bits (0001), so it is refused and each value keeps one spelling. The strings with explicit
    // lengths may hold zero bytes, which would otherwise end them early.
    const Case cases[] = {
        {"", std::string()},
        {"Zg", std::string("f")},
        {"Zm8", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"eyJlbWFpbCI6ImFAYi5jIn0", std::string(R"({"email":"a@b.c"})")},
        // "-" and "_" stand where the standard alphabet has "+" and "/".
        {"-_8", std::string("\xfb\xff", 2)},
        {"AP8A", std::string("\x00\xff\x00", 3)},
        // Refused: padding, the standard alphabet's own characters, blanks, impossible lengths.
        {"Zg==", std::nullopt},
        {"Zm8=", std::nullopt},
        {"+/8", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v.", std::nullopt},
        {"Zh", std::nullopt},
        {"Zm9v.", std::nullopt},
        {"Zh", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(base64_url_decode(c.encoded), c.decoded);
    }
}

}  // namespace

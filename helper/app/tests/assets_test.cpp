/*
 * Checks how a request path becomes a body, a content type and headers. The fixture compresses a
 * few small files into a table of its own, on which path fallbacks, damaged bodies and response
 * headers are tried. The later tests read the table built into the program and its icons, and
 * expect exact names, sizes and pixels. A small PNG decoder here, built on zlib alone, opens the
 * tray image for that.
 */
#include <set>

#include <brotli/encode.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/assets.hpp"
#include "app/src/shell/policy.hpp"

namespace {

namespace assets = vesparol_helper_app::assets;
namespace shell = vesparol_helper_app::shell;

// The checks inside are non-fatal, because an ASSERT cannot be used in a function that returns a
// value.
std::string assets_test_compress(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // Goes in as the room available and comes back as the length written.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    // Without this cut the unused zero bytes would follow the stream, and a body with anything
    // after its end reads as absent.
    out.resize(size);
    return out;
}

// Only the eight signature bytes are PNG; the rest is plain text, enough for a type chosen by how
// the body starts.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kWoff2 = "wOF2 font";

// A small table in the generated form: sorted keys, compressed bodies.
class AssetLookup : public ::testing::Test {
protected:
    // Keep the keys in sorted order, and "/guide.html" fifth: the corrupt-body test reaches it as
    // index 4.
    AssetLookup() {
        const std::vector<std::pair<std::string, std::string>> files{
            {"/a.json", "{}"},
            {"/assets/index-BjeaKdIu.js", "console.log(1)"},
            {"/docs/index.html", "docs"},
            {"/fonts/inter/x.woff2", kWoff2},
            {"/guide.html", "guide"},
            {"/index.html", "<html>"},
            {"/logo/vesparol_logo_white.png", kPng},
            {"/pic.svg", kPng},
        };
        for (const auto& [key, body] : files) bodies.push_back({key, assets_test_compress(body)});
        // A second loop, once `bodies` is complete: growing that vector may move its strings,
        // which would strand entries referring to them.
        for (const auto& [key, body] : bodies) entries.push_back({key, body});
    }
    std::vector<std::pair<std::string, std::string>> bodies;
    std::vector<assets::Entry> entries;
};

TEST_F(AssetLookup, RequestsFindTheirEntryOrFallBackToThePage) {
    assets::Provider provider(entries);
    struct Case {
        std::string path;
        std::string body;
        std::string type;
    };
    // Some rows traced: "/guide" is answered by "/guide.html", "/docs" by "/docs/index.html", and
    // "%76" decodes to "v" before the search. "/settings/route" matches no file and gets the page,
    // as does "/%ff", whose byte is not valid UTF-8.
    const std::vector<Case> cases{
        {"/", "<html>", "text/html"},
        {"", "<html>", "text/html"},
        {"/index.html", "<html>", "text/html"},
        {"/settings/route", "<html>", "text/html"},
        {"/assets/index-BjeaKdIu.js", "console.log(1)", "text/javascript"},
        {"/assets/index-BjeaKdIu.js/", "console.log(1)", "text/javascript"},
        {"/logo/%76esparol_logo_white.png", kPng, "image/png"},
        {"/fonts/inter/x.woff2", kWoff2, "application/font-woff"},
        {"/a.json", "{}", "application/json"},
        {"/guide", "guide", "text/html"},
        {"/docs", "docs", "text/html"},
        {"/docs/", "docs", "text/html"},
        // A PNG signature does not make an SVG path a PNG.
        {"/pic.svg", kPng, "image/svg+xml"},
        // The type follows the requested path, also when the page answers in its place.
        {"/missing.css", "<html>", "text/css"},
        {"/%ff", "<html>", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto found = assets::lookup(provider, c.path);
        // Fatal, since the next lines dereference the result.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->body, c.body);
        EXPECT_EQ(found->content_type, c.type);
    }
}

// A known signature wins over the extension, so "a.txt" holding a PNG is "image/png". Otherwise
// the extension decides, and an unknown or missing one gives "text/html".
TEST(AssetTypes, SignatureThenExtension) {
    struct Case {
        std::string path;
        std::string body;
        std::string type;
    };
    const std::vector<Case> cases{
        {"a.html", "x", "text/html"},  {"a.mjs", "x", "text/javascript"}, {"a.css", "x", "text/css"},
        {"a.txt", "x", "text/plain"},  {"a.svg", "<svg/>", "image/svg+xml"}, {"a.bin", "x", "text/html"},
        {"noext", "x", "text/html"},   {"a.txt", kPng, "image/png"},        {"a", kWoff2, "application/font-woff"},
    };
    for (const auto& c : cases) EXPECT_EQ(assets::content_type(c.path, c.body), c.type) << c.path;
}

// Three kinds of damage to one body: cut two bytes short, no stream at all, and a whole stream
// with one byte too many. Each must read as absent, never as partial text.
TEST_F(AssetLookup, ACorruptBodyReadsAbsent) {
    std::string cut = bodies[4].second.substr(0, bodies[4].second.size() - 2);  // "/guide.html" cut short
    std::string garbage = "\xff\xff\xff\xff garbage";
    std::string trailing = bodies[4].second + "x";
    std::vector<assets::Entry> broken = entries;
    broken[4].body = cut;
    EXPECT_FALSE(assets::Provider(broken).get("/guide.html"));
    broken[4].body = garbage;
    EXPECT_FALSE(assets::Provider(broken).get("/guide.html"));
    // This stream decodes to its end; it is refused only if the decoder also insists that no input
    // is left.
    broken[4].body = trailing;
    EXPECT_FALSE(assets::Provider(broken).get("/guide.html"));
    // ... and the lookup goes on to the page.
    EXPECT_EQ(assets::lookup(assets::Provider(broken), "/guide")->body, "<html>");
    // The damage stays with its own entry.
    EXPECT_EQ(assets::Provider(broken).get("/index.html"), "<html>");
}

TEST(AssetDecompress, StreamsLongerThanOneWindowComeBackWhole) {
    std::string data;
    // Steps through the remainders of 10007 (0, 7919, 5831, ...), giving about 244,000 bytes that
    // barely repeat nearby. The largest product, 49999 * 7919, still fits an int.
    for (int i = 0; i < 50000; ++i) data += std::to_string(i * 7919 % 10007) + ",";
    auto back = assets::decompress(assets_test_compress(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    // Empty content comes back as an empty string, which differs from the absent result of a
    // corrupt stream.
    EXPECT_EQ(assets::decompress(assets_test_compress("")), "");
}

TEST_F(AssetLookup, EveryAnswerCarriesThePolicyHeaders) {
    // With no entries even the fallback page is missing, the case that gives 404.
    std::vector<assets::Entry> none;
    for (const auto& [provider, path, status] :
         {std::tuple{assets::Provider(entries), std::string("/"), 200},
          std::tuple{assets::Provider(entries), std::string("/assets/index-BjeaKdIu.js"), 200},
          std::tuple{assets::Provider(none), std::string("/"), 404}}) {
        auto response = shell::respond(provider, path);
        EXPECT_EQ(response.status, status);
        // The matcher allows exactly these two headers, so a further one added to the response
        // fails here.
        EXPECT_THAT(response.headers,
                    ::testing::UnorderedElementsAre(
                        ::testing::Pair("Content-Security-Policy", std::string(shell::kContentSecurityPolicy)),
                        ::testing::Pair("X-Content-Type-Options", "nosniff")));
    }
}

// ---- the generated table ----

TEST(AssetTable, HoldsTheEightFilesSortedAndReadable) {
    // The names are compared exactly and in order, which also proves the sorting. A rebuilt page
    // with other asset names needs this list changed too.
    std::vector<std::string> keys;
    for (const auto& e : assets::table()) keys.emplace_back(e.key);
    EXPECT_THAT(keys, ::testing::ElementsAre("/assets/index-BXaftyx4.css", "/assets/index-BjeaKdIu.js",
                                             "/fonts/inter/LICENSE.txt",
                                             "/fonts/inter/inter-latin-ext-wght-normal.woff2",
                                             "/fonts/inter/inter-latin-wght-normal.woff2", "/index.html",
                                             "/logo/vesparol_logo_black.png", "/logo/vesparol_logo_white.png"));
    assets::Provider provider;
    for (const auto& key : keys) EXPECT_TRUE(provider.get(key)) << key;
    auto page = provider.get("/index.html");
    EXPECT_THAT(*page, ::testing::HasSubstr("<title>Vesparol Helper</title>"));
    EXPECT_THAT(*page, ::testing::HasSubstr("<div id=\"app\"></div>"));
    // The policy stands in the page's own text as well as in the response headers.
    EXPECT_THAT(*page, ::testing::HasSubstr("Content-Security-Policy"));
    EXPECT_EQ(assets::lookup(provider, "/fonts/inter/inter-latin-wght-normal.woff2")->content_type,
              "application/font-woff");
    EXPECT_EQ(assets::lookup(provider, "/logo/vesparol_logo_black.png")->content_type, "image/png");
}

TEST(AssetTable, TheWindowIconIsA32By32RgbaImageWithTransparentCorners) {
    auto icon = assets::window_icon();
    // 32 * 32 pixels of 4 bytes; fatal, because the lines below index into the data.
    ASSERT_EQ(icon.size(), 4096u);
    EXPECT_EQ(static_cast<unsigned char>(icon[3]), 0u);                       // top left corner
    // Row 16, column 2 is pixel 514, and its alpha byte lies at 514 * 4 + 3 = 2059.
    EXPECT_EQ(static_cast<unsigned char>(icon[(16 * 32 + 2) * 4 + 3]), 255u);  // inside the square
}

// Decodes an 8-bit RGBA, non-interlaced PNG: width, height and the pixels.
struct AssetTestImage {
    std::uint32_t width = 0, height = 0;
    // Rows from top to bottom, four bytes a pixel, without the filter byte that precedes each row
    // in the file.
    std::string pixels;
    std::set<std::string> chunks;
};

// Each char goes through an unsigned byte first; a signed 0xff would widen to all ones and cover
// the higher bytes. The bytes 00 00 2e 23 give 11811.
std::uint32_t assets_test_be32(std::string_view s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

AssetTestImage assets_test_decode(std::string_view png) {
    AssetTestImage image;
    std::string idat;
    // Starts behind the 8-byte signature. A chunk is a 4-byte length, a 4-byte kind, the data and
    // a 4-byte checksum, hence 12 + `len` per step; the checksum is not compared.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t len = assets_test_be32(png, at);
        std::string kind(png.substr(at + 4, 4));
        std::string_view data = png.substr(at + 8, len);
        image.chunks.insert(kind);
        if (kind == "IHDR") {
            image.width = assets_test_be32(data, 0);
            image.height = assets_test_be32(data, 4);
            EXPECT_EQ(data[8], 8);   // bit depth
            EXPECT_EQ(data[9], 6);   // RGBA
            EXPECT_EQ(data[12], 0);  // not interlaced
        }
        if (kind == "pHYs") {
            // Pixels per unit, across and then down; equal values mean square pixels.
            EXPECT_EQ(assets_test_be32(data, 0), 11811u);
            EXPECT_EQ(assets_test_be32(data, 4), 11811u);
        }
        // One zlib stream may be spread over several IDAT chunks, so the pieces are joined before
        // inflating.
        if (kind == "IDAT") idat.append(data);
        at += 12 + len;
    }
    // One filter byte per row plus its pixels: for 44 by 44 that is 177 * 44 = 7788 bytes. A
    // longer stream does not fit and fails the `Z_OK` check.
    std::string raw((image.width * 4 + 1) * image.height, '\0');
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                         idat.size()),
              Z_OK);
    // The drawing writes filter type 0 on every row.
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Type 0 means the row's bytes are the pixels themselves; another type would have to be
        // undone from neighbouring bytes, which this decoder does not do.
        EXPECT_EQ(raw[y * (image.width * 4 + 1)], 0);
        image.pixels.append(raw.substr(y * (image.width * 4 + 1) + 1, image.width * 4));
    }
    return image;
}

TEST(AssetTable, TheTrayImageIsA44By44WhiteSilhouette) {
    auto image = assets_test_decode(assets::tray_png());
    EXPECT_EQ(image.width, 44u);
    EXPECT_EQ(image.height, 44u);
    EXPECT_TRUE(image.chunks.contains("sRGB"));
    // The decoder checks the pHYs values only when that chunk occurs, so its presence is asserted
    // separately.
    EXPECT_TRUE(image.chunks.contains("pHYs"));
    std::size_t visible = 0;
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        // The colour of a fully transparent pixel cannot be seen and is left unchecked.
        if (image.pixels[i + 3] == 0) continue;
        ++visible;
        EXPECT_EQ(std::string_view(image.pixels).substr(i, 3), "\xff\xff\xff") << "pixel " << i / 4;
    }
    // Of 1936 pixels more than 193 must show and at least one must not, which rules out an empty
    // image and a filled square.
    EXPECT_GT(visible, 44u * 44u / 10);
    EXPECT_LT(visible, 44u * 44u);
}

}  // namespace

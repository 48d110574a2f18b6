/*
 * Answers a request path with a decompressed file and its content type. The path is decoded and
 * turned into a list of keys tried in order, each sought by binary search in the table and
 * unpacked in full when found. A missing key and a body that will not unpack look alike to the
 * lookup, so either moves it on to the next key. Nothing is cached: each hit decompresses the body
 * again.
 */
#include "app/src/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "common/text.hpp"
#include "common/url.hpp"

namespace vesparol_helper_app::assets {

namespace {

constexpr std::size_t kAssetWindow = 4096;

std::string_view assets_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The dot is sought in the last segment alone, so "/v1.2/readme" has no extension.
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> decompress(std::string_view body) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    out.reserve(body.size());
    std::array<std::uint8_t, kAssetWindow> in_window{};
    std::array<std::uint8_t, kAssetWindow> out_window{};
    std::size_t offset = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = in_window.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        // New input is copied in only once the decoder has used up the window. When it stops
        // because the output window is full, the next turn keeps next_in and available_in as they
        // stand and only offers an empty output window.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            if (offset == body.size()) break;  // the stream ends early
            std::size_t take = std::min(kAssetWindow, body.size() - offset);
            std::copy_n(body.data() + offset, take, reinterpret_cast<char*>(in_window.data()));
            offset += take;
            available_in = take;
            next_in = in_window.data();
        }
        std::size_t available_out = kAssetWindow;
        std::uint8_t* next_out = out_window.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(out_window.data()), kAssetWindow - available_out);
        if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_SUCCESS) break;
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes after the end of the stream make it as malformed as a stream cut short.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || offset != body.size()) return std::nullopt;
    return out;
}

std::optional<std::string> Provider::get(std::string_view key) const {
    // lower_bound gives the first key not less than the wanted one, so equality must still be
    // checked.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return std::nullopt;
    return decompress(it->body);
}

std::string content_type(std::string_view path, std::string_view body) {
    std::string ext = vesparol_common::text::to_lower_ascii(assets_extension(path));
    if (ext != "svg") {
        if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
        if (body.starts_with("wOF2")) return "application/font-woff";
    }
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "txt") return "text/plain";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    return "text/html";
}

std::optional<Asset> lookup(const Provider& provider, std::string_view path) {
    // "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html" and
    // "/index.html" in turn; "/" becomes empty and starts at "/index.html".
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = vesparol_common::text::lossy_utf8(vesparol_common::url::percent_decode(path));
    if (decoded.empty()) decoded = "index.html";
    else if (decoded.front() == '/') decoded.erase(0, 1);
    for (const std::string& candidate :
         {decoded, decoded + ".html", decoded + "/index.html", std::string("index.html")}) {
        if (auto body = provider.get("/" + candidate)) {
            // Unless the body's signature decides, the requested name does, not the key that
            // matched: "docs" found as "/docs.html" has no extension and gets text/html by
            // default.
            std::string type = content_type(decoded, *body);
            return Asset{std::move(*body), std::move(type)};
        }
    }
    return std::nullopt;
}

}  // namespace vesparol_helper_app::assets

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The window page's files, compiled into the executable Brotli-compressed, and how a
// request of the web view finds one.
namespace vesparol_helper_app::assets {

struct Entry {
    std::string_view key;   // "/index.html"
    std::string_view body;  // one Brotli stream
};

// The generated table, sorted by key.
std::span<const Entry> table();

// Decompresses one Brotli stream through 4,096-byte windows; none when the stream is
// malformed or ends early.
std::optional<std::string> decompress(std::string_view body);

class Provider {
public:
    explicit Provider(std::span<const Entry> entries = table()) : entries_(entries) {}
    // The decompressed file under `key`, or none (also for a corrupt body).
    std::optional<std::string> get(std::string_view key) const;
    std::span<const Entry> entries() const { return entries_; }

private:
    std::span<const Entry> entries_;
};

struct Asset {
    std::string body;
    std::string content_type;
};

// The answer to a request for `path` (the request address's path): the entry by key, then
// by the fallbacks ending with "/index.html"; none only when even that is unreadable.
std::optional<Asset> lookup(const Provider& provider, std::string_view path);

// The content type of `body` served for `path`: by signature (PNG, WOFF2) unless the path
// names an SVG file, else by the path's extension, text/html when it is unknown.
std::string content_type(std::string_view path, std::string_view body);

// The two images beside the table: the window's 32×32 RGBA icon (4,096 bytes) and the
// tray's PNG.
std::string_view window_icon();
std::string_view tray_png();

}  // namespace vesparol_helper_app::assets

#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/apps.hpp"

// The applications' pictures: a 64 by 64 PNG of each application's icon, stored once in
// the home folder's "icons" folder under the hash of its bytes. A ".seen" record per
// version of a bundle remembers that it was drawn, so a bundle is drawn again only after
// it changed.
namespace vesparol_helper::icons {

namespace fs = std::filesystem;

// Larger pictures are not stored.
inline constexpr std::size_t kMaxIconBytes = 65536;

struct Settings {
    // A drawing batch still running after this long is killed and counts as failed.
    std::chrono::milliseconds draw_limit{30'000};
};

// Held for the whole of a fill, so the detections of several workspaces draw one batch at
// a time.
extern std::mutex LOOKING;

// The icon folder of a home folder.
fs::path folder(const fs::path& home);

// Sets every application's `icon` to its picture's hash, or to the empty text when it has
// none. Draws the bundles not seen before in one run of the drawing program. Reports
// nothing; a failure only leaves an application without a picture.
void fill(const fs::path& home, std::vector<apps::App>& apps, const Settings& settings = {});

// The PNG bytes of a stored icon; nothing for a text that is not a hash or a file that
// cannot be read. No lock is taken: icon files only ever appear whole.
std::optional<std::string> read(const fs::path& home, std::string_view hash);
// "data:image/png;base64,{}" of read().
std::optional<std::string> data_url(const fs::path& home, std::string_view hash);

// Writes the bytes atomically (files::write_atomic: a temporary beside the target, renamed
// onto it); false, with the temporary removed, when either step fails.
bool write_whole(const fs::path& path, std::string_view bytes);

// The first 16 bytes of the SHA-256 digest, as 32 lower-case hexadecimal digits.
std::string hex_of(std::string_view bytes);
// Exactly 32 characters of 0-9 and a-f.
bool is_hash(std::string_view text);

// The program that draws a batch: a JavaScript for Automation script taking (bundle, output
// file) argument pairs.
const std::string& drawing_script();

}  // namespace vesparol_helper::icons

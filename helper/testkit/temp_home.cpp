/*
 * Gives tests a throwaway folder with small file helpers, and environment changes that undo
 * themselves. Both classes do their cleanup in the destructor, so it also happens when a test
 * leaves by an exception.
 */
#include "testkit/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>

namespace vesparol_testkit {

namespace fs = std::filesystem;

TempHome::TempHome() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, which then holds the
    // real path.
    std::string pattern = (fs::temp_directory_path() / "vesparol-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempHome::~TempHome() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The iterator enters a folder on the next increment, after its permissions are widened
        // here. Links are left out because the change would hit their target, possibly outside
        // this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk visits only what lies below path_, so the top folder is handled separately.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path TempHome::write(const fs::path& relative, const std::string& content) const {
    fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open shows up here as well, since the stream then stays in its failed state.
    if (!out) throw std::runtime_error("could not write " + target.string());
    return target;
}

std::optional<std::string> TempHome::read(const fs::path& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    // Only a file that cannot be opened is absent; an empty one gives an empty string.
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> TempHome::list(const fs::path& relative) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and yields an empty list.
    for (auto it = fs::directory_iterator(path_ / relative, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // Copied before the change, as setenv may invalidate the pointer from getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    return *this;
}

ScopedEnv::~ScopedEnv() {
    // Newest first, so the oldest value wins. With A at "0", setting "1" and then "2" saves "0"
    // and "1"; undoing restores "1", then "0".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

}  // namespace vesparol_testkit

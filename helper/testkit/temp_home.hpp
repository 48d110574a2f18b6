#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesparol_testkit {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away. Tests use it as the helper's home or any scratch space.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to `relative` below the folder, creating parent folders.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;
    // Reads a whole file below the folder; absent when it cannot be read.
    std::optional<std::string> read(const std::filesystem::path& relative) const;
    // The names of the entries of a folder below this one, sorted.
    std::vector<std::string> list(const std::filesystem::path& relative = {}) const;

private:
    std::filesystem::path path_;
};

// Sets or removes environment variables for the lifetime of the object and restores the
// earlier values afterwards. Not safe against other threads reading the environment at
// the same moment, which tests avoid.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // A value of nullopt removes the variable.
    ScopedEnv& set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vesparol_testkit

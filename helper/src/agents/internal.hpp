#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Between the agents module's source files.
namespace vesparol_helper::agents {

// An exclusive flock of a folder for as long as it lives, keeping other processes' read,
// change and write of a file in it apart from ours. When the folder cannot be opened there is
// nothing to lock, and the write that follows reports the folder's trouble itself.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The workspace address as the service's calls are built on: without trailing slashes.
std::string without_trailing_slashes(std::string_view address);

// A linking stage as a tool job's progress message: "{stage}:{size_mb}" for the two sized
// install stages when their details carry a whole non-negative `size_mb`, else the stage.
std::string link_progress_text(const std::string& stage, const vesparol_common::json::Json& details);

}  // namespace vesparol_helper::agents

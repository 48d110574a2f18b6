#pragma once

#include <filesystem>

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

}  // namespace vesparol_helper::agents

#include "app/src/module_loader.hpp"

#include <cerrno>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_helper_app::module_loader {

namespace {

namespace files = vesparol_common::files;

std::expected<void, std::string> loader_owned_safely(const struct stat& st, const fs::path& path, bool folder) {
    std::string shown = vesparol_common::text::quoted(files::path_text(path));
    if (st.st_uid != 0 && st.st_uid != ::getuid()) return std::unexpected(shown + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(shown + " may be changed by other users");
    if (!folder && !S_ISREG(st.st_mode)) return std::unexpected(shown + " is not a file");
    return {};
}

}  // namespace

std::expected<void, std::string> trusted(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected("the desktop module " + vesparol_common::text::quoted(files::path_text(path)) +
                               " cannot be read: " + files::error_text(errno));
    if (auto ok = loader_owned_safely(st, path, false); !ok) return ok;
    fs::path folder = path.parent_path();
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected("could not read " + files::path_text(folder) + ": " + files::error_text(errno));
    return loader_owned_safely(st, folder, true);
}

std::expected<shell::RunFunction, std::string> load(const fs::path& module) {
    if (auto ok = trusted(module); !ok) return std::unexpected(ok.error());
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected("the desktop module could not be loaded: " + std::string(why ? why : "unknown error"));
    }
    void* symbol = ::dlsym(handle, shell::kRunSymbol);
    if (symbol == nullptr) return std::unexpected("the desktop module has no entry point");
    // Never unloaded: its threads and GTK's stay until the process ends.
    return reinterpret_cast<shell::RunFunction>(symbol);
}

std::expected<shell::RunFunction, std::string> load() {
    std::error_code ec;
    fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::unexpected("this program's own path cannot be read: " + files::error_text(ec));
    return load(self.parent_path() / kModuleName);
}

}  // namespace vesparol_helper_app::module_loader

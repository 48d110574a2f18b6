/*
 * Loads the desktop module into this process and returns its entry function. The overload without
 * arguments finds the module beside the running executable and passes its path to the other, which
 * opens the file only after trusted has returned no error. Failures come back as text in the
 * result's error.
 */
#include "app/src/module_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include "app/launcher/module_trust.h"
#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_helper_app::module_loader {

namespace files = vesparol_common::files;

std::expected<void, std::string> trusted(const fs::path& path) {
    vesparol_module_trust trust = vesparol_judge_module(path.c_str(), ::getuid());
    // The verdict may concern the folder instead of the file, so the message names whichever was
    // judged.
    fs::path judged = trust.about_folder ? path.parent_path() : path;
    std::string shown = vesparol_common::text::quoted(files::path_text(judged));
    switch (trust.verdict) {
        case VESPAROL_MODULE_TRUSTED: return {};
        case VESPAROL_MODULE_UNREADABLE:
            if (trust.about_folder)
                return std::unexpected("could not read " + files::path_text(judged) + ": " + files::error_text(trust.error));
            return std::unexpected("the desktop module " + shown + " cannot be read: " + files::error_text(trust.error));
        case VESPAROL_MODULE_OTHER_USER: return std::unexpected(shown + " belongs to another user");
        case VESPAROL_MODULE_WRITABLE_BY_OTHERS: return std::unexpected(shown + " may be changed by other users");
        case VESPAROL_MODULE_NOT_A_FILE: return std::unexpected(shown + " is not a file");
    }
    // Reached only by a verdict without a case above; it counts as a refusal.
    return std::unexpected(shown + " cannot be judged");
}

std::expected<shell::RunFunction, std::string> load(const fs::path& module) {
    // Must come before dlopen, which already runs the module's initialisers.
    if (auto ok = trusted(module); !ok) return std::unexpected(ok.error());
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, from which a std::string must not be built.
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
    // Resolves the link to the executable's real path, so the module is looked for there and not
    // in /proc/self or the working folder.
    fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::unexpected("this program's own path cannot be read: " + files::error_text(ec));
    return load(self.parent_path() / kModuleName);
}

}  // namespace vesparol_helper_app::module_loader

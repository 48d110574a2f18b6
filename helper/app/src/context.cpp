/*
 * Builds the application's identity from fixed texts, the parsed version and the bundled assets.
 * build does the work, and build_on_own_thread runs it, or another maker, on a thread with a
 * larger stack and waits. The two threads share one job record on the caller's stack, which is
 * sound only because the caller joins before reading it or returning.
 */
#include "app/src/context.hpp"

#include <charconv>
#include <optional>

#include <pthread.h>

#include "common/files.hpp"
#include "src/constants.hpp"

namespace vesparol_helper_app::context {

namespace {

// Takes the whole text or nothing: "0" and "10" pass, while "", "07", "1x", "-1" and a number too
// large for unsigned give none.
std::optional<unsigned> context_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Borrows the maker and carries its result back. The result stays empty until the thread has
// filled it.
struct ContextJob {
    const std::function<std::expected<Context, std::string>()>* make;
    std::optional<std::expected<Context, std::string>> result;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // The maker must report failure through its return value, since an exception has no handler on
    // this thread.
    job->result.emplace((*job->make)());
    return nullptr;
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    std::string_view rest = text;
    Version v;
    // The build part is cut off first because it may contain a dash itself: "1.2.3-rc.1+b-7" gives
    // build "b-7", then pre-release "rc.1", then "1.2.3".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected("invalid version: " + std::string(text));
        auto n = context_number(rest.substr(0, dot));
        if (!n) return std::unexpected("invalid version: " + std::string(text));
        *parts[i] = *n;
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::expected<Context, std::string> build() {
    auto version = parse_version(vesparol_helper::constants::kVersion);
    if (!version) return std::unexpected(version.error());
    // The named fields must keep the order in which Context declares them, or this won't compile.
    return Context{
        .product_name = "Vesparol Helper",
        .identifier = "com.vesparol.helper-app",
        .version = *version,
        .description = "Vesparol Helper: the helper in the system tray",
        .package_name = "vesparol-helper-app",
        .scheme = "vesparol-helper",
        .assets = assets::Provider(),
        .window_icon = assets::window_icon(),
    };
}

std::expected<Context, std::string> build_on_own_thread(
    const std::function<std::expected<Context, std::string>()>& make) {
    ContextJob job{&make, std::nullopt};
    pthread_attr_t attr;
    // The pthread calls return the error number instead of setting errno, so err is what goes into
    // the text.
    if (int err = ::pthread_attr_init(&attr); err != 0)
        return std::unexpected("the thread that builds the desktop context could not be created: " +
                               vesparol_common::files::error_text(err));
    ::pthread_attr_setstacksize(&attr, kBuildStack);
    pthread_t thread;
    // The attributes matter only while the thread is created, so they are released right after,
    // before the error check, on both paths.
    int err = ::pthread_create(&thread, &attr, context_thread_main, &job);
    ::pthread_attr_destroy(&attr);
    if (err != 0)
        return std::unexpected("the thread that builds the desktop context could not be created: " +
                               vesparol_common::files::error_text(err));
    ::pthread_join(thread, nullptr);
    // The join guarantees that the result has been filled, so looking into the optional is valid
    // here.
    if (!job.result->has_value())
        return std::unexpected("the generated desktop context failed during its creation: " + job.result->error());
    return std::move(*job.result);
}

}  // namespace vesparol_helper_app::context

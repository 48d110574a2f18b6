/*
 * Turns desktop events into the values the helper works with. The folder picker shows the window,
 * asks for a folder and passes the reply through answer_path; a later start's arguments go through
 * links_in, which decides between handing over links and raising the window.
 */
#include "app/src/host.hpp"

#include "common/text.hpp"
#include "common/url.hpp"
#include "src/config.hpp"
#include "src/pairing.hpp"

namespace vesparol_helper_app::host {

std::optional<std::string> answer_path(const std::optional<shell::DialogAnswer>& answer) {
    if (!answer) return std::nullopt;
    if (answer->kind == shell::DialogAnswer::Kind::Path) return vesparol_common::text::lossy_utf8(answer->value);
    auto url = vesparol_common::url::parse(answer->value);
    if (!url || url->scheme() != "file") return std::nullopt;
    // The WHATWG parser already turns "localhost" into the empty host of a file URL.
    if (url->host_kind() != vesparol_common::url::HostKind::Empty && url->hostname() != "localhost") return std::nullopt;
    // Decoding comes before the UTF-8 repair, because an escape can yield any byte: "/a%20b"
    // becomes "/a b", while "%FF" becomes a lone byte that ends up as U+FFFD.
    return vesparol_common::text::lossy_utf8(vesparol_common::url::percent_decode(url->pathname()));
}

vesparol_helper::folders::Picker install_folder_picker(shell::AppHandle& app) {
    // Holds `app` by reference, so `app` must outlive the returned picker.
    return [&app](const std::string& start) -> std::optional<std::string> {
        app.show_window();
        shell::DialogRequest request{.title = "Choose a working folder", .start = start, .attach_to_main = true};
        return answer_path(app.pick_folder(request));
    };
}

bool start_visible(const std::vector<std::string>& args, const std::filesystem::path& helper_home) {
    // args[0] is the program's name, so "--hidden" counts only directly after it.
    if (args.size() < 2 || args[1] != "--hidden") return true;
    return vesparol_helper::config::paired(helper_home).empty();
}

std::vector<std::string> links_in(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    for (const auto& a : args)
        if (vesparol_helper::pairing::is_link(a)) links.push_back(a);
    return links;
}

void second_start(shell::AppHandle& app, const instance::Handover& handover,
                  const std::function<void(std::vector<std::string>)>& on_links) {
    auto links = links_in(handover.args);
    if (links.empty()) {
        app.show_window();
        app.focus_window();
        return;
    }
    on_links(std::move(links));
}

}  // namespace vesparol_helper_app::host

/*
 * Plays the desktop in memory, so that a test can drive the app's shell code and then look at what
 * it asked for. Actions go through record() into one call list, and those with a lasting effect
 * also change a field that a later query or accessor reads. One mutex guards the list and all the
 * fields; accessors return copies made under it.
 */
#include "testkit/shell/headless.hpp"

#include "common/json.hpp"

namespace vesparol_testkit::shell {

// Takes the mutex itself, and the mutex is not recursive, so callers record first and lock
// afterwards.
void Headless::record(std::string name, std::vector<std::string> args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(name), std::move(args)});
}

void Headless::show_window() {
    record("show_window");
    std::lock_guard lock(mutex_);
    visible_ = true;
}

void Headless::hide_window() {
    record("hide_window");
    std::lock_guard lock(mutex_);
    visible_ = false;
}

void Headless::focus_window() { record("focus_window"); }
void Headless::unminimize_window() { record("unminimize_window"); }

// Not recorded, so polling the window's state adds nothing to the call list.
bool Headless::window_visible() {
    std::lock_guard lock(mutex_);
    return visible_;
}

void Headless::emit(const std::string& event, const Json& payload) {
    record("emit", {event, vesparol_common::json::compact(payload)});
}

void Headless::deliver(const std::string& event, const std::string& payload) { record("deliver", {event, payload}); }

std::expected<void, std::string> Headless::open_address(const std::string& address) {
    record("open_address", {address});
    return {};
}

std::expected<void, std::string> Headless::open_folder(const fs::path& folder) {
    record("open_folder", {folder.native()});
    return {};
}

std::expected<void, std::string> Headless::reveal_file(const fs::path& file) {
    record("reveal_file", {file.native()});
    return {};
}

// Folder and file dialogs draw on the same queue in the order asked. A scripted cancel uses up a
// turn: after scripting none and then A, the first dialog is cancelled and the second gets A.
std::optional<DialogAnswer> Headless::next_answer() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
}

std::optional<DialogAnswer> Headless::pick_folder(const DialogRequest& request) {
    record("pick_folder", {request.title, request.start});
    return next_answer();
}

std::optional<DialogAnswer> Headless::pick_file(const DialogRequest& request) {
    record("pick_file", {request.title, request.start});
    return next_answer();
}

std::expected<void, std::string> Headless::set_login_item(bool on) {
    record("set_login_item", {on ? "on" : "off"});
    std::lock_guard lock(mutex_);
    login_ = on;
    return {};
}

std::expected<bool, std::string> Headless::login_item() {
    record("login_item");
    std::lock_guard lock(mutex_);
    return login_;
}

void Headless::set_tray(const TrayModel& model) {
    // The call list gets the tooltip alone; tray() returns the whole of the last model.
    record("set_tray", {model.tooltip});
    std::lock_guard lock(mutex_);
    tray_ = model;
}

bool Headless::tray_host_present() {
    std::lock_guard lock(mutex_);
    return tray_host_;
}

void Headless::post(std::function<void()> task) {
    record("post");
    // Runs with the mutex free, so the task may call this object again; those calls are listed
    // after "post".
    task();
}

// Returns to the caller and ends no process; a second call replaces the code.
void Headless::exit(int code) {
    record("exit", {std::to_string(code)});
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

void Headless::script_dialog(std::optional<DialogAnswer> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

void Headless::set_tray_host(bool present) {
    std::lock_guard lock(mutex_);
    tray_host_ = present;
}

std::vector<Headless::Call> Headless::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<TrayModel> Headless::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<int> Headless::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace vesparol_testkit::shell

// The desktop on Linux: GTK 3 for the window and dialogs, WebKitGTK for the page, an
// Ayatana indicator for the tray. Everything GTK is touched on the event loop's thread
// only; other threads reach it by posting.

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include "app/src/shell/module.hpp"
#include "app/src/shell/tray_keeper.hpp"

namespace vesparol_helper_app::shell {

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 660;

// Implements `AppHandle` on one GTK loop. Calls that touch widgets are wrapped in `post`, so they
// may come from other threads; the static `on_...` functions are GTK, WebKit and D-Bus callbacks
// that get the object back through their `data` pointer. What the application itself decides goes
// to `request_.services`.
class GtkShell final : public AppHandle {
public:
    // The constructing thread is recorded as the loop's thread, so the object must be made on the
    // thread that then calls `run`.
    explicit GtkShell(const StartRequest& request) : request_(request), loop_thread_(g_thread_self()) {}
    ~GtkShell() override {
        // Both sources carry a pointer to this object and would call into it after its end. Zero
        // means none is set.
        if (tray_check_ != 0) g_source_remove(tray_check_);
        if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    }

    std::expected<int, std::string> run() {
        build_window();
        // `setup` waits for the loop to turn: it may need posted work to run, and `gtk_main_quit`
        // in `on_ready` needs a running loop to end.
        g_idle_add(&GtkShell::on_ready, this);
        gtk_main();
        // Teardown runs after the loop has ended, also when setup failed, and while the window and
        // this object still exist.
        if (request_.teardown) request_.teardown();
        // A setup error takes precedence over the exit code, which would still be 0 if nobody
        // called `exit`.
        if (!setup_error_.empty()) return std::unexpected(setup_error_);
        return exit_code_.load();
    }

    void show_window() override {
        post([this] {
            gtk_widget_show(window_);
            // Set inside the task, so `window_visible` changes when the window does and not when
            // the request is made.
            visible_ = true;
        });
    }
    void hide_window() override {
        post([this] {
            gtk_widget_hide(window_);
            visible_ = false;
        });
    }
    void focus_window() override {
        post([this] { gtk_window_present(GTK_WINDOW(window_)); });
    }
    void unminimize_window() override {
        post([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
    }
    // Read without posting: `visible_` is atomic, so another thread gets an answer without waiting
    // for the loop.
    bool window_visible() override { return visible_; }

    // Whether the page gets the event is the executable's to decide (it keeps what the page
    // does not listen to yet); it hands back what to deliver.
    void emit(const std::string& event, const Json& payload) override { request_.services->emitted(event, payload); }

    // Sends one event to the page without waiting for a result. No callback is given, so a page
    // without the bridge, or an error in its receiver, goes unreported.
    void deliver(const std::string& event, const std::string& payload) override {
        // Both strings are copied into the task, since the caller's references may be gone by the
        // time it runs.
        post([this, event, payload] {
            // The name and the payload travel as the function's arguments: no outside text
            // is ever part of a script.
            if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
                !g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr))
                return;
            // GVariant strings must be valid UTF-8, hence the check before. With a length given,
            // that check also refuses a zero byte, so `c_str()` below cannot cut the text short.
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
            g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
            // The -1 means that the script ends at its zero byte. The null world name selects the
            // page's own script world, the one where `window.__vesparol` can be seen. The finished
            // dictionary is a floating value that the call takes over.
            webkit_web_view_call_async_javascript_function(view_, kReceive, -1, g_variant_builder_end(&arguments),
                                                           nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    std::expected<void, std::string> open_folder(const fs::path& folder) override {
        return request_.services->open_with_system(folder.native());
    }
    // A file manager on the session bus shows the file selected; without one its folder opens.
    std::expected<void, std::string> reveal_file(const fs::path& file) override {
        // Falls back on any failure, be it no bus, no file manager or a timeout. The fallback
        // opens the parent folder without selecting the file.
        if (show_in_file_manager(file)) return {};
        return request_.services->open_with_system(file.parent_path().native());
    }

    std::optional<DialogAnswer> pick_folder(const DialogRequest& request) override {
        return pick(request, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    }
    std::optional<DialogAnswer> pick_file(const DialogRequest& request) override {
        return pick(request, GTK_FILE_CHOOSER_ACTION_OPEN);
    }

    std::expected<void, std::string> set_login_item(bool on) override { return request_.services->set_login_item(on); }
    std::expected<bool, std::string> login_item() override { return request_.services->login_item(); }

    void set_tray(const TrayModel& model) override {
        // The model is copied, so the caller may change or drop its own at once.
        post([this, model] { apply_tray(model); });
    }

    // Asks the session bus directly and blocks its caller, for up to 2000 ms in the property call.
    // It uses no widget and does not read `host_present_`, so it works before the first
    // `set_tray`. Every failure counts as no host.
    bool tray_host_present() override {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        // The watcher can be on the bus with no host to draw icons, so its property is read
        // instead of just looking for its name.
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_object_unref(bus);
        if (answer == nullptr) {
            g_clear_error(&error);
            return false;
        }
        GVariant* value = nullptr;
        g_variant_get(answer, "(v)", &value);
        // `Get` answers with a variant that may hold another type, and reading a boolean from that
        // would be an error. The type is therefore tested first.
        bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        // `g_variant_get` with "v" gives a reference of its own, to be released apart from the
        // answer's.
        g_variant_unref(value);
        g_variant_unref(answer);
        return present;
    }

    // Runs `task` on the thread of the default main context. From the loop's own thread it runs at
    // once, before `post` returns; from another thread it is queued and `post` does not wait. A
    // caller must therefore not count on the task running later, nor on its being finished.
    void post(std::function<void()> task) override {
        // The C callback takes a single pointer, so the function moves to the heap. The destroy
        // callback deletes it, and GLib calls that also when the source is dropped without having
        // run.
        auto* heap = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // One run only: keeping the source would repeat the task on every turn of the
                // loop.
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void exit(int code) override {
        // Stored before the quit is posted, so `run` finds the code once `gtk_main` has returned.
        exit_code_ = code;
        post([] { gtk_main_quit(); });
    }

protected:
    std::expected<void, std::string> open_address(const std::string& address) override {
        return request_.services->open_with_system(address);
    }

private:
    // The page's fixed function: the bridge's receiver, called with `name` and `payload`.
    static constexpr const char* kReceive =
        "const bridge = window.__vesparol; if (bridge && typeof bridge.receive === 'function') "
        "bridge.receive(name, payload);";

    // True only when a file manager answered the call. It blocks for up to 5000 ms, and with
    // auto-start off the call fails at once when no file manager owns the name.
    static bool show_in_file_manager(const fs::path& file) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        // `ShowItems` takes URIs. A relative path has none, so `uri` is then null, the call is
        // skipped and `answer` stays null.
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        GVariant* answer = nullptr;
        if (uri != nullptr) {
            // The "^as" format reads the array up to its null entry.
            const gchar* uris[] = {uri, nullptr};
            answer = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                 "org.freedesktop.FileManager1", "ShowItems",
                                                 g_variant_new("(^ass)", uris, ""), nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
            g_free(uri);
        }
        // Does nothing when no error was set, so one cleanup serves success, a failed call and a
        // skipped one.
        g_clear_error(&error);
        g_object_unref(bus);
        if (answer == nullptr) return false;
        g_variant_unref(answer);
        return true;
    }

    // Owns one reference to the reply and one to its script context until the answer is given,
    // which may be long after `on_message` returned. Copying is off because each copy would
    // release both again; the callbacks share it through a `shared_ptr`.
    struct HeldReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        HeldReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
        HeldReply(const HeldReply&) = delete;
        HeldReply& operator=(const HeldReply&) = delete;
        ~HeldReply() {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
    };

    // Takes one message from the page and passes it to the services with a callback for the
    // answer. The page waits on a promise that is settled when the callback's work has run.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        PageMessage message;
        message.window = "main";
        // The address is read now, on the loop's thread, so the services can judge which page was
        // showing. It is left empty when the view has none.
        const char* address = webkit_web_view_get_uri(self->view_);
        message.address = address != nullptr ? address : "";
        // A value with no JSON form gives null, and the body then stays empty.
        if (char* body = jsc_value_to_json(value, 0)) {
            message.body = body;
            g_free(body);
        }
        auto held = std::make_shared<HeldReply>(webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
        // The services may answer from another thread or before this call returns. In both cases
        // `give` runs on the loop's thread, where the script context may be used.
        self->request_.services->message(std::move(message), [self, held](std::string answer) {
            auto give = [held, answer = std::move(answer)] {
                // The answer is read as JSON data: outside text in it never runs as script. It
                // goes as one JSON text that the page parses: an object crossing to the page's
                // process would lose the order of its keys on the way.
                std::string text = Json(answer).dump(-1, ' ', false, Json::error_handler_t::replace);
                // `text` is a JSON string that holds the answer: {"a":1} travels as "{\"a\":1}".
                // Bytes that are not UTF-8 were replaced, so `dump` does not throw on them.
                JSCValue* out = jsc_value_new_from_json(held->context, text.c_str());
                if (out == nullptr) {
                    // Rejects the page's promise, which would otherwise stay pending.
                    webkit_script_message_reply_return_error_message(held->reply, "the answer could not be read");
                    return;
                }
                webkit_script_message_reply_return_value(held->reply, out);
                g_object_unref(out);
            };
            if (g_thread_self() == self->loop_thread_) give();
            else self->post(std::move(give));
        });
        // TRUE tells WebKit that the reply is handled here, even if it comes later.
        return TRUE;
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
        // Serves both focus signals: `in` is nonzero for gaining focus and zero for losing it.
        static_cast<GtkShell*>(data)->emit(kFocusEvent, Json(event->in != 0));
        // FALSE lets GTK's own focus handling go on.
        return FALSE;
    }

    static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Committed is the point where a new document replaces the old one, so this also runs on a
        // reload.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->request_.services->page_loaded();
    }

    static gboolean on_ready(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (self->request_.setup) {
            // Setup runs on the loop's thread, so a `pick_folder` or `pick_file` made directly
            // from it answers nothing.
            if (auto done = self->request_.setup(*self); !done) {
                self->setup_error_ = done.error();
                gtk_main_quit();
            }
        }
        return G_SOURCE_REMOVE;
    }

    // Shows a file dialog from another thread and blocks that thread until the person answers. The
    // task builds the dialog on the loop and returns at once; `on_dialog_response` later fulfils
    // the promise that `result` waits on.
    std::optional<DialogAnswer> pick(const DialogRequest& request, GtkFileChooserAction action) {
        // The loop cannot wait for a dialog that it has to run itself.
        if (g_thread_self() == loop_thread_) return std::nullopt;
        // Shared because a `std::function` must be copyable and a promise is not, and because the
        // promise must outlive the posted task.
        auto answer = std::make_shared<std::promise<std::optional<DialogAnswer>>>();
        auto result = answer->get_future();
        post([this, request, action, answer] {
            // Without a parent the dialog stands alone and, further down, is not modal either.
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                request.title.c_str(), request.attach_to_main ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
            if (!request.start.empty())
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start.c_str());
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), request.attach_to_main);
            // The signal needs a plain pointer, so a `shared_ptr` of its own goes on the heap. It
            // keeps the promise alive after the task is gone, and `drop_pending` deletes it when
            // the signal's closure ends with the dialog.
            auto* pending = new Pending(answer);
            g_signal_connect_data(dialog, "response", G_CALLBACK(&GtkShell::on_dialog_response), pending,
                                  &GtkShell::drop_pending, G_CONNECT_DEFAULT);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
        return result.get();
    }

    using Pending = std::shared_ptr<std::promise<std::optional<DialogAnswer>>>;

    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        // Stays empty for every response but accept, so cancelling and closing the dialog look the
        // same to the caller.
        std::optional<DialogAnswer> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
            if (file != nullptr) {
                // A local path is preferred. A place that has none, such as some remote folders,
                // is handed on as its URI.
                if (char* path = g_file_get_path(file)) {
                    chosen = DialogAnswer{DialogAnswer::Kind::Path, path};
                    g_free(path);
                } else if (char* uri = g_file_get_uri(file)) {
                    chosen = DialogAnswer{DialogAnswer::Kind::Url, uri};
                    g_free(uri);
                }
                g_object_unref(file);
            }
        }
        (*static_cast<Pending*>(data))->set_value(std::move(chosen));
        // Gives up the reference from `gtk_file_chooser_native_new`, so it must come last. GTK
        // holds the dialog and the closure for the rest of this signal.
        g_object_unref(dialog);
    }
    static void drop_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
        gtk_widget_hide(window);
        static_cast<GtkShell*>(data)->visible_ = false;
        // TRUE stops GTK from destroying the window, so `window_` and the page stay usable for a
        // later `show_window`.
        return TRUE;
    }
    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_menu_item(GtkMenuItem* item, gpointer data) {
        // The string belongs to the menu item, which frees it when it is destroyed.
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vesparol-id"));
        static_cast<GtkShell*>(data)->request_.services->menu_chosen(id);
    }
#if defined(VESPAROL_WEBDRIVER)
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        // Automation gets the existing view: the window has just this one, and no second is made
        // for a driver.
        return static_cast<GtkShell*>(data)->view_;
    }
    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_view), data);
    }
#endif

    // Builds the window and its view before the loop starts. The view is shown inside the window
    // even when the window stays hidden, so a later `show_window` needs to show only the window.
    void build_window() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Vesparol Helper");
        gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
        GdkGeometry geometry{};
        // Equal minimum and maximum pin the size to 420 by 660.
        geometry.min_width = geometry.max_width = kWidth;
        geometry.min_height = geometry.max_height = kHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        // The icon is raw RGBA, 32 by 32 at 4 bytes a pixel, so exactly 4096 bytes with rows of
        // 128. Data of another size is skipped, since the pixbuf would read it by the wrong
        // layout.
        if (request_.window_icon.size() == 32 * 32 * 4) {
            GBytes* bytes = g_bytes_new(request_.window_icon.data(), request_.window_icon.size());
            GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
            gtk_window_set_icon(GTK_WINDOW(window_), icon);
            g_object_unref(icon);
            // The pixbuf holds its own reference to the bytes, and the window one to the icon.
            g_bytes_unref(bytes);
        }
        // Closing only hides: the application lives on in the tray.
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShell::on_focus), this);
        g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShell::on_focus), this);
        build_view();
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        // When started hidden, the page loads all the same and `visible_` stays false.
        if (request_.visible) {
            gtk_widget_show(window_);
            visible_ = true;
        }
    }

    // Order counts here: the scheme, the message channel, the settings and the policy handler must
    // be in place before the start page is loaded on the last line, as that load already uses
    // them.
    void build_view() {
        std::string data = (request_.web_data / "data").native();
        std::string cache = (request_.web_data / "cache").native();
        // The mode applies only to folders made now; the `chmod` after it also narrows one that
        // existed with wider rights.
        g_mkdir_with_parents(request_.web_data.c_str(), 0700);
        ::chmod(request_.web_data.c_str(), 0700);
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // Requests for the scheme go to `on_scheme` in this process and reach no network.
        webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &GtkShell::on_scheme, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        // Makes pages of the scheme count as a secure context, which some web features require.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
        g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShell::on_download), nullptr);
        // The page's one channel to the application: messages with a reply, named "vesparol".
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Connected before the name is registered, so that no message can arrive without a
        // handler. The part after "::" must equal the registered name.
        g_signal_connect(content, "script-message-with-reply-received::vesparol", G_CALLBACK(&GtkShell::on_message),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "vesparol", nullptr);
        gboolean automated = FALSE;
#if defined(VESPAROL_WEBDRIVER)
        if (request_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation), this);
            automated = TRUE;
        }
#endif
        // These three properties can be set only while the view is constructed, hence
        // `g_object_new`.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             content, "is-controlled-by-automation", automated, nullptr));
        // The view keeps its own reference to the content manager.
        g_object_unref(content);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load), this);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
        // The page is one small window whose animations are fades and small moves: drawn by
        // the processor it needs no GL context (on a machine without a graphics card, the
        // software rasteriser and its compiler), and its web process stays about 80 MiB
        // smaller. Composited on demand, its first animation would switch that on for good.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_policy), this);
        // window.open answers null: no second window is ever made.
        g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), nullptr);
        webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
    }

    // The single test for addresses, used for navigation in `on_policy` and for loading in
    // `on_scheme`. A null address is refused.
    bool may_load(const char* uri) const { return uri != nullptr && request_.services->may_load(uri); }

    // Decides each navigation and response at once. Every branch settles the decision and returns
    // TRUE, so WebKit's default, which would let much of it through, does not run.
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
                WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                if (self->may_load(webkit_uri_request_get_uri(request))) webkit_policy_decision_use(decision);
                else webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                // Refused without looking at the address, so a link that asks for a new window
                // opens nothing, even if it could load in this one.
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                // A response the view would not show is a download: refused.
                auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                if (webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_use(decision);
                else webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            default:
                // A kind of decision not listed above is refused rather than left to WebKit.
                webkit_policy_decision_ignore(decision);
                return TRUE;
        }
    }

    // Answers one request for the application's own scheme from `services->serve`. This also
    // covers scripts, styles and images, which do not pass through the navigation decision, so the
    // address is tested here as well.
    static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (!self->may_load(webkit_uri_scheme_request_get_uri(request))) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Only the path is passed on; a query or fragment does not reach `serve`.
        Response answer = self->request_.services->serve(webkit_uri_scheme_request_get_path(request));
        gsize size = answer.body.size();
        // WebKit reads the stream after this function has returned and `answer` is gone, so the
        // stream gets a copy that it frees itself. An empty body gives a null copy with size 0,
        // which makes an empty stream.
        gpointer copy = g_memdup2(answer.body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Appended rather than replaced, so a header name that occurs twice is kept twice.
        for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        // The response takes ownership of `headers`, which is why they are not released below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    void apply_tray(const TrayModel& model) {
        // Kept because a replaced indicator starts empty and is filled again from this copy.
        tray_model_ = model;
        // The first model creates the indicator, the host watch and the check timer. Later models
        // only refresh title and menu, so these are set up once.
        if (indicator_ == nullptr) {
            make_indicator();
            host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &GtkShell::on_host_appeared, &GtkShell::on_host_vanished, this, nullptr);
            tray_check_ = g_timeout_add(static_cast<guint>(keeper_.interval().count()), &GtkShell::on_tray_check, this);
        }
        show_tray_model();
    }

    void make_indicator() {
        std::string folder = request_.tray_image.parent_path().native();
        // The indicator looks an icon up by name in a folder, so the image path is split:
        // /a/b/tray.png gives folder /a/b and name "tray".
        std::string name = request_.tray_image.stem().native();
        indicator_ = app_indicator_new_with_path("vesparol-helper-tray", name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
        // A new indicator is passive and hidden until its status is set.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Runs on the loop's thread, like `on_tray_check` which reads the flag, so a plain bool is
        // enough. Until the first callback it is false.
        static_cast<GtkShell*>(data)->host_present_ = true;
    }
    static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<GtkShell*>(data)->host_present_ = false;
    }

    // Compares whether a host is there with whether the indicator has connected, and lets
    // `keeper_` choose: stop, wait or replace. The timer fires once and is set anew each time, so
    // the keeper can change the interval between checks.
    static gboolean on_tray_check(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        // This source ends when the function returns. Its number is cleared first so that the
        // destructor does not remove a source that is gone; after `Done` it stays 0.
        self->tray_check_ = 0;
        gboolean connected = FALSE;
        g_object_get(self->indicator_, "connected", &connected, nullptr);
        switch (self->keeper_.check(self->host_present_, connected != FALSE)) {
            case TrayKeeper::Step::Done:
                return G_SOURCE_REMOVE;
            case TrayKeeper::Step::Keep:
                break;
            case TrayKeeper::Step::Replace:
                // Disposed first: the stuck indicator holds a reference it never lets go of,
                // and its item's object path, which the new one needs.
                g_object_run_dispose(G_OBJECT(self->indicator_));
                g_object_unref(self->indicator_);
                self->make_indicator();
                // The new indicator has no menu or title yet, so the kept model is applied again.
                self->show_tray_model();
                break;
        }
        self->tray_check_ =
            g_timeout_add(static_cast<guint>(self->keeper_.interval().count()), &GtkShell::on_tray_check, self);
        return G_SOURCE_REMOVE;
    }

    // Builds the whole menu anew from `tray_model_` instead of changing the old one, so added,
    // removed and reordered items need no special care.
    void show_tray_model() {
        const TrayModel& model = tray_model_;
        app_indicator_set_title(indicator_, model.tooltip.c_str());
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : model.items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    widget = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Check:
                    widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                    // Setting a check item active emits "activate". It must happen before that
                    // signal is connected below, or building the menu would report a choice nobody
                    // made.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                    break;
                case MenuItem::Kind::Item:
                    widget = gtk_menu_item_new_with_label(item.text.c_str());
                    break;
            }
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.kind != MenuItem::Kind::Separator) {
                // The item owns this copy of the id, so `on_menu_item` does not depend on the
                // model, which the next `set_tray` replaces.
                g_object_set_data_full(G_OBJECT(widget), "vesparol-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(&GtkShell::on_menu_item), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_widget_show_all(menu);
        // The indicator takes over the new menu and lets go of the one before.
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
    }

    static constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";

    // A reference, not a copy: the request must outlive this object.
    const StartRequest& request_;
    GThread* loop_thread_;
    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    TrayModel tray_model_;
    TrayKeeper keeper_;
    bool host_present_ = false;
    guint host_watch_ = 0;
    guint tray_check_ = 0;
    // This and the exit code are atomic because other threads read or write them without posting.
    std::atomic<bool> visible_{false};
    std::atomic<int> exit_code_{0};
    std::string setup_error_;
};

}  // namespace

}  // namespace vesparol_helper_app::shell

namespace {

// Set once, before the libraries log anything, and kept for the process's life: a library may
// fail fatally on any thread, also after the event loop ended.
std::function<void()> shell_before_fatal;

// Writes the message first and then calls the hook. GLib aborts only after the writer returns, so
// for a fatal message the hook is the last code of the application to run. It may be called on
// whichever thread logged.
GLogWriterOutput shell_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    GLogWriterOutput written = g_log_writer_default(level, fields, count, data);
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) != 0 && shell_before_fatal) shell_before_fatal();
    return written;
}

}  // namespace

// The module's entry point, under an unmangled name so that it can be looked up at run time. It
// blocks until the application ends and gives its exit code or the reason it could not start.
extern "C" __attribute__((visibility("default"))) std::expected<int, std::string> vesparol_shell_run(
    const vesparol_helper_app::shell::StartRequest& request) {
    // A static initializer runs once per process, and GLib allows its log writer to be set only
    // once. A second call therefore keeps the hook of the first request.
    static const bool log_writer_set = [&request] {
        shell_before_fatal = request.before_fatal;
        g_log_set_writer_func(&shell_log_writer, nullptr, nullptr);
        return true;
    }();
    (void)log_writer_set;
    // Comes after the log writer, so what GTK logs while starting passes through it. Without a
    // display this returns before anything is built, and neither setup nor teardown runs.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no display to show a window on"));
    vesparol_helper_app::shell::GtkShell shell(request);
    return shell.run();
}

/*
 * Starts a private D-Bus daemon, claims the StatusNotifierWatcher name on it and plays the tray
 * for a program under test. A registration arrives on the serving thread, where the callback
 * stores the item's bus name and object path; the test's thread copies them out under the same
 * mutex, then asks the item itself for its properties and menu. The object must be registered
 * before the serving thread starts, and that thread must end before the state its callbacks use is
 * freed. A constructor that gives up early leaves its reason in unavailable_ and null members that
 * the later methods check.
 */
#include "testkit/shell/tray_watcher.hpp"
#include "testkit/shell/desktop_session.hpp"

#include <csignal>
#include <mutex>

#include <poll.h>
#include <unistd.h>

#include <gio/gio.h>

#include "common/system.hpp"
#include "testkit/wait.hpp"

namespace vesparol_testkit::shell {

// Shared by the serving thread, which writes the item, and the test's thread, which reads it. One
// mutex covers both strings, so a reader cannot pair one item's name with another's path. An empty
// service means nothing has registered; a later registration replaces the earlier one.
struct TrayWatcher::Registered {
    std::mutex mutex;
    std::string service;
    std::string path;
    // Set in the constructor before the serving thread exists, and only read afterwards.
    bool host_registered = true;
};

namespace {

// GDBus checks incoming calls against this description, so a method or property must be listed
// here before the handlers below can receive it.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Runs on the serving thread for both registration methods. A host's registration changes nothing
// and just gets the empty reply that every call here must have, or the caller would wait until its
// timeout.
void watcher_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* registered = static_cast<TrayWatcher::Registered*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* given = nullptr;
        g_variant_get(parameters, "(&s)", &given);
        // These defaults cover whichever half the argument leaves out. From sender ":1.5", the
        // argument "/org/example/item" gives ":1.5" with that path, while "org.example.Item" gives
        // that name with "/StatusNotifierItem".
        std::string service = sender;
        std::string path = "/StatusNotifierItem";
        // The argument names a bus name or, as Ayatana's indicators send it, an object path
        // on the sender's connection.
        if (given != nullptr && given[0] == '/') path = given;
        else if (given != nullptr) service = given;
        {
            // The lock ends with this block, so it is not held while the signal goes out.
            std::lock_guard lock(registered->mutex);
            registered->service = service;
            registered->path = path;
        }
        // Listeners get name and path joined into one string, such as ":1.5/StatusNotifierItem",
        // the same form the items property uses.
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (service + path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
    auto* registered = static_cast<TrayWatcher::Registered*>(data);
    std::lock_guard lock(registered->mutex);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(registered->host_registered);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The one remaining property in the XML is the item list, so it needs no name check. It holds
    // one string, or is an empty array before the first registration.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!registered->service.empty())
        g_variant_builder_add(&items, "s", (registered->service + registered->path).c_str());
    return g_variant_builder_end(&items);
}

const GDBusInterfaceVTable kWatcherVTable = {watcher_method, watcher_property, nullptr, {}};

// Turns a dbusmenu label into the text a user sees: a single underscore marks the access key and
// is dropped, a doubled one stands for a literal underscore. "_Quit" becomes "Quit" and "a__b"
// becomes "a_b"; a lone underscore at the end is dropped too.
std::string watcher_strip_mnemonic(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_') {
            if (i + 1 < label.size() && label[i + 1] == '_') {
                out += '_';
                ++i;
            }
            continue;
        }
        out += label[i];
    }
    return out;
}

}  // namespace

TrayWatcher::TrayWatcher(bool host_registered) : host_registered_(host_registered) {
    // Allocated before the first early return, because read_item and click lock its mutex even
    // when no bus could be had.
    registered_ = new Registered();
    registered_->host_registered = host_registered;
    if (!vesparol_common::system::runnable("dbus-daemon")) {
        unavailable_ = "dbus-daemon is not installed";
        return;
    }
    vesparol_common::proc_stream::Options options;
    options.program = "dbus-daemon";
    // Without forking, the daemon stays the direct child that the destructor signals and waits
    // for. The address goes to descriptor 1, the stdout read below.
    options.args = {"--session", "--nofork", "--print-address=1"};
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    options.pipe_stderr = false;
    auto bus = vesparol_common::proc_stream::Child::start(options);
    if (!bus) {
        unavailable_ = "dbus-daemon did not start: " + bus.error();
        return;
    }
    bus_.emplace(std::move(*bus));
    auto out = bus_->take_stdout();
    auto address = read_first_line(out.get(), std::chrono::seconds(30));
    if (!address) {
        unavailable_ = "dbus-daemon named no address";
        return;
    }
    address_ = *address;

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers an object's calls in the context that was the thread default when the object
    // was registered. Pushing context_ here is what makes serve() run the callbacks; each way out
    // from here on has to pop it again.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // The message bus flag makes GDBus do the opening handshake that gives this connection its
    // unique name; a bus would refuse other calls without it.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        unavailable_ = std::string("could not reach the test bus: ") + (error ? error->message : "?");
        g_clear_error(&error);
        g_main_context_pop_thread_default(context_);
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The callbacks get registered_ as a bare pointer with no free function, so it stays owned by
    // this object and must outlive the registration.
    object_id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                   &kWatcherVTable, registered_, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name is requested after the object is in place, so a program that sees the name appear
    // can call the object at once.
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &error);
    if (owned == nullptr) {
        unavailable_ = std::string("could not own the watcher's name: ") + (error ? error->message : "?");
        g_clear_error(&error);
    } else {
        g_variant_unref(owned);
    }
    g_main_context_pop_thread_default(context_);
    // Started last: from here on the callbacks may run at the same time as the test's own calls.
    thread_ = std::thread([this] { serve(); });
}

// Body of the serving thread. It makes context_ its own default and dispatches D-Bus calls until
// the destructor quits the loop.
void TrayWatcher::serve() {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
}

// Takes things down in the reverse order of their setup, and copes with a constructor that stopped
// at any of its early returns.
TrayWatcher::~TrayWatcher() {
    if (loop_ != nullptr) {
        g_main_loop_quit(loop_);
        g_main_context_wakeup(context_);
    }
    // After the join no callback can be running, so the object, the connection and finally
    // registered_ can go.
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
        if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    if (bus_) {
        // The daemon is stopped after the connection is closed, so that it does not vanish under
        // an open one.
        bus_->signal_group(SIGTERM);
        (void)bus_->wait();
    }
    delete registered_;
}

// Asks the registered item for its present state, blocking on each call. Nullopt means that
// nothing has registered or there is no bus; an item that fails to answer still comes back, with
// the unanswered fields empty.
std::optional<TrayWatcher::Item> TrayWatcher::read_item() {
    std::string service;
    std::string path;
    {
        // Copied out so that the lock is not held during the calls below, each of which may take
        // up to 5 seconds; the serving thread needs it to record a registration.
        std::lock_guard lock(registered_->mutex);
        service = registered_->service;
        path = registered_->path;
    }
    if (service.empty() || connection_ == nullptr) return std::nullopt;
    // Gives one property with its variant wrapper removed, or null when the call fails. The caller
    // owns the result and must unref it.
    auto property = [&](const char* name) -> GVariant* {
        GVariant* answer = g_dbus_connection_call_sync(
            connection_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (answer == nullptr) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(answer, "(v)", &value);
        g_variant_unref(answer);
        return value;
    };
    Item item;
    auto text_of = [&](const char* name) {
        std::string out;
        if (GVariant* v = property(name)) {
            // Menu is an object path while Id and Title are plain strings, so both types are
            // accepted. Any other type reads as empty.
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
                out = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
        }
        return out;
    };
    item.id = text_of("Id");
    item.title = text_of("Title");
    std::string menu = text_of("Menu");
    if (menu.empty()) return item;
    // Asks for the tree from the root entry 0, at full depth, with an empty name list that
    // requests all properties.
    GVariant* layout = g_dbus_connection_call_sync(
        connection_, service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (layout == nullptr) return item;
    // The reply is a revision and the root node, and a node is id, properties and children. Hence
    // child 1 of the reply, then child 2 of the root.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children are variants wrapped in variants, so each level is a reference of its own that
        // is released at the end of the pass.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry entry;
        GVariant* props = nullptr;
        // The null skips the entry's own children: submenus are not read, only the top level.
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
        // A menu may leave out properties that have their default value, so an entry without
        // "type" counts as standard.
        entry.type = "standard";
        GVariantIter iter;
        g_variant_iter_init(&iter, props);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from props, but each value is a new reference that the loop has to
        // release.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            std::string k = key;
            // Each value's type is checked before it is read, and a mismatch leaves the default. A
            // toggle-state of 1 means checked; 0 or any other number does not.
            if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                entry.label = watcher_strip_mnemonic(g_variant_get_string(value, nullptr));
            else if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                entry.type = g_variant_get_string(value, nullptr);
            else if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                entry.enabled = g_variant_get_boolean(value);
            else if (k == "toggle-type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                entry.toggle = g_variant_get_string(value, nullptr);
            else if (k == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
                entry.checked = g_variant_get_int32(value) == 1;
            g_variant_unref(value);
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        bool visible = true;
        (void)visible;
        item.menu.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return item;
}

std::optional<TrayWatcher::Item> TrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
    std::optional<Item> item;
    // The lambda writes to the outer item, so the last reading survives the wait. An item often
    // registers before its menu is filled, which is why an empty menu keeps the polling going.
    vesparol_testkit::wait_until(
        [&] {
            item = read_item();
            return item && !item->menu.empty();
        },
        limit);
    // On a timeout the last reading may be an item without entries; it is reported as no item at
    // all.
    if (item && item->menu.empty()) return std::nullopt;
    return item;
}

// Finds the entry by its label as read_item gives it, so "Quit" matches a menu's "_Quit". The
// first match gets the click.
bool TrayWatcher::click(const std::string& label) {
    auto item = read_item();
    if (!item) return false;
    std::string service;
    std::string path;
    {
        std::lock_guard lock(registered_->mutex);
        service = registered_->service;
        path = registered_->path;
    }
    GVariant* menu_value = nullptr;
    {
        GVariant* answer = g_dbus_connection_call_sync(
            connection_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (answer == nullptr) return false;
        g_variant_get(answer, "(v)", &menu_value);
        g_variant_unref(answer);
    }
    std::string menu = g_variant_get_string(menu_value, nullptr);
    g_variant_unref(menu_value);
    for (const auto& entry : item->menu) {
        if (entry.label != label) continue;
        // The event names the entry by its id from the layout just read. True means that the
        // program answered the call, not that it has finished acting on the click.
        GVariant* answer = g_dbus_connection_call_sync(
            connection_, service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (answer != nullptr) g_variant_unref(answer);
        return answer != nullptr;
    }
    return false;
}

}  // namespace vesparol_testkit::shell

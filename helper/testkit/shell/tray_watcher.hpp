#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_stream.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

// A tray host for a desktop test: a session bus of its own, on which it serves the
// StatusNotifierWatcher (with a host registered, unless told otherwise), records the items
// that register, reads an item's menu over dbusmenu and clicks its entries.
namespace vesparol_testkit::shell {

class TrayWatcher {
public:
    explicit TrayWatcher(bool host_registered = true);
    ~TrayWatcher();
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;

    // Why no bus could be had; empty when it runs.
    const std::string& unavailable() const { return unavailable_; }
    // The bus's address, for DBUS_SESSION_BUS_ADDRESS of the program under test.
    const std::string& address() const { return address_; }

    struct Entry {
        int id = 0;
        std::string type;   // "standard" or "separator"
        std::string label;  // without mnemonic underscores
        bool enabled = true;
        std::string toggle;  // "checkmark" for a check item, else empty
        bool checked = false;
    };
    struct Item {
        std::string id;
        std::string title;
        std::vector<Entry> menu;
    };

    // Waits until an item registered and its menu has at least one entry.
    std::optional<Item> wait_for_item(std::chrono::milliseconds limit);
    std::optional<Item> read_item();
    // Sends the entry labelled `label` a click; false when there is none.
    bool click(const std::string& label);

    // The registered item: its bus name and object path, written on the serving thread.
    struct Registered;

private:
    void serve();

    std::string unavailable_;
    std::string address_;
    std::optional<vesparol_common::proc_stream::Child> bus_;
    bool host_registered_ = true;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned object_id_ = 0;
    std::thread thread_;
    Registered* registered_ = nullptr;
};

}  // namespace vesparol_testkit::shell

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Records the stage events a tool link reports, from whatever threads report them.
namespace vesparol_testkit {

class ProgressRecorder {
public:
    using Json = nlohmann::ordered_json;

    struct Event {
        std::string stage;
        Json detail;
        // What `where` said on the reporting thread; empty without one.
        std::string where;
    };

    // `where`, when given, is asked on the reporting thread at each event (whether it is a
    // run-time worker, say).
    explicit ProgressRecorder(std::function<std::string()> where = {});

    // The callback to hand the link; it keeps the record alive and may outlive the recorder.
    std::function<void(const std::string&, const Json&)> callback() const;

    std::vector<Event> events() const;
    // Forgets the events so far.
    void clear() const;
    std::vector<std::string> stages() const;
    // The stages with their details, as ["stage", detail] pairs.
    Json pairs() const;

private:
    struct Record {
        std::function<std::string()> where;
        mutable std::mutex mutex;
        std::vector<Event> events;
    };
    std::shared_ptr<Record> record_;
};

}  // namespace vesparol_testkit

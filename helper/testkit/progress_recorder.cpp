/*
 * Keeps stage events in a record shared between the recorder and its callbacks. Callbacks append
 * under the record's lock, and readers work on a copy taken under the same lock, so reporting can
 * go on while a test reads.
 */
#include "testkit/progress_recorder.hpp"

namespace vesparol_testkit {

ProgressRecorder::ProgressRecorder(std::function<std::string()> where) : record_(std::make_shared<Record>()) {
    record_->where = std::move(where);
}

std::function<void(const std::string&, const ProgressRecorder::Json&)> ProgressRecorder::callback() const {
    return [record = record_](const std::string& stage, const Json& detail) {
        // The event is built before the lock is taken, so `where` runs unlocked and may take its
        // time or read the recorder.
        Event event{stage, detail, record->where ? record->where() : std::string()};
        std::lock_guard lock(record->mutex);
        record->events.push_back(std::move(event));
    };
}

std::vector<ProgressRecorder::Event> ProgressRecorder::events() const {
    std::lock_guard lock(record_->mutex);
    return record_->events;
}

void ProgressRecorder::clear() const {
    std::lock_guard lock(record_->mutex);
    record_->events.clear();
}

std::vector<std::string> ProgressRecorder::stages() const {
    std::vector<std::string> out;
    // Walks a copy; events() does the locking, so none is held here.
    for (const auto& event : events()) out.push_back(event.stage);
    return out;
}

ProgressRecorder::Json ProgressRecorder::pairs() const {
    Json out = Json::array();
    for (const auto& event : events()) out.push_back(Json::array({event.stage, event.detail}));
    return out;
}

}  // namespace vesparol_testkit

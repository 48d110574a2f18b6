// The fake workspace's file API: bodies of any length made up on the fly, so that a test
// can send a hundred megabytes without keeping them anywhere.
#include <algorithm>
#include <memory>
#include <string>

#include <httplib.h>

#include "testkit/fake_workspace.hpp"

namespace vesparol_testkit {

namespace {

constexpr std::uint64_t kFilePiece = 64 * 1024;
constexpr std::uint64_t kFilePeriod = 251;

// The pattern from every starting phase on: a piece is one copy out of it.
const std::string& file_pattern() {
    static const std::string made = [] {
        std::string bytes(static_cast<std::size_t>(kFilePiece + kFilePeriod), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = FakeWorkspace::file_byte(i);
        return bytes;
    }();
    return made;
}

}  // namespace

char FakeWorkspace::file_byte(std::uint64_t index) {
    // 251 is prime: a piece of 64 KiB lost or doubled moves every later byte.
    return static_cast<char>(index % kFilePeriod);
}

void FakeWorkspace::serve_files(FileBody body) {
    Responder responder = [this, body](const Recorded&) {
        Answer answer;
        answer.content_type = "application/octet-stream";
        if (body.with_length) answer.provided_length = body.size;
        // Whether this answer has held already; each request gets its own.
        auto held = std::make_shared<bool>(false);
        answer.provide = [this, body, held](std::uint64_t offset, httplib::DataSink& sink) {
            if (body.held && offset > 0 && !*held) {
                *held = true;
                std::unique_lock lock(mutex_);
                hold_until_released(lock);
                if (stopping_) return false;
            }
            if (offset >= body.size) {
                if (!body.with_length) sink.done();
                return true;
            }
            const std::uint64_t length = std::min(kFilePiece, body.size - offset);
            return sink.write(file_pattern().data() + offset % kFilePeriod, static_cast<std::size_t>(length));
        };
        return answer;
    };
    script_default("GET", "/api/files/**", std::move(responder));
}

}  // namespace vesparol_testkit

/*
 * Turns a byte stream into lines: reads append chunks to a splitter's buffer, and finished lines
 * are cut from it by position. The reader asks the splitter first and reads only when no line is
 * ready, so one read can serve many calls. At end of stream the unterminated rest comes out once,
 * then every call gives none.
 */
#include "agent-host/src/rt/line_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vesparol_agent_host::rt {

void LineSplitter::push(std::string_view bytes) {
    if (failed_) return;
    // Drop what was handed out once it is most of the buffer, so it never grows for long.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // Waiting until about half is consumed keeps the bytes moved to roughly those dropped.
        // scanned_ is never below start_, so shifting both cannot wrap.
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::expected<std::string, LineError>> LineSplitter::next() {
    if (failed_) return std::nullopt;
    auto too_long = [this] {
        failed_ = true;
        buffer_.clear();
        start_ = scanned_ = 0;
        return std::expected<std::string, LineError>(
            std::unexpected(LineError{LineError::Kind::too_long, fmt::format("line longer than {} bytes", max_line_)}));
    };
    // Resumes where the last search stopped: after "ab", then "c\n", it starts at 2 and finds the
    // feed at 3.
    std::size_t feed = buffer_.find('\n', std::max(scanned_, start_));
    if (feed == std::string::npos) {
        scanned_ = buffer_.size();
        // Checked without a feed too, so an endless line cannot grow the buffer unbounded.
        if (buffer_.size() - start_ > max_line_) return too_long();
        return std::nullopt;
    }
    if (feed - start_ > max_line_) return too_long();
    std::size_t end = feed;
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    std::string line = buffer_.substr(start_, end - start_);
    start_ = scanned_ = feed + 1;
    return line;
}

std::optional<std::string> LineSplitter::finish() {
    if (failed_ || start_ == buffer_.size()) return std::nullopt;
    std::string last = buffer_.substr(start_);
    buffer_.clear();
    start_ = scanned_ = 0;
    return last;
}

LineReader::LineReader(asio::posix::stream_descriptor stream, std::size_t max_line)
    : stream_(std::move(stream)), splitter_(max_line), chunk_(kLineReadChunk, '\0') {}

std::optional<LineReader::Next> LineReader::try_next() {
    if (ended_) return Next(std::optional<std::string>());
    if (auto line = splitter_.next()) {
        if (*line) return Next(std::move(**line));
        ended_ = true;
        return Next(std::unexpected(std::move(line->error())));
    }
    if (eof_) {
        ended_ = true;
        // Ended is already set, so a last line is followed by none on the next call.
        return Next(splitter_.finish());
    }
    return std::nullopt;
}

Task<LineReader::Next> LineReader::next() {
    for (;;) {
        if (auto ready = try_next()) co_return std::move(*ready);
        auto read = stream_.async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read);
        // Thrown before ended_ is set, so a later call can read on.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        splitter_.push(std::string_view(chunk_.data(), n));
        // Resized only after the push, which views chunk_'s memory.
        if (n == chunk_.size() && chunk_.size() < kLineReadChunkMax) chunk_.resize(std::min(chunk_.size() * 2, kLineReadChunkMax));
        if (!ec) continue;
        if (ec == asio::error::eof) {
            eof_ = true;
            continue;
        }
        ended_ = true;
        co_return std::unexpected(LineError{LineError::Kind::failed, ec.message()});
    }
}

}  // namespace vesparol_agent_host::rt

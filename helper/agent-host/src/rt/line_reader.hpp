#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent-host/src/rt/asio.hpp"

// Reading a byte stream line by line: an agent's standard output and error, a program's
// answer. A line ends at a line feed; the feed and one carriage return right before it are
// removed; what follows the last line feed at the end of the stream is a last line. Lines
// are the bytes as they came, valid UTF-8 or not.
namespace vesparol_agent_host::rt {

// How much one read asks the stream for at first. A read that fills the whole chunk doubles
// it, up to kLineReadChunkMax (a pipe's default capacity): a stream that keeps its pipe full
// is read in fewer, larger reads, each handing out many lines in one go, while a quiet
// stream keeps the small chunk.
inline constexpr std::size_t kLineReadChunk = 8192;
inline constexpr std::size_t kLineReadChunkMax = 65536;
// The longest line accepted unless a reader is given another cap (the ACP SDK's own limit).
inline constexpr std::size_t kDefaultMaxLine = 32 * 1024 * 1024;

struct LineError {
    enum class Kind {
        too_long,  // a line outgrew the cap: "line longer than {cap} bytes"
        failed,    // the read failed: the system's error text
    };
    Kind kind = Kind::failed;
    std::string message;
};

// The splitting itself, without I/O: bytes go in as they come, whole lines come out. A line
// is measured before its line feed is removed (a carriage return counts).
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

    void push(std::string_view bytes);
    // The next whole line; none when no line is complete yet. A line over the cap, finished
    // or not, is an error, after which nothing more comes out.
    std::optional<std::expected<std::string, LineError>> next();
    // At the end of the stream: the unterminated rest as a last line, if any.
    std::optional<std::string> finish();

private:
    std::string buffer_;
    std::size_t start_ = 0;    // where the unread part of buffer_ begins
    std::size_t scanned_ = 0;  // no line feed in buffer_ between start_ and here
    std::size_t max_line_;
    bool failed_ = false;
};

class LineReader {
public:
    explicit LineReader(asio::posix::stream_descriptor stream, std::size_t max_line = kDefaultMaxLine);

    // The next line; none at the end of the stream; an error for a failed read or a line over
    // the cap, after which the reader gives none. Reads up to a chunk's bytes at a time.
    // Cancellable without losing bytes: a cancelled read has taken nothing.
    using Next = std::expected<std::optional<std::string>, LineError>;
    Task<Next> next();
    // What `next` would give when it can give it without reading: a line already read, the
    // end or the error; none when the next line needs a read. A reader that handles lines in
    // batches takes the first with `next` and the rest of the read with this.
    std::optional<Next> try_next();

    asio::posix::stream_descriptor& stream() { return stream_; }

private:
    asio::posix::stream_descriptor stream_;
    LineSplitter splitter_;
    std::string chunk_;
    bool eof_ = false;
    bool ended_ = false;
};

}  // namespace vesparol_agent_host::rt

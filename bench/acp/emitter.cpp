// The fast peer of the ACP benchmark. "emit N": writes N "session/update" lines of about 270
// bytes to standard output as fast as the pipe takes them, then exits. "idle": reads its input
// until it ends, writing nothing (a resident adapter that is not talking).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(1, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int emit(long count) {
    const std::string head =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench-session-0001","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
    const std::string tail = R"("}}}})"
                             "\n";
    // Text that makes the whole line about 270 bytes; the number in it changes per line.
    const std::string filler(270 - head.size() - tail.size() - 12, 'x');
    std::string batch;
    batch.reserve(64 * 1024);
    char number[24];
    for (long i = 0; i < count; ++i) {
        std::snprintf(number, sizeof number, "%012ld", i % 1000000000000L);
        batch += head;
        batch += number;
        batch += filler;
        batch += tail;
        if (batch.size() > 60 * 1024) {
            if (!write_all(batch.data(), batch.size())) return 1;
            batch.clear();
        }
    }
    return write_all(batch.data(), batch.size()) ? 0 : 1;
}

int idle() {
    char buffer[8192];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "emit") == 0) return emit(std::atol(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "idle") == 0) return idle();
    std::fprintf(stderr, "usage: emitter emit COUNT | emitter idle\n");
    return 2;
}

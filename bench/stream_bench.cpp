// Measures the conversation stream's pure functions on a made-up but typical mix of agent
// output, with no process and no I/O:
//   - how many session-update lines a second are read and folded into answer rows (each line
//     parsed by the project's JSON reader, then applied), beside the rate of parsing the same
//     lines alone, the floor no consumer of the lines can beat;
//   - how long closing a 1 MiB answer takes, with and without a trailing actions block.
// Times are the measuring thread's CPU time: the functions are pure computation, and a
// machine busy with other work must not make them look slower than they are.
// The mix: answer and thought chunks of 20 to 200 bytes (80%), tool calls and their updates
// with outputs up to 8 KiB (18%), plans and usage (2%); a new row every 5,000 updates, as
// long turns are cut into segments.
//
//   vesparol_stream_bench [--updates N] [--runs R]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <time.h>

#include "agent-host/src/stream.hpp"
#include "common/json.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
namespace json = vesparol_common::json;
using json::Json;

constexpr int kRowEvery = 5000;
constexpr std::size_t kAnswerBytes = 1 << 20;

struct Options {
    int updates = 200000;
    int runs = 5;
};

// Flags and their values in pairs; anything else is a usage error.
Options parse_options(int argc, char** argv) {
    Options options;
    bool usable = argc % 2 == 1;
    for (int i = 1; usable && i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        int* target = flag == "--updates" ? &options.updates : flag == "--runs" ? &options.runs : nullptr;
        int value = std::atoi(argv[i + 1]);
        usable = target && value > 0;
        if (usable) *target = value;
    }
    if (!usable) {
        std::fprintf(stderr, "usage: %s [--updates N] [--runs R]\n", argv[0]);
        std::exit(2);
    }
    return options;
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Words and line breaks, as answers and command outputs look.
std::string prose(std::mt19937& random, std::size_t bytes) {
    static constexpr std::string_view kWords[] = {"the ", "build ", "passes ", "now; ", "check ", "src/sum.js ",
                                                  "éclair ", "test ", "42 ", "fails\n", "```", "ok\n"};
    std::string out;
    while (out.size() < bytes) out += kWords[random() % std::size(kWords)];
    out.resize(bytes);
    // A cut may have split the two-byte letter: end on whole characters.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
    return out;
}

std::string line_of(const Json& update) {
    return json::compact(Json{{"jsonrpc", "2.0"}, {"method", "session/update"},
                              {"params", {{"sessionId", "s1"}, {"update", update}}}});
}

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

std::vector<std::string> mixed_lines(int count) {
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> share(0, 99);
    std::uniform_int_distribution<std::size_t> chunk_bytes(20, 200);
    std::uniform_int_distribution<std::size_t> output_bytes(0, 8192);
    static constexpr const char* kKinds[] = {"execute", "read", "edit", "fetch", "other", "think"};
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    int next_tool = 0;
    while (static_cast<int>(lines.size()) < count) {
        const int pick = share(random);
        if (pick < 80) {
            const char* kind = pick < 60 ? "agent_message_chunk" : "agent_thought_chunk";
            lines.push_back(line_of({{"sessionUpdate", kind}, {"content", text_block(prose(random, chunk_bytes(random)))}}));
        } else if (pick < 98) {
            // A call and its finishing update with the output: two of the 18%.
            const std::string id = fmt::format("toolu_{}", next_tool++);
            const char* kind = kKinds[random() % std::size(kKinds)];
            Json call = {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"kind", kind}, {"status", "pending"},
                         {"title", std::string_view(kind) == "execute" ? "CI=1 npm test -- --watch=false" : "mcp__srv__tool"},
                         {"locations", Json::array({{{"path", "/repo/src/sum.js"}}})}};
            lines.push_back(line_of(call));
            Json content = Json::array({{{"type", "content"}, {"content", text_block(prose(random, output_bytes(random)))}}});
            lines.push_back(line_of({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id},
                                     {"status", random() % 8 ? "completed" : "failed"}, {"content", content}}));
        } else if (pick == 98) {
            lines.push_back(line_of({{"sessionUpdate", "plan"},
                                     {"entries", Json::array({{{"content", "Run the tests"}, {"status", "completed"}},
                                                              {{"content", "Fix it"}, {"status", "in_progress"}}})}}));
        } else {
            lines.push_back(line_of({{"sessionUpdate", "usage_update"}, {"used", 52311.0 + lines.size()}, {"size", 200000}}));
        }
    }
    lines.resize(static_cast<std::size_t>(count));
    return lines;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Lines a second through `step`, the median of the runs.
template <typename Step>
double rate(const std::vector<std::string>& lines, int runs, Step step) {
    std::vector<double> rates;
    for (int run = 0; run < runs; ++run) {
        const double start = cpu_seconds();
        for (std::size_t i = 0; i < lines.size(); ++i) step(i, lines[i]);
        rates.push_back(static_cast<double>(lines.size()) / (cpu_seconds() - start));
    }
    return median(rates);
}

// The median time to close a copy of `row`.
double finalize_ms(const Json& row, int runs) {
    std::vector<double> times;
    for (int run = 0; run < std::max(runs, 5); ++run) {
        Json copy = row;
        const double start = cpu_seconds();
        stream::finalize_stream_msg(copy, "end_turn", "");
        times.push_back((cpu_seconds() - start) * 1000);
        if (copy.contains("streaming")) std::abort();  // keeps the work from being dropped
    }
    return median(times);
}

bool report(std::string_view what, const std::string& figure, std::string_view goal, bool met) {
    std::printf("%-44s %-16s goal %-22s %s\n", std::string(what).c_str(), figure.c_str(), std::string(goal).c_str(),
                met ? "ok" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const std::vector<std::string> lines = mixed_lines(options.updates);

    std::size_t parsed_ok = 0;
    const double floor = rate(lines, options.runs, [&](std::size_t, const std::string& line) {
        parsed_ok += json::parse(line).has_value();
    });
    // The turn receives updates already parsed: the figure is applying alone.
    std::vector<Json> updates;
    updates.reserve(lines.size());
    for (const auto& line : lines) updates.push_back(json::parse(line).value_or(Json())["params"]["update"]);
    Json row = stream::new_stream_msg();
    std::size_t changed = 0;
    const double applied = rate(lines, options.runs, [&](std::size_t i, const std::string&) {
        if (i % kRowEvery == 0) {
            stream::finalize_stream_msg(row, "end_turn", "");
            row = stream::new_stream_msg();
        }
        changed += stream::apply_acp_update(row, updates[i]);
    });
    if (parsed_ok == 0 || changed == 0) {
        std::fprintf(stderr, "the fixture did not parse or changed nothing\n");
        return 1;
    }

    std::mt19937 random(7);
    Json answer = stream::new_stream_msg();
    answer["content"] = prose(random, kAnswerBytes);
    const double plain_ms = finalize_ms(answer, options.runs);
    answer["content"].get_ref<std::string&>() +=
        "\n\n```actions\n[{\"kind\":\"walkthrough\",\"mission\":\"Show the fix\"},{\"kind\":\"build_automation\"}]\n```\n";
    const double block_ms = finalize_ms(answer, options.runs);

    std::printf("conversation stream: %d update lines, median of %d runs\n", options.updates, options.runs);
    bool met = true;
    met &= report("updates applied a second", fmt::format("{:.0f}", applied), ">= 200000", applied >= 200000);
    met &= report("the same lines parsed a second (floor)", fmt::format("{:.0f}", floor), "", true);
    met &= report("applied against parsed", fmt::format("{:.2f}", applied / floor), ">= 0.5", applied >= floor / 2);
    met &= report("finalize a 1 MiB answer", fmt::format("{:.3f} ms", plain_ms), "< 5 ms", plain_ms < 5.0);
    met &= report("finalize a 1 MiB answer with actions block", fmt::format("{:.3f} ms", block_ms), "< 5 ms",
                  block_ms < 5.0);
    return met ? 0 : 3;
}

// Measures the conversation stream's pure functions on a made-up but typical mix of agent
// output, with no process and no I/O:
//   - how many session-update lines a second are read and folded into answer rows (each line
//     parsed by the project's JSON reader, then applied), beside the rate of parsing the same
//     lines alone, the floor no consumer of the lines can beat;
//   - how long closing a 1 MiB answer takes, with and without a trailing actions block;
//   - how many lines of sub-agent traffic a second go through the sub-agent tracker and are
//     folded into the parent's answer row, beside the tracker alone and the parse of the
//     same lines.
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
#include "agent-host/src/subagents.hpp"
#include "common/json.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
namespace subagents = vesparol_agent_host::subagents;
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

// Sub-agent traffic, in segments of about 5,000 lines that each start a new run (a new
// tracker and a new row): four sub-agents announced (one inside another), the task sent to
// each and an answer as session messages, then the children's own traffic: answer and thought
// chunks of 20 to 200 bytes, which the tracker drops (70%), tool calls and their finishing
// updates with outputs up to 2 KiB (24%), usage (4%), model and state changes (2%).
constexpr const char* kChildren[] = {"c1", "c2", "c3", "c4"};

// A "session/update" line of the turn's session that the child session `child` produced.
std::string child_line_of(const Json& update, std::string_view child) {
    return json::compact(Json{{"jsonrpc", "2.0"},
                              {"method", "session/update"},
                              {"params", {{"sessionId", "s1"}, {"childSessionId", child}, {"update", update}}}});
}

// The opening of a run: the sub-agents announced and given their tasks, with one answer.
void opening(std::vector<std::string>& lines, int run) {
    lines.push_back(line_of({{"sessionUpdate", "subagent_update"},
                             {"sessionId", "c1"},
                             {"title", "Review the change"},
                             {"description", "reviewer"},
                             {"state", {{"state", "running"}}}}));
    lines.push_back(line_of(
        {{"sessionUpdate", "subagent_update"}, {"sessionId", "c2"}, {"description", "tester"}, {"state", "running"}}));
    lines.push_back(line_of({{"sessionUpdate", "subagent_update"}, {"sessionId", "c3"}, {"title", "Lint"}}));
    lines.push_back(child_line_of(
        {{"sessionUpdate", "subagent_update"}, {"sessionId", "c4"}, {"title", "Read the docs"}, {"state", "running"}},
        "c1"));
    for (const char* child : kChildren)
        lines.push_back(
            line_of({{"sessionUpdate", "session_message"},
                     {"senderSessionId", "s1"},
                     {"recipientSessionId", child},
                     {"messageId", fmt::format("task-{}-{}", run, child)},
                     {"content", Json::array({text_block("Check the tests under src/ and report back")})}}));
    lines.push_back(line_of({{"sessionUpdate", "session_message"},
                             {"senderSessionId", "c2"},
                             {"recipientSessionId", "s1"},
                             {"messageId", fmt::format("reply-{}", run)},
                             {"content", "All 212 tests pass."}}));
}

struct Fixture {
    std::vector<std::string> lines;
    // Whether a run (a new tracker and a new answer row) starts at each line.
    std::vector<char> run_starts;
};

Fixture subagent_lines(int count) {
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> share(0, 99);
    std::uniform_int_distribution<std::size_t> chunk_bytes(20, 200);
    std::uniform_int_distribution<std::size_t> output_bytes(0, 2048);
    static constexpr const char* kKinds[] = {"execute", "read", "edit", "search"};
    std::vector<std::string> lines;
    std::vector<char> starts;
    lines.reserve(static_cast<std::size_t>(count));
    int next_tool = 0;
    int run = 0;
    while (static_cast<int>(lines.size()) < count) {
        if (lines.size() >= static_cast<std::size_t>(run) * kRowEvery) {
            starts.resize(lines.size() + 1);
            starts.back() = 1;
            opening(lines, run++);
        }
        const char* child = kChildren[random() % std::size(kChildren)];
        const int pick = share(random);
        if (pick < 70) {
            const char* kind = pick < 45 ? "agent_message_chunk" : "agent_thought_chunk";
            lines.push_back(child_line_of(
                {{"sessionUpdate", kind}, {"content", text_block(prose(random, chunk_bytes(random)))}}, child));
        } else if (pick < 94) {
            // A call and its finishing update with the output: two of the 24%; now and then the
            // call comes again under the same id, as adapters resend a call they refine.
            const bool again = next_tool > 0 && pick % 5 == 0;
            const std::string id = fmt::format("toolu_{}", again ? next_tool - 1 : next_tool++);
            const char* kind = kKinds[random() % std::size(kKinds)];
            lines.push_back(child_line_of({{"sessionUpdate", "tool_call"},
                                           {"toolCallId", id},
                                           {"kind", kind},
                                           {"status", "pending"},
                                           {"title", "CI=1 npm test -- --watch=false"},
                                           {"rawInput", {{"command", "npm test"}}},
                                           {"_meta", {{"claudeCode", {{"toolName", "Bash"}}}}}},
                                          child));
            Json content =
                Json::array({{{"type", "content"}, {"content", text_block(prose(random, output_bytes(random)))}}});
            lines.push_back(child_line_of({{"sessionUpdate", "tool_call_update"},
                                           {"toolCallId", id},
                                           {"status", random() % 8 ? "completed" : "failed"},
                                           {"content", std::move(content)}},
                                          child));
        } else if (pick < 98) {
            lines.push_back(child_line_of({{"sessionUpdate", "usage_update"},
                                           {"used", 1234.5 + static_cast<double>(lines.size())},
                                           {"size", 200000}},
                                          child));
        } else if (pick == 98) {
            lines.push_back(
                child_line_of({{"sessionUpdate", "config_option_update"},
                               {"configOptions", Json::array({{{"id", "mode"}, {"currentValue", "default"}},
                                                              {{"id", "model"},
                                                               {"category", "model"},
                                                               {"currentValue", random() % 2 ? "sonnet" : "haiku"}}})}},
                              child));
        } else {
            lines.push_back(
                line_of({{"sessionUpdate", "subagent_update"},
                         {"sessionId", child},
                         {"state", {{"state", random() % 2 ? "running" : "idle"}, {"stopReason", "end_turn"}}}}));
        }
    }
    lines.resize(static_cast<std::size_t>(count));
    starts.resize(lines.size());
    return {std::move(lines), std::move(starts)};
}

struct SubagentFigures {
    double folded = 0;
    double translated = 0;
    double parsed = 0;
};

// Child traffic through the tracker, each resulting update applied to the answer row and each
// touched sub-agent's facts set on its entry, as a turn routes it; beside the tracker alone
// and the parse of the same lines.
SubagentFigures subagent_figures(int count, int runs) {
    const Fixture fixture = subagent_lines(count);
    const std::vector<std::string>& lines = fixture.lines;
    SubagentFigures figures;
    std::size_t parsed_ok = 0;
    figures.parsed =
        rate(lines, runs, [&](std::size_t, const std::string& line) { parsed_ok += json::parse(line).has_value(); });

    std::vector<Json> params;
    params.reserve(lines.size());
    for (const auto& line : lines) params.push_back(json::parse(line).value_or(Json())["params"]);
    std::size_t translated_updates = 0;
    subagents::Subagents tracker;
    figures.translated = rate(lines, runs, [&](std::size_t i, const std::string&) {
        if (fixture.run_starts[i]) tracker = subagents::Subagents();
        if (subagents::Subagents::concerns(params[i]))
            translated_updates += tracker.translate(params[i]).updates.size();
    });

    tracker = subagents::Subagents();
    Json row = stream::new_stream_msg();
    stream::ToolIndex tools;
    std::size_t changed = 0;
    std::size_t facts_set = 0;
    std::vector<std::string> ids;
    figures.folded = rate(lines, runs, [&](std::size_t i, const std::string&) {
        if (fixture.run_starts[i]) {
            stream::finalize_stream_msg(row, "end_turn", "");
            row = stream::new_stream_msg();
            tools = stream::ToolIndex();
            tracker = subagents::Subagents();
        }
        auto translated = subagents::Subagents::concerns(params[i]) ? tracker.translate(params[i])
                                                                    : subagents::Translated{{params[i]["update"]}, {}};
        ids = std::move(translated.touched);
        for (const Json& update : translated.updates) {
            changed += stream::apply_acp_update(row, update, tools);
            ids.push_back(json::text_or_empty(update, "toolCallId"));
        }
        std::ranges::sort(ids);
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const auto& id : ids) {
            auto facts = tracker.sub_of(id);
            if (!facts) continue;
            Json* entry = tools.find(row, id);
            if (entry && (!entry->contains("sub") || (*entry)["sub"] != *facts)) {
                (*entry)["sub"] = std::move(*facts);
                ++facts_set;
            }
        }
    });
    if (parsed_ok != lines.size() * static_cast<std::size_t>(runs) || translated_updates == 0 || changed == 0 ||
        facts_set == 0) {
        std::fprintf(stderr, "the sub-agent fixture did not parse, or the tracker folded nothing into the rows\n");
        std::exit(1);
    }
    return figures;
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
    stream::ToolIndex tools;
    std::size_t changed = 0;
    const double applied = rate(lines, options.runs, [&](std::size_t i, const std::string&) {
        if (i % kRowEvery == 0) {
            stream::finalize_stream_msg(row, "end_turn", "");
            row = stream::new_stream_msg();
            tools = stream::ToolIndex();
        }
        changed += stream::apply_acp_update(row, updates[i], tools);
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
    const SubagentFigures sub = subagent_figures(options.updates, options.runs);

    std::printf("conversation stream: %d update lines, median of %d runs\n", options.updates, options.runs);
    bool met = true;
    met &= report("updates applied a second", fmt::format("{:.0f}", applied), ">= 200000", applied >= 200000);
    met &= report("the same lines parsed a second (floor)", fmt::format("{:.0f}", floor), "", true);
    met &= report("applied against parsed", fmt::format("{:.2f}", applied / floor), ">= 0.5", applied >= floor / 2);
    met &= report("finalize a 1 MiB answer", fmt::format("{:.3f} ms", plain_ms), "< 5 ms", plain_ms < 5.0);
    met &= report("finalize a 1 MiB answer with actions block", fmt::format("{:.3f} ms", block_ms), "< 5 ms",
                  block_ms < 5.0);
    met &= report("sub-agent child updates tracked and applied", fmt::format("{:.0f}", sub.folded), ">= 100000",
                  sub.folded >= 100000);
    met &= report("of them translated alone a second", fmt::format("{:.0f}", sub.translated), "", true);
    met &= report("the same child lines parsed a second", fmt::format("{:.0f}", sub.parsed), "", true);
    return met ? 0 : 3;
}

// The chat relay's claim benchmark, on a fake workspace in this process (RelayRig):
// - rank 0 with a live peer: the median time from the workspace writing a message's create
//   event to this computer's claim PATCH, and to its prompt, beside a floor measured in the
//   same run: the same event reaching a bare realtime subscriber, plus a bare GET, PATCH and
//   GET of the message through the backend client; goals: the claim within floor + 5 ms, the
//   prompt within settle + floor + 15 ms;
// - the heap held per loaded chat (jemalloc's statistics, as the helper runs on it), 1,000 chats of 50 messages each, beside the same records
//   read and kept as parsed JSON; goal: within 48 KiB per chat;
// - 3 computers, 300 messages, with 5 % of claim writes applied and their answers lost and 3 %
//   of message reads and writes refused: answered once 300, twice 0, unanswered 0;
// - one computer alone at the production settle: the median time from message to prompt;
//   goal: under 100 ms.
//
//   vesparol_relay_claim_bench [--messages N] [--chats N]
#include <jemalloc/jemalloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace pb = vesparol_agent_host::pb;
namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
using Json = relay::Json;
using Clock = std::chrono::steady_clock;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using namespace std::chrono_literals;

// Shared by the sections, which main runs one after another on its own thread. Only `report`
// changes it, and main turns it into the exit code.
bool all_met = true;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the upper middle value: 30 samples give index 15, the sixteenth smallest. No samples give
// a huge number, so a fixed limit such as the 100 ms in `alone` is missed and not met by accident.
double median(std::vector<double> values) {
    if (values.empty()) return 1e9;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One miss stays recorded, whatever later calls report. The flush matters because `std::abort`,
// used in the sections below when a wait runs out, need not write out buffered output.
void report(const std::string& what, double value, const std::string& goal, bool met, const char* unit) {
    all_met = all_met && met;
    std::printf("%-52s %10.2f %-4s goal %-28s %s\n", what.c_str(), value, unit, goal.c_str(), met ? "ok" : "MISSED");
    std::fflush(stdout);
}

// The heap's allocated bytes, from jemalloc's statistics (the helper runs on jemalloc).
std::size_t heap_in_use() {
    // jemalloc serves its statistics from a snapshot, and writing to "epoch" refreshes it. Without
    // this step, two readings could return the same old figure and their difference would be
    // meaningless.
    std::uint64_t epoch = 1;
    std::size_t size = sizeof(epoch);
    mallctl("epoch", &epoch, &size, &epoch, size);
    std::size_t allocated = 0;
    // mallctl checks the length against the value's type, so it is set anew for the `size_t` read
    // next.
    size = sizeof(allocated);
    mallctl("stats.allocated", &allocated, &size, nullptr, 0);
    return allocated;
}

std::string path_of(const std::string& id) { return "/api/collections/ai_chat_messages/records/" + id; }

// Builds the peer record that `alone` hands to the rig; device "dA" gets the helper "hdA".
Json ready(const std::string& device) {
    return Json{{"device", device},
                {"helper", "h" + device},
                {"away", Json{{"autostart", true}, {"keeps_running", true}, {"keep_awake", true}}}};
}

// When the workspace wrote the message's create event: its POST's arrival.
Clock::time_point written(FakeWorkspace& ws, std::size_t before) {
    // `before` is the number of POSTs counted just before posting, which makes it the zero-based
    // index of the new one: after 4 earlier posts, the fifth is at index 4. Callers must take the
    // count afresh before each post, with no other post in between. `at` throws if the POST is not
    // there.
    auto posts = ws.requests("POST", "/api/collections/ai_chat_messages/records");
    return posts.at(before).at;
}

// The bare floor: a subscriber that notes when each event arrives, and a client that reads,
// writes and reads the message again.
struct Floor {
    // Runs on its own runtime, so the floor's work does not share threads with the measured
    // computers. The subscription can only be made once the client is connected, which is why
    // `stream` is an optional filled in here.
    explicit Floor(FakeWorkspace& ws) : ws(ws) {
        auto source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
        auto connected = vesparol_testkit::block_on(runtime, pb::Pb::connect(ws.address(), source));
        client = *connected;
        auto [handle, receiver] = pb::realtime::spawn(runtime.executor(), client, {"ai_chat_messages"});
        stream.emplace(std::move(handle));
        events = std::move(receiver);
    }

    // Returns the time at which the event is taken from the receiver, so a caller should be
    // waiting before the message is posted. Events of the "s0" chat arrive on the same
    // subscription and may still be queued from the previous round; the session check skips them,
    // along with updates and events that carry no record. A closed stream ends the wait with the
    // current time.
    rt::Task<Clock::time_point> next_create() {
        while (true) {
            auto receiving = events.receive();
            auto event = co_await std::move(receiving);
            if (!event) co_return Clock::now();
            auto* record = std::get_if<pb::realtime::Event::Record>(&event->value);
            if (record && record->action == "create" && record->record.value("session", "") == "floor") co_return Clock::now();
        }
    }

    // Static, with its parameters by value, so the frame depends on no `Floor` object. The second
    // read starts only after the write has finished, so the three requests add up as they would
    // for a claim that is read, written and checked.
    static rt::Task<Clock::duration> round_trip(std::shared_ptr<pb::Pb> client, std::string id) {
        const auto start = Clock::now();
        auto reading = client->get_one("ai_chat_messages", id, "id,extra");
        auto read = co_await std::move(reading);
        Json extra = read ? read->value("extra", Json::object()) : Json::object();
        // The claim is added to the `extra` just read, so the other keys in it are sent back too.
        // A failed read starts from an empty object.
        extra["relay_claim"] = Json{{"device", "floor"}, {"at", "2024-05-01T12:00:00.000Z"}};
        auto writing = client->update("ai_chat_messages", id, Json{{"extra", extra}});
        co_await std::move(writing);
        auto again = client->get_one("ai_chat_messages", id, "id,extra");
        co_await std::move(again);
        co_return Clock::now() - start;
    }

    FakeWorkspace& ws;
    // Declared before the client, the stream and the receiver, so it exists when the constructor's
    // body uses it and is destroyed after them.
    rt::Runtime runtime{rt::RuntimeSizes{2, 2}};
    std::shared_ptr<pb::Pb> client;
    std::optional<pb::realtime::Realtime> stream;
    rt::Receiver<pb::realtime::Event> events;
};

// Each round measures the floor and then the relay, so both medians come from the same conditions.
// With a floor of 2 ms and a settle of 50 ms, for example, the claim may take 7 ms and the prompt
// 67 ms.
void rank_zero(int messages) {
    RigOptions options;
    options.computers = 2;
    options.timings.rank_step = 10s;  // the peer keeps out of the way of the measured computer
    RelayRig rig(options);
    FakeWorkspace& ws = rig.workspace();
    Floor floor(ws);
    // Two computers and the floor's subscriber make three. An event written before a subscriber
    // has registered might not reach it, and the first round would wait for nothing.
    if (!ws.realtime().wait_for_registrations(3, 30s)) std::abort();
    rig.add_thread("s0");
    rig.add_thread("floor");
    const auto settle = rig.computer(0).ctx->timings().claim_settle;

    std::vector<double> floors;
    std::vector<double> claims;
    std::vector<double> prompts;
    for (int i = 0; i < messages; ++i) {
        // The floor first: one event to the bare subscriber, then a bare read, write and read.
        std::size_t before = ws.requests("POST", "/api/collections/ai_chat_messages/records").size();
        // `block_on` holds its thread until the event comes, so it runs on another thread while
        // this one posts the message.
        auto arrival = std::async(std::launch::async, [&] { return vesparol_testkit::block_on(floor.runtime, floor.next_create()); });
        std::string id = rig.post("floor", "floor message")["id"];
        const auto delivered = arrival.get() - written(ws, before);
        const auto trip = vesparol_testkit::block_on(floor.runtime, Floor::round_trip(floor.client, id));
        // Delivery and round trip are added per round and the median is taken of the sums: 0.5 ms
        // and 1.5 ms give one sample of 2 ms.
        floors.push_back(ms(delivered + trip));

        // Counted again because the floor's message has added a POST of its own.
        before = ws.requests("POST", "/api/collections/ai_chat_messages/records").size();
        const std::size_t prompted = rig.prompts().size();
        id = rig.post("s0", fmt::format("m{} measured", i))["id"];
        // The first prompt past the old count belongs to this message, because the wait at the end
        // of each round lets the chat finish before the next post.
        if (!vesparol_testkit::wait_until([&] { return rig.prompts().size() > prompted; }, 30s)) std::abort();
        const auto event = written(ws, before);
        auto patches = ws.requests("PATCH", path_of(id));
        if (patches.empty()) std::abort();
        // The first PATCH on this record is taken as the claim; later ones to the same message do
        // not count.
        claims.push_back(ms(patches.front().at - event));
        prompts.push_back(ms(rig.prompt_times().at(prompted) - event));
        auto chat = rig.held(0, "s0");
        // Starting the next message while this one is still being taken or answered would add
        // queueing time to its figures. A null `chat` keeps the condition false until the time
        // limit.
        vesparol_testkit::wait_until([&] { return chat && chat->relay_state().taking.empty() && !chat->answering(); }, 30s);
    }
    const double floor_ms = median(floors);
    const double claim_ms = median(claims);
    const double prompt_ms = median(prompts);
    const double settle_ms = static_cast<double>(settle.count());
    std::printf("floor (event delivery + GET, PATCH, GET), median %.2f ms over %d; settle %.0f ms\n", floor_ms, messages,
                settle_ms);
    report("rank 0: event to claim PATCH, median", claim_ms, fmt::format("<= floor + 5 = {:.2f}", floor_ms + 5),
           claim_ms <= floor_ms + 5, "ms");
    report("rank 0: event to prompt, median", prompt_ms, fmt::format("<= settle+floor+15 = {:.2f}", settle_ms + floor_ms + 15),
           prompt_ms <= settle_ms + floor_ms + 15, "ms");
}

// Asks for a single page of up to 500 rows, which covers the 50 messages of a chat. A failed
// listing gives an empty vector, which shows up as a smaller row count in the printed line.
rt::Task<std::vector<Json>> read_records(std::shared_ptr<pb::Pb> client, std::string session) {
    pb::ListQuery query{.filter = pb::filter("session = {:s}", {{"s", session}}), .sort = "seq,created"};
    auto listing = client->list("ai_chat_messages", std::move(query), 1, 500);
    auto listed = co_await std::move(listing);
    co_return listed ? *listed : std::vector<Json>{};
}

// Measures heap growth twice over the same records, once as parsed JSON and once as loaded chats,
// and allows the chats 48 KiB more than the JSON.
void memory(int chats) {
    RigOptions options;
    options.computers = 1;
    options.feed = false;
    RelayRig rig(options);
    FakeWorkspace& ws = rig.workspace();
    std::vector<Json> sessions;
    std::vector<Json> messages;
    // Roles alternate while `seq` starts at 1: message 0 is the user's with seq 1 and already
    // carries a claim, message 1 is the assistant's with seq 2 and an empty `extra`.
    for (int c = 0; c < chats; ++c) {
        const std::string id = fmt::format("t{}", c);
        sessions.push_back(Json{{"id", id}, {"user", "u1"}, {"backend", Json{{"kind", "acp"}}}});
        for (int m = 0; m < 50; ++m)
            messages.push_back(Json{{"id", fmt::format("{}-{}", id, m)},
                                    {"session", id},
                                    {"role", m % 2 == 0 ? "user" : "assistant"},
                                    {"seq", m + 1},
                                    {"content", fmt::format("message {} of thread {}: a sentence or two of ordinary chat", m, c)},
                                    {"extra", m % 2 == 0 ? Json{{"relay_claim", Json{{"device", "dA"}, {"at", "2024-05-01T12:00:00.000Z"}}}}
                                                         : Json::object()}});
    }
    ws.add_collection("ai_chat_sessions", sessions);
    ws.add_collection("ai_chat_messages", messages);
    // Clearing destroys the records and shrinking asks for the buffers back, both before the first
    // heap reading. The fake workspace's own records share this heap, but they are there before
    // the reading and so drop out of the difference.
    sessions.clear();
    messages.clear();
    sessions.shrink_to_fit();
    messages.shrink_to_fit();
    auto& computer = rig.computer(0);

    // The floor: the same records read and kept, parsed.
    std::size_t start = heap_in_use();
    std::vector<std::vector<Json>> parsed;
    for (int c = 0; c < chats; ++c) parsed.push_back(rig.run(0, read_records(computer.pb, fmt::format("t{}", c))));
    // `parsed` must still be alive here, as the growth is what it holds. A growth of 102,400,000
    // bytes over 1,000 chats is 100 KiB each, which would set the goal at 148.
    const double floor_kib = static_cast<double>(heap_in_use() - start) / chats / 1024.0;
    // With 1,000 chats, 50,000 rows show that each read succeeded; fewer mean the floor was
    // measured on less data.
    std::size_t rows = 0;
    for (const auto& kept : parsed) rows += kept.size();
    // Released before the second baseline; freeing it later would hide part of the chats' growth.
    parsed.clear();
    parsed.shrink_to_fit();

    start = heap_in_use();
    for (int c = 0; c < chats; ++c) rig.chat_for(0, fmt::format("t{}", c));
    // Gives work started by the loading time to finish and free its temporary memory, so the
    // reading shows what the chats keep.
    std::this_thread::sleep_for(200ms);
    const double chat_kib = static_cast<double>(heap_in_use() - start) / chats / 1024.0;
    std::printf("records parsed: %.1f KiB per chat of 50 messages (%zu rows read)\n", floor_kib, rows);
    report(fmt::format("heap per loaded chat ({} chats)", chats), chat_kib,
           fmt::format("<= parsed + 48 = {:.1f}", floor_kib + 48), chat_kib <= floor_kib + 48, "KiB");
}

void faults(int messages) {
    RigOptions options;
    options.computers = 3;
    RelayRig rig(options);
    FakeWorkspace& ws = rig.workspace();
    using Fault = FakeWorkspace::Fault;
    const std::string each = "/api/collections/ai_chat_messages/records/*";
    // The two kinds differ in what the workspace ends up with. A refused request changes nothing,
    // while a dropped answer leaves the write in place although its sender sees a failure, so a
    // computer may hold a claim it believes it lost.
    ws.fault_rate("GET", each, Fault{Fault::Kind::Unavailable}, 0.03, 21);
    ws.fault_rate("PATCH", each, Fault{Fault::Kind::Unavailable}, 0.03, 22);
    ws.fault_rate("PATCH", each, Fault{Fault::Kind::Dropped}, 0.05, 23);
    constexpr int kThreads = 10;
    for (int t = 0; t < kThreads; ++t) rig.add_thread(fmt::format("s{}", t));
    for (int m = 0; m < messages; ++m) {
        // Messages go round the ten threads, so m23 lands in s3. The pause after every seventh
        // message splits the load into bursts.
        rig.post(fmt::format("s{}", m % kThreads), fmt::format("m{} please", m));
        if (m % 7 == 6) std::this_thread::sleep_for(20ms);
    }
    // The word boundaries keep m1 from matching inside m12. Tokens are counted and not prompts,
    // since one prompt may carry several messages.
    static const std::regex token(R"(\bm\d+\b)");
    auto counts = [&] {
        std::map<std::string, int> seen;
        for (const std::string& prompt : rig.prompts())
            for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), token); it != std::sregex_iterator(); ++it)
                ++seen[it->str()];
        return seen;
    };
    // Waits for the number of different messages seen, so a repeated one cannot stand in for a
    // missing one. The result is not checked: whatever is absent after the limit is counted as
    // unanswered below.
    vesparol_testkit::wait_until([&] { return counts().size() >= static_cast<std::size_t>(messages); }, 180s);
    // A second answer can come after every message has had its first, so counting waits until two
    // seconds pass without a new prompt.
    std::size_t last = rig.prompts().size();
    while (vesparol_testkit::wait_until([&] { return rig.prompts().size() != last; }, 2s)) last = rig.prompts().size();
    int once = 0;
    int twice = 0;
    for (const auto& [name, count] : counts()) (count == 1 ? once : twice) += 1;
    // With 300 messages, 298 seen once and 1 seen twice leave 1 unanswered.
    const int unanswered = messages - once - twice;
    report(fmt::format("3 computers, {} messages with faults: answered once", messages), once,
           fmt::format("= {}", messages), once == messages, "");
    report("  answered more than once", twice, "= 0", twice == 0, "");
    report("  unanswered", unanswered, "= 0", unanswered == 0, "");
}

// Times one computer with no other to compete with, using the relay's default settle in place of
// the rig's. The peer list given to each device holds only its own record.
void alone(int messages) {
    RigOptions options;
    options.computers = 1;
    options.timings.claim_settle = relay::Timings{}.claim_settle;
    options.peers = [](const std::string& device) { return std::vector<Json>{ready(device)}; };
    RelayRig rig(options);
    FakeWorkspace& ws = rig.workspace();
    rig.add_thread("s0");
    std::vector<double> times;
    for (int i = 0; i < messages; ++i) {
        const std::size_t before = ws.requests("POST", "/api/collections/ai_chat_messages/records").size();
        const std::size_t prompted = rig.prompts().size();
        rig.post("s0", fmt::format("m{} alone", i));
        if (!vesparol_testkit::wait_until([&] { return rig.prompts().size() > prompted; }, 30s)) std::abort();
        times.push_back(ms(rig.prompt_times().at(prompted) - written(ws, before)));
        // As in `rank_zero`, the chat has to be idle again before the next message, or that
        // message's time would include this one's answer.
        auto chat = rig.held(0, "s0");
        vesparol_testkit::wait_until([&] { return chat && chat->relay_state().taking.empty() && !chat->answering(); }, 30s);
    }
    report(fmt::format("alone at the production settle: message to prompt"), median(times), "< 100", median(times) < 100,
           "ms");
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 30;
    int chats = 1000;
    // Unknown flags are skipped together with their values. `--messages` sets the rounds of
    // `rank_zero` and `alone`, while the fault run stays at 300.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--messages") messages = std::atoi(argv[i + 1]);
        else if (flag == "--chats") chats = std::atoi(argv[i + 1]);
    }
    rank_zero(messages);
    alone(messages);
    faults(300);
    memory(chats);
    // Read after the last section, so a miss in any of the four gives 3.
    return all_met ? 0 : 3;
}

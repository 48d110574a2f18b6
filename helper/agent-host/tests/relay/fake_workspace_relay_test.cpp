/*
 * Checks the fake workspace server itself: its list filters, write times, kickoff claims, one-time
 * faults and realtime pushes. Requests go over HTTP through the pb client of the PbTest fixture,
 * and the answers are compared with the records ws holds, so an answer and its effect can be told
 * apart. Faults, stamped writes and pushes are switched on at ws before the requests they should
 * affect. The last test also reads a realtime stream on its own thread, which must be ended before
 * that thread can be joined.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <httplib.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/tests/pb/pb_support.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/json_text.hpp"

namespace {

using vesparol_agent_host::pb::Json;
using vesparol_testkit::FakeWorkspace;
using Fault = FakeWorkspace::Fault;

using vesparol_testkit::j;

class FakeRelayBackend : public PbTest {
protected:
    std::vector<std::string> ids(const std::vector<Json>& records) {
        std::vector<std::string> out;
        for (const Json& r : records) out.push_back(r.value("id", ""));
        return out;
    }
    std::vector<std::string> list(std::string filter) {
        auto got = run(pb->list("s", {.filter = std::move(filter)}, 1, 50));
        // A failed list is reported here, so the empty result returned for it can't pass unnoticed
        // in a case that expects no ids.
        EXPECT_TRUE(got) << (got ? "" : got.error().text());
        return got ? ids(*got) : std::vector<std::string>{};
    }
};

TEST_F(FakeRelayBackend, FiltersReadDottedPathsAndCompareTimesAsTimes) {
    // a and d hold the same time in two forms, and b is half a second earlier. c has a plain
    // string for backend and a relay_seen that is no time.
    ws.add_collection("s", {j(R"({"id":"a","backend":{"card":"c1"},"relay_seen":"2024-05-01 12:00:00.000Z"})"),
                            j(R"({"id":"b","backend":{"card":"c2"},"relay_seen":"2024-05-01T11:59:59.5Z"})"),
                            j(R"({"id":"c","backend":"c1","relay_seen":"zz"})"),
                            j(R"({"id":"d","relay_seen":"2024-05-01 12:00:00Z"})")});
    struct Case {
        std::string filter;
        std::vector<std::string> ids;
    };
    // A path that runs into a string or a missing field matches nothing, so c is not found by
    // backend.card. Times compare as times only when both sides are times: compared as bytes, a's
    // space would sort before the filter's T and a would wrongly drop out of the third case.
    const Case cases[] = {
        {"backend.card = 'c1'", {"a"}},
        {"backend.card.x = 'c1'", {}},
        {"relay_seen >= '2024-05-01T12:00:00.000Z'", {"a", "c", "d"}},  // "zz" is no time: bytes
        {"relay_seen >= '2024-05-01 11:59:59.400Z'", {"a", "b", "c", "d"}},
        {"relay_seen = '2024-05-01T12:00:00Z'", {"a", "d"}},  // the same time in two forms
        {"relay_seen >= 'y'", {"c"}},                          // not times: bytes
        {"backend.card >= 'c2' && relay_seen >= '2024-05-01 00:00:00Z'", {"b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(list(c.filter), c.ids) << c.filter;
    EXPECT_FALSE(run(pb->list("s", {.filter = "relay_seen > 'x'"}, 1, 50))) << "only = and >= are known";
}

TEST_F(FakeRelayBackend, WritesCarryTheirTimesWhenAsked) {
    ws.add_collection("s");
    auto plain = run(pb->create("s", j(R"({"n":1})")));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->contains("created")) << "off by default";

    // Applies to writes from here on; the record in plain was made before and keeps no times of
    // its own.
    ws.stamp_writes();
    auto made = run(pb->create("s", j(R"({"n":2,"created":"2020-01-01 00:00:00.000Z"})")));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["created"], "2020-01-01 00:00:00.000Z") << "a given time stays";
    auto updated = vesparol_agent_host::chat::thread::ms_of((*made)["updated"].get<std::string>());
    ASSERT_TRUE(updated);
    // Position 10 is the character between date and time, a space in stamped records and not a T.
    EXPECT_EQ((*made)["updated"].get<std::string>()[10], ' ');
    auto patched = run(pb->update("s", (*plain)["id"], j(R"({"n":3})")));
    ASSERT_TRUE(patched);
    EXPECT_TRUE(patched->contains("updated"));
    // A patch stamps only updated. created belongs to the create, so an older record doesn't gain
    // one.
    EXPECT_FALSE(patched->contains("created"));
}

TEST_F(FakeRelayBackend, KickoffClaimsHaveOneWinner) {
    // The slash in the first id must be sent as %2F in the claim path, which checks that the
    // server decodes the id instead of splitting the path on it.
    ws.add_kickoffs({j(R"({"id":"k/1","card":"c1","board":"b1"})"), j(R"({"id":"k2","card":"c2","board":"b1"})")});
    auto mine = run(pb->send("GET", "/v1/agent-kickoffs/mine"));
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, j(R"({"items":[{"id":"k/1","card":"c1","board":"b1"},{"id":"k2","card":"c2","board":"b1"}]})"));

    // Many computers claim at once: exactly one gets it, and all learn who.
    constexpr int kClaimers = 8;
    std::vector<std::thread> threads;
    std::atomic<int> won{0};
    // Sized up front, and each thread writes only its own slot, so no lock is needed.
    std::vector<std::string> told(kClaimers);
    for (int i = 0; i < kClaimers; ++i)
        threads.emplace_back([&, i] {
            auto answer = run(pb->send("POST", "/v1/agent-kickoffs/k%2F1/claim", Json{{"device", "d" + std::to_string(i)}}));
            ASSERT_TRUE(answer);
            if ((*answer)["claimed"] == true) ++won;
            told[i] = (*answer)["device"];
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won, 1);
    // The losers must be told the winner's device too, so all the slots are equal.
    for (const std::string& device : told) EXPECT_EQ(device, told.front());

    auto again = run(pb->send("POST", "/v1/agent-kickoffs/k%2F1/claim", Json{{"device", told.front()}}));
    EXPECT_EQ((*again)["claimed"], false) << "not even the winner claims twice";
    // A claimed kickoff leaves the list of open ones.
    EXPECT_EQ(ids((*run(pb->send("GET", "/v1/agent-kickoffs/mine")))["items"].get<std::vector<Json>>()),
              (std::vector<std::string>{"k2"}));

    // Deferring undoes the claim: the kickoff is listed again, keeps the reason, and can be
    // claimed by another device.
    ASSERT_TRUE(run(pb->send("POST", "/v1/agent-kickoffs/k%2F1/defer", j(R"({"reason":"computer_cap"})"))));
    EXPECT_EQ(ids((*run(pb->send("GET", "/v1/agent-kickoffs/mine")))["items"].get<std::vector<Json>>()),
              (std::vector<std::string>{"k/1", "k2"}));
    EXPECT_EQ(ws.kickoffs().front()["reason"], "computer_cap");
    auto after = run(pb->send("POST", "/v1/agent-kickoffs/k%2F1/claim", j(R"({"device":"late"})")));
    EXPECT_EQ(*after, j(R"({"claimed":true,"device":"late"})"));

    auto unknown = run(pb->send("POST", "/v1/agent-kickoffs/nope/claim", j(R"({"device":"x"})")));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, 404);
}

TEST_F(FakeRelayBackend, SeededFaults) {
    ws.add_collection("s", {j(R"({"id":"s1","n":0})")});

    ws.seed_fault("PATCH", "/api/collections/s/records/*", {Fault::Kind::Unavailable});
    auto refused = run(pb->update("s", "s1", j(R"({"n":1})")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503);
    // An Unavailable fault answers 503 without touching the record, unlike Dropped in the last
    // test.
    EXPECT_EQ(ws.records("s").front()["n"], 0) << "refused before it was applied";

    ws.seed_fault("PATCH", "/api/collections/s/records/*", {Fault::Kind::Delayed, std::chrono::milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    // A delayed request is still applied and answered, only later.
    ASSERT_TRUE(run(pb->update("s", "s1", j(R"({"n":2})"))));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // Each fault strikes once.
    ASSERT_TRUE(run(pb->update("s", "s1", j(R"({"n":3})"))));
    EXPECT_EQ(ws.records("s").front()["n"], 3);
}

// The text a subscriber of the fake's realtime stream has read so far.
struct StreamText {
    // Guards text, which the reader thread appends to while the test searches it. stop is atomic
    // and needs no lock.
    std::mutex mutex;
    std::string text;
    std::atomic<bool> stop{false};
    bool has(const std::string& part) {
        std::lock_guard lock(mutex);
        return text.find(part) != std::string::npos;
    }
};

TEST_F(FakeRelayBackend, AnAppliedThenDroppedPatchIsStoredAndPushedAndTheClientGetsNoAnswer) {
    ws.add_collection("s", {j(R"({"id":"s1","n":0})")});
    ws.push_changes();
    auto seen = std::make_shared<StreamText>();
    httplib::Client stream(ws.address());
    std::thread reader([&] {
        // Get blocks for as long as the stream is open, hence the thread. Returning false from the
        // callback ends it, but the callback runs only when data arrives.
        stream.Get("/api/realtime", [&](const char* data, std::size_t size) {
            std::lock_guard lock(seen->mutex);
            seen->text.append(data, size);
            return !seen->stop.load();
        });
    });
    // The stream has to be connected before its client id can be given subscriptions.
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return seen->has("PB_CONNECT"); }));
    httplib::Client registration(ws.address());
    auto registered = registration.Post("/api/realtime", {{"Authorization", ws.mint_token("u1")}},
                                        R"({"clientId":"c1","subscriptions":["s"]})", "application/json");
    ASSERT_TRUE(registered);
    // The subscription must be in place before the patch, or its change would be pushed to nobody.
    ASSERT_EQ(registered->status, 204);

    ws.seed_fault("PATCH", "/api/collections/s/records/s1", {Fault::Kind::Dropped});
    auto dropped = run(pb->update("s", "s1", j(R"({"n":7})")));
    ASSERT_FALSE(dropped);
    // Status 0 means that no HTTP answer came, so the client can't tell whether the write took
    // effect, though the record shows it did.
    EXPECT_EQ(dropped.error().status, 0);
    EXPECT_EQ(ws.records("s").front()["n"], 7);
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return seen->has(R"("action":"update")") && seen->has(R"("n":7)"); }))
        << "the change went out although its answer did not";

    // A batch's changes go out once it is applied, in order.
    auto batch = run(pb->batch({vesparol_agent_host::pb::BatchRequest::create("s", j(R"({"id":"s2"})")),
                                vesparol_agent_host::pb::BatchRequest::update("s", "s1", j(R"({"n":8})"))}));
    ASSERT_TRUE(batch);
    // This is the batch's last change, so once it has arrived the create before it must be in the
    // text too.
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return seen->has(R"("n":8)"); }));
    {
        std::lock_guard lock(seen->mutex);
        // A missing create would also fail here, since find would then give npos, the largest
        // position.
        EXPECT_LT(seen->text.find(R"("action":"create")"), seen->text.find(R"("n":8)"));
    }
    // The flag alone would not wake a silent stream, so the streams are ended and the client
    // stopped as well; only then can the join return.
    seen->stop = true;
    ws.realtime().end_streams();
    stream.stop();
    reader.join();
}

}  // namespace

/*
 * Checks the fake realtime endpoint itself over real HTTP, so that tests built on it can rely on
 * its answers. A Reader holds a stream open on its own thread and gathers the bytes, while the
 * test thread posts registrations and pushes records into the fake. The two threads meet in the
 * Reader's mutex and condition variable. A test waits for the connect event before it registers,
 * because a client id is known to the fake only once its stream is open.
 */
#include "testkit/fake_realtime.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testkit/fake_workspace.hpp"

namespace {

using namespace std::chrono_literals;
using vesparol_testkit::FakeRealtime;
using vesparol_testkit::FakeWorkspace;
using Json = vesparol_common::json::Json;

// Reads one stream of the fake on a thread of its own, keeping what has arrived.
class Reader {
public:
    explicit Reader(const FakeWorkspace& fake) : client_(std::make_unique<httplib::Client>(fake.address())) {
        // Started in the body and not in the initializer list: the thread uses the mutex and the
        // fields declared after thread_, which are ready only by now.
        thread_ = std::thread([this] {
            auto result = client_->Get(
                "/api/realtime", httplib::Headers{{"Accept", "text/event-stream"}},
                [this](const httplib::Response& head) {
                    std::lock_guard lock(mutex_);
                    status_ = head.status;
                    content_type_ = head.get_header_value("Content-Type");
                    chunked_ = head.get_header_value("Transfer-Encoding") == "chunked";
                    changed_.notify_all();
                    return true;
                },
                [this](const char* data, std::size_t size) {
                    std::lock_guard lock(mutex_);
                    body_.append(data, size);
                    changed_.notify_all();
                    // False makes the client give up the request, which ends an otherwise endless
                    // Get.
                    return !stop_;
                });
            std::lock_guard lock(mutex_);
            // Covers a response whose head never came through the handler above. With no response
            // at all the status stays unset.
            if (!status_ && result) status_ = result->status;
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Reader() {
        {
            // The flag is seen only when more bytes arrive, so stop() is also needed to break off
            // a Get that waits on a quiet stream. The lock is let go before the join because the
            // thread takes it once more on its way out.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        client_->stop();
        thread_.join();
    }

    // Waits until the body holds `text`; the body so far either way.
    std::string wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        // An ended stream can bring nothing more, so it stops the wait early. On a timeout the
        // caller gets the partial body and its comparison shows what is lacking.
        changed_.wait_for(lock, 5s, [&] { return body_.find(text) != std::string::npos || ended_; });
        return body_;
    }
    bool wait_for_end() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return ended_; });
    }
    int status() {
        std::unique_lock lock(mutex_);
        // Gives 0 when the stream ended or five seconds passed without a status.
        changed_.wait_for(lock, 5s, [&] { return status_.has_value() || ended_; });
        return status_.value_or(0);
    }
    std::string content_type() {
        std::lock_guard lock(mutex_);
        return content_type_;
    }
    bool chunked() {
        std::lock_guard lock(mutex_);
        return chunked_;
    }
    std::string body() {
        std::lock_guard lock(mutex_);
        return body_;
    }

private:
    std::unique_ptr<httplib::Client> client_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<int> status_;
    std::string content_type_;
    bool chunked_ = false;
    std::string body_;
    bool ended_ = false;
    bool stop_ = false;
};

// Uses a connection of its own, as the stream occupies the Reader's. An empty authorization leaves
// the header out, and 0 means that no response came.
int post_registration(const FakeWorkspace& fake, const std::string& authorization, const std::string& body) {
    httplib::Client client(fake.address());
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    auto result = client.Post("/api/realtime", headers, body, "application/json");
    return result ? result->status : 0;
}

// The exact bytes a first stream starts with. The fields have no blank after the colon, unlike
// those of pushed records.
const std::string kConnectC1 = "id:c1\nevent:PB_CONNECT\ndata:{\"clientId\":\"c1\"}\n\n";

TEST(FakeRealtime, StreamsConnectThenTheRecordsOfRegisteredCollections) {
    FakeWorkspace fake;
    FakeRealtime& realtime = fake.realtime();
    Reader reader(fake);
    EXPECT_EQ(reader.status(), 200);
    EXPECT_EQ(reader.wait_for(kConnectC1), kConnectC1);
    EXPECT_EQ(reader.content_type(), "text/event-stream");
    EXPECT_TRUE(reader.chunked());

    // Nothing is subscribed yet.
    EXPECT_EQ(realtime.push_record("agent_runs", "create", Json{{"id", "r0"}}), 0u);
    EXPECT_EQ(post_registration(fake, "tok", R"({"clientId":"c1","subscriptions":["agent_runs","card_questions"]})"),
              204);
    // The result counts the streams the record went to: one for a subscribed collection, none for
    // ai_chat_messages, which was not in the registration.
    EXPECT_EQ(realtime.push_record("agent_runs", "create", Json{{"id", "r1"}}), 1u);
    EXPECT_EQ(realtime.push_record("ai_chat_messages", "create", Json{{"id", "m1"}}), 0u);
    // Raw text is sent whatever the subscriptions are. As the last thing pushed it marks the point
    // where the whole body can be compared, which also proves that r0 and m1 were never sent.
    realtime.push_raw(": note\n");
    const std::string expected =
        kConnectC1 + "event: agent_runs\ndata: {\"action\":\"create\",\"record\":{\"id\":\"r1\"}}\n\n: note\n";
    EXPECT_EQ(reader.wait_for(": note\n"), expected);

    auto registrations = realtime.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].client_id, "c1");
    EXPECT_EQ(registrations[0].subscriptions, (std::vector<std::string>{"agent_runs", "card_questions"}));
    EXPECT_EQ(registrations[0].token, "tok");
    EXPECT_EQ(registrations[0].status, 204);

    realtime.end_streams();
    EXPECT_TRUE(reader.wait_for_end());
    EXPECT_EQ(reader.body(), expected);
    EXPECT_TRUE(realtime.wait_for_open_streams_at_most(0));
    // The client id goes with its stream, so a registration that was fine before is now for an
    // unknown client.
    EXPECT_EQ(post_registration(fake, "tok", R"({"clientId":"c1","subscriptions":[]})"), 404);
}

TEST(FakeRealtime, RegistrationsAreChecked) {
    FakeWorkspace fake;
    FakeRealtime& realtime = fake.realtime();
    Reader reader(fake);
    reader.wait_for(kConnectC1);
    const std::string good = R"({"clientId":"c1","subscriptions":["a"]})";
    EXPECT_EQ(post_registration(fake, "", good), 401);
    EXPECT_EQ(post_registration(fake, "Bearer tok", good), 401);
    // The same content as the good body with its keys swapped: the fake insists on clientId coming
    // first.
    EXPECT_EQ(post_registration(fake, "tok", R"({"subscriptions":["a"],"clientId":"c1"})"), 400);
    EXPECT_EQ(post_registration(fake, "tok", R"({"clientId":"c1","subscriptions":[1]})"), 400);
    EXPECT_EQ(post_registration(fake, "tok", R"({"clientId":"c1"})"), 400);
    // Only c1 has an open stream.
    EXPECT_EQ(post_registration(fake, "tok", R"({"clientId":"c2","subscriptions":["a"]})"), 404);
    realtime.refuse_next_registration(400);
    EXPECT_EQ(post_registration(fake, "tok", good), 400);
    EXPECT_EQ(post_registration(fake, "tok", good), 204);
    // Refused registrations are recorded too: seven refusals and the one accepted.
    EXPECT_EQ(realtime.registrations().size(), 8u);
}

TEST(FakeRealtime, AStreamCanBeRefusedAndOpenOnesEndWithTheFake) {
    auto fake = std::make_unique<FakeWorkspace>();
    FakeRealtime& realtime = fake->realtime();
    // Holds for one stream request only; the second Reader below gets through.
    realtime.refuse_next_stream(503);
    {
        Reader refused(*fake);
        EXPECT_EQ(refused.status(), 503);
        EXPECT_TRUE(refused.wait_for_end());
        EXPECT_EQ(refused.body().find("PB_CONNECT"), std::string::npos);
    }
    Reader reader(*fake);
    reader.wait_for(kConnectC1);
    // The refused request has a request time but does not count as an opened stream, and it used
    // up no client id, since the second Reader is still c1.
    EXPECT_EQ(realtime.streams_opened(), 1u);
    EXPECT_EQ(realtime.stream_request_times().size(), 2u);
    // Destroys the fake while a stream is open. The realtime reference points into it and must not
    // be used after this.
    fake.reset();
    EXPECT_TRUE(reader.wait_for_end());
}

}  // namespace

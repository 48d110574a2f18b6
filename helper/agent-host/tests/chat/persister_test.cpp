// The persister against an in-memory store: what it writes, in which calls, and how it
// retries, adopts and ends.
#include <map>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/policy.hpp"
#include "agent-host/tests/chat/thread_support.hpp"

namespace {

namespace thread = vesparol_agent_host::chat::thread;
using vesparol_agent_host::pb::BatchItem;
using vesparol_agent_host::pb::BatchRequest;
using vesparol_agent_host::pb::PbError;
using thread::Json;
using vesparol_testkit::FakeStore;
using vesparol_testkit::wait_until;

Json row(std::string cid, std::string content, std::string role = "assistant") {
    return Json{{"cid", std::move(cid)}, {"role", std::move(role)}, {"content", std::move(content)}};
}

// Numbers the rows from 1. The prefix keeps the cids of two threads apart when both are filled in
// one test.
std::vector<Json> rows(int count, std::string prefix = "h") {
    std::vector<Json> out;
    for (int i = 1; i <= count; ++i) out.push_back(row(prefix + std::to_string(i), "row " + std::to_string(i)));
    return out;
}

// A batch can mix creates with updates, and only creates count against the budget, so the size of
// the batch alone would not do.
std::size_t creates_in(const FakeStore::Call& call) {
    return static_cast<std::size_t>(
        std::ranges::count_if(call.requests, [](const BatchRequest& r) { return r.kind == BatchRequest::Kind::Create; }));
}

class ThreadPersister : public ThreadTest {};

TEST_F(ThreadPersister, NothingIsWrittenForAThreadNotLoadedOrEmpty) {
    auto never = make();
    // There are rows to write, but no load has shown what is already stored, so the pass ends at
    // once and reports that nothing more is due.
    add_rows(never, rows(2));
    auto idle = run(never->try_reconcile(false));
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);

    auto empty = make("s9");
    ASSERT_TRUE(run(empty->load("u1")));
    // Removes the calls made by the load itself. What is left must be empty: a thread without rows
    // does not even get a session record.
    store->clear_calls();
    ASSERT_TRUE(run(empty->try_reconcile(false)));
    EXPECT_TRUE(store->calls().empty());
}

// The session record has to come first, because the body of each row names the session it belongs
// to.
TEST_F(ThreadPersister, ANewConversationGetsItsRecordThenOneBatch) {
    auto chat = make();
    ASSERT_TRUE(run(chat->load("u1")));
    add_rows(chat, {row("h1", "hi", "user"), row("h2", "hello"), Json{{"role", "notice"}, {"content", "note"}}});
    store->clear_calls();
    auto more = run(chat->try_reconcile(false));
    ASSERT_TRUE(more) << more.error().text();
    EXPECT_FALSE(*more);
    auto calls = store->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::Create);
    EXPECT_EQ(calls[0].collection, "ai_chat_sessions");
    EXPECT_EQ(calls[1].op, Op::Batch);
    ASSERT_EQ(calls[1].requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // An empty conversation starts from seq 0, so the three rows are numbered 1, 2 and 3 in
        // row order.
        EXPECT_EQ(calls[1].requests[i].body["seq"], i + 1);
        EXPECT_EQ(calls[1].requests[i].body["session"], "s1");
    }
    // A window allows 15 creations, and 15 - (1 + 3) = 11.
    EXPECT_EQ(budget->allowance(), 11u) << "the session record and three rows";
    with_state(chat, [](thread::State& state) {
        EXPECT_NE(thread::cid_of(state.rows[2]), "") << "a row without a cid gets one";
        EXPECT_EQ(state.synced.size(), 3u);
        return 0;
    });
}

// The first batch uses up the whole allowance of 15, so the other five have to wait for the next
// window, here shortened to 300 ms.
TEST_F(ThreadPersister, TwentyNewRowsGoFifteenNowAndFiveAWindowLater) {
    budget = std::make_shared<thread::CreateBudget>(thread::steady_now, ms(300));
    auto chat = loaded();
    add_rows(chat, rows(20));
    chat->persist();
    ASSERT_TRUE(store->wait_for_calls(Op::Batch, 2));
    auto batches = store->calls(Op::Batch);
    EXPECT_EQ(creates_in(batches[0]), 15u);
    EXPECT_EQ(creates_in(batches[1]), 5u);
    EXPECT_GE(batches[1].at - batches[0].at, ms(300));
    EXPECT_TRUE(wait_until([&] { return all_stored(chat); }));
    // Splitting the rows over two windows neither loses one nor creates one twice.
    EXPECT_EQ(store->records("ai_chat_messages").size(), 20u);
}

TEST_F(ThreadPersister, OneChangeIsOneCallAndARemovedRowIsDeleted) {
    store->add("ai_chat_messages", {message("m1", 1, "one"), message("m2", 2, "two"), message("m3", 3, "three")});
    auto chat = loaded("s1", false);
    with_state(chat, [](thread::State& state) {
        state.find_mut("r_m1")->operator[]("content") = "one, edited";
        return 0;
    });
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    auto calls = store->calls();
    // A single change goes as a plain update and not as a batch of one. The two rows that did not
    // change are not sent.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, Op::Update);
    EXPECT_EQ(calls[0].id, "m1");
    // An update sends the whole row, with null for fields the row lacks, so that a field removed
    // here is also cleared in the record. Seq and session are left out: an update does not move a
    // row.
    EXPECT_EQ(calls[0].body, Json::parse(R"({"role":"assistant","kind":"","content":"one, edited","tool_log":null,
                                              "actions":null,"extra":null,"device":"d1"})"));

    store->clear_calls();
    // Record m2 is already gone from the store while the thread still has an entry for it, so its
    // delete is answered with a failure that the pass must accept.
    store->replace("ai_chat_messages", {message("m1", 1, "one"), message("m3", 3, "three")});
    with_state(chat, [](thread::State& state) {
        // Only the rows are erased. Their entries stay in synced, and an entry without a row is
        // what tells the pass to delete the record.
        std::erase_if(state.rows, [](const Json& r) { return thread::cid_of(r) != "r_m1"; });
        return 0;
    });
    auto done = run(chat->try_reconcile(false));
    ASSERT_TRUE(done) << "a record already gone is no failure: " << done.error().text();
    auto deletes = store->calls(Op::Delete);
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0].id, "m2");
    EXPECT_EQ(deletes[1].id, "m3");
    with_state(chat, [](thread::State& state) {
        // The entries of both deleted rows are dropped, also that of m2, or later passes would try
        // to delete it again.
        EXPECT_EQ(state.synced.size(), 1u);
        return 0;
    });
}

// Rows are edited in place and nobody marks the change; each pass must still find it.
TEST_F(ThreadPersister, InPlaceEditsAreFoundByEveryPass) {
    Json tooled = message("m2", 2, "two");
    // In the record acp_tools sits under "extra", while in the row it is a field of its own.
    // Loading and storing convert between the two forms.
    tooled["extra"] = Json{{"acp_tools", Json::array({{{"id", "t"}, {"output", "old"}}})}};
    store->add("ai_chat_messages", {message("m1", 1, "one"), tooled});
    auto chat = loaded("s1", false);
    // Changes a string deep inside the row and sets no flag, so only a comparison of the row's
    // full content can find the edit.
    auto set_output = [&](const char* output) {
        with_state(chat, [&](thread::State& state) {
            (*state.find_mut("r_m2"))["acp_tools"][0]["output"] = output;
            return 0;
        });
    };
    // Reads the outputs sent so far and then clears the calls, so each use reports only the
    // updates since the one before.
    auto stored_outputs = [&] {
        std::vector<std::string> outputs;
        for (const auto& call : store->calls(Op::Update)) outputs.push_back(call.body["extra"]["acp_tools"][0]["output"]);
        store->clear_calls();
        return outputs;
    };
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    EXPECT_TRUE(store->calls().empty()) << "loaded rows are stored already";

    set_output("new");
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    EXPECT_EQ(stored_outputs(), std::vector<std::string>{"new"});
    // This is the text the row was loaded with, but the last one stored is "new". The comparison
    // has to be with the last stored text, or this change would be missed.
    set_output("old");
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    EXPECT_EQ(stored_outputs(), std::vector<std::string>{"old"}) << "back to what was stored before";
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    EXPECT_TRUE(stored_outputs().empty());

    set_output("refused");
    // A refused update must leave the stored digest as it was. If it moved on, the next pass would
    // find nothing to do and the edit would be lost.
    store->script(Op::Update, Outcome::fail(PbError{"down", nullptr, 503}));
    EXPECT_FALSE(run(chat->try_reconcile(false)));
    // The refused call carried the same output, so it is cleared here to make sure that the one
    // counted below is the retry.
    store->clear_calls();
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    EXPECT_EQ(stored_outputs(), std::vector<std::string>{"refused"}) << "an unchanged row not yet stored goes again";
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    EXPECT_TRUE(stored_outputs().empty());
}

TEST_F(ThreadPersister, TheTitleFollowsAnEditOfThePersonsRow) {
    auto chat = loaded("s1", false);
    add_rows(chat, {row("h1", "first words", "user"), row("h2", "an answer")});
    // The two new rows go out as creates, so the first update of the pass is the one that sets the
    // title.
    store->script(Op::Update, Outcome::fail(PbError{"down", nullptr, 503}));
    EXPECT_FALSE(run(chat->try_reconcile(false))) << "the title was refused";
    with_state(chat, [](thread::State& state) {
        (*state.find_mut("h1"))["content"] = "other words";
        return 0;
    });
    store->clear_calls();
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    std::vector<Json> titles;
    // The edited row h1 can be updated in the same pass, so only updates of the session's
    // collection are looked at.
    for (const auto& call : store->calls(Op::Update))
        if (call.collection == "ai_chat_sessions") titles.push_back(call.body);
    // The title is taken from the row as it reads now. Sending the refused "first words" again
    // would store a title that no longer matches.
    EXPECT_EQ(titles, (std::vector<Json>{Json{{"title", "other words"}}}));
}

// The row itself does not change between the two passes. What changes is the form in which it is
// stored, so a pass has to compare the redacted form to find that the record is out of date.
TEST_F(ThreadPersister, ASecretRegisteredLaterIsHiddenInRowsStoredBefore) {
    auto chat = loaded("s1", false);
    add_rows(chat, {row("h1", "the key is zq-late-5e6f7a8b")});
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    ASSERT_EQ(store->records("ai_chat_messages").size(), 1u);
    EXPECT_EQ(store->records("ai_chat_messages")[0]["content"], "the key is zq-late-5e6f7a8b");
    vesparol_agent_host::agent::register_secret("zq-late-5e6f7a8b");
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    EXPECT_EQ(store->records("ai_chat_messages")[0]["content"], "the key is [redacted]");
}

TEST_F(ThreadPersister, FailuresBackOffThenGiveUpUntilTheSlowRetry) {
    // Retries wait for multiples of 15 ms, and the slow retry comes 400 ms after giving up.
    timings = short_timings(ms(15));
    timings.slow_retry = ms(400);
    const PbError down{"the workspace answered 500", nullptr, 500};
    store->script_default(Op::Create, Outcome::fail(down));
    // The session record exists already, so each create seen below is an attempt to store the row.
    store->add("ai_chat_sessions", {Json{{"id", "s1"}}});
    // One wake alone, the load's own.
    auto chat = make();
    add_rows(chat, {row("h1", "hi")});
    // The persister is started before the load so that it receives the load's wake.
    chat->spawn_persister(runtime);
    ASSERT_TRUE(run(chat->load("u1")));
    ASSERT_TRUE(store->wait_for_calls(Op::Create, 13, ms(20'000)));
    ASSERT_TRUE(lines.wait_for("chat sync: gave up storing the thread after 13 tries"));
    auto tries = store->calls(Op::Create);
    // The waits in units of 15 ms: they double from 1 to 16 and then stay at 30. The last one is
    // 15 * 30 = 450 ms, and together they take 241 * 15 ms, about 3.6 s.
    const int steps[] = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30};
    // Thirteen tries have twelve gaps between them. For gap 4 the step is 16, so it must last at
    // least 240 ms and less than 630 ms, the upper bound leaving room for a slow machine.
    for (std::size_t i = 0; i < 12; ++i) {
        auto gap = std::chrono::duration_cast<ms>(tries[i + 1].at - tries[i].at);
        EXPECT_GE(gap, ms(15 * steps[i])) << "gap " << i;
        EXPECT_LT(gap, ms(15 * steps[i] * 2 + 150)) << "gap " << i;
    }
    EXPECT_TRUE(lines.wait_for("chat sync: history sync failed: the workspace answered 500 (500)"));

    // The store accepts creates again but the thread is not told. Try 14 has to come from the slow
    // retry alone.
    store->script_default(Op::Create, Outcome::apply());
    ASSERT_TRUE(store->wait_for_calls(Op::Create, 14));
    auto late = store->calls(Op::Create);
    EXPECT_GE(late[13].at - late[12].at, ms(400)) << "no wake: the slow retry brings it";
    EXPECT_TRUE(wait_until([&] { return all_stored(chat); }));
}

TEST_F(ThreadPersister, APassThatFindsALoadRunningComesBackLater) {
    auto chat = loaded("s1", false);
    // Holding the answer to the session lookup keeps the load running for as long as the test
    // needs.
    store->script(Op::Sessions, Outcome::held());
    auto load = vesparol_agent_host::rt::spawn(runtime, chat->load("u1"));
    // Without this wait the pass could start before the load does, and would then find nothing in
    // its way.
    ASSERT_TRUE(store->wait_for_held(1));
    // The pass does not wait for the load. It reports success and sets pending, so that the work
    // it skipped is done later.
    auto pass = run(chat->run_sync(true, false));
    EXPECT_TRUE(pass.result);
    EXPECT_TRUE(chat->pending.load());
    // Has to come before the join, because the load cannot finish while its lookup is held.
    store->release();
    EXPECT_TRUE(run(load.join()).has_value());
}

TEST_F(ThreadPersister, AFullLoadOfManyRowsNeverDeletesTheOnesLeftOut) {
    std::vector<Json> records;
    // A load keeps 200 of these, so 50 records have no row here. They must not be mistaken for
    // records whose rows were removed.
    for (int i = 1; i <= 250; ++i) records.push_back(message("m" + std::to_string(i), i, "row"));
    store->add("ai_chat_messages", records);
    auto chat = loaded();
    add_rows(chat, {row("hN", "new")});
    chat->persist();
    ASSERT_TRUE(store->wait_for_calls(Op::Create, 1));
    EXPECT_TRUE(wait_until([&] { return all_stored(chat); }));
    EXPECT_TRUE(store->calls(Op::Delete).empty());
    EXPECT_EQ(store->records("ai_chat_messages").size(), 251u);
    // Numbered after the highest seq stored, 250, and not after the 201 rows held in memory, which
    // would repeat a seq already in use.
    EXPECT_EQ(store->calls(Op::Create)[0].body["seq"], 251);
}

// The pass has two changes, the edit of m1 and the new row hN, and sends them as one batch. The
// store refuses the edit and confirms the create, so only the edit is left to do.
TEST_F(ThreadPersister, ARefusedBatchEntryKeepsWhatWasConfirmed) {
    store->add("ai_chat_messages", {message("m1", 1, "one")});
    auto chat = loaded();
    with_state(chat, [](thread::State& state) {
        state.find_mut("r_m1")->operator[]("content") = "edited";
        state.rows.push_back(row("hN", "new"));
        return 0;
    });
    store->script(Op::Batch, Outcome{.refuse = {{1, BatchItem{400, Json{{"message", "bad field"}, {"data", {}}}}}}});
    chat->persist();
    // With a single change left, the retry is a plain update instead of a second batch.
    ASSERT_TRUE(store->wait_for_calls(Op::Update, 1));
    EXPECT_TRUE(lines.wait_for("chat sync: history sync failed: bad field (400)"));
    auto batches = store->calls(Op::Batch);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(store->calls(Op::Create).size(), 0u) << "the confirmed create is not sent again";
    EXPECT_EQ(store->calls(Op::Update)[0].id, "m1");
    EXPECT_TRUE(wait_until([&] { return all_stored(chat); }));
    // Two records and not three: had the confirmed create been forgotten, hN would be stored
    // twice.
    EXPECT_EQ(store->records("ai_chat_messages").size(), 2u);
}

TEST_F(ThreadPersister, CreatesWithoutIdsAreNotStored) {
    // The store makes the records but its answer gives no ids.
    store->script(Op::Batch, Outcome{.without_ids = true});
    auto chat = loaded("s1", false);
    add_rows(chat, rows(3));
    auto failed = run(chat->try_reconcile(false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (PbError{"the workspace did not confirm 3 of 3 writes", nullptr, 0}));
    with_state(chat, [](thread::State& state) {
        // An entry in synced needs a record id to update or delete by, so without ids the rows
        // cannot be entered as stored.
        EXPECT_TRUE(state.synced.empty());
        return 0;
    });
    // They may have been made: the next pass looks before it creates anything again.
    store->clear_calls();
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    // One listing finds the three records and matches them with the rows, so the store ends with
    // three records and not six.
    EXPECT_EQ(store->calls(Op::Messages).size(), 1u);
    EXPECT_TRUE(store->calls(Op::Batch).empty());
    EXPECT_EQ(store->records("ai_chat_messages").size(), 3u);
    EXPECT_TRUE(all_stored(chat));

    auto fresh = make("s2");
    ASSERT_TRUE(run(fresh->load("u1")));
    add_rows(fresh, rows(1));
    // The first create of a conversation without a record is that of the session record itself, so
    // this answer hits it and not the row.
    store->script(Op::Create, Outcome{.without_ids = true});
    auto no_record = run(fresh->try_reconcile(false));
    ASSERT_FALSE(no_record);
    EXPECT_EQ(no_record.error().message, "the workspace's new conversation record has no id");
    // The session_id stays empty, so no row can be written under a session whose id is unknown.
    EXPECT_EQ(run(fresh->session_id()), "");
}

TEST_F(ThreadPersister, TwoThreadsShareFifteenCreationsPerWindow) {
    // A window of a minute does not reopen during the test, so what the second thread gets depends
    // only on what the first has taken.
    budget = std::make_shared<thread::CreateBudget>(thread::steady_now, ms(60'000));
    auto first = loaded("s1");
    auto second = loaded("s2", false);
    // Held before the rows arrive: the pass that the load's own wake starts may come first.
    store->script(Op::Batch, Outcome::held());
    add_rows(first, rows(15, "a"));
    add_rows(second, rows(15, "b"));
    first->persist();
    // The first thread's batch is sent but not answered. Its 15 creations must already count, or
    // the second thread could send its own in the same window.
    ASSERT_TRUE(store->wait_for_held(1));
    auto more = run(second->try_reconcile(false));
    ASSERT_TRUE(more);
    // Running out of allowance is no failure: the pass succeeds and reports true, meaning that
    // rows are left for a later pass.
    EXPECT_TRUE(*more) << "its creations wait for the next window";
    store->release();
    EXPECT_TRUE(wait_until([&] { return all_stored(first); }));
    EXPECT_EQ(store->records("ai_chat_messages").size(), 15u);
    EXPECT_EQ(store->calls(Op::Batch).size(), 1u);
}

// A refusal for a duplicate id makes the persister look for the record and adopt it. Here there is
// none to find, so the cure fails, and without a back-off the two steps would follow each other in
// a tight loop.
TEST_F(ThreadPersister, AnAdoptionThatCannotCureBacksOff) {
    timings = short_timings(ms(100));
    PbError duplicate{"Failed to create record.",
                      Json{{"id", {{"code", "validation_not_unique"}, {"message", "Value must be unique."}}}}, 400};
    store->script_default(Op::Create, Outcome::fail(duplicate));
    auto chat = loaded();
    add_rows(chat, {row("h1", "hi")});
    chat->persist();
    // Waiting for the fourth create makes sure that the seven calls before it have been made.
    ASSERT_TRUE(store->wait_for_calls(Op::Create, 4));
    std::vector<Op> ops;
    for (const auto& call : store->calls()) ops.push_back(call.op);
    ops.resize(std::min<std::size_t>(ops.size(), 7));
    // The first refusal leads to a lookup of session and messages, and then to another create.
    // That one is refused too and is followed by a wait instead of a second lookup. The third
    // create may look again.
    EXPECT_EQ(ops, (std::vector<Op>{Op::Create, Op::Sessions, Op::Messages, Op::Create, Op::Create, Op::Sessions,
                                     Op::Messages}));
    auto creates = store->calls(Op::Create);
    EXPECT_LT(creates[1].at - creates[0].at, ms(100)) << "the pass after an adoption comes soon";
    EXPECT_GE(creates[2].at - creates[1].at, ms(100)) << "its duplicate refusal backs off";
}

TEST_F(ThreadPersister, ADroppedThreadStoresWhatItCanOnceAndEnds) {
    // With a first back-off of 10 s, a second create within 5 s can only come from dropping the
    // thread.
    timings = short_timings(ms(10'000));
    store->script(Op::Create, Outcome::fail(PbError{"down", nullptr, 503}));
    auto chat = loaded();
    add_rows(chat, {row("h1", "hi")});
    chat->persist();
    ASSERT_TRUE(store->wait_for_calls(Op::Create, 1));
    // A weak pointer shows when the thread is gone without keeping it alive.
    std::weak_ptr<Thread> body = chat->weak_from_this();
    chat.reset();  // during a back-off of 10 s
    ASSERT_TRUE(store->wait_for_calls(Op::Create, 2, ms(5'000)));
    EXPECT_TRUE(wait_until([&] { return body.expired(); })) << "its persister ended";
    EXPECT_EQ(store->records("ai_chat_messages").size(), 1u);
    // The last pass stored the row, so there must be no line about lost rows. A wait of 0 ms only
    // looks at what has been logged by now.
    EXPECT_FALSE(lines.wait_for("was dropped", ms(0)));
}

TEST_F(ThreadPersister, ADroppedThreadWithTheStoreHeldLogsWhatItLost) {
    // Limits the last pass to 300 ms. The batch below is held and not answered, so the pass has to
    // be cut off.
    timings.final_pass = ms(300);
    auto chat = loaded();
    add_rows(chat, rows(3));
    store->script_default(Op::Batch, Outcome::held());
    std::weak_ptr<Thread> body = chat->weak_from_this();
    // Nobody calls persist here: dropping the thread is enough to start the last pass.
    chat.reset();
    ASSERT_TRUE(store->wait_for_held(1));
    ASSERT_TRUE(lines.wait_for("chat sync: thread s1 was dropped with 3 row(s) not stored"));
    EXPECT_TRUE(wait_until([&] { return body.expired(); }));
    // Released only after the thread has gone, which shows that its end did not depend on the
    // store's answer.
    store->release();
}

TEST_F(ThreadPersister, LostAnswersAreLookedForBeforeAnythingIsCreatedAgain) {
    auto chat = loaded("s1", false);
    add_rows(chat, rows(3));
    // The records are made, but the caller sees a failure. From here this looks the same as a
    // create that did not reach the store, so the next pass has to look.
    store->script(Op::Batch, Outcome::lost_after_apply());
    ASSERT_FALSE(run(chat->try_reconcile(false)));
    store->clear_calls();
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    auto calls = store->calls();
    // The listing alone settles it: the three records match the three rows, so nothing is sent
    // again.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, Op::Messages);
    EXPECT_TRUE(all_stored(chat));
    EXPECT_EQ(store->records("ai_chat_messages").size(), 3u);

    add_rows(chat, {row("h9", "lost early")});
    // The opposite case: the record was not made. The listing finds nothing, and only then is the
    // create repeated.
    store->script(Op::Create, Outcome::lost_before_apply());
    ASSERT_FALSE(run(chat->try_reconcile(false)));
    store->clear_calls();
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    auto again = store->calls();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].op, Op::Messages);
    EXPECT_EQ(again[1].op, Op::Create);
    // Three rows are stored, so this one was sent with seq 4. A new number would keep a late
    // arrival of the first create from being recognised as the same row.
    EXPECT_EQ(again[1].body["seq"], 4) << "under the seq it was first sent with";
    EXPECT_EQ(store->records("ai_chat_messages").size(), 4u);
}

TEST_F(ThreadPersister, LongPassesGoInBatchesOfFifty) {
    std::vector<Json> records;
    for (int i = 1; i <= 120; ++i) records.push_back(message("m" + std::to_string(i), i, "row"));
    store->add("ai_chat_messages", records);
    store->replace("ai_chat_messages", records);
    auto chat = loaded("s1", false);
    with_state(chat, [](thread::State& state) {
        for (Json& r : state.rows) r["content"] = "changed";
        return 0;
    });
    // The load kept 120 rows; each is changed.
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    std::vector<std::size_t> sizes;
    for (const auto& call : store->calls(Op::Batch)) sizes.push_back(call.requests.size());
    // 120 changes make two full batches of 50 and one of 20, all in one pass. They are updates, so
    // the limit of 15 creations does not hold them back.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_TRUE(all_stored(chat));
}

TEST_F(ThreadPersister, SecretsInAgentRowsAreStoredRedacted) {
    vesparol_agent_host::agent::register_secret("tok-9a8b7c6d");
    auto chat = loaded("s1", false);
    add_rows(chat, {row("h1", "the token is tok-9a8b7c6d", "user"),
                    Json{{"cid", "h2"},
                         {"role", "assistant"},
                         {"acp_tools", Json::array({{{"id", "t"}, {"output", "TOKEN=tok-9a8b7c6d"}}})}}});
    ASSERT_TRUE(run(chat->try_reconcile(false)));
    auto stored = store->records("ai_chat_messages");
    ASSERT_EQ(stored.size(), 2u);
    // The user's own words are stored as written. In the assistant's row the redaction also
    // reaches strings inside the nested tool output.
    EXPECT_EQ(stored[0]["content"], "the token is tok-9a8b7c6d");
    EXPECT_EQ(stored[1]["extra"]["acp_tools"][0]["output"], "TOKEN=[redacted]");
}

TEST_F(ThreadPersister, AStreamingRowIsStoredWholeOncePerPeriod) {
    // Seven full-store periods of a row that changes every 10 ms.
    const ms period(600);
    std::map<bool, int> whole_stores;
    for (bool forced : {false, true}) {
        timings.full_store = period;
        timings.forced_full_store = period / 2;
        auto chat = loaded(forced ? "s2" : "s1");
        // Long enough that sending it with each small change would be costly. Between whole stores
        // only an ellipsis and 8,000 characters of it are sent.
        const std::string reasoning(50'000, 'r');
        add_rows(chat, {Json{{"cid", "live"}, {"role", "assistant"}, {"streaming", true}, {"content", ""},
                             {"thinking", reasoning}}});
        chat->persist();
        ASSERT_TRUE(store->wait_for_calls(Op::Create, 1));
        const auto start = std::chrono::steady_clock::now();
        int tick = 0;
        while (std::chrono::steady_clock::now() - start < 7 * period) {
            with_state(chat, [&](thread::State& state) {
                // The counter makes the content differ at each tick, so a pass finds something to
                // write whenever it runs.
                state.find_mut("live")->operator[]("content") = "part " + std::to_string(++tick);
                return 0;
            });
            if (forced) chat->forced.store(true);
            chat->persist();
            std::this_thread::sleep_for(ms(10));
        }
        int whole = 0;
        int light = 0;
        for (const auto& call : store->calls(Op::Update)) {
            // Each update has to carry the reasoning either whole or cut to the exact light form.
            // Any other length fails the test.
            const std::string thinking = call.body["extra"]["thinking"];
            if (thinking == reasoning) ++whole;
            else if (thinking == "\u2026" + std::string(8'000, 'r')) ++light;
            else ADD_FAILURE() << "reasoning of " << thinking.size() << " bytes";
        }
        whole_stores[forced] = whole;
        if (forced) {
            // The loop lasts 7 * 600 = 4200 ms, which holds 14 periods of 300 ms, and one more
            // store can fall at the edge.
            EXPECT_LE(whole, 15) << "at most every half period";
        } else {
            // 4200 ms holds 7 periods of 600 ms, with one more at the edge. The lower bound of 4
            // allows for a slow machine.
            EXPECT_GE(whole, 4) << "about once a period";
            EXPECT_LE(whole, 8);
            EXPECT_GT(light, 0) << "light between";
        }
        store->clear_calls();
    }
    // About 14 against 7 is expected. A margin of 3 shows the difference without depending on
    // exact timing.
    EXPECT_GE(whole_stores[true], whole_stores[false] + 3) << "forced: about twice as often";
}

class ThreadLock : public ThreadTest {};

// The parameters are taken by value because the coroutine may be suspended in lock() after its
// caller has moved on. References could dangle by then, while the copies live in its frame.
vesparol_agent_host::rt::Task<void> append_row(std::shared_ptr<thread::Thread> chat, Json added) {
    auto state = co_await chat->lock();
    state->rows.push_back(std::move(added));
}

TEST_F(ThreadLock, TryLockTakesTheStateOnlyWhileNobodyHoldsIt) {
    auto chat = make();
    auto first = chat->try_lock();
    ASSERT_TRUE(first);
    (*first)->rows.push_back(row("h1", "first"));
    EXPECT_FALSE(chat->try_lock()) << "a guard holds it";
    // This coroutine waits in lock() where try_lock gives up at once with an empty result.
    auto waiting = vesparol_agent_host::rt::spawn(runtime, append_row(chat, row("h2", "second")));
    EXPECT_FALSE(chat->try_lock());
    // Has to come before the join: the waiting coroutine can only finish once this guard is gone.
    first.reset();
    run(waiting.join());

    auto held = run(chat->lock());
    EXPECT_FALSE(chat->try_lock()) << "a waited-for guard holds it";
    held.unlock();
    auto again = chat->try_lock();
    ASSERT_TRUE(again);
    // Both rows are there in this order, so the waiting coroutine wrote after the first guard was
    // released and saw what it had added.
    EXPECT_EQ((*again)->rows, (std::vector<Json>{row("h1", "first"), row("h2", "second")}));
}

TEST_F(ThreadPersister, ANoticeLandsAfterTheRowsAndWakesNobody) {
    // The load's wake is the only one: once its row is stored the persister waits.
    store->add("ai_chat_sessions", {Json{{"id", "s1"}}});
    auto chat = make();
    add_rows(chat, {row("h0", "first")});
    chat->spawn_persister(runtime);
    ASSERT_TRUE(run(chat->load("u1")));
    ASSERT_TRUE(store->wait_for_calls(Op::Create, 1));
    ASSERT_TRUE(wait_until([&] { return all_stored(chat); }));
    store->clear_calls();
    auto state = run(chat->lock());
    // The notice needs the state, which the test holds, so it has to wait with its row not yet
    // added.
    auto notice = vesparol_agent_host::rt::spawn(runtime, vesparol_agent_host::policy::notice(chat, "switched"));
    // Added while the notice waits. The notice must take its place at the end after it gets the
    // lock, or it would land before this row.
    state->rows.push_back(row("h1", "streamed while the notice waited"));
    EXPECT_FALSE(notice.is_finished());
    state.unlock();
    run(notice.join());
    with_state(chat, [](thread::State& s) {
        EXPECT_EQ(s.rows.size(), 3u);
        EXPECT_EQ(s.rows.back(), (Json{{"role", "notice"}, {"content", "switched"}}));
        return 0;
    });
    // Ten debounce periods are long enough for a wake to have led to a call, if there had been
    // one.
    std::this_thread::sleep_for(timings.debounce * 10);
    EXPECT_TRUE(store->calls().empty()) << "the notice asks for no persist";
    chat->persist();
    // Row h1 and the notice are both still to be stored, and two creates go as a batch.
    EXPECT_TRUE(store->wait_for_calls(Op::Batch, 1));
}

// ---- Everything at once, for the sanitizers ---------------------------------------------

vesparol_agent_host::rt::Task<void> edit_rows(std::shared_ptr<thread::Thread> chat) {
    // Every third round adds a row, i = 0, 3 and so on up to 147, which makes 50 new rows. The
    // other rounds edit a row that exists, including rows that came by load or merge.
    for (int i = 0; i < 150; ++i) {
        {
            // The inner block ends the guard before the sleep below. Held across it, the lock
            // would keep merges, loads and passes out, and little would overlap.
            auto state = co_await chat->lock();
            if (i % 3 == 0) state->rows.push_back(row("e" + std::to_string(i), "edit"));
            else if (!state->rows.empty())
                state->rows[static_cast<std::size_t>(i) % state->rows.size()]["content"] = "edit " + std::to_string(i);
        }
        chat->persist();
        co_await vesparol_testkit::sleep_for(std::chrono::milliseconds(1));
    }
}

vesparol_agent_host::rt::Task<void> merge_remote(std::shared_ptr<thread::Thread> chat) {
    // Three rounds share an id: x0 is created at 0, changed at 1 and deleted at 2, and so on up to
    // x19. The device d2 keeps them from being ignored as echoes.
    for (int i = 0; i < 60; ++i) {
        const std::string id = "x" + std::to_string(i / 3);
        const char* action = i % 3 == 0 ? "create" : i % 3 == 1 ? "update" : "delete";
        Json record = {{"id", id}, {"session", "s1"}, {"seq", 100 + i}, {"device", "d2"}, {"content", "remote"}};
        auto merged = chat->handle_remote_message(action, std::move(record), [](const Json&, const Json&) { return false; });
        co_await std::move(merged);
        co_await vesparol_testkit::sleep_for(std::chrono::milliseconds(2));
    }
}

vesparol_agent_host::rt::Task<void> reload(std::shared_ptr<thread::Thread> chat) {
    for (int i = 0; i < 5; ++i) {
        auto loaded = chat->load("u1");
        co_await std::move(loaded);
        co_await vesparol_testkit::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(ThreadPersister, EditsMergesLoadsAndPassesRunTogether) {
    timings.debounce = ms(3);
    timings.gate_retry = ms(3);
    // The 50 rows added by edit_rows need at least four windows of 15 creations, so the window is
    // short to let the test finish soon.
    budget = std::make_shared<thread::CreateBudget>(thread::steady_now, ms(50));
    std::vector<Json> records;
    for (int i = 1; i <= 20; ++i) records.push_back(message("m" + std::to_string(i), i, "row"));
    store->add("ai_chat_messages", records);
    auto chat = loaded();
    auto edits = vesparol_agent_host::rt::spawn(runtime, edit_rows(chat));
    auto merges = vesparol_agent_host::rt::spawn(runtime, merge_remote(chat));
    auto loads = vesparol_agent_host::rt::spawn(runtime, reload(chat));
    EXPECT_TRUE(run(edits.join()).has_value());
    EXPECT_TRUE(run(merges.join()).has_value());
    EXPECT_TRUE(run(loads.join()).has_value());
    // Asks for a last pass after the three tasks have ended, so that no change made by them is
    // left waiting.
    chat->persist();
    EXPECT_TRUE(wait_until([&] { return all_stored(chat); }));
    std::weak_ptr<Thread> body = chat->weak_from_this();
    chat.reset();
    // The tasks have finished and given up their copies of the pointer, so the thread can only
    // live on if its own persister does not end.
    EXPECT_TRUE(wait_until([&] { return body.expired(); }));
}

}  // namespace

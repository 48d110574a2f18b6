// Loading a thread from its records and merging the realtime changes of other computers.
#include "agent-host/tests/chat/thread_support.hpp"

namespace {

namespace thread = vesparol_agent_host::chat::thread;
namespace history = vesparol_agent_host::chat::history;
using Kind = thread::Remote::Kind;

// Lists the cids in row order, so a single comparison checks both which rows are present and where
// each one stands.
std::vector<std::string> cids(const thread::State& state) {
    std::vector<std::string> out;
    for (const auto& row : state.rows) out.push_back(thread::cid_of(row));
    return out;
}

class ThreadLoading : public ThreadTest {};

// With no record in ai_chat_sessions the load still succeeds: session_id stays empty, which is how
// the state shows that the conversation has not been stored yet. The row added before the load has
// no record either, and a load must not take that as a reason to drop it.
TEST_F(ThreadLoading, WithoutASessionRecordUnsentRowsStay) {
    auto chat = make();
    add_rows(chat, {Json{{"cid", "h1"}, {"role", "user"}, {"content", "hi"}}});
    ASSERT_TRUE(run(chat->load("u1")));
    with_state(chat, [](thread::State& state) {
        EXPECT_TRUE(state.loaded);
        EXPECT_EQ(state.user, "u1");
        EXPECT_EQ(state.session_id, "");
        EXPECT_EQ(cids(state), std::vector<std::string>{"h1"});
        return 0;
    });
    // The one call is the session lookup, which filters by user and by thread id together.
    auto calls = store->calls();
    ASSERT_EQ(calls.size(), 1u) << "no messages are read without a session record";
    EXPECT_EQ(calls[0].argument, "user = 'u1' && id = 's1'");
}

TEST_F(ThreadLoading, AFirstLoadKeysEveryRowByItsRecord) {
    store->add("ai_chat_sessions", {Json{{"id", "s1"}, {"title", "Plan"}}});
    // The records go in out of order, so the row order checked below cannot be insertion order. It
    // follows seq: m3 has -4 and counts as 0, then come m1 with 1 and m2 with 2. Record x belongs
    // to session s2 and must not show up.
    store->add("ai_chat_messages",
               {message("m2", 2, "two"), message("m1", 1, "one"), message("x", 9, "elsewhere", "s2"),
                Json{{"id", "m3"}, {"session", "s1"}, {"seq", -4}, {"content", "odd seq"}}});
    auto chat = make();
    ASSERT_TRUE(run(chat->load("u1")));
    with_state(chat, [](thread::State& state) {
        EXPECT_EQ(cids(state), (std::vector<std::string>{"r_m3", "r_m1", "r_m2"}));
        // The cid is "r_" followed by the record's id. The comparison covers the whole row, so it
        // also shows that seq, session and device stay out of it.
        EXPECT_EQ(state.rows[1], (Json{{"role", "assistant"}, {"content", "one"}, {"cid", "r_m1"}}));
        EXPECT_EQ(state.title, "Plan");
        EXPECT_EQ(state.session_id, "s1");
        // The highest seq among the session's own records. The 9 of record x does not count,
        // because x is in s2.
        EXPECT_EQ(state.seq, 2u);
        // The digest is that of the row as loaded, so a pass right after a load finds row and
        // entry equal and writes nothing.
        EXPECT_EQ(state.synced["r_m1"], (thread::Synced{"m1", thread::digest_of(history::msg_hash(state.rows[1])), 1}));
        EXPECT_EQ(state.synced["r_m3"].seq, 0u) << "a seq that is no unsigned number counts as 0";
        return 0;
    });
}

TEST_F(ThreadLoading, AReloadMergesEachRowWithItsRecord) {
    store->add("ai_chat_sessions", {Json{{"id", "s1"}}});
    store->add("ai_chat_messages", {message("a", 1, "a0"), message("b", 2, "b0"), message("c", 3, "c0"),
                                    message("d", 4, "d0")});
    auto chat = make();
    ASSERT_TRUE(run(chat->load("u1")));
    // Sets up one row for each case of the merge: a stays as loaded, b is edited, c gains a live
    // card but keeps its text, d stays as loaded, and hU has no record at all.
    with_state(chat, [](thread::State& state) {
        // The edit leaves the entry in synced alone. The row no longer matching its stored digest
        // is the only trace that it was changed here.
        state.find_mut("r_b")->operator[]("content") = "b-local";
        state.find_mut("r_c")->operator[]("state") = Json{{"request_id", "q"}};
        state.rows.push_back(Json{{"cid", "hU"}, {"role", "user"}, {"content", "unsent"}});
        return 0;
    });

    // Another computer changes a, b and c, deletes d and adds e.
    auto records = store->records("ai_chat_messages");
    for (auto& record : records) record["content"] = record["content"].get<std::string>() + "-remote";
    // Takes out d, which was added last. It has to come before e is appended, or e would be the
    // one removed.
    records.pop_back();
    records.push_back(message("e", 5, "e0"));
    store->replace("ai_chat_messages", records);
    ASSERT_TRUE(run(chat->load("u1")));

    with_state(chat, [](thread::State& state) {
        // Row d goes because it has an entry in synced while its record is gone. Row hU has no
        // entry, so a missing record says nothing about it and it stays. The new row e goes behind
        // the stored rows but in front of the unsent one.
        EXPECT_EQ(cids(state), (std::vector<std::string>{"r_a", "r_b", "r_c", "r_e", "hU"}));
        EXPECT_EQ(state.rows[0]["content"], "a0-remote") << "unchanged here, changed there: theirs";
        EXPECT_EQ(state.rows[1]["content"], "b-local") << "changed here: ours";
        // The text of c was not edited here, so by content alone the remote version would win. The
        // "state" key is enough to hold the local row.
        EXPECT_EQ(state.rows[2]["content"], "c0") << "a live card: ours";
        EXPECT_TRUE(state.rows[2].contains("state"));
        EXPECT_EQ(state.rows[4]["content"], "unsent");
        // What is stored is the workspace's copy, so the next pass writes ours again.
        EXPECT_EQ(state.synced["r_b"].text,
                  thread::digest_of(history::msg_hash(history::msg_from_record(Json{{"content", "b0-remote"}}))));
        EXPECT_FALSE(state.synced.contains("r_d"));
        EXPECT_FALSE(state.synced.contains("hU"));
        // The seq of e, the highest now stored. The row created next is numbered after it.
        EXPECT_EQ(state.seq, 5u);
        return 0;
    });
}

// The limit of 200 counts stored and unsent rows together, but only stored rows are dropped to
// meet it.
TEST_F(ThreadLoading, ALoadKeepsTheLast200RowsButNeverAnUnsentOne) {
    store->add("ai_chat_sessions", {Json{{"id", "s1"}}});
    std::vector<Json> records;
    for (int i = 1; i <= 250; ++i) records.push_back(message("m" + std::to_string(i), i, "row " + std::to_string(i)));
    store->add("ai_chat_messages", records);
    auto chat = make();
    ASSERT_TRUE(run(chat->load("u1")));
    with_state(chat, [](thread::State& state) {
        EXPECT_EQ(state.rows.size(), 200u);
        // Of the seqs 1 to 250 the last 200 are 51 to 250, so m50 is the newest record left out.
        EXPECT_EQ(thread::cid_of(state.rows.front()), "r_m51");
        EXPECT_EQ(state.synced.size(), 200u) << "dropped rows leave no entry behind to delete";
        EXPECT_FALSE(state.synced.contains("r_m50"));
        EXPECT_EQ(state.seq, 250u);
        for (int i = 0; i < 3; ++i) state.rows.push_back(Json{{"cid", "hU" + std::to_string(i)}, {"content", "new"}});
        return 0;
    });
    ASSERT_TRUE(run(chat->load("u1")));
    with_state(chat, [](thread::State& state) {
        EXPECT_EQ(state.rows.size(), 200u);
        // The three unsent rows leave room for 200 - 3 = 197 stored ones, which are m54 to m250.
        // Only those have an entry in synced, hence 197 entries below.
        EXPECT_EQ(thread::cid_of(state.rows.front()), "r_m54");
        EXPECT_EQ(thread::cid_of(state.rows.back()), "hU2");
        EXPECT_EQ(state.synced.size(), 197u);
        return 0;
    });
}

TEST_F(ThreadLoading, ARowWhoseLostCreateFallsFarBehindLeavesWithItsRecord) {
    store->add("ai_chat_sessions", {Json{{"id", "s1"}}});
    std::vector<Json> records;
    for (int i = 1; i <= 200; ++i) records.push_back(message("m" + std::to_string(i), i, "row " + std::to_string(i)));
    store->add("ai_chat_messages", records);
    auto chat = make();
    ASSERT_TRUE(run(chat->load("u1")));
    with_state(chat, [](thread::State& state) {
        Json row = {{"cid", "hL"}, {"role", "user"}, {"content", "sent, answer lost"}};
        // Stands for a create sent with seq 201 whose answer did not arrive. The seq and the
        // digest are what a load has to recognise the record by, since the record's id is unknown
        // here.
        state.unconfirmed["hL"] = thread::Unconfirmed{201, thread::digest_of(history::msg_hash(row))};
        state.rows.push_back(std::move(row));
        return 0;
    });
    // The create did land; then 250 more records make it older than any row a load keeps.
    records = {message("mine", 201, "sent, answer lost", "s1", "d1")};
    // With the first 200 records and "mine" at 201 this makes 451. A load keeps seqs 252 to 451,
    // so "mine" falls outside.
    for (int i = 202; i <= 451; ++i) records.push_back(message("m" + std::to_string(i), i, "row " + std::to_string(i)));
    store->add("ai_chat_messages", records);
    ASSERT_TRUE(run(chat->load("u1")));
    with_state(chat, [](thread::State& state) {
        // Once matched with its record, hL counts as a stored row and falls under the limit like
        // the others. Taken for an unsent row it would have stayed at the end for good.
        EXPECT_EQ(state.find("hL"), nullptr) << "the record stands for the row, and the record is dropped";
        EXPECT_FALSE(state.unconfirmed.contains("hL"));
        EXPECT_EQ(state.rows.size(), 200u);
        EXPECT_EQ(thread::cid_of(state.rows.front()), "r_m252");
        EXPECT_EQ(state.synced.size(), 200u);
        EXPECT_EQ(state.seq, 451u);
        return 0;
    });
}

// The state is marked as not loaded, so passes write nothing for it, while its rows remain for a
// later load to merge.
TEST_F(ThreadLoading, AFailedListingLeavesTheThreadUnloadedWithItsRows) {
    const vesparol_agent_host::pb::PbError down{"the workspace answered 503", nullptr, 503};
    auto chat = loaded("s1", false);
    add_rows(chat, {Json{{"cid", "h1"}, {"content", "kept"}}});
    // The first round fails at the session lookup. The second gets past it and fails at the
    // messages, so both stages of a load are covered.
    for (Op op : {Op::Sessions, Op::Messages}) {
        store->script(op, Outcome::fail(down));
        auto got = run(chat->load("u2"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), down);
        with_state(chat, [](thread::State& state) {
            EXPECT_FALSE(state.loaded);
            // The user is set although the load failed: the state names the user last asked for,
            // not the one last loaded.
            EXPECT_EQ(state.user, "u2");
            EXPECT_EQ(cids(state), std::vector<std::string>{"h1"});
            return 0;
        });
    }
}

// A loaded thread s1 with records at seqs 1, 5 and 9 and a row never stored at its end.
class ThreadRemote : public ThreadTest {
protected:
    // The gaps between seqs 1, 5 and 9 leave places for merged rows to land in. Row hU is added
    // after the load so that it has no entry in synced.
    void SetUp() override {
        store->add("ai_chat_sessions", {Json{{"id", "s1"}}});
        store->add("ai_chat_messages", {message("m1", 1, "one"), message("m5", 5, "five"), message("m9", 9, "nine")});
        chat = make();
        ASSERT_TRUE(run(chat->load("u1")));
        add_rows(chat, {Json{{"cid", "hU"}, {"content", "unsent"}}});
    }
    // The tests leave keep empty except where an update from another device reaches a row that is
    // known here, which is the case where the choice is needed.
    thread::Remote merge(std::string action, Json record, thread::KeepLocal keep = {}) {
        return run(chat->handle_remote_message(std::move(action), std::move(record), std::move(keep)));
    }
    std::vector<std::string> order() {
        return with_state(chat, [](thread::State& state) { return cids(state); });
    }
    std::shared_ptr<Thread> chat;
};

// The cases run against one thread, so each expected order includes the rows added by the cases
// before it, and they cannot be rearranged.
TEST_F(ThreadRemote, CreatesLandAfterTheLastStoredRowOfNoHigherSeq) {
    struct Case {
        Json record;
        thread::Remote result;
        std::vector<std::string> order;
    };
    // The first three change nothing: an echo of this device's own write, a record of another
    // session, and a record already known, even under a new seq. Of the others, m10 goes after
    // r_m9 but before the unsent hU, and m0 goes first because no stored row has a seq of 0 or
    // less. A record without a device is not taken for an echo, and its seq 8 puts it between r_m7
    // and r_m9.
    const Case cases[] = {
        {message("own", 7, "echo", "s1", "d1"), {}, {"r_m1", "r_m5", "r_m9", "hU"}},
        {message("other", 3, "elsewhere", "s2"), {}, {"r_m1", "r_m5", "r_m9", "hU"}},
        {message("m5", 6, "known"), {}, {"r_m1", "r_m5", "r_m9", "hU"}},
        {message("m7", 7, "seven"), {Kind::Added, "r_m7"}, {"r_m1", "r_m5", "r_m7", "r_m9", "hU"}},
        {message("m10", 10, "ten"), {Kind::Added, "r_m10"}, {"r_m1", "r_m5", "r_m7", "r_m9", "r_m10", "hU"}},
        {message("m0", 0, "zero"), {Kind::Added, "r_m0"}, {"r_m0", "r_m1", "r_m5", "r_m7", "r_m9", "r_m10", "hU"}},
        {Json{{"id", "n"}, {"session", "s1"}, {"seq", 8}, {"content", "no device"}},
         {Kind::Added, "r_n"},
         {"r_m0", "r_m1", "r_m5", "r_m7", "r_n", "r_m9", "r_m10", "hU"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(merge("create", c.record), c.result) << c.record.dump();
        EXPECT_EQ(order(), c.order) << c.record.dump();
    }
    with_state(chat, [](thread::State& state) {
        EXPECT_EQ(state.seq, 10u);
        EXPECT_EQ(state.synced["r_m7"].record_id, "m7");
        EXPECT_EQ(state.find("r_m7")->value("content", ""), "seven");
        return 0;
    });
}

TEST_F(ThreadRemote, UpdatesAskWhetherTheLocalRowStays) {
    EXPECT_EQ(merge("update", message("zz", 1, "unknown")), thread::Remote{});
    EXPECT_EQ(merge("update", message("m5", 5, "echo", "s1", "d1")), thread::Remote{}) << "our own write";
    // The callback gets the incoming record already turned into a row, with the same cid as the
    // local one, so the two can be compared field by field.
    auto keep = [](const Json& incoming, const Json& local) {
        EXPECT_EQ(incoming["cid"], local["cid"]);
        return true;
    };
    EXPECT_EQ(merge("update", message("m5", 5, "theirs"), keep), (thread::Remote{Kind::Kept, "r_m5"}));
    with_state(chat, [](thread::State& state) {
        EXPECT_EQ(state.find("r_m5")->value("content", ""), "five");
        return 0;
    });
    // Answering false gives the row up as a whole, not field by field.
    auto yield = [](const Json&, const Json&) { return false; };
    EXPECT_EQ(merge("update", message("m5", 5, "theirs"), yield), (thread::Remote{Kind::Changed, "r_m5"}));
    with_state(chat, [](thread::State& state) {
        EXPECT_EQ(*state.find("r_m5"), (Json{{"role", "assistant"}, {"content", "theirs"}, {"cid", "r_m5"}}));
        // The digest moves along with the row. Otherwise the next pass would take the merged text
        // for a local edit and write it back.
        EXPECT_EQ(state.synced["r_m5"].text, thread::digest_of(history::msg_hash(*state.find("r_m5"))));
        return 0;
    });
}

// For creates and updates the device d1 marks an echo to be ignored, but a delete under d1 still
// removes the row. The row may still be here even when this device asked for the deletion.
TEST_F(ThreadRemote, DeletesApplyWhoeverMadeThem) {
    EXPECT_EQ(merge("delete", message("zz", 1, "")), thread::Remote{});
    EXPECT_EQ(merge("delete", message("m5", 5, "", "s1", "d1")), (thread::Remote{Kind::Removed, "r_m5"}));
    EXPECT_EQ(order(), (std::vector<std::string>{"r_m1", "r_m9", "hU"}));
    // An action other than create, update or delete has no effect, even on a record that is known.
    EXPECT_EQ(merge("upsert", message("m1", 1, "")), thread::Remote{});
    with_state(chat, [](thread::State& state) {
        // An entry without a row is what makes the persister delete a record, so an entry left
        // here would send a needless delete.
        EXPECT_FALSE(state.synced.contains("r_m5"));
        return 0;
    });
}

// The record names s1, the thread's own id, but the thread has not been loaded and so has no
// session_id to merge under.
TEST_F(ThreadRemote, AThreadWithoutASessionRecordIgnoresEverything) {
    auto fresh = make("s1");
    auto got = run(fresh->handle_remote_message("create", message("m2", 2, "x"), {}));
    EXPECT_EQ(got, thread::Remote{});
}

}  // namespace

namespace {

class ThreadHistory : public ThreadTest {};

TEST_F(ThreadHistory, AReplayReadsTheRowsAsTheyStand) {
    auto chat = make();
    std::shared_ptr<vesparol_agent_host::chat::thread::History> history = chat;
    add_rows(chat, {Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", "yo"}},
                    Json{{"role", "user"}, {"content", "waiting"}}});
    // No load is needed first: the replay takes the three rows as they are in memory and leaves
    // out the last one, the user's.
    auto replay = run(history->replay());
    ASSERT_EQ(replay.rows.size(), 2u) << "the trailing message is the prompt, not history";
    EXPECT_EQ(replay.rows[1]["content"], "yo");
    EXPECT_EQ(run(history->session_id()), "");
}

}  // namespace

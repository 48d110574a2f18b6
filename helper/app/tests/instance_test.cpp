/*
 * Checks that one start per folder becomes the first, and that later starts pass it their
 * arguments and working folder over a Unix socket. The hand-over tests call claim() on the
 * fixture's private folder, attach an Inbox to the primary with listen(), then claim again or
 * write raw frames to instance.sock. The receiver fills the Inbox under its mutex while the test
 * thread waits there for the expected number. A primary keeps its role until it is reset or
 * destroyed, so the order of claim, listen and second claim matters. Other tests cover the
 * folder's rules and the JSON body of a frame.
 */
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/instance.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace instance = vesparol_helper_app::instance;
namespace fs = std::filesystem;
using vesparol_testkit::TempHome;

// Hand-overs the first start received, waited for without sleeping.
class Inbox {
public:
    // The returned function holds a bare pointer to this Inbox, so the Inbox must still exist
    // whenever the receiver is called.
    instance::Receiver receiver() {
        return [this](instance::Handover h) {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(h));
            cv_.notify_all();
        };
    }
    // Returns a copy of what has arrived once n hand-overs are in or 30 seconds have passed. After
    // a timeout the copy holds fewer than n, so callers check its size or index it with at().
    std::vector<instance::Handover> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so a hand-over that came in before this
        // call is not missed.
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
        return got_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<instance::Handover> got_;
};

class Instance : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a folder that was never prepared.
    void SetUp() override { ASSERT_TRUE(instance::prepare_folder(dir).has_value()); }
    TempHome root;
    // Built from root, which therefore has to be declared first: members are initialised in
    // declaration order.
    fs::path dir = root.path() / "vesparol-helper";
    // The long hand_over is a ceiling for a claim that must wait until the first start listens;
    // the test that expects no answer shortens it.
    instance::Timings quick{.hand_over = std::chrono::milliseconds(30000), .retry = std::chrono::milliseconds(5),
                            .read_frame = std::chrono::milliseconds(2000)};
};

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits, so equality with 0700 also proves those are clear. If lstat
// fails, the zeroed struct gives 0, which cannot pass for 0700.
mode_t instance_test_mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(Instance, TheFolderIsMadePrivateAndAcceptedOnlyAsAPrivateFolderOfThisUser) {
    EXPECT_EQ(instance_test_mode(dir), 0700u);

    fs::path loose = root.path() / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    // The mode was set by chmod because the one from create_directory depends on the umask. An
    // existing folder with 0755 is reported and not quietly tightened to 0700.
    auto refused = instance::prepare_folder(loose);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("not 0700"));

    // The link points at dir, which SetUp has just had accepted, so the refusal can only come from
    // its being a link.
    fs::path link = root.path() / "link";
    fs::create_directory_symlink(dir, link);
    EXPECT_FALSE(instance::prepare_folder(link).has_value());

    // Inside a helper home that does not exist yet, the home is made on the way.
    fs::path nested = root.path() / "home" / ".run";
    ASSERT_TRUE(instance::prepare_folder(nested).has_value());
    EXPECT_EQ(instance_test_mode(nested), 0700u);
}

TEST_F(Instance, AFolderOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    fs::path theirs = root.path() / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    // The mode is already 0700, which leaves the owner as the one thing wrong with this folder.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto refused = instance::prepare_folder(theirs);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("belongs to another user"));
}

// An empty XDG_RUNTIME_DIR counts the same as an unset one: both give .run under the home passed
// in, here /h/.run. A set value gets the vesparol-helper subfolder appended.
TEST(InstanceFolder, RuntimeFolderFirstElseTheHelperHome) {
    vesparol_testkit::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(instance::folder("/h"), fs::path("/run/user/1000/vesparol-helper"));
    env.set("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(instance::folder("/h"), fs::path("/h/.run"));
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(instance::folder("/h"), fs::path("/h/.run"));
}

// Both claims are made by this one process, so the claim must also exclude a second holder inside
// the same process.
TEST_F(Instance, ALaterStartHandsItsArgumentsAndFolderToTheFirst) {
    auto first = instance::claim(dir, {{"--hidden"}, "/"}, quick);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->primary);
    Inbox inbox;
    first->primary->listen(inbox.receiver());

    // The arguments hold a link, a space and a non-ASCII letter, and the folder has a space, so
    // splitting or re-encoding on the way would show.
    const instance::Handover sent{{"vesparol-helper:pair?workspace=a", "x y", "ü"}, "/tmp/some where"};
    auto later = instance::claim(dir, sent, quick);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_FALSE(later->primary);
    EXPECT_TRUE(later->delivered);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, sent.args);
    EXPECT_EQ(got[0].cwd, sent.cwd);
}

// Ten threads race for the claim: one must become primary and the other nine must be delivered,
// giving 1 + 9 = 10 outcomes with no errors.
TEST_F(Instance, TenStartsAtOnceLeaveOneFirst) {
    constexpr int kStarts = 10;
    // Declared before outcomes so that it is destroyed after the primary stored there, whose
    // receiver points into it.
    Inbox inbox;
    // Sized up front, so each thread writes its own element and no lock is needed around the
    // vector.
    std::vector<std::optional<std::expected<instance::Outcome, std::string>>> outcomes(kStarts);
    std::mutex listen_mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
        threads.emplace_back([&, i] {
            auto outcome = instance::claim(dir, {{std::to_string(i)}, "/"}, quick);
            // The winner has to listen from inside its thread. If that waited until after the
            // joins, the losers would get no answer and would sit out their whole hand_over time.
            if (outcome && outcome->primary) {
                std::lock_guard lock(listen_mutex);
                outcome->primary->listen(inbox.receiver());
            }
            outcomes[i].emplace(std::move(outcome));
        });
    }
    for (auto& t : threads) t.join();
    int primaries = 0;
    int delivered = 0;
    for (auto& o : outcomes) {
        ASSERT_TRUE(o->has_value()) << o->error();
        primaries += (*o)->primary ? 1 : 0;
        delivered += (*o)->delivered ? 1 : 0;
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(delivered, kStarts - 1);
    EXPECT_EQ(inbox.wait_for(kStarts - 1).size(), static_cast<std::size_t>(kStarts - 1));
}

TEST_F(Instance, AfterTheFirstDiesWithoutCleaningUpTheNextStartIsFirst) {
    // What a killed first start leaves: an unlocked lock file and a socket nobody serves.
    { std::ofstream(dir / "instance.lock"); }
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir / "instance.sock").native();
    // The extra byte copies the terminating NUL; path and NUL together must fit into sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket file, and closing the descriptor does not remove it, so the next
    // claim finds the name already taken.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    auto next = instance::claim(dir, {{}, "/"}, quick);
    ASSERT_TRUE(next.has_value()) << next.error();
    ASSERT_TRUE(next->primary);
    Inbox inbox;
    next->primary->listen(inbox.receiver());
    auto later = instance::claim(dir, {{"again"}, "/"}, quick);
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(later->delivered);
    EXPECT_EQ(inbox.wait_for(1).at(0).args, std::vector<std::string>{"again"});

    // An orderly end lets the lock go: the start after it is first again.
    next->primary.reset();
    auto after = instance::claim(dir, {{}, "/"}, quick);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->primary);
}

// Connects to the first start's socket and sends raw bytes; whether "ok" came back.
bool instance_test_send_raw(const fs::path& socket, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[2] = {};
    // MSG_WAITALL holds out for both bytes of the answer. A peer that closes without answering
    // ends the wait with fewer, and that is how a dropped frame becomes false.
    ssize_t n = ::recv(fd, answer, 2, MSG_WAITALL);
    ::close(fd);
    return n == 2 && std::string_view(answer, 2) == "ok";
}

// Puts the size before the body as four bytes, highest first: 25 becomes 00 00 00 19 in hex. The
// size is passed separately from the body so that a test can state a wrong one.
std::string instance_test_frame(std::uint32_t size, const std::string& body) {
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
    return frame + body;
}

TEST_F(Instance, OversizedMalformedAndShortFramesAreDropped) {
    auto first = instance::claim(dir, {{}, "/"}, quick);
    ASSERT_TRUE(first.has_value() && first->primary);
    Inbox inbox;
    first->primary->listen(inbox.receiver());
    fs::path socket = dir / "instance.sock";

    // The text around the filler adds 23 bytes, so the body is kMaxFrame + 23 long and its header
    // states that true size.
    std::string big = R"({"args":[")" + std::string(instance::kMaxFrame, 'a') + R"("],"cwd":"/"})";
    EXPECT_FALSE(instance_test_send_raw(socket, instance_test_frame(static_cast<std::uint32_t>(big.size()), big)));
    EXPECT_FALSE(instance_test_send_raw(socket, instance_test_frame(0xffffffffu, "")));
    // The body has 8 bytes while the header promises 9. The sender then shuts down its writing
    // side, so the missing byte can never come.
    EXPECT_FALSE(instance_test_send_raw(socket, instance_test_frame(9, R"({"args":)")));
    // Valid JSON with an honest length, but args is a string where an array is needed.
    const std::string wrong = R"({"args":"x","cwd":"/"})";
    EXPECT_FALSE(instance_test_send_raw(socket, instance_test_frame(static_cast<std::uint32_t>(wrong.size()), wrong)));
    // Sent last on the same listener, this shows that the four dropped frames did not stop it; the
    // single entry in the inbox shows that none of them got through.
    const std::string good = R"({"args":["ok"],"cwd":"/"})";
    EXPECT_TRUE(instance_test_send_raw(socket, instance_test_frame(static_cast<std::uint32_t>(good.size()), good)));
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, std::vector<std::string>{"ok"});
}

TEST_F(Instance, APeerOfAnotherUserIsDropped) {
    if (::getuid() != 0) GTEST_SKIP() << "a peer of another user needs root to be played";
    auto first = instance::claim(dir, {{}, "/"}, quick);
    ASSERT_TRUE(first.has_value() && first->primary);
    Inbox inbox;
    first->primary->listen(inbox.receiver());
    fs::path socket = dir / "instance.sock";
    // Open the way for the other user on purpose, so that only the peer check stands.
    ::chmod(dir.c_str(), 0711);
    ::chmod(socket.c_str(), 0777);

    const std::string body = R"({"args":["intruder"],"cwd":"/"})";
    const std::string frame = instance_test_frame(static_cast<std::uint32_t>(body.size()), body);
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, since a process that has given up root may no longer set
        // its group. _exit ends the child without running the test program's exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(instance_test_send_raw(socket, frame) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the other user's frame was answered (3: could not switch user)";

    // The same frame from this user goes through, so the drop was the peer's doing.
    EXPECT_TRUE(instance_test_send_raw(socket, frame));
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(inbox.count(), 1u);
    ::chmod(dir.c_str(), 0700);
}

// Giving up is a third outcome beside first and delivered: claim returns a value, not an error,
// with both fields unset.
TEST_F(Instance, ALaterStartGivesUpWhenTheFirstNeverAnswers) {
    auto first = instance::claim(dir, {{}, "/"}, quick);
    ASSERT_TRUE(first.has_value() && first->primary);
    // Not listening: connections wait in the backlog unanswered.
    instance::Timings short_wait = quick;
    short_wait.hand_over = std::chrono::milliseconds(200);
    auto later = instance::claim(dir, {{"x"}, "/"}, short_wait);
    ASSERT_TRUE(later.has_value());
    EXPECT_FALSE(later->primary);
    EXPECT_FALSE(later->delivered);
}

// The expected text fixes the key order and keeps the empty argument. Refused shapes include a
// number among the arguments, either key missing, and cwd given twice, where a lenient parser
// would pick one.
TEST(InstanceFrame, TheBodyRoundTripsAndRejectsOtherShapes) {
    instance::Handover h{{"a", "", "vesparol-helper:pair?workspace=x"}, "/w"};
    EXPECT_EQ(instance::encode(h), R"({"args":["a","","vesparol-helper:pair?workspace=x"],"cwd":"/w"})");
    auto back = instance::decode(instance::encode(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, h.args);
    for (std::string bad : {R"([])", R"({"args":[1],"cwd":"/"})", R"({"args":[]})", R"({"cwd":"/"})",
                            R"({"args":[],"cwd":"/","cwd":"/x"})", "not json"})
        EXPECT_FALSE(instance::decode(bad)) << bad;
}

}  // namespace

// Whether a stat tells a changed file from an unchanged one.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/run/file_identity.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vesparol_helper::run::FileIdentity;
using vesparol_testkit::TempHome;

// Truncating rewrites the same file in place, so its inode stays, and ios::app adds to the end
// instead. The stream closes on return, so the text has reached the file before the next stat.
void write(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path, std::ios::binary | mode);
    out << text;
}

// Puts the file's times back a minute, so that a later change in the same clock tick as
// the first write still shows in its time.
void age(const fs::path& path) {
    // Access and modification time both become the same fixed moment, 1,000,000 seconds after the
    // epoch. The kernel sets the change time itself, to the moment of this call.
    struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileIdentity, AMissingFileHasNone) {
    TempHome home;
    EXPECT_FALSE(FileIdentity::of(home.path() / "config.json").has_value());
}

TEST(FileIdentity, StaysWhileTheFileIsOnlyReadAndChangesWithEveryKindOfWrite) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;  // none: the file is only read
        bool changed;
    };
    // Several rows leave just one kind of trace. The rewrite of the same length keeps the size, so
    // only the times move. The renamed file has the same text and the same aged modification time,
    // but another inode. Setting the times back repeats what age() did before the first look, so
    // only the change time can tell.
    const std::vector<Case> cases = {
        {"read", [](const fs::path& p) { std::ifstream(p).get(); }, false},
        {"rewritten in place, longer", [](const fs::path& p) { write(p, R"({"apps": [1]})"); }, true},
        {"rewritten in place, same length", [](const fs::path& p) { write(p, R"({"apps": 2})"); }, true},
        {"appended to", [](const fs::path& p) { write(p, " ", std::ios::app); }, true},
        {"replaced by a rename, same text",
         [](const fs::path& p) {
             write(p.string() + ".new", R"({"apps": 1})");
             age(p.string() + ".new");
             fs::rename(p.string() + ".new", p);
         },
         true},
        {"times set back", [](const fs::path& p) { age(p); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        fs::path file = home.path() / "config.json";
        write(file, R"({"apps": 1})");
        age(file);
        auto before = FileIdentity::of(file);
        ASSERT_TRUE(before.has_value());
        // Two looks with nothing in between must agree, or the comparison after the change would
        // prove nothing.
        EXPECT_EQ(FileIdentity::of(file), before) << "a second look at an unchanged file";
        c.change(file);
        auto after = FileIdentity::of(file);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after != before, c.changed);
    }
}

}  // namespace

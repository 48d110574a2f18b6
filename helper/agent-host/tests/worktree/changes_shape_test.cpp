/*
 * Checks how raw `git diff` text becomes a list of files and a diff of limited size. Small
 * builders make sections of an exact byte size, shape() passes them to changes::shaped with fixed
 * labels, and the tests compare the resulting diff and FileChange values with what was built. Two
 * limits matter: kSectionLimit for one file's section and kDiffLimit for the whole diff. A section
 * past either one keeps just its header lines, while its line counts stay complete. The streaming
 * test feeds the same kind of text to a Shaper piece by piece and expects the result of shaping it
 * in one go.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/worktree/changes.hpp"

namespace changes = vesparol_agent_host::agent::changes;
using changes::FileChange;
using changes::kDiffLimit;
using changes::kSectionLimit;

namespace {

// The header takes 75 bytes plus four times the path's length, so 91 for "tail"; section() fills
// up the rest.
std::string header_of(const std::string& path) {
    return "diff --git a/" + path + " b/" + path + "\nindex 1111111..2222222 100644\n--- a/" + path + "\n+++ b/" +
           path + "\n@@ -1 +1,9 @@\n";
}

// A modified-file section of exactly `size` bytes whose hunk adds lines only; `added`
// gets the number of "+" lines.
std::string section(const std::string& path, std::size_t size, std::uint64_t* added = nullptr) {
    // `size` must be at least two bytes more than the header, because the subtractions below are
    // unsigned and would wrap.
    std::string out = header_of(path);
    std::uint64_t lines = 0;
    // Each of these lines is 100 bytes: "+", 98 letters and a newline. Stopping below 200 keeps at
    // least 100 bytes for the last line, where stopping below 100 could leave 0 or 1 and make
    // `rest - 2` wrap. For section("tail", 300) the header leaves 209 bytes: one full line and a
    // last one of 109, so `added` is 2.
    while (size - out.size() >= 200) {
        out += "+" + std::string(98, 'a') + "\n";
        ++lines;
    }
    std::size_t rest = size - out.size();
    out += "+" + std::string(rest - 2, 'b') + "\n";
    ++lines;
    if (added) *added = lines;
    return out;
}

changes::TaskChanges shape(std::string_view raw) { return changes::shaped("branch", "b", "main", "1", "2", raw); }

// What a cut section must come out as: the lines of header_of() without the "@@" line.
std::string header_only(const std::string& path) {
    return "diff --git a/" + path + " b/" + path + "\nindex 1111111..2222222 100644\n--- a/" + path + "\n+++ b/" +
           path + "\n";
}

}  // namespace

// The section limit is inclusive: a section of exactly kSectionLimit bytes stays whole, and one
// byte more cuts it.
TEST(ChangesShape, SectionSizeLimitAndCountsOfCutSections) {
    std::uint64_t added_whole = 0, added_cut = 0;
    std::string whole = section("a.txt", kSectionLimit, &added_whole);
    std::string over = section("b.txt", kSectionLimit + 1, &added_cut);
    ASSERT_EQ(whole.size(), kSectionLimit);
    ASSERT_EQ(over.size(), kSectionLimit + 1);

    auto in = shape(whole);
    EXPECT_EQ(in.diff, whole);
    ASSERT_EQ(in.files.size(), 1u);
    EXPECT_EQ(in.files[0], (FileChange{"a.txt", added_whole, 0, false, false}));

    auto alone = shape(over);
    EXPECT_EQ(alone.diff, header_only("b.txt"));
    ASSERT_EQ(alone.files.size(), 1u);
    // `added_cut` counts lines that are no longer in the diff, so counting has to go on after the
    // cut.
    EXPECT_EQ(alone.files[0], (FileChange{"b.txt", added_cut, 0, false, true}));
}

TEST(ChangesShape, TotalLimitCutsOnlyTheSectionThatDoesNotFit) {
    // Eight sections of 512 KiB fill the diff to exactly 4 MiB.
    std::string exact;
    for (int i = 0; i < 8; ++i) exact += section("f" + std::to_string(i), kSectionLimit);
    ASSERT_EQ(exact.size(), kDiffLimit);
    auto full = shape(exact);
    EXPECT_EQ(full.diff, exact);
    for (const auto& file : full.files) EXPECT_FALSE(file.cut) << file.path;

    // Seven big sections and a first small one: the last big section is one byte over,
    // and a small one after it still goes in whole.
    std::string small_first = section("s0", 1000);
    std::string big;
    for (int i = 0; i < 7; ++i) big += section("f" + std::to_string(i), kSectionLimit);
    // This leaves 524288 - 1000 + 1 = 523289 bytes for the section. That is below kSectionLimit,
    // so if it is cut, the total limit did it.
    std::string last = section("last", kDiffLimit - 7 * kSectionLimit - 1000 + 1);
    std::string tail = section("tail", 300);
    auto over = shape(small_first + big + last + tail);
    ASSERT_EQ(over.files.size(), 10u);
    EXPECT_TRUE(over.files[8].cut);
    EXPECT_EQ(over.files[8].path, "last");
    EXPECT_FALSE(over.files[9].cut);
    // The cut section gives back its room except for the header, which is why the 300 bytes of
    // `tail` still fit.
    EXPECT_EQ(over.diff, small_first + big + header_only("last") + tail);

    // One byte less and the same section fits exactly.
    std::string fits = section("last", kDiffLimit - 7 * kSectionLimit - 1000);
    auto at_limit = shape(small_first + big + fits);
    EXPECT_FALSE(at_limit.files.back().cut);
    EXPECT_EQ(at_limit.diff.size(), kDiffLimit);
}

// The path has to come from different lines by kind: a deleted file has "+++ /dev/null", and a
// pure rename or a binary file has no "---" and "+++" lines at all. The edited rename names
// "elsewhere.c" in its "+++" line to prove that "rename to" wins.
TEST(ChangesShape, NamesEachKindOfFile) {
    struct Case {
        const char* what;
        std::string raw;
        FileChange expected;
    };
    const std::vector<Case> cases = {
        {"new file",
         "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n+++ b/n.txt\n"
         "@@ -0,0 +1,2 @@\n+one\n+two\n",
         {"n.txt", 2, 0, false, false}},
        {"deleted file",
         "diff --git a/d.txt b/d.txt\ndeleted file mode 100644\nindex 1111111..0000000\n--- a/d.txt\n+++ /dev/null\n"
         "@@ -1 +0,0 @@\n-gone\n",
         {"d.txt", 0, 1, false, false}},
        {"pure rename",
         "diff --git a/old.txt b/new.txt\nsimilarity index 100%\nrename from old.txt\nrename to new.txt\n",
         {"new.txt", 0, 0, false, false}},
        {"renamed and edited",
         "diff --git a/old.c b/dir/new.c\nsimilarity index 80%\nrename from old.c\nrename to dir/new.c\n"
         "index 1..2 100644\n--- a/old.c\n+++ b/elsewhere.c\n@@ -1,2 +1,2 @@\n-a\n+b\n c\n",
         {"dir/new.c", 1, 1, false, false}},
        {"binary",
         "diff --git a/img/logo.png b/img/logo.png\nindex 1..2 100644\nBinary files a/img/logo.png and "
         "b/img/logo.png differ\n",
         {"img/logo.png", 0, 0, true, false}},
        {"header lines never count, \"@@\" lines neither",
         "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n@@ -9 +9 @@\n+\n-\n \n",
         {"x", 2, 2, false, false}},
    };
    for (const auto& c : cases) {
        auto shaped = shape(c.raw);
        ASSERT_EQ(shaped.files.size(), 1u) << c.what;
        EXPECT_EQ(shaped.files[0], c.expected) << c.what;
        // Nothing here is near a limit, so the diff must come back byte for byte.
        EXPECT_EQ(shaped.diff, c.raw) << c.what;
    }
}

TEST(ChangesShape, LineEndsAndTextOutsideSections) {
    // Text before the first section is dropped; a last section gets its final newline.
    auto shaped = shape("warning: something\nnoise\ndiff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b");
    EXPECT_EQ(shaped.diff, "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n");
    EXPECT_EQ(shaped.files[0].path, "x");

    auto none = shape("no sections here\n");
    EXPECT_EQ(none.diff, "");
    EXPECT_TRUE(none.files.empty());

    // A cut section's header lines ending in "\r\n" are written with "\n"; the path loses the "\r".
    std::string crlf = "diff --git a/w b/w\r\n--- a/w\r\n+++ b/w\r\n@@ -1 +1 @@\r\n" +
                       std::string(kSectionLimit, '+') + "\r\n";
    auto cut = shape(crlf);
    EXPECT_EQ(cut.diff, "diff --git a/w b/w\n--- a/w\n+++ b/w\n");
    // The long line counts as one added line although it starts with "+++", since it comes after
    // the "@@" line.
    EXPECT_EQ(cut.files[0], (FileChange{"w", 1, 0, false, true}));
}

// The comparison is on the dumped text, so a changed key order fails it; an empty head_sha is
// still written as a key.
TEST(ChangesShape, JsonFormKeepsItsKeyOrder) {
    auto shaped = changes::shaped("worktree", "abc-12", "main", "base1", "", "diff --git a/x b/x\n--- a/x\n+++ b/x\n");
    EXPECT_EQ(shaped.to_json().dump(),
              R"({"source":"worktree","branch":"abc-12","base":"main","base_sha":"base1","head_sha":"",)"
              R"("diff":"diff --git a/x b/x\n--- a/x\n+++ b/x\n",)"
              R"("files":[{"path":"x","added":0,"removed":0,"binary":false,"cut":false}],"earlier":0})");
}

// Whatever pieces git's output arrives in, the result is the whole text's.
TEST(ChangesShape, StreamingEqualsShapingTheWholeText) {
    // Without an "@@" line the whole section is header, so cutting it cannot make it shorter.
    std::string huge_header = "diff --git a/h b/h\n";
    while (huge_header.size() <= kSectionLimit + 5000) huge_header += "old mode 100644 and a long header line\r\n";
    huge_header += "Binary files a/h and b/h differ";  // no final newline: the raw diff's end
    // These put the hard places next to each other: dropped leading text, a section over the limit
    // between two that fit, one exactly at the limit before a rename, and a header that outgrows
    // the limit.
    const std::vector<std::string> texts = {
        "lead\n" + section("a", 4000) + section("b", kSectionLimit + 1) + section("c", 7000),
        section("a", kSectionLimit) + "diff --git a/r b/s\nrename from r\nrename to s\n" + section("d", 300),
        section("a", 3000) + huge_header,
    };
    // The fixed seed gives the same random pieces on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const std::string& text : texts) {
        auto whole = shape(text);
        // Size 1 splits every marker and "\r\n" pair; 0 stands for a random size from 1 to 70000
        // for each piece.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{11}, std::size_t{4096}, std::size_t{0}}) {
            changes::Shaper shaper;
            std::size_t at = 0;
            while (at < text.size()) {
                std::size_t n = piece ? piece : 1 + random() % 70000;
                // substr() shortens the last piece to what is left, so `at` may pass the end and
                // stop the loop.
                shaper.feed(std::string_view(text).substr(at, n));
                at += n;
            }
            EXPECT_EQ(shaper.finish("branch", "b", "main", "1", "2"), whole) << "pieces of " << piece;
        }
    }
    // The section whose header alone passes the limit keeps every line as a header line.
    auto cut = shape(huge_header);
    EXPECT_TRUE(cut.files[0].cut);
    EXPECT_TRUE(cut.files[0].binary);
    EXPECT_EQ(cut.files[0].path, "h");
    std::string expected = huge_header;
    // Erasing one byte at the match leaves the "\n" in place, and the search goes on from there.
    for (auto at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n", at)) expected.erase(at, 1);
    EXPECT_EQ(cut.diff, expected + "\n");
}

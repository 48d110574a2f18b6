/*
 * Checks, with two tables of inputs and expected results, how a file record's address and a
 * display name become a relative attachment path. staged_name takes the record id out of the
 * address and puts it before the cleaned name, while safe_file_name is checked for the cleaning
 * alone. Both answer nullopt for input they refuse, so each table compares whole optionals.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/setup/staged.hpp"

namespace setup = vesparol_agent_host::setup;

namespace {

struct StagedCase {
    std::string address;
    std::string name;
    std::optional<std::string> staged;
};

TEST(StagedName, AcceptsOnlyAFileRecordPathAndASafeName) {
    // The id is the segment after the collection, so the part behind it may be missing or several
    // levels deep. `rec.1`, `..` and an id with a non-ASCII letter are refused, and so is an
    // address that carries a host.
    const std::vector<StagedCase> cases = {
        {"/api/files/files_col/rec_1/scan.pdf", "Q3 report (final).pdf", "attachments/rec_1-Q3 report _final_.pdf"},
        {"/api/files/files_col/rec.1/scan.pdf", "a.pdf", std::nullopt},
        {"/api/files/files_col", "a.pdf", std::nullopt},
        {"/api/files/files_col/", "a.pdf", std::nullopt},
        {"/api/files/files_col/rec_1", "a.pdf", "attachments/rec_1-a.pdf"},
        {"/api/files//rec-2/x/y/z", "a.pdf", "attachments/rec-2-a.pdf"},
        {"  /api/files/c/Rec9/x\n", "a.pdf", "attachments/Rec9-a.pdf"},
        {"/api/files/c/r\xC3\xA9/x", "a.pdf", std::nullopt},
        {"/api/files/c/../x", "a.pdf", std::nullopt},
        {"api/files/c/r1/x", "a.pdf", std::nullopt},
        {"/api/file/c/r1/x", "a.pdf", std::nullopt},
        {"https://w.example/api/files/c/r1/x", "a.pdf", std::nullopt},
        {"/api/files/c/r1/x", "...", std::nullopt},
        {"/api/files/c/r1/x", "../../etc/passwd", "attachments/r1-_.._etc_passwd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(setup::staged_name(c.address, c.name), c.staged) << c.address << " | " << c.name;
}

struct SafeCase {
    std::string name;
    std::optional<std::string> safe;
};

TEST(SafeFileName, ReplacesTrimsAndBounds) {
    // Replacement comes first, then spaces around the name and its leading dots are trimmed, and
    // the length is checked last. So ". .x" keeps the space behind its dot, and a dot plus 150
    // letters still fits.
    const std::vector<SafeCase> cases = {
        {".env", "env"},
        {"...", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"caf\xC3\xA9.txt", "caf_.txt"},                // a non-ASCII letter is one "_", not one per byte
        {"\xF0\x9F\x98\x80 smile.png", "_ smile.png"},  // so is a character outside the BMP
        {"bad\xFF\xFEname", "bad__name"},               // each byte that is not UTF-8 is one "_"
        {"  padded name.txt  ", "padded name.txt"},
        {"\ttab.txt", "_tab.txt"},  // a tab is replaced before trimming, so it stays as "_"
        {" .hidden", "hidden"},
        {". .x", " .x"},
        {"a/b\\c:d", "a_b_c_d"},
        {"keep-this_name.v2.tar.gz", "keep-this_name.v2.tar.gz"},
        {std::string(150, 'a'), std::string(150, 'a')},
        {std::string(151, 'a'), std::nullopt},
        {"." + std::string(150, 'a'), std::string(150, 'a')},
        {std::string(149, 'a') + "\xC3\xA9\xC3\xA9", std::nullopt},  // 151 after replacement
    };
    for (const auto& c : cases) EXPECT_EQ(setup::safe_file_name(c.name), c.safe) << c.name;
}

}  // namespace

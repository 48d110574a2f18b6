// The system programs table: which program opens addresses, and what counts as runnable.

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/system.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace system_programs = vesparol_common::system;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

TEST(SystemPrograms, AddressesOpenWithTheSystemsOpenOnlyWhereItIsTheSystemsOwn) {
    system_programs::Programs table;
    table.open = "/recorded/open";
    table.xdg_open = "/recorded/xdg-open";
    table.system_open = true;
    EXPECT_EQ(system_programs::opener(table), "/recorded/open");
    table.system_open = false;
    EXPECT_EQ(system_programs::opener(table), "/recorded/xdg-open");
}

TEST(SystemPrograms, OnlyAnExecutableFileIsRunnable) {
    TempHome dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin / "tool-folder");
    ::chmod((bin / "tool-folder").c_str(), 0755);
    std::ofstream(bin / "tool") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin / "tool").c_str(), 0755);
    std::ofstream(bin / "plain") << "not a program\n";
    ::chmod((bin / "plain").c_str(), 0644);
    ScopedEnv path("PATH", bin.string());

    EXPECT_TRUE(system_programs::runnable("tool"));
    EXPECT_TRUE(system_programs::runnable((bin / "tool").string()));
    // A folder passes an execute check, but nothing can start it.
    EXPECT_FALSE(system_programs::runnable("tool-folder"));
    EXPECT_FALSE(system_programs::runnable((bin / "tool-folder").string()));
    EXPECT_FALSE(system_programs::runnable("plain"));
    EXPECT_FALSE(system_programs::runnable("missing"));
    EXPECT_FALSE(system_programs::runnable(""));
}

}  // namespace

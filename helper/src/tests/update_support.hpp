#pragma once

// What the update suites share: a minisign key pair made for the test, recorder programs
// for the system programs table, and application bundles on disk.

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/system.hpp"
#include "src/tests/programs_guard.hpp"

namespace update_support {

namespace fs = std::filesystem;

inline std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A minisign key pair, made fresh for each test that needs one.
struct TestKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};

    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }

    // The two-line text form minisign writes to a ".pub" file.
    std::string public_text() const {
        std::array<unsigned char, 42> bytes{'E', 'd'};
        std::copy(id.begin(), id.end(), bytes.begin() + 2);
        std::copy(pk.begin(), pk.end(), bytes.begin() + 10);
        return "untrusted comment: minisign public key\n" + base64(bytes.data(), bytes.size()) + "\n";
    }

    // A ".minisig" file for `message`: prehashed ("ED") unless `legacy`.
    std::string sign(std::string_view message, std::string_view trusted_comment, bool legacy = false) const {
        std::array<unsigned char, 64> signature{};
        auto data = reinterpret_cast<const unsigned char*>(message.data());
        if (legacy) {
            crypto_sign_detached(signature.data(), nullptr, data, message.size(), sk.data());
        } else {
            unsigned char digest[64];
            crypto_generichash(digest, sizeof digest, data, message.size(), nullptr, 0);
            crypto_sign_detached(signature.data(), nullptr, digest, sizeof digest, sk.data());
        }
        std::array<unsigned char, 74> line{'E', legacy ? static_cast<unsigned char>('d') : static_cast<unsigned char>('D')};
        std::copy(id.begin(), id.end(), line.begin() + 2);
        std::copy(signature.begin(), signature.end(), line.begin() + 10);

        std::vector<unsigned char> covered(signature.begin(), signature.end());
        covered.insert(covered.end(), trusted_comment.begin(), trusted_comment.end());
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr, covered.data(), covered.size(), sk.data());

        return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                           base64(line.data(), line.size()), trusted_comment, base64(global.data(), global.size()));
    }
};

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

inline void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path& path) {
    auto content = vesparol_common::files::read(path);
    return content ? *content : std::string();
}

// An executable /bin/sh script.
inline fs::path write_script(const fs::path& path, std::string_view body) {
    write_file(path, fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod(path.c_str(), 0755);
    return path;
}

// Shell lines that append every argument, one per line, and then a line "--" to `log`.
inline std::string record_arguments(const fs::path& log) {
    return fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{0}'; echo -- >> '{0}'", log.string());
}

// The argument lists a recorder wrote, one list per run.
inline std::vector<std::vector<std::string>> recorded_runs(const fs::path& log) {
    std::vector<std::vector<std::string>> runs(1);
    std::string content = read_file(log);
    std::string_view rest = content;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line == "--") runs.emplace_back();
        else runs.back().emplace_back(line);
    }
    runs.pop_back();
    return runs;
}

// A stand-in for codesign: "-dv" shows the given identifier and team on standard error
// as codesign does (an empty value shows "not set"); any other call is the requirement
// check and ends with `verify_status`. Every call is recorded in `dir`/codesign.log.
struct FakeCodesign {
    std::string identifier = "com.vesparol.helper";
    std::string team = "ABCDE12345";
    int verify_status = 0;
};

inline fs::path fake_codesign(const fs::path& dir, const FakeCodesign& fake = {}) {
    auto shown = [](const std::string& value) { return value.empty() ? std::string("not set") : value; };
    return write_script(
        dir / "codesign",
        fmt::format("{}\n"
                    "if [ \"$1\" = -dv ]; then\n"
                    "  printf 'Executable=%s/Contents/MacOS/x\\nIdentifier={}\\r\\nFormat=app bundle\\n"
                    "TeamIdentifier={}\\n' \"$3\" >&2\n"
                    "  exit 0\n"
                    "fi\n"
                    "exit {}",
                    record_arguments(dir / "codesign.log"), shown(fake.identifier), shown(fake.team),
                    fake.verify_status));
}

using vesparol_helper::system_testing::ProgramsGuard;

inline std::string info_plist(std::string_view version) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <key>CFBundleIdentifier</key>\n  <string>com.vesparol.helper</string>\n"
        "  <key>CFBundleShortVersionString</key>\n  <string>{}</string>\n</dict>\n</plist>\n",
        version);
}

// "<folder>/<name>/Contents/MacOS/vesparol-helper" and its Info.plist; the executable's path.
inline fs::path make_bundle(const fs::path& folder, std::string_view name, std::string_view version) {
    fs::path app = folder / name;
    write_file(app / "Contents" / "Info.plist", info_plist(version));
    fs::path executable = app / "Contents" / "MacOS" / "vesparol-helper";
    write_file(executable, "#!/bin/sh\n");
    ::chmod(executable.c_str(), 0755);
    return executable;
}

// Zips the entries (names relative to `folder`) into `zip`, keeping links as links: with
// the zip program when there is one, else with Python's zipfile.
inline void zip_folder(const fs::path& folder, const std::vector<std::string>& entries, const fs::path& zip) {
    vesparol_common::proc::Command command;
    command.cwd = folder;
    if (vesparol_common::system::runnable("zip")) {
        command.program = "zip";
        command.args = {"-qry", zip.string()};
        command.args.insert(command.args.end(), entries.begin(), entries.end());
    } else {
        command.program = "python3";
        command.args = {"-c",
                        "import os, stat, sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                        "def add(p):\n"
                        "    st = os.lstat(p)\n"
                        "    if stat.S_ISLNK(st.st_mode):\n"
                        "        i = zipfile.ZipInfo(p); i.create_system = 3; i.external_attr = st.st_mode << 16\n"
                        "        z.writestr(i, os.readlink(p))\n"
                        "    elif stat.S_ISDIR(st.st_mode):\n"
                        "        z.write(p)\n"
                        "        for n in sorted(os.listdir(p)): add(os.path.join(p, n))\n"
                        "    else:\n"
                        "        z.write(p)\n"
                        "for e in sys.argv[2:]: add(e)\n"
                        "z.close()\n",
                        zip.string()};
        command.args.insert(command.args.end(), entries.begin(), entries.end());
    }
    auto run = vesparol_common::proc::run(command);
    ASSERT_TRUE(run.has_value()) << run.error().text();
    ASSERT_TRUE(run->success()) << run->err;
}

}  // namespace update_support

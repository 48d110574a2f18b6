/*
 * Checks the URL parser and its form and percent-encoding helpers in two ways. The differential
 * tests hand a list of inputs to a Node.js script, read the same list here and compare the results
 * entry by entry, by position. The remaining tests need no Node.js: their tables fix the results
 * that callers depend on, the cases where Node.js is not the yardstick, the typed accessors, the
 * error texts and the treatment of invalid UTF-8.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace url = vesparol_common::url;
using Json = nlohmann::ordered_json;

namespace {

// The macro has to expand to a string literal, since both paths are formed by joining adjacent
// literals.
const std::string kDataDir = VESPAROL_COMMON_TEST_DATA "/url";
const std::string kOracle = VESPAROL_COMMON_TEST_DATA "/../url-oracle.js";

// By default dump throws on invalid UTF-8. Replacing it lets a failure message show inputs made of
// raw bytes.
std::string show(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
// The explicit Json selects the other overload; passing the string on as it is would call this one
// again without end.
std::string show(const std::string& text) { return show(Json(text)); }

// Lets ask_node tell an absent Node.js from a failing script, which the shell would both report as
// a nonzero exit status.
bool node_on_path() {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return true;
    return false;
}

// Within single quotes the shell takes everything literally but the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the oracle script over one of the input lists and returns its results, one per entry.
std::expected<Json, std::string> ask_node(const std::string& mode, const std::string& inputs) {
    // An absent Node.js is returned as an error that the callers assert on, so the differential
    // tests fail instead of being skipped.
    if (!node_on_path())
        return std::unexpected("node is not on PATH: the URL parser is checked against Node.js 20 (install nodejs)");
    // The mode goes in unquoted, as the callers pass the single word url or form; the paths may
    // hold spaces and need the quoting.
    std::string command = "node " + shell_quoted(kOracle) + " " + mode + " " + shell_quoted(inputs);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::unexpected("could not start node");
    std::string output;
    char chunk[4096];
    // Reads up to the end of the output before pclose, which closes our end of the pipe: a script
    // still writing at that point would lose the rest of its report.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    int status = ::pclose(pipe);
    // The exit code has a meaning only after a normal exit, so WIFEXITED comes first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("the oracle script failed: " + command);
    // The false turns exceptions off: malformed output comes back as a discarded value and becomes
    // an ordinary error below.
    Json report = Json::parse(output, nullptr, false);
    if (report.is_discarded() || !report.contains("results")) return std::unexpected("unreadable oracle output");
    return report;
}

// Throws when the content is missing or malformed, which fails the calling test.
Json read_json(const std::string& path) {
    std::ifstream in(path);
    return Json::parse(in);
}

// The keys are the property names of the JavaScript URL object. The comparison looks up each field
// that the script reports in a const object, so a field added there needs a key here too.
Json fields_of(const url::Url& u) {
    return Json{{"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username()},
                {"password", u.password()}, {"host", u.host()},         {"hostname", u.hostname()},
                {"port", u.port()},         {"pathname", u.pathname()}, {"search", u.search()},
                {"hash", u.hash()},         {"origin", u.origin()}};
}

// An entry is either one address or a pair of input and base, in that order. A base that does not
// parse fails the whole entry, as it does in the JavaScript constructor, and so matches a failure
// reported by node.
std::expected<url::Url, std::string> parse_entry(const Json& entry) {
    if (entry.is_string()) return url::parse(entry.get<std::string>());
    auto base = url::parse(entry.at(1).get<std::string>());
    if (!base) return std::unexpected("the base does not parse: " + base.error());
    return url::parse(entry.at(0).get<std::string>(), *base);
}

}  // namespace

TEST(UrlDifferential, EveryInputParsesAsNodeParsesIt) {
    const std::string inputs_path = kDataDir + "/urls.json";
    auto report = ask_node("url", inputs_path);
    ASSERT_TRUE(report) << report.error();
    const Json inputs = read_json(inputs_path);
    const Json& expected = (*report)["results"];
    // Results belong to inputs by position alone, so a difference in size has to stop the test
    // before anything is indexed.
    ASSERT_EQ(inputs.size(), expected.size());

    // Disagreements are recorded and the loop goes on, so a single run lists them all.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Json& want = expected[i];
        auto got = parse_entry(inputs[i]);
        const std::string input = show(inputs[i]);
        // A refusal only has to be met by a refusal: our error text is not compared here but in
        // FailuresSayWhatIsWrong.
        if (want.contains("failure")) {
            if (got) ADD_FAILURE() << input << ": node refuses it, we give " << show(got->href());
            continue;
        }
        if (!got) {
            ADD_FAILURE() << input << ": node gives " << show(want["href"]) << ", we refuse: " << got.error();
            continue;
        }
        const Json ours = fields_of(*got);
        // Gathers the differing fields so that an entry gives one message naming all of them.
        std::string mismatches;
        for (const auto& [field, value] : want.items())
            if (ours[field] != value)
                mismatches += "\n  " + field + ": node " + show(value) + ", ours " + show(ours[field]);
        if (!mismatches.empty()) ADD_FAILURE() << input << " (" << (*report)["node"].get<std::string>() << ")" << mismatches;
    }
}

TEST(UrlDifferential, FormBodiesParseAndSerializeAsUrlSearchParams) {
    const std::string inputs_path = kDataDir + "/forms.json";
    auto report = ask_node("form", inputs_path);
    ASSERT_TRUE(report) << report.error();
    const Json inputs = read_json(inputs_path);
    const Json& expected = (*report)["results"];
    ASSERT_EQ(inputs.size(), expected.size());

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto pairs = url::parse_form(inputs[i].get<std::string>());
        // An array of pairs, not an object, so that order and repeated names take part in the
        // comparison.
        Json ours = Json::array();
        for (const auto& [name, value] : pairs) ours.push_back(Json::array({name, value}));
        EXPECT_EQ(ours, expected[i]["pairs"]) << "parsing " << show(inputs[i]);
        EXPECT_EQ(url::serialize_form(pairs), expected[i]["serialized"].get<std::string>())
            << "serialising " << show(inputs[i]);
    }
}

// What callers rely on, independent of the node check.
TEST(Url, AddressesCallersUse) {
    struct Case {
        const char* input;
        const char* href;
        const char* origin;
        const char* hostname;
        const char* port;
    };
    // The rows include a default port that is dropped, and a numeric host read as IPv4: in 0x7f.1
    // the first part is 127 and the 1 fills the remaining three bytes, giving 127.0.0.1. An
    // address with a custom scheme has the text "null" as its origin.
    const Case cases[] = {
        {"https://Example.COM:443/path?q#f", "https://example.com/path?q#f", "https://example.com", "example.com", ""},
        {"http://localhost:8090", "http://localhost:8090/", "http://localhost:8090", "localhost", "8090"},
        {"http://[::1]:8090", "http://[::1]:8090/", "http://[::1]:8090", "[::1]", "8090"},
        {"https://münchen.example", "https://xn--mnchen-3ya.example/", "https://xn--mnchen-3ya.example",
         "xn--mnchen-3ya.example", ""},
        {"http://0x7f.1:80/x", "http://127.0.0.1/x", "http://127.0.0.1", "127.0.0.1", ""},
        {"vesparol-helper://pair?workspace=https%3A%2F%2Fa.example", "vesparol-helper://pair?workspace=https%3A%2F%2Fa.example",
         "null", "pair", ""},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        // The streamed message is evaluated only when the assertion fails, which is just when u
        // holds an error. The checks that expect a failure rely on the reverse to print href().
        ASSERT_TRUE(u) << c.input << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.input;
        EXPECT_EQ(u->origin(), c.origin) << c.input;
        EXPECT_EQ(u->hostname(), c.hostname) << c.input;
        EXPECT_EQ(u->port(), c.port) << c.input;
    }
}

// Node 20 departs from the URL standard on these, so they are kept out of the node table and
// pinned to what the standard gives.
TEST(Url, WhereNode20DepartsFromTheStandard) {
    struct Case {
        const char* input;
        const char* base;  // nullptr: none
        const char* href;  // nullptr: a failure
    };
    const Case cases[] = {
        // Node refuses these or drops the root segment: ".." above the root of a
        // non-special path leaves an empty segment.
        {"sc:/..", nullptr, "sc:/"},
        {"sc:/a/..", nullptr, "sc:/"},
        {"..", "sc:/a", "sc:/"},
        {"..", "sc://h/a", "sc://h/"},
        // Node skips these right-to-left rules: a label with right-to-left characters must not
        // start with an Arabic digit, and a label starting left-to-right must not hold them.
        {"http://\u0661.com/", nullptr, nullptr},
        {"http://a\u0627.com/", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Starts as an error so that no Url has to exist yet; either branch below replaces it.
        std::expected<url::Url, std::string> u = std::unexpected("");
        if (c.base) {
            auto base = url::parse(c.base);
            ASSERT_TRUE(base) << c.base;
            u = url::parse(c.input, *base);
        } else {
            u = url::parse(c.input);
        }
        if (c.href) {
            ASSERT_TRUE(u) << c.input << ": " << u.error();
            EXPECT_EQ(u->href(), c.href) << c.input;
        } else {
            EXPECT_FALSE(u) << c.input << " parsed as " << u->href();
        }
    }
}

TEST(Url, StructuredAccess) {
    auto web = url::parse("HTTPS://u:p@Example.com:8443/a/b%20c?x=1#top");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->scheme(), "https");
    EXPECT_TRUE(web->is_special());
    EXPECT_EQ(web->host_kind(), url::HostKind::Domain);
    EXPECT_EQ(web->port_number(), std::optional<std::uint16_t>(8443));
    // Segments stay percent-encoded, so an encoded slash inside one cannot be taken for a
    // separator. A caller that wants plain text decodes each segment itself.
    EXPECT_EQ(web->path_segments(), (std::vector<std::string>{"a", "b%20c"}));
    // Unlike search() and hash(), these come without the leading ? and #.
    EXPECT_EQ(web->query(), std::optional<std::string>("x=1"));
    EXPECT_EQ(web->fragment(), std::optional<std::string>("top"));

    auto default_port = url::parse("https://example.com:443/");
    ASSERT_TRUE(default_port);
    // 443 is the default of https and reads as no port even when written out, so a caller that
    // connects must supply the scheme's default itself.
    EXPECT_EQ(default_port->port_number(), std::nullopt);

    // No slash follows the colon, so the rest is one opaque path and its @ separates no user from
    // a host.
    auto mail = url::parse("mailto:someone@example.com");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->has_host());
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->pathname(), "someone@example.com");

    auto file = url::parse("file:///tmp/x");
    ASSERT_TRUE(file);
    // An empty host still counts as a host: has_host() alone does not prove that there is a name
    // to use.
    EXPECT_TRUE(file->has_host());
    EXPECT_EQ(file->host_kind(), url::HostKind::Empty);

    auto v6 = url::parse("http://[0:0::1]/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host_kind(), url::HostKind::Ipv6);

    // An empty query and an absent one read the same through search() but not here.
    auto empty_query = url::parse("http://h/?");
    ASSERT_TRUE(empty_query);
    EXPECT_EQ(empty_query->search(), "");
    EXPECT_EQ(empty_query->query(), std::optional<std::string>(""));
    EXPECT_EQ(empty_query->href(), "http://h/?");
}

TEST(Url, FailuresSayWhatIsWrong) {
    // Port errors differ by cause: 65536 is one above the 16-bit range, while 8a is no number. In
    // the ssh row, org stands after the host's colon, where a port belongs, so that form is
    // refused for its port.
    const std::pair<const char*, const char*> cases[] = {
        {"my_team", "invalid URL: missing scheme"},
        {"", "invalid URL: missing scheme"},
        {"http://h:65536/", "invalid URL: port out of range"},
        {"http://h:8a/", "invalid URL: invalid port"},
        {"ssh://git@github.com:org/repo.git", "invalid URL: invalid port"},
        {"http://?x", "invalid URL: missing host"},
        {"http://u@/", "invalid URL: missing host"},
        {"http://a b/", "invalid URL: invalid host"},
        {"sc://a<b/", "invalid URL: invalid host"},
        {"http://[::1/", "invalid URL: invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid URL: invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid URL: invalid IPv4 address"},
    };
    for (const auto& [input, message] : cases) {
        auto u = url::parse(input);
        ASSERT_FALSE(u) << input << " parsed as " << u->href();
        EXPECT_EQ(u.error(), message) << input;
    }
}

// Raw bytes that are not UTF-8 cannot travel through the JSON tables, so they are checked here:
// each maximal invalid sequence reads as one U+FFFD.
TEST(Url, InvalidUtf8ReadsAsReplacementCharacter) {
    // U+FFFD is EF BF BD in UTF-8, so each replacement shows as %EF%BF%BD. The truncated E2 82
    // gives one, C0 AF two and ED A0 80 three.
    const std::pair<std::string, std::string> cases[] = {
        {"https://x/\xff", "https://x/%EF%BF%BD"},
        {"https://x/a\xe2\x82z", "https://x/a%EF%BF%BDz"},
        {"https://x/?q=\xc3", "https://x/?q=%EF%BF%BD"},
        {"https://x/#\xc0\xaf", "https://x/#%EF%BF%BD%EF%BF%BD"},
        {"sc:\xed\xa0\x80", "sc:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
    };
    for (const auto& [input, href] : cases) {
        auto u = url::parse(input);
        ASSERT_TRUE(u) << show(input) << ": " << u.error();
        EXPECT_EQ(u->href(), href) << show(input);
    }
    EXPECT_FALSE(url::parse("https://ex\xff.com/")) << "a replacement character is no valid host";
    EXPECT_FALSE(url::parse("https://ex%ff.com/")) << "nor is one that comes from percent-decoding";

    // Form pairs hold decoded text, so the replacement appears as raw bytes and not in percent
    // form.
    auto form = url::parse_form("a\xff=b\xe2\x82");
    ASSERT_EQ(form.size(), 1u);
    EXPECT_EQ(form[0].first, "a\xEF\xBF\xBD");
    EXPECT_EQ(form[0].second, "b\xEF\xBF\xBD");
}

TEST(UrlPercentEncode, SetsEncodeTheirCharactersAndAllNonAscii) {
    const std::string sample = "a b\"#<>?`{}/:;=@[\\]^|$%&+,!'()~*\x01\x7f\xc3\xbc";
    // The sets do not simply grow: Fragment encodes the backtick but leaves #, and Query does the
    // opposite. SpecialQuery adds just the single quote to Query. A percent sign passes unchanged
    // up to Userinfo, so existing escapes survive, but Component and FormUrlencoded turn it into
    // %25, and applying them twice encodes twice. A space is %20 even under FormUrlencoded.
    const std::pair<url::EncodeSet, const char*> cases[] = {
        {url::EncodeSet::C0Control, "a b\"#<>?`{}/:;=@[\\]^|$%&+,!'()~*%01%7F%C3%BC"},
        {url::EncodeSet::Fragment, "a%20b%22#%3C%3E?%60{}/:;=@[\\]^|$%&+,!'()~*%01%7F%C3%BC"},
        {url::EncodeSet::Query, "a%20b%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!'()~*%01%7F%C3%BC"},
        {url::EncodeSet::SpecialQuery, "a%20b%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!%27()~*%01%7F%C3%BC"},
        {url::EncodeSet::Path, "a%20b%22%23%3C%3E%3F%60%7B%7D/:;=@[\\]^|$%&+,!'()~*%01%7F%C3%BC"},
        {url::EncodeSet::Userinfo,
         "a%20b%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,!'()~*%01%7F%C3%BC"},
        {url::EncodeSet::Component,
         "a%20b%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C!'()~*%01%7F%C3%BC"},
        {url::EncodeSet::FormUrlencoded,
         "a%20b%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C%21%27%28%29%7E*%01%7F%C3%BC"},
    };
    for (const auto& [set, want] : cases) EXPECT_EQ(url::percent_encode(sample, set), want) << static_cast<int>(set);

    // Malformed escapes stay as they are: %zz, the %4 cut short by the next percent sign, and the
    // lone one at the end. Hex digits count in either case.
    EXPECT_EQ(url::percent_decode("%41%zz%4%c3%BC%"), "A%zz%4\xc3\xbc%");
}

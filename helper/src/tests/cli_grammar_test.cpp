// The grammar of the command line: which lines parse into which record, which are refused
// (always exit 2 with the refusal for standard error), and the help texts.

#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/cli.hpp"

namespace {

namespace cli = vesparol_helper::cli;
namespace cmd = vesparol_helper::cli::cmd;
namespace apps_cmd = vesparol_helper::cli::apps_cmd;
namespace agents_cmd = vesparol_helper::cli::agents_cmd;
namespace service_cmd = vesparol_helper::cli::service_cmd;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the parser as a function from words to a value: either a Cli record to carry out or a
// Stop holding an exit code and the text to print. Tables of accepted and refused lines come
// first, then the test for words that choose the command line, then the help texts, whole and by
// rules that hold across the commands. parsed() puts a program path in front, because cli::parse
// takes the full argument list and names the program in its usage lines by that path's last part.
// No command is carried out here.
std::variant<cli::Cli, cli::Stop> parsed(std::vector<std::string> words) {
    words.insert(words.begin(), "/opt/vesparol/vesparol-helper");
    return cli::parse(words);
}

// Brackets keep empty words and words with blanks visible: `rename` with an empty name shows as
// `[rename][]`.
std::string shown(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += "[" + w + "]";
    return out;
}

// Starts from a default record, so a row spells out only what its line changes, and an option set
// by mistake makes the comparison fail.
cli::Cli with(cli::Command command) {
    cli::Cli c;
    c.command = std::move(command);
    return c;
}

TEST(CliGrammar, AcceptedLinesGiveTheirRecords) {
    // These helpers take the record by value and return the changed copy, so they nest:
    // managed(home(with(...), "/h")) sets both options on one command.
    auto workspace = [](cli::Cli c, std::string w) {
        c.workspace = std::move(w);
        return c;
    };
    // Built straight from the bytes, with no check of their encoding, so the row with \xff expects
    // the folder exactly as it was typed.
    auto home = [](cli::Cli c, std::string h) {
        c.home = std::filesystem::path(std::move(h));
        return c;
    };
    // A plain flag: given once before the command and once after it, it gives the same record as
    // given once.
    auto managed = [](cli::Cli c) {
        c.managed = true;
        return c;
    };
    struct Case {
        std::vector<std::string> words;
        cli::Cli expected;
    };
    // An option may stand before the command or after it. Given in both places, the later `--home`
    // wins: /a before `status` and /b after it give /b. After `pair` a command word is an ordinary
    // value, so `pair status` names a workspace called status. `--name=` gives an empty name,
    // which differs from no name at all, and after `--` the word -x is a name and not a flag.
    // `apps` alone holds no subcommand and so differs from `apps list`. `agents link vim` passes
    // because tool names are not judged by the grammar.
    const std::vector<Case> cases{
        {{"pair", "https://acme.vesparol.com"}, with(cmd::Pair{"https://acme.vesparol.com", std::nullopt, false, false})},
        {{"pair", "--no-run", "acme", "--name", " Edit \"Bay\" ", "--no-browser"},
         with(cmd::Pair{"acme", " Edit \"Bay\" ", true, true})},
        {{"pair", "--name=", "acme"}, with(cmd::Pair{"acme", "", false, false})},
        {{"pair", "status"}, with(cmd::Pair{"status", std::nullopt, false, false})},
        {{"run"}, with(cmd::Run{})},
        {{"run", "--managed"}, managed(with(cmd::Run{}))},
        {{"--managed", "apps", "--managed"}, managed(with(cmd::Apps{}))},
        {{"status", "--workspace", "acme.vesparol.com"}, workspace(with(cmd::Status{}), "acme.vesparol.com")},
        {{"--workspace=acme", "status"}, workspace(with(cmd::Status{}), "acme")},
        {{"--home", "/h", "status"}, home(with(cmd::Status{}), "/h")},
        {{"status", "--home", "/h"}, home(with(cmd::Status{}), "/h")},
        {{"status", "--home=/h"}, home(with(cmd::Status{}), "/h")},
        {{"status", "--home", "/h\xff"}, home(with(cmd::Status{}), "/h\xff")},
        {{"--home", "/a", "status", "--home", "/b"}, home(with(cmd::Status{}), "/b")},
        {{"apps"}, with(cmd::Apps{})},
        {{"apps", "list"}, with(cmd::Apps{apps_cmd::List{}})},
        {{"apps", "add", "/Applications/Unreal.app", "--name", "Unreal"},
         with(cmd::Apps{apps_cmd::Add{"/Applications/Unreal.app", "Unreal"}})},
        {{"apps", "add", "./tool"}, with(cmd::Apps{apps_cmd::Add{"./tool", std::nullopt}})},
        {{"apps", "remove", "blender"}, with(cmd::Apps{apps_cmd::Remove{"blender"}})},
        {{"apps", "restore", "/A/B.app"}, with(cmd::Apps{apps_cmd::Restore{"/A/B.app"}})},
        {{"actions"}, with(cmd::Actions{})},
        {{"rename", "Edit Bay"}, with(cmd::Rename{"Edit Bay"})},
        {{"rename", "--", "-x"}, with(cmd::Rename{"-x"})},
        {{"rename", ""}, with(cmd::Rename{""})},
        {{"unpair"}, with(cmd::Unpair{})},
        {{"update"}, with(cmd::Update{false})},
        {{"update", "--check"}, with(cmd::Update{true})},
        {{"service", "install"}, with(cmd::Service{service_cmd::Install{}})},
        {{"service", "install", "--user", "ann"}, with(cmd::Service{service_cmd::Install{"ann"}})},
        {{"--managed", "--home", "/Users/ann/h", "service", "install", "--user", "ann"},
         managed(home(with(cmd::Service{service_cmd::Install{"ann"}}), "/Users/ann/h"))},
        {{"service", "uninstall"}, with(cmd::Service{service_cmd::Uninstall{}})},
        {{"service", "status"}, with(cmd::Service{service_cmd::Status{}})},
        {{"service", "run"}, with(cmd::Service{service_cmd::Run{}})},
        {{"agents"}, with(cmd::Agents{})},
        {{"agents", "status"}, with(cmd::Agents{agents_cmd::Status{}})},
        {{"agents", "link", "vim"}, with(cmd::Agents{agents_cmd::Link{"vim"}})},
        {{"agents", "unlink", "codex"}, with(cmd::Agents{agents_cmd::Unlink{"codex"}})},
        {{"agents", "on", "--workspace", "acme"}, workspace(with(cmd::Agents{agents_cmd::On{}}), "acme")},
        {{"agents", "off"}, with(cmd::Agents{agents_cmd::Off{}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.words));
        auto result = parsed(c.words);
        // The message reads the Stop only when the check fails, which is when the variant holds
        // one; on success std::get would throw. The first refused row ends the test.
        ASSERT_TRUE(std::holds_alternative<cli::Cli>(result)) << std::get<cli::Stop>(result).text;
        // Compares whole records, so the command, its values and the shared options have to agree
        // together.
        EXPECT_EQ(std::get<cli::Cli>(result), c.expected);
    }
}

TEST(CliGrammar, EveryRefusalIsExitTwoWithTheParsersMessage) {
    struct Case {
        std::vector<std::string> words;
        // Only the beginning of the text after `error: `, so a row can stop before the part it
        // doesn't care about.
        std::string message;
        // The full usage line without its `Usage: ` label.
        std::string usage;
    };
    // Shared by three rows: no word after the option, an empty word, and nothing after the equals
    // sign. An empty folder counts as no value, unlike an empty `--name`, which is kept.
    const std::string value_home = "a value is required for '--home <FOLDER>' but none was supplied";
    // Names, addresses and users must be valid UTF-8, whereas `--home` takes any bytes. The
    // message doesn't repeat the word at fault.
    const std::string utf8 = "invalid UTF-8 was detected in one or more arguments";
    // The usage line belongs to the deepest command reached when the line was refused: a second
    // `--home` before `run` shows the top usage, and `status --home` shows that of status. Repeats
    // are refused within one level, while the accepted lines allow one on each side of the
    // command. `stats` is near enough to `status` for a tip, but `zzz` goes straight on to the
    // usage. A flag refuses any attached value, even the empty one in `--no-browser=`. The
    // subcommands listed for `service` leave out `run`, although `service run` parses.
    const std::vector<Case> cases{
        {{}, "'vesparol-helper' requires a subcommand but one was not provided\n  [subcommands: pair, run, status, apps, "
             "actions, rename, unpair, update, service, agents, help]",
         "vesparol-helper [OPTIONS] <COMMAND>"},
        {{"--home", "/h"}, "'vesparol-helper' requires a subcommand", "vesparol-helper [OPTIONS] <COMMAND>"},
        {{"service", "--home", "/h"},
         "'vesparol-helper service' requires a subcommand but one was not provided\n  [subcommands: install, "
         "uninstall, status]",
         "vesparol-helper service [OPTIONS] <COMMAND>"},
        {{"stats"}, "unrecognized subcommand 'stats'\n\n  tip: a similar subcommand exists: 'status'",
         "vesparol-helper [OPTIONS] <COMMAND>"},
        {{"apps", "lst"}, "unrecognized subcommand 'lst'\n\n  tip: a similar subcommand exists: 'list'",
         "vesparol-helper apps [OPTIONS] [COMMAND]"},
        {{"agents", "zzz"}, "unrecognized subcommand 'zzz'\n\nUsage", "vesparol-helper agents [OPTIONS] [COMMAND]"},
        {{"status", "--workspac", "x"},
         "unexpected argument '--workspac' found\n\n  tip: a similar argument exists: '--workspace'",
         "vesparol-helper status [OPTIONS]"},
        {{"status", "run"}, "unexpected argument 'run' found", "vesparol-helper status [OPTIONS]"},
        {{"status", "-x"}, "unexpected argument '-x' found", "vesparol-helper status [OPTIONS]"},
        {{"status", "--", "extra"}, "unexpected argument 'extra' found", "vesparol-helper status [OPTIONS]"},
        {{"pair"}, "the following required arguments were not provided:\n  <WORKSPACE>",
         "vesparol-helper pair [OPTIONS] <WORKSPACE>"},
        {{"rename"}, "the following required arguments were not provided:\n  <NAME>",
         "vesparol-helper rename [OPTIONS] <NAME>"},
        {{"apps", "add"}, "the following required arguments were not provided:\n  <PATH>", "vesparol-helper apps add [OPTIONS] <PATH>"},
        {{"apps", "remove"}, "the following required arguments were not provided:\n  <ID>", "vesparol-helper apps remove [OPTIONS] <ID>"},
        {{"apps", "restore"}, "the following required arguments were not provided:\n  <ID>", "vesparol-helper apps restore [OPTIONS] <ID>"},
        {{"agents", "link"}, "the following required arguments were not provided:\n  <TOOL>", "vesparol-helper agents link [OPTIONS] <TOOL>"},
        {{"agents", "unlink"}, "the following required arguments were not provided:\n  <TOOL>", "vesparol-helper agents unlink [OPTIONS] <TOOL>"},
        {{"status", "--home"}, value_home, "vesparol-helper status [OPTIONS]"},
        {{"status", "--workspace"}, "a value is required for '--workspace <ADDRESS>' but none was supplied",
         "vesparol-helper status [OPTIONS]"},
        {{"pair", "x", "--name"}, "a value is required for '--name <NAME>'", "vesparol-helper pair [OPTIONS] <WORKSPACE>"},
        {{"service", "install", "--user"}, "a value is required for '--user <USER>'",
         "vesparol-helper service install [OPTIONS]"},
        {{"status", "--home", ""}, value_home, "vesparol-helper status [OPTIONS]"},
        {{"status", "--home="}, value_home, "vesparol-helper status [OPTIONS]"},
        {{"rename", "\xff"}, utf8, "vesparol-helper rename [OPTIONS] <NAME>"},
        {{"status", "--workspace", "ac\xfe"}, utf8, "vesparol-helper status [OPTIONS]"},
        {{"service", "install", "--user", "\xc3"}, utf8, "vesparol-helper service install [OPTIONS]"},
        {{"status", "--workspace", "a", "--workspace", "b"},
         "the argument '--workspace <ADDRESS>' cannot be used multiple times", "vesparol-helper status [OPTIONS]"},
        {{"--home", "/a", "--home", "/b", "run"}, "the argument '--home <FOLDER>' cannot be used multiple times",
         "vesparol-helper [OPTIONS] <COMMAND>"},
        {{"--managed", "--managed", "run"}, "the argument '--managed' cannot be used multiple times",
         "vesparol-helper [OPTIONS] <COMMAND>"},
        {{"update", "--check", "--check"}, "the argument '--check' cannot be used multiple times",
         "vesparol-helper update [OPTIONS]"},
        {{"pair", "x", "--no-run", "--no-run"}, "the argument '--no-run' cannot be used multiple times",
         "vesparol-helper pair [OPTIONS] <WORKSPACE>"},
        {{"apps", "add", "p", "--name", "a", "--name", "b"}, "the argument '--name <NAME>' cannot be used multiple times",
         "vesparol-helper apps add [OPTIONS] <PATH>"},
        {{"run", "--managed=yes"}, "unexpected value 'yes' for '--managed' found; no more were expected",
         "vesparol-helper run [OPTIONS]"},
        {{"update", "--check=true"}, "unexpected value 'true' for '--check' found", "vesparol-helper update [OPTIONS]"},
        {{"pair", "x", "--no-browser="}, "unexpected value '' for '--no-browser' found",
         "vesparol-helper pair [OPTIONS] <WORKSPACE>"},
        {{"pair", "x", "--no-run=1"}, "unexpected value '1' for '--no-run' found",
         "vesparol-helper pair [OPTIONS] <WORKSPACE>"},
        {{"status", "--version"}, "unexpected argument '--version' found", "vesparol-helper status [OPTIONS]"},
        {{"apps", "list", "-V"}, "unexpected argument '-V' found", "vesparol-helper apps list [OPTIONS]"},
        {{"pair", "https://a.test", "--workspace", "b"}, "unexpected argument '--workspace' found",
         "vesparol-helper pair [OPTIONS] <WORKSPACE>"},
        {{"help", "nope"}, "unrecognized subcommand 'nope'", "vesparol-helper help [OPTIONS] [COMMAND]..."},
        {{"help", "apps", "nope"}, "unrecognized subcommand 'nope'", "vesparol-helper help [OPTIONS] [COMMAND]..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.words));
        auto result = parsed(c.words);
        // Must hold before the std::get below, which throws when the variant carries the other
        // type.
        ASSERT_TRUE(std::holds_alternative<cli::Stop>(result));
        const auto& stop = std::get<cli::Stop>(result);
        EXPECT_EQ(stop.code, 2);
        // The executable has to keep refusals off standard output, where a script would look for
        // results.
        EXPECT_TRUE(stop.to_stderr());
        EXPECT_THAT(stop.text, StartsWith("error: " + c.message));
        // The line breaks on both sides make this a match of the whole line, so a usage with an
        // extra option or argument at its end fails.
        EXPECT_THAT(stop.text, HasSubstr("\nUsage: " + c.usage + "\n"));
        // The closing hint is common to these refusals. `service` alone lacks it, because it
        // prints help instead, and so has a test of its own.
        EXPECT_THAT(stop.text, testing::EndsWith("\n\nFor more information, try '--help'.\n"));
    }
}

TEST(CliGrammar, UsageLinesNameTheProgramByItsFileName) {
    // Calls the parser directly, since parsed() would put its own program path in front. From
    // /usr/local/bin/vh only `vh` reaches the usage line.
    auto result = cli::parse(std::vector<std::string>{"/usr/local/bin/vh", "rename"});
    ASSERT_TRUE(std::holds_alternative<cli::Stop>(result));
    EXPECT_THAT(std::get<cli::Stop>(result).text, HasSubstr("\nUsage: vh rename [OPTIONS] <NAME>\n"));
    // An empty list has not even a program name. The parser falls back to the standard name and
    // refuses the line for its missing command.
    auto nameless = cli::parse(std::vector<std::string>{});
    ASSERT_TRUE(std::holds_alternative<cli::Stop>(nameless));
    EXPECT_THAT(std::get<cli::Stop>(nameless).text, HasSubstr("\nUsage: vesparol-helper [OPTIONS] <COMMAND>\n"));
}

TEST(CliGrammar, OnlyWholeCommandWordsChooseTheCommandLine) {
    // Just one word is judged, and by exact match: `--home` counts, but `--home=/elsewhere`
    // doesn't. These are the words the executable's entry sends to the command line; anything else
    // starts the tray.
    for (const char* word : {"-h", "-V", "--help", "--version", "--home", "--managed", "pair", "run", "status", "apps",
                             "actions", "rename", "unpair", "update", "service", "agents", "help"})
        EXPECT_TRUE(cli::is_command_word(word)) << word;
    // Sub-commands, prefixes, other cases, values attached and --workspace stay with the tray.
    for (const char* word : {"", "--workspace", "--home=/elsewhere", "Status", "stat", "install", "list", "-v", "--hidden"})
        EXPECT_FALSE(cli::is_command_word(word)) << word;
}

// Neighbouring literals join into one string, so only a written \n ends a line of the help; a
// literal that stops in mid-sentence is just wrapped in the source. Descriptions start two blanks
// after the widest entry. Here that is `--workspace <ADDRESS>` with 21 characters, so `--home
// <FOLDER>` with 15 is followed by eight blanks.
constexpr const char* kTopHelp =
    "Runs things on this computer for your Vesparol workspaces: opens files and launches apps from your tasks.\n"
    "\n"
    "Usage: vesparol-helper [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  pair     Pair this computer with a workspace (one more, when it already has some), then start taking jobs\n"
    "  run      Take jobs from every workspace this computer is paired with (or the one --workspace names) until "
    "stopped\n"
    "  status   Show the workspaces this helper is paired with and what it found\n"
    "  apps     List the apps this helper offers, or add or remove one of your own\n"
    "  actions  List each workspace's actions, from its own actions folder\n"
    "  rename   Rename this computer in a workspace (your own computer only)\n"
    "  unpair   Take this computer off a workspace and forget it there; the others stay paired\n"
    "  update   Update this helper to the newest build its workspaces offer\n"
    "  service  Run the helper as a service that starts with the computer\n"
    "  agents   Your agents on this computer (a personal helper whose owner turned on Run my agents here)\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --home <FOLDER>        The helper's folder, instead of the one in this account's config directory (the "
    "same as VESPAROL_HELPER_HOME)\n"
    "      --workspace <ADDRESS>  The workspace a command is about, by its address or host, when this computer is "
    "paired with more than one\n"
    "  -h, --help                 Print help\n"
    "  -V, --version              Print version\n";

// There is no `--workspace` here, because the workspace is the argument itself. The widest option
// is then `--home <FOLDER>`, and the descriptions start six columns further left than in the top
// help.
constexpr const char* kPairHelp =
    "Pair this computer with a workspace (one more, when it already has some), then start taking jobs\n"
    "\n"
    "Usage: vesparol-helper pair [OPTIONS] <WORKSPACE>\n"
    "\n"
    "Arguments:\n"
    "  <WORKSPACE>  The workspace's address, for example https://acme.vesparol.com\n"
    "\n"
    "Options:\n"
    "      --name <NAME>    What to call this computer in Vesparol (defaults to its name)\n"
    "      --no-browser     Print the address to open instead of opening the browser\n"
    "      --no-run         Stop once paired instead of taking jobs\n"
    "      --home <FOLDER>  The helper's folder, instead of the one in this account's config directory (the same as "
    "VESPAROL_HELPER_HOME)\n"
    "  -h, --help           Print help\n";

// Used with two exit codes: 0 when the help is asked for, 2 when `service` is given alone. The
// command list leaves out `run`.
constexpr const char* kServiceHelp =
    "Run the helper as a service that starts with the computer\n"
    "\n"
    "Usage: vesparol-helper service [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  install    Set it up and start it: with sudo or as an administrator for the whole computer, otherwise for you "
    "from when you sign in\n"
    "  uninstall  Stop it and take it away\n"
    "  status     Say whether it is installed and running\n"
    "\n"
    "Options:\n"
    "      --home <FOLDER>        The helper's folder, instead of the one in this account's config directory (the "
    "same as VESPAROL_HELPER_HOME)\n"
    "      --workspace <ADDRESS>  The workspace a command is about, by its address or host, when this computer is "
    "paired with more than one\n"
    "  -h, --help                 Print help\n";

// Stands for a command two levels deep, whose usage line carries both words. `<ID>` has no
// description, so its line ends right after the bracket with no padding.
constexpr const char* kAppsRemoveHelp =
    "Take an app off this computer's list, by its id from `apps list` or its path: one added here goes, any other "
    "stays on the disk, no longer offered, until `apps restore`\n"
    "\n"
    "Usage: vesparol-helper apps remove [OPTIONS] <ID>\n"
    "\n"
    "Arguments:\n"
    "  <ID>\n"
    "\n"
    "Options:\n"
    "      --home <FOLDER>        The helper's folder, instead of the one in this account's config directory (the "
    "same as VESPAROL_HELPER_HOME)\n"
    "      --workspace <ADDRESS>  The workspace a command is about, by its address or host, when this computer is "
    "paired with more than one\n"
    "  -h, --help                 Print help\n";

// A fatal assertion can't be used in a function that returns a value. A line that parses is
// therefore recorded as a failure and a default Stop returned, so that std::get doesn't throw and
// the caller's remaining checks still run.
cli::Stop stop_of(const std::vector<std::string>& words) {
    auto result = parsed(words);
    EXPECT_TRUE(std::holds_alternative<cli::Stop>(result)) << shown(words);
    return std::holds_alternative<cli::Stop>(result) ? std::get<cli::Stop>(result) : cli::Stop{};
}

TEST(CliGrammar, HelpTextsAreExactAndEveryWayOfAskingGivesTheSame) {
    // The executable's tests take their expected text from this function, so this comparison is
    // what fixes the wording for them too.
    EXPECT_EQ(cli::top_help("vesparol-helper"), kTopHelp);
    // A help flag before the command is answered at once: `-h status` gives the top help and not
    // that of status.
    for (const auto& words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"-h", "status"}})
        EXPECT_EQ(stop_of(words), (cli::Stop{0, kTopHelp})) << shown(words);
    // After the command the flag belongs to that command, whatever valid arguments come before it,
    // and `help pair` gives the same text.
    for (const auto& words : std::vector<std::vector<std::string>>{{"pair", "--help"}, {"pair", "-h"}, {"help", "pair"},
                                                                   {"pair", "x", "--no-run", "-h"}})
        EXPECT_EQ(stop_of(words), (cli::Stop{0, kPairHelp})) << shown(words);
    EXPECT_EQ(stop_of({"service", "--help"}), (cli::Stop{0, kServiceHelp}));
    // `help` follows a path of several words down to the subcommand and ends in the same text as
    // the flag does.
    EXPECT_EQ(stop_of({"help", "apps", "remove"}), (cli::Stop{0, kAppsRemoveHelp}));
    EXPECT_EQ(stop_of({"apps", "remove", "-h"}), (cli::Stop{0, kAppsRemoveHelp}));
    // The help flag wins over a missing argument.
    EXPECT_EQ(stop_of({"rename", "--help"}).code, 0);
}

TEST(CliGrammar, ServiceAloneShowsItsHelpAsARefusal) {
    // Bare `service` gives the plain help text with code 2 and no `error:` line. With an option
    // after it, as in `service --home /h`, the line gets the ordinary refusal for a missing
    // subcommand instead.
    EXPECT_EQ(stop_of({"service"}), (cli::Stop{2, kServiceHelp}));
}

TEST(CliGrammar, TheVersionIsATopLevelFlagOnly) {
    // The version and build are written out here and again in the executable's tests, so both
    // places change together with a new version.
    const cli::Stop version{0, "vesparol-helper 0.2.27 (d169d76)\n"};
    EXPECT_EQ(cli::version_text(), version.text);
    EXPECT_EQ(stop_of({"--version"}), version);
    EXPECT_EQ(stop_of({"-V"}), version);
    // The flag stops the parse where it stands, so the command after it is not looked at.
    EXPECT_EQ(stop_of({"-V", "status"}), version);
    // Below the top level the flag is unknown and is refused like any other unexpected argument.
    EXPECT_EQ(stop_of({"status", "--version"}).code, 2);
    EXPECT_EQ(stop_of({"service", "install", "-V"}).code, 2);
}

TEST(CliGrammar, HiddenThingsStayOutOfEveryHelp) {
    // The empty entry becomes a bare `--help`, the top help. A new command has to be added here by
    // hand to be covered by the checks below.
    const std::vector<std::vector<std::string>> commands{
        {},         {"pair"},    {"run"},    {"status"}, {"apps"},  {"apps", "list"}, {"apps", "add"},
        {"apps", "remove"}, {"apps", "restore"}, {"actions"}, {"rename"}, {"unpair"}, {"update"}, {"service"},
        {"service", "install"}, {"service", "uninstall"}, {"service", "status"}, {"service", "run"}, {"agents"},
        {"agents", "status"}, {"agents", "link"}, {"agents", "unlink"}, {"agents", "on"}, {"agents", "off"},
        {"help"}};
    // Copied on purpose: the flag is appended to the copy, and the table is const.
    for (auto words : commands) {
        words.push_back("--help");
        auto stop = stop_of(words);
        SCOPED_TRACE(shown(words));
        EXPECT_EQ(stop.code, 0);
        EXPECT_THAT(stop.text, Not(HasSubstr("--managed")));
        // A hidden command shows its own help when asked by name, and nowhere else.
        if (words != std::vector<std::string>{"service", "run", "--help"}) {
            // The word marks the text of `service run`, so finding it in another help means that
            // the command has leaked into a list.
            EXPECT_THAT(stop.text, Not(HasSubstr("Windows")));
        }
        EXPECT_THAT(stop.text, HasSubstr("  -h, --help"));
        // Only the bare `--help` has a single word, so this asks for `--version` in the top help
        // and forbids it in the others. `help --help` has two words and must not show it.
        EXPECT_EQ(stop.text.find("--version") != std::string::npos, words.size() == 1);
    }
    // Matches the refusal of `pair` with `--workspace` above: an option that the command refuses
    // is not offered in its help.
    EXPECT_THAT(stop_of({"pair", "--help"}).text, Not(HasSubstr("--workspace")));
    // An argument without a description ends its line right after the bracket, and one empty line
    // separates it from the options.
    EXPECT_THAT(stop_of({"rename", "--help"}).text, HasSubstr("Arguments:\n  <NAME>\n\nOptions:"));
    EXPECT_THAT(stop_of({"agents", "unlink", "--help"}).text, HasSubstr("Arguments:\n  <TOOL>\n\nOptions:"));
}

}  // namespace

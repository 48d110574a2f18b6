// The grammar of `vesparol-helper`: one table of commands, options and help texts, handed to
// CLI11 for the parse and used again to print help in a fixed layout. CLI11 is told to keep
// anything it does not know as "extras", so that every refusal is worded here, with the
// usage line of the command where it happened.

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "src/cli.hpp"
#include "src/constants.hpp"
#include "src/version.h"

namespace vesparol_helper::cli {

namespace text = vesparol_common::text;

namespace {

// Also stands in when the command line carries no program name.
constexpr const char* kProgram = "vesparol-helper";

// ---- the table ----

struct Positional {
    Positional(std::string name, std::string help, bool many = false)
        : name(std::move(name)), help(std::move(help)), many(many) {}

    std::string name;  // the value name shown in angle brackets
    std::string help;
    bool many = false;  // the help command's words: optional, any number
};

// The two trailing booleans are easy to swap: `hidden` comes first, then `text`. --home passes
// false, false, so it is shown in help and taken byte for byte; --managed passes true and stays
// out of help.
struct Opt {
    Opt(std::string name, std::string value, std::string help, bool hidden = false, bool text = true)
        : name(std::move(name)), value(std::move(value)), help(std::move(help)), hidden(hidden), text(text) {}

    std::string name;   // "--home"
    std::string value;  // value name; empty for a flag
    std::string help;
    bool hidden = false;
    bool text = true;  // a text value must be valid UTF-8; a path is taken byte for byte
};

// One command with its subcommands held by value, so the whole grammar is a single tree. Parsing
// and help keep plain pointers into it, which is sound because the finished tree is constant and
// lasts as long as the program.
struct Node {
    Node(std::string name, std::string about, bool hidden = false)
        : name(std::move(name)), about(std::move(about)), hidden(hidden) {}

    std::string name;
    std::string about;
    bool hidden = false;
    std::vector<Positional> positionals;
    std::vector<Opt> options;  // the command's own, before the global ones
    std::vector<Node> subs;
    // When set, the command alone is refused by finish(). When not set, as for `apps` and
    // `agents`, it is accepted without a subcommand and usage shows the subcommand in square
    // brackets.
    bool sub_required = false;
    bool takes_workspace = true;  // `pair` has its own <WORKSPACE> and no --workspace
};

// Declared again on each command, not just at the top, so `--home X run` and `run --home X` both
// work. record() merges the places where they were given.
const std::vector<Opt>& globals() {
    static const std::vector<Opt> options{
        {"--home", "FOLDER",
         "The helper's folder, instead of the one in this account's config directory (the same as "
         "VESPAROL_HELPER_HOME)",
         false, false},
        {"--workspace", "ADDRESS",
         "The workspace a command is about, by its address or host, when this computer is paired with more than one"},
        {"--managed", "", "This program belongs to the Vesparol Helper app, which updates it", true},
    };
    return options;
}

// Built once, on first use, and never changed. The single instance matters: is_help_command()
// compares addresses, so a copy of a node would not be recognised.
const Node& grammar() {
    static const Node root = [] {
        Node top{kProgram,
                 "Runs things on this computer for your Vesparol workspaces: opens files and launches apps from your "
                 "tasks."};
        top.sub_required = true;

        Node pair{"pair",
                  "Pair this computer with a workspace (one more, when it already has some), then start taking jobs"};
        pair.positionals = {
            {"WORKSPACE", fmt::format("The workspace's address, for example {}", constants::kExampleWorkspace)}};
        pair.options = {{"--name", "NAME", "What to call this computer in Vesparol (defaults to its name)"},
                        {"--no-browser", "", "Print the address to open instead of opening the browser"},
                        {"--no-run", "", "Stop once paired instead of taking jobs"}};
        // Makes options_of() leave --workspace out of this command's options and its help.
        pair.takes_workspace = false;

        Node run{"run",
                 "Take jobs from every workspace this computer is paired with (or the one --workspace names) until "
                 "stopped"};
        Node status{"status", "Show the workspaces this helper is paired with and what it found"};

        Node apps{"apps", "List the apps this helper offers, or add or remove one of your own"};
        Node list{"list", "List the apps this helper offers"};
        Node add{"add", "Add a program as an app on this computer; a running helper offers it within seconds"};
        add.positionals = {{"PATH", "The program, such as /Applications/Unreal.app"}};
        add.options = {{"--name", "NAME", "What to call it (the program's name when left out)"}};
        Node remove{"remove",
                    "Take an app off this computer's list, by its id from `apps list` or its path: one added here goes, "
                    "any other stays on the disk, no longer offered, until `apps restore`"};
        remove.positionals = {{"ID", ""}};
        Node restore{"restore", "Put an app taken off the list back on it, by its id or path"};
        restore.positionals = {{"ID", ""}};
        // The subcommands are copied in here, so their fields must be complete before this line; a
        // later change to `add` would not reach the tree. The order is the one help shows.
        apps.subs = {list, add, remove, restore};

        Node actions{"actions", "List each workspace's actions, from its own actions folder"};
        Node rename{"rename", "Rename this computer in a workspace (your own computer only)"};
        rename.positionals = {{"NAME", ""}};
        Node unpair{"unpair", "Take this computer off a workspace and forget it there; the others stay paired"};
        Node update{"update", "Update this helper to the newest build its workspaces offer"};
        update.options = {{"--check", "", "Only say whether there is one"}};

        Node service{"service", "Run the helper as a service that starts with the computer"};
        service.sub_required = true;
        Node install{"install",
                     "Set it up and start it: with sudo or as an administrator for the whole computer, otherwise for "
                     "you from when you sign in"};
        install.options = {
            {"--user", "USER", "The account it runs as (with sudo; the one that ran sudo when left out)"}};
        Node uninstall{"uninstall", "Stop it and take it away"};
        Node service_status{"status", "Say whether it is installed and running"};
        // Hidden only from help and suggestions; the parser accepts it like the others.
        Node service_run{"run", "What the Windows service manager starts", true};
        service.subs = {install, uninstall, service_status, service_run};

        Node agents{"agents",
                    "Your agents on this computer (a personal helper whose owner turned on Run my agents here)"};
        Node agents_status{"status", "Say whether your agents run here, and the coding tools it found"};
        Node link{"link", "Link a coding tool, so your agents run with it here"};
        // The tool names are help text. The parser takes any word here and passes it on.
        link.positionals = {{"TOOL", "claude, codex, cursor, grok or antigravity"}};
        Node unlink{"unlink", "Stop running your agents with a coding tool here"};
        unlink.positionals = {{"TOOL", ""}};
        Node on{"on", "Turn Run my agents here on for this computer, in one workspace"};
        Node off{"off", "Turn Run my agents here off for this computer, in one workspace"};
        agents.subs = {agents_status, link, unlink, on, off};

        Node help{"help", "Print this message or the help of the given subcommand(s)"};
        // The `true` marks these words as optional and repeatable. They are never declared to
        // CLI11 and reach help_command() as extras.
        help.positionals = {{"COMMAND", "Print help for the subcommand(s)", true}};

        // `help` must stay last, because is_help_command() recognises it by that position.
        top.subs = {pair, run, status, apps, actions, rename, unpair, update, service, agents, help};
        return top;
    }();
    return root;
}

bool is_help_command(const Node& node) { return &node == &grammar().subs.back(); }

// The subcommands help and refusals name; hidden ones are left out.
std::vector<const Node*> visible_subs(const Node& node) {
    std::vector<const Node*> out;
    for (const auto& sub : node.subs)
        if (!sub.hidden) out.push_back(&sub);
    return out;
}

std::vector<std::string> visible_names(const Node& node) {
    std::vector<std::string> out;
    for (const Node* sub : visible_subs(node)) out.push_back(sub->name);
    return out;
}

// The options a command accepts, in the order its help lists them.
std::vector<Opt> options_of(const Node& node, bool top) {
    // The top level has the global options only. For `pair` this gives --name, --no-browser,
    // --no-run, --home and --managed. The parser declares its options from the same list, so help
    // and parser can't drift apart.
    std::vector<Opt> out = top ? std::vector<Opt>{} : node.options;
    for (const auto& option : globals())
        if (node.takes_workspace || option.name != "--workspace") out.push_back(option);
    return out;
}

// ---- help ----

using Lineage = std::vector<const Node*>;  // from the top down to the command

// The program name stands for the top node, so the loop starts at its first subcommand. `apps add`
// gives "Usage: vesparol-helper apps add [OPTIONS] <PATH>". `service` ends in <COMMAND> because it
// needs one, and `apps` in [COMMAND] because it doesn't.
std::string usage_of(std::string_view program, const Lineage& lineage) {
    const Node& node = *lineage.back();
    std::string out = fmt::format("Usage: {}", program);
    for (std::size_t i = 1; i < lineage.size(); ++i) out += " " + lineage[i]->name;
    out += " [OPTIONS]";
    for (const auto& positional : node.positionals)
        out += positional.many ? fmt::format(" [{}]...", positional.name) : fmt::format(" <{}>", positional.name);
    if (!visible_subs(node).empty()) out += node.sub_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

// Lays out two columns, the first as wide as its longest entry. With "run" and "unpair" the width
// is 6, so "run" gets three spaces of padding before the two that part the columns. An entry
// without help text is printed without padding, which avoids trailing spaces.
std::string rows(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::size_t width = 0;
    for (const auto& [left, right] : entries) width = std::max(width, left.size());
    std::string out;
    for (const auto& [left, right] : entries) {
        if (right.empty()) out += fmt::format("  {}\n", left);
        else out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
    return out;
}

// Prints the description, the usage line and then the sections, leaving out Commands or Arguments
// when there are none. Options are always there, since -h is added to each command.
std::string help_of(std::string_view program, const Lineage& lineage) {
    const Node& node = *lineage.back();
    // A lineage of one is the program itself, the only level that accepts --version.
    bool top = lineage.size() == 1;
    std::string out;
    if (!node.about.empty()) out += node.about + "\n\n";
    out += usage_of(program, lineage) + "\n";

    std::vector<std::pair<std::string, std::string>> commands;
    for (const Node* sub : visible_subs(node)) commands.emplace_back(sub->name, sub->about);
    if (!commands.empty()) out += "\nCommands:\n" + rows(commands);

    std::vector<std::pair<std::string, std::string>> arguments;
    for (const auto& positional : node.positionals)
        arguments.emplace_back(
            positional.many ? fmt::format("[{}]...", positional.name) : fmt::format("<{}>", positional.name),
            positional.help);
    if (!arguments.empty()) out += "\nArguments:\n" + rows(arguments);

    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& option : options_of(node, top)) {
        if (option.hidden) continue;
        // The four spaces take the place of "-h, ", so long names line up under --help.
        std::string left = "    " + option.name;
        if (!option.value.empty()) left += fmt::format(" <{}>", option.value);
        options.emplace_back(left, option.help);
    }
    options.emplace_back("-h, --help", "Print help");
    if (top) options.emplace_back("-V, --version", "Print version");
    out += "\nOptions:\n" + rows(options);
    return out;
}

// ---- refusals ----

// The Jaro similarity of two words, as spelling suggestions measure it.
double jaro(std::string_view a, std::string_view b) {
    // The result runs from 0 for nothing in common to 1 for equal words. Two empty words count as
    // equal, and returning here also keeps the divisions below away from a zero length.
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Letters match only when their positions are at most `range` apart. For "stats" and "status"
    // the longer length 6 gives 3, less one is 2. The check keeps short words from wrapping below
    // zero.
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t low = i > range ? i - range : 0;
        std::size_t high = std::min(i + range + 1, b.size());
        // Takes the first free equal letter in the window. Marking it as used keeps a repeated
        // letter in one word from matching the same letter of the other twice.
        for (std::size_t j = low; j < high; ++j) {
            if (b_matched[j] || a[i] != b[j]) continue;
            a_matched[i] = b_matched[j] = true;
            ++matches;
            break;
        }
    }
    // The last term of the score divides by the number of matches.
    if (matches == 0) return 0.0;
    // Walks the matched letters of both words in step and counts the places where they differ.
    // "lsit" against "list" differs in two places, which the formula halves to one swap. The inner
    // loop always finds a letter, because both words have the same number of matches.
    std::size_t transpositions = 0, k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[k]) ++k;
        if (a[i] != b[k]) ++transpositions;
        ++k;
    }
    // The mean of three shares: matches in each word, and matches in the right order. "stats"
    // against "status" has 5 matches and no swaps, so (5/5 + 5/6 + 5/5) / 3 is about 0.94.
    double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions) / 2.0) / m) /
           3.0;
}

// Returns the closest candidate, or nothing when none scores above 0.7. The comparison is strict,
// so of two equal scores the earlier candidate stays.
std::optional<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    double best_score = 0.7;
    for (const auto& candidate : candidates) {
        double score = jaro(word, candidate);
        if (score > best_score) {
            best_score = score;
            best = candidate;
        }
    }
    return best;
}

// The common shape of each refusal: the error, an optional tip, the usage line of the command in
// `lineage`, and a pointer to --help, with exit code 2.
Stop refusal(std::string_view program, const Lineage& lineage, std::string_view message,
             const std::optional<std::string>& tip = std::nullopt) {
    std::string out = fmt::format("error: {}\n", message);
    if (tip) out += fmt::format("\n  tip: {}\n", *tip);
    out += fmt::format("\n{}\n\nFor more information, try '--help'.\n", usage_of(program, lineage));
    return Stop{2, std::move(out)};
}

// A word where `offered`'s subcommands go that names none of them, with the closest one
// as a tip.
Stop unrecognized_subcommand(std::string_view program, const Lineage& lineage, const std::string& word,
                             const Node& offered) {
    // `offered` is passed apart from `lineage` because they can differ: for `help apps lst` the
    // usage line is that of `help`, while the suggestions come from `apps`. Hidden subcommands are
    // never suggested.
    auto tip = similar(word, visible_names(offered));
    return refusal(program, lineage, fmt::format("unrecognized subcommand '{}'", word),
                   tip ? std::optional(fmt::format("a similar subcommand exists: '{}'", *tip)) : std::nullopt);
}

std::string shown_option(const Opt& option) {
    return option.value.empty() ? option.name : fmt::format("{} <{}>", option.name, option.value);
}

// ---- the CLI11 side ----

// A flag's value when given bare. Flags refuse any other value, so "--managed=yes" fails in
// the parser instead of counting as the flag.
constexpr const char* kFlagValue = "given";

// Ties one node of the table to the CLI11 objects made for it. The pointers own nothing: the nodes
// belong to the static grammar, the apps and options to the parser's CLI11 app, and the Bound
// objects to bounds_.
struct Bound {
    CLI::App* app = nullptr;
    const Node* node = nullptr;
    Bound* parent = nullptr;
    std::vector<Bound*> children;
    std::map<std::string, CLI::Option*> options;  // by long name
    std::vector<std::pair<const Positional*, CLI::Option*>> positionals;
    std::vector<Opt> declared;  // options_of(node)
};

// Handles one command line. The constructor mirrors the table into CLI11; parse() prepares the
// arguments, lets CLI11 sort them, and words the outcome from the table. CLI11 keeps its counts
// inside the app, so a new parser is made for each call.
class Parser {
public:
    explicit Parser(std::string program) : program_(std::move(program)), app_(grammar().about, kProgram) {
        // Set before bind(), because CLI11 subcommands take over the help flag from their parent
        // when they are created.
        app_.set_help_flag("-h,--help", "Print help");
        // Thrown through CLI11 and caught in parse(). It is added to the top app only, so `-V`
        // after a command is an unexpected argument.
        app_.add_flag_callback("-V,--version", [] { throw CLI::CallForVersion(version_text(), 0); }, "Print version");
        bind(app_, grammar(), nullptr, true);
    }

    std::variant<Cli, Stop> parse(std::span<const std::string> args) {
        std::vector<std::string> tokens = prepared(args);
        // CLI11 takes a vector of arguments in reverse and reads from its back.
        std::reverse(tokens.begin(), tokens.end());
        try {
            // Help, version and the two specific errors all derive from ParseError, so the general
            // handler has to come last. Once CLI11 is content, finish() makes the checks that were
            // kept from it.
            app_.parse(tokens);
        } catch (const CLI::CallForHelp&) {
            return help_requested();
        } catch (const CLI::CallForVersion&) {
            return Stop{0, version_text()};
        } catch (const CLI::RequiredError&) {
            if (auto missing = missing_positional()) return *missing;
            return refusal(program_, lineage(chain().back()), "a required argument was not provided");
        } catch (const CLI::ArgumentMismatch& error) {
            return mismatch(error.what(), args);
        } catch (const CLI::ParseError& error) {
            return refusal(program_, lineage(chain().back()), error.what());
        }
        return finish();
    }

private:
    // Recurses through the table. A Bound is stored before its children are made, so the first in
    // bounds_ is the top level. Each sits in its own allocation, so the pointers stay valid as the
    // vector grows.
    void bind(CLI::App& app, const Node& node, Bound* parent, bool top) {
        auto bound = std::make_unique<Bound>();
        Bound* self = bound.get();
        self->app = &app;
        self->node = &node;
        self->parent = parent;
        if (parent) parent->children.push_back(self);
        bounds_.push_back(std::move(bound));

        app.allow_extras();
        // No minimum, so that a missing subcommand reaches finish() and is worded there. The
        // maximum of one means a parse follows a single path down the tree, which chain() depends
        // on.
        app.require_subcommand(0, 1);
        for (const auto& positional : node.positionals) {
            if (positional.many) continue;  // the help command's words arrive as extras
            // Being required makes CLI11 throw when it is missing, and missing_positional() then
            // finds out which one it was.
            CLI::Option* option = app.add_option(positional.name)->required();
            self->positionals.emplace_back(&positional, option);
        }
        self->declared = options_of(node, top);
        for (const auto& declared : self->declared) {
            // Flags get a fixed value and refuse an override. Options with a value keep every
            // occurrence, so that misused_options() can count repeats and word that refusal
            // itself.
            CLI::Option* option =
                declared.value.empty()
                    ? app.add_flag(fmt::format("{}{{{}}}", declared.name, kFlagValue))->disable_flag_override()
                    : app.add_option(declared.name)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            self->options[declared.name] = option;
        }
        for (const auto& sub : node.subs) bind(*app.add_subcommand(sub.name, sub.about), sub, self, false);
    }

    // "--name=" with nothing after the sign names an empty value; CLI11 would take the next
    // argument instead. Flags written that way get a value they refuse.
    std::vector<std::string> prepared(std::span<const std::string> args) const {
        // Starts at 1 because the first argument is the program's name.
        std::vector<std::string> out;
        bool positional_only = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Only "--x=" and longer forms need care. After a bare "--" everything is a plain
            // word, so even "--name=" passes through unchanged.
            if (positional_only || arg.size() < 4 || !arg.starts_with("--") || !arg.ends_with("=")) {
                if (arg == "--") positional_only = true;
                out.push_back(arg);
                continue;
            }
            std::string name = arg.substr(0, arg.size() - 1);
            if (takes_value(name)) {
                // "--name=" becomes the two arguments "--name" and an empty text.
                out.push_back(name);
                out.emplace_back();
            } else {
                // "--managed=" becomes "--managed=-", which the flag refuses. mismatch() looks up
                // the value in the original arguments, so the added dash doesn't show in that
                // message.
                out.push_back(arg + "-");
            }
        }
        return out;
    }

    // Looks through all commands, whichever one is being called, and the first match decides. A
    // name must therefore not be a flag in one command and take a value in another.
    bool takes_value(std::string_view name) const {
        for (const auto& bound : bounds_)
            for (const auto& option : bound->declared)
                if (option.name == name) return !option.value.empty();
        return false;
    }

    // The commands that were actually entered, from the top down: `apps add X` gives the top,
    // `apps` and `add`. It always holds at least the top, so front() and back() are valid for the
    // callers.
    std::vector<Bound*> chain() const {
        std::vector<Bound*> out{bounds_.front().get()};
        while (true) {
            Bound* current = out.back();
            Bound* next = nullptr;
            for (Bound* child : current->children)
                if (child->app->parsed() > 0) next = child;
            if (next == nullptr) return out;
            out.push_back(next);
        }
    }

    // Follows the parents upwards and inserts each at the front, giving the order from the top
    // down that usage_of() expects.
    static Lineage lineage(const Bound* bound) {
        Lineage out;
        for (const Bound* b = bound; b != nullptr; b = b->parent) out.insert(out.begin(), b->node);
        return out;
    }

    // The deepest command on which the flag was given decides whose help is shown, so `apps add
    // --help` explains `add`.
    Stop help_requested() const {
        auto all = chain();
        const Bound* asked = all.front();
        for (const Bound* bound : all)
            if (bound->app->get_help_ptr() != nullptr && bound->app->get_help_ptr()->count() > 0) asked = bound;
        return Stop{0, help_of(program_, lineage(asked))};
    }

    // Looks from the deepest command upwards and names the first argument without a value. When
    // nothing is found the caller falls back to a general message.
    std::optional<Stop> missing_positional() const {
        auto all = chain();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            for (const auto& [positional, option] : (*it)->positionals)
                if (option->count() == 0)
                    return refusal(
                        program_, lineage(*it),
                        fmt::format("the following required arguments were not provided:\n  <{}>", positional->name));
        return std::nullopt;
    }

    Stop mismatch(std::string_view message, std::span<const std::string> args) const {
        // CLI11 reports both a flag with a value and an option without one through this error, so
        // the two are told apart by the message text. Text that fits neither is shown as it came.
        Lineage where = lineage(chain().back());
        // Has to agree word for word with CLI11's message. If the library words it differently,
        // the refusal falls through to the lines below.
        constexpr std::string_view kOverride = " was given a disallowed flag override";
        if (message.ends_with(kOverride)) {
            std::string flag(message.substr(0, message.size() - kOverride.size()));
            if (!flag.starts_with("-")) flag = "--" + flag;
            std::string value;
            // Reads the value from the arguments as typed, not from the prepared ones. For
            // "--managed=yes" this finds "yes".
            for (std::size_t i = 1; i < args.size(); ++i)
                if (args[i].starts_with(flag + "=")) {
                    value = args[i].substr(flag.size() + 1);
                    break;
                }
            return refusal(program_, where,
                           fmt::format("unexpected value '{}' for '{}' found; no more were expected", value, flag));
        }
        // What stands before the first colon is taken as the option's name; without a colon it is
        // the whole message, which then matches no option.
        std::string name(message.substr(0, message.find(':')));
        for (const auto& option : globals_and_own(chain().back()))
            if (option.name == name)
                return refusal(program_, where,
                               fmt::format("a value is required for '{}' but none was supplied", shown_option(option)));
        return refusal(program_, where, message);
    }

    // The command's own options come first, followed by those of its parents.
    static std::vector<Opt> globals_and_own(const Bound* bound) {
        std::vector<Opt> out;
        for (const Bound* b = bound; b != nullptr; b = b->parent)
            out.insert(out.end(), b->declared.begin(), b->declared.end());
        return out;
    }

    // Asks for this command's leftovers only, not those of its subcommands, so each extra is
    // looked at once and at the level where it was left. The separator "--" is no argument and is
    // dropped.
    static std::vector<std::string> extras_of(const Bound* bound) {
        std::vector<std::string> out;
        for (auto& extra : bound->app->remaining(false))
            if (extra != "--") out.push_back(extra);
        return out;
    }

    // Goes from the deepest command upwards and refuses the first extra it meets. The usage line
    // is always that of the deepest command, even when the extra was left further up.
    std::optional<Stop> unexpected(const std::vector<Bound*>& all) const {
        const Bound* deepest = all.back();
        Lineage where = lineage(deepest);
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            for (const auto& extra : extras_of(*it)) {
                bool word = !extra.starts_with("-");
                // The help command takes command words; only options are unexpected there.
                if (is_help_command(*deepest->node) && word && *it == deepest) continue;
                // Where a subcommand could stand, an unknown word is taken for a misspelt one:
                // `apps lst` suggests `list`. A command without subcommands treats it as an
                // argument too many.
                if (word && !deepest->node->subs.empty())
                    return unrecognized_subcommand(program_, where, extra, *deepest->node);
                std::optional<std::string> tip;
                if (extra.starts_with("--")) {
                    std::vector<std::string> names;
                    for (const auto& option : deepest->declared)
                        if (!option.hidden) names.push_back(option.name);
                    // The parser sets up help and version outside the table, so they have to be
                    // added to the suggestions by hand.
                    names.push_back("--help");
                    if (deepest->parent == nullptr) names.push_back("--version");
                    // Compares the name alone: "--nmae=Bob" is measured as "--nmae" and finds
                    // "--name".
                    std::string typed = extra.substr(0, extra.find('='));
                    if (auto found = similar(typed, names))
                        tip = fmt::format("a similar argument exists: '{}'", *found);
                }
                return refusal(program_, where, fmt::format("unexpected argument '{}' found", extra), tip);
            }
        }
        return std::nullopt;
    }

    std::optional<Stop> misused_options(const std::vector<Bound*>& all) const {
        // Counts are kept per command. The same option given once before and once after the
        // command word is therefore no repeat, and record() settles which one holds.
        for (const Bound* bound : all) {
            Lineage where = lineage(bound);
            for (const auto& declared : bound->declared) {
                CLI::Option* option = bound->options.at(declared.name);
                if (option->count() > 1)
                    return refusal(program_, where,
                                   fmt::format("the argument '{}' cannot be used multiple times", shown_option(declared)));
                // A flag carries only its fixed value, so there is nothing more to check. Past
                // this line the option was given exactly once.
                if (option->count() == 0 || declared.value.empty()) continue;
                const std::string& value = option->results().back();
                // An empty folder is refused here; other options pass this check with an empty
                // value.
                if (declared.name == "--home" && value.empty())
                    return refusal(program_, where,
                                   fmt::format("a value is required for '{}' but none was supplied", shown_option(declared)));
                if (declared.text && !text::valid_utf8(value))
                    return refusal(program_, where, "invalid UTF-8 was detected in one or more arguments");
            }
            // Arguments have no exemption like --home's: the PATH of `apps add` must be valid
            // UTF-8 as well.
            for (const auto& [positional, option] : bound->positionals)
                if (option->count() > 0 && !text::valid_utf8(option->results().back()))
                    return refusal(program_, where, "invalid UTF-8 was detected in one or more arguments");
        }
        return std::nullopt;
    }

    std::variant<Cli, Stop> finish() const {
        auto all = chain();
        // The order decides which mistake is reported. A misspelt command such as `rnu` is caught
        // here with a suggestion, before the check below could complain that no subcommand was
        // given.
        if (auto stop = unexpected(all)) return *stop;
        if (auto stop = misused_options(all)) return *stop;

        const Bound* deepest = all.back();
        if (deepest->node->sub_required) {
            // Only a command below the top, given without any option, answers with its full help.
            // The bare program, or `service` with an option, gets the short refusal that lists the
            // subcommands. Both exit with 2.
            bool bare = deepest->parent != nullptr && extras_of(deepest).empty();
            for (const auto& [name, option] : deepest->options) bare = bare && option->count() == 0;
            // `service` alone shows what it can do, as a refusal.
            if (bare) return Stop{2, help_of(program_, lineage(deepest))};
            std::string name = program_;
            for (std::size_t i = 1; i < all.size(); ++i) name += " " + all[i]->node->name;
            return refusal(program_, lineage(deepest),
                           fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", name,
                                       fmt::join(visible_names(*deepest->node), ", ")));
        }
        // The second entry is sure to exist: the top level requires a subcommand, so a chain of
        // one has returned above.
        if (is_help_command(*all[1]->node)) return help_command(all[1]);
        return record(all);
    }

    std::variant<Cli, Stop> help_command(const Bound* help) const {
        // Walks the words down the table: `help apps add` ends at `add`, and `help` alone stays at
        // the top. Hidden subcommands can be reached this way too. The first word that fits
        // nothing is refused.
        Lineage lineage_of{&grammar()};
        for (const auto& word : extras_of(help)) {
            const Node* next = nullptr;
            for (const auto& sub : lineage_of.back()->subs)
                if (sub.name == word) next = &sub;
            if (next == nullptr) return unrecognized_subcommand(program_, lineage(help), word, *lineage_of.back());
            lineage_of.push_back(next);
        }
        return Stop{0, help_of(program_, lineage_of)};
    }

    // Empty both when the command doesn't know the option and when it wasn't given, so callers can
    // ask any command for any name.
    static std::optional<std::string> value(const Bound* bound, const std::string& name) {
        auto found = bound->options.find(name);
        if (found == bound->options.end() || found->second->count() == 0) return std::nullopt;
        return found->second->results().back();
    }

    static bool flag(const Bound* bound, const std::string& name) {
        auto found = bound->options.find(name);
        return found != bound->options.end() && found->second->count() > 0;
    }

    // Only for commands whose table entry has such an argument; at() throws otherwise. CLI11 has
    // enforced that it was given, so there is a result to read.
    static std::string positional(const Bound* bound, std::size_t index = 0) {
        return bound->positionals.at(index).second->results().back();
    }

    static Cli record(const std::vector<Bound*>& all) {
        // Runs after all checks, so it only translates. Going from the top down lets the inner
        // option win: `--workspace a status --workspace b` ends with b. --managed counts wherever
        // it was given.
        Cli cli;
        for (const Bound* bound : all) {
            if (auto home = value(bound, "--home")) cli.home = fs::path(*home);
            if (auto workspace = value(bound, "--workspace")) cli.workspace = *workspace;
            if (flag(bound, "--managed")) cli.managed = true;
        }
        const Bound* command = all.at(1);
        const Bound* sub = all.size() > 2 ? all[2] : nullptr;
        const std::string& word = command->node->name;
        const std::string none;
        // Empty when no subcommand was given, which matches none of the comparisons below.
        const std::string& sub_word = sub ? sub->node->name : none;

        if (word == "pair") {
            cli.command = cmd::Pair{positional(command), value(command, "--name"), flag(command, "--no-browser"),
                                    flag(command, "--no-run")};
        } else if (word == "run") {
            cli.command = cmd::Run{};
        } else if (word == "status") {
            cli.command = cmd::Status{};
        } else if (word == "apps") {
            // Without a subcommand `command` stays unset, which apps_command() treats as `list`.
            cmd::Apps apps;
            if (sub_word == "list") apps.command = apps_cmd::List{};
            else if (sub_word == "add") apps.command = apps_cmd::Add{positional(sub), value(sub, "--name")};
            else if (sub_word == "remove") apps.command = apps_cmd::Remove{positional(sub)};
            else if (sub_word == "restore") apps.command = apps_cmd::Restore{positional(sub)};
            cli.command = apps;
        } else if (word == "actions") {
            cli.command = cmd::Actions{};
        } else if (word == "rename") {
            cli.command = cmd::Rename{positional(command)};
        } else if (word == "unpair") {
            cli.command = cmd::Unpair{};
        } else if (word == "update") {
            cli.command = cmd::Update{flag(command, "--check")};
        } else if (word == "service") {
            // The starting value serves `service status`. A bare `service` never gets here,
            // because finish() has already refused it.
            ServiceCommand service = service_cmd::Status{};
            if (sub_word == "install") service = service_cmd::Install{value(sub, "--user")};
            else if (sub_word == "uninstall") service = service_cmd::Uninstall{};
            else if (sub_word == "run") service = service_cmd::Run{};
            cli.command = cmd::Service{service};
        } else {
            // Takes every word not named above, which today is `agents` alone, since `help` has
            // been answered before. A new command in the table needs its own branch here, or it
            // would be recorded as this one. Without a subcommand `command` stays unset.
            cmd::Agents agents;
            if (sub_word == "status") agents.command = agents_cmd::Status{};
            else if (sub_word == "link") agents.command = agents_cmd::Link{positional(sub)};
            else if (sub_word == "unlink") agents.command = agents_cmd::Unlink{positional(sub)};
            else if (sub_word == "on") agents.command = agents_cmd::On{};
            else if (sub_word == "off") agents.command = agents_cmd::Off{};
            cli.command = agents;
        }
        return cli;
    }

    std::string program_;
    CLI::App app_;
    // Keeps each Bound alive, and at a fixed address, for as long as the parser itself.
    std::vector<std::unique_ptr<Bound>> bounds_;
};

}  // namespace

// Help and usage show the name the program was called by, without its folder. An empty argument
// list, or a path that ends in a slash and so has no file name, falls back to the fixed name.
std::string program_name(std::span<const std::string> args) {
    if (args.empty()) return kProgram;
    std::string name = fs::path(args.front()).filename().string();
    return name.empty() ? std::string(kProgram) : name;
}

// Matches whole words against a few fixed options and the top-level commands. Words that only have
// a meaning further down, such as `add`, don't count.
bool is_command_word(std::string_view word) {
    for (std::string_view fixed : {"-h", "-V", "--help", "--version", "--home", "--managed"})
        if (word == fixed) return true;
    const auto& commands = grammar().subs;
    return std::any_of(commands.begin(), commands.end(), [&](const Node& command) { return command.name == word; });
}

std::variant<Cli, Stop> parse(std::span<const std::string> args) {
    try {
        Parser parser(program_name(args));
        return parser.parse(args);
    } catch (const std::exception& error) {
        // Building the grammar cannot fail with the table above; should CLI11 think
        // otherwise, the command still cannot start.
        return Stop{2, fmt::format("error: {}\n", error.what())};
    }
}

// A lineage holding just the top node, which makes help_of() add the --version row.
std::string top_help(std::string_view program) { return help_of(program, Lineage{&grammar()}); }

std::string version_text() { return VESPAROL_HELPER_VERSION_TEXT; }

}  // namespace vesparol_helper::cli

/*
 * Finds the applications on this computer and keeps the person's own list of them. detect expands
 * the path patterns of the built-in catalogue and of the workspace's definitions, turns each hit
 * into an App through app_at, and appends the person's entries. It then drops repeated paths,
 * makes the ids unique and settles the names, in that order, since each step works on what the one
 * before it left. Workspace patterns are walked inside a fence of folders and within limits, and
 * each hit is checked again by workspace_may_offer. add, hide, remove and restore each load the
 * stored record, change it and save it whole.
 */
#include "src/apps.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "src/icons.hpp"
#include "src/lib.hpp"
#include "common/system.hpp"

namespace vesparol_helper::apps {

namespace system = vesparol_common::system;

namespace text = vesparol_common::text;
namespace json = vesparol_common::json;
namespace files = vesparol_common::files;

namespace {

// Compared by range rather than with std::isdigit, so no locale matters and the bytes of a UTF-8
// character, negative where char is signed, are simply not digits.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The last component of a path written as text; trailing slashes do not count, and "."
// or ".." name no file.
std::string_view file_name_of(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    // "/Applications/Maya.app/" gives "Maya.app". A lone "/" is left alone by the loop above, and
    // what follows its slash is empty, so it names nothing either.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    return name;
}

// A leading dot starts a hidden name, not an extension.
std::string_view stem_of(std::string_view name) {
    // The last dot counts, so the version in "Nuke15.0v4.app" survives: the stem is "Nuke15.0v4".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string_view extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// stat follows links, so a link whose target is gone counts as nothing there.
bool status_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// "Maya2024" reads "Maya 2024": a blank goes in where the first digit follows a letter.
std::string label_of(std::string_view stem) {
    // Only the first digit is looked at: in "NukeX15.0v4" it follows the X, which gives "NukeX
    // 15.0v4". "Maya 2024" has a blank before the digit and stays as it is.
    auto digit = std::ranges::find_if(stem, is_ascii_digit);
    if (digit == stem.end() || digit == stem.begin() || !is_ascii_letter(*(digit - 1))) return std::string(stem);
    auto at = static_cast<std::size_t>(digit - stem.begin());
    return fmt::format("{} {}", stem.substr(0, at), stem.substr(at));
}

// Is `path` strictly below `folder`, component by component?
bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty last component of a folder written with a trailing slash
        if (p == path.end() || *p != *f) return false;
    }
    // Something must be left of the path once the folder's components are used up, so a folder is
    // not inside itself.
    return p != path.end();
}

// ---- Info.plist, XML form ----
//
// Only what the top-level dictionary's text values need: no entity declarations, no
// external references, nothing fetched. Anything unexpected ends the read with nothing.
class PlistReader {
public:
    // The reader keeps a view, so the text must outlive it. A second question needs a new reader,
    // because reading goes on from where the first one stopped.
    explicit PlistReader(std::string_view xml) : s_(xml) {}

    // Walks the dictionary once from front to back, taking a key and then its value each round.
    // The answer is given only after the dictionary's end tag, so a malformed entry behind the
    // wanted key still makes the whole read come to nothing.
    std::optional<std::string> string_value(std::string_view wanted) {
        // A byte order mark would otherwise stand where the first markup is expected and fail the
        // read.
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        if (!skip_misc() || !skip_doctype() || !skip_misc()) return std::nullopt;
        auto plist = tag();
        if (!plist || plist->end || plist->empty || plist->name != "plist") return std::nullopt;
        if (!skip_misc()) return std::nullopt;
        auto dict = tag();
        if (!dict || dict->end || dict->name != "dict" || dict->empty) return std::nullopt;

        // A key named twice: the later value counts, as when the dictionary is built.
        std::optional<std::string> found;
        while (true) {
            if (!skip_misc()) return std::nullopt;
            auto key_tag = tag();
            if (!key_tag) return std::nullopt;
            // An end tag is accepted only where a key could begin; after a key it is refused below
            // as a missing value.
            if (key_tag->end) {
                if (key_tag->name != "dict") return std::nullopt;
                break;
            }
            if (key_tag->name != "key") return std::nullopt;
            std::string key;
            // "<key/>" has no end tag to read up to, so it stands for an empty key.
            if (!key_tag->empty) {
                auto content = text_until_end("key");
                if (!content) return std::nullopt;
                key = std::move(*content);
            }
            if (!skip_misc()) return std::nullopt;
            auto value_tag = tag();
            if (!value_tag || value_tag->end) return std::nullopt;
            if (value_tag->name == "string") {
                std::string value;
                if (!value_tag->empty) {
                    auto content = text_until_end("string");
                    if (!content) return std::nullopt;
                    value = std::move(*content);
                }
                if (key == wanted) found = std::move(value);
            } else {
                // A value of another type is passed over whole, so the keys of a nested dictionary
                // are not mistaken for top-level ones.
                if (!value_tag->empty && !skip_element(value_tag->name)) return std::nullopt;
                // The later value counts even when it is not text, so it takes back a string found
                // earlier under the same key.
                if (key == wanted) found.reset();
            }
        }
        return found;
    }

private:
    // tag() refuses "</name/>", so `end` and `empty` are not both set in a tag it returns.
    struct Tag {
        std::string name;
        bool end = false;
        bool empty = false;  // <name/>
    };

    // pos_ is at most the text's size, because every move ends at or just behind a character that
    // was found; substr therefore does not throw.
    bool at(std::string_view literal) const { return s_.substr(pos_).starts_with(literal); }

    // Leaves pos_ unmoved when the literal is not found; the callers then give up the whole read.
    bool skip_past(std::string_view literal) {
        auto found = s_.find(literal, pos_);
        if (found == std::string_view::npos) return false;
        pos_ = found + literal.size();
        return true;
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
    }

    // White space, comments and processing instructions between elements.
    bool skip_misc() {
        // The three kinds may follow each other in any mix, so the loop runs until none is next.
        // Each round but the last consumes something, so it ends.
        while (true) {
            skip_space();
            if (at("<!--")) {
                if (!skip_past("-->")) return false;
            } else if (at("<?")) {
                if (!skip_past("?>")) return false;
            } else {
                return true;
            }
        }
    }

    // An internal subset could declare entities; plists never have one, so it is refused.
    bool skip_doctype() {
        // A missing DOCTYPE is fine; only one that cannot be passed over fails.
        if (!at("<!DOCTYPE")) return true;
        auto end = markup_end(true);
        if (!end) return false;
        pos_ = *end + 1;
        return true;
    }

    // The '>' that closes the markup begun before pos_, passing over quoted values; with
    // `refuse_subset`, a '[' (an internal subset) ends the search without one.
    std::optional<std::size_t> markup_end(bool refuse_subset) const {
        // Remembers which quote is open, so the '>' in a="x>y" does not close the tag and an
        // apostrophe inside double quotes does not end the value.
        char quote = 0;
        for (std::size_t i = pos_; i < s_.size(); ++i) {
            char c = s_[i];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (refuse_subset && c == '[') {
                return std::nullopt;
            } else if (c == '>') {
                return i;
            }
        }
        return std::nullopt;
    }

    // Reads one start, end or self-closing tag at pos_ and stops just behind its '>'. Attributes
    // are passed over and not kept. After a failure pos_ may stand inside the tag, so reading
    // cannot go on from there.
    std::optional<Tag> tag() {
        if (!at("<") || at("<!") || at("<?")) return std::nullopt;
        Tag t;
        ++pos_;
        if (at("/")) {
            t.end = true;
            ++pos_;
        }
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != '>' && s_[pos_] != '/' && s_[pos_] != ' ' && s_[pos_] != '\t' &&
               s_[pos_] != '\r' && s_[pos_] != '\n')
            ++pos_;
        t.name = std::string(s_.substr(start, pos_ - start));
        if (t.name.empty()) return std::nullopt;
        auto end = markup_end(false);
        if (!end) return std::nullopt;
        // The name is not empty, so there is a character before the '>'. For "<true/>" it is the
        // slash at which the name stopped.
        t.empty = s_[*end - 1] == '/';
        pos_ = *end + 1;
        if (t.end && t.empty) return std::nullopt;
        return t;
    }

    // Called with pos_ on the '&'. Knows the five names XML predefines and numeric references; any
    // other name fails, since declarations are not read.
    bool entity(std::string& out) {
        auto semi = s_.find(';', pos_);
        // Bounds the name, so a stray '&' does not pair with a ';' far behind it. In "&#x1F600;"
        // the distance is 8, well within the bound.
        if (semi == std::string_view::npos || semi - pos_ > 12) return false;
        std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            // XML allows only the small x here: in "&#X41;" the X is taken for a decimal digit and
            // refused.
            bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            std::uint32_t value = 0;
            for (char c : digits) {
                int d;
                if (is_ascii_digit(c)) d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else return false;
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                // Tested after each digit, so the value before the next one is at most 0x10FFFF;
                // times 16 plus 15 that is 0x10FFFFF, and 32 bits cannot overflow however many
                // digits follow.
                if (value > 0x10FFFF) return false;
            }
            // Surrogates are not characters and have no UTF-8 form, and a NUL would cut short any
            // path built from the value.
            if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
            text::append_utf8(out, static_cast<char32_t>(value));
        } else {
            return false;
        }
        return true;
    }

    // Character data up to the element's end tag, which is consumed.
    std::optional<std::string> text_until_end(std::string_view name) {
        // Joins plain text, entities and CDATA in order: "a&amp;<![CDATA[<b>]]>" gives "a&<b>". A
        // child element is an error, because the first tag met must be the end tag of `name`.
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '&') {
                if (!entity(out)) return std::nullopt;
            } else if (c != '<') {
                out += c;
                ++pos_;
            } else if (at("<![CDATA[")) {
                auto end = s_.find("]]>", pos_);
                if (end == std::string_view::npos) return std::nullopt;
                // The 9 is the length of "<![CDATA[". The content is copied as it stands, without
                // resolving entities.
                out += s_.substr(pos_ + 9, end - pos_ - 9);
                pos_ = end + 3;
            } else if (at("<!--")) {
                if (!skip_past("-->")) return std::nullopt;
            } else {
                auto closing = tag();
                if (!closing || !closing->end || closing->name != name) return std::nullopt;
                return out;
            }
        }
        // The text ran out before the end tag: a truncated file yields nothing rather than half a
        // value.
        return std::nullopt;
    }

    // Passes over the rest of an element whose start tag was read, checking that its tags nest.
    bool skip_element(std::string name) {
        // The open elements are kept in a vector instead of by recursion, so a deeply nested file
        // costs heap memory and not call stack.
        std::vector<std::string> open{std::move(name)};
        while (!open.empty()) {
            // Jumps from one '<' to the next, so character data is neither kept nor checked here,
            // not even its entities.
            auto next = s_.find('<', pos_);
            if (next == std::string_view::npos) return false;
            pos_ = next;
            if (at("<!--")) {
                if (!skip_past("-->")) return false;
            } else if (at("<![CDATA[")) {
                if (!skip_past("]]>")) return false;
            } else if (at("<?")) {
                if (!skip_past("?>")) return false;
            } else {
                auto t = tag();
                if (!t) return false;
                if (t->end) {
                    if (t->name != open.back()) return false;
                    open.pop_back();
                } else if (!t->empty) {
                    open.push_back(std::move(t->name));
                }
            }
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Workspace definitions are only ever bundles inside the folders applications live in.
std::vector<fs::path> offer_folders(const Roots& roots) {
    // Both the fence that detect hands to expand_within and the check in workspace_may_offer are
    // built from this list, so a key added here widens both.
    std::vector<fs::path> folders;
    for (std::string_view name : {"apps", "home"}) {
        if (auto it = roots.find(name); it != roots.end())
            folders.insert(folders.end(), it->second.begin(), it->second.end());
    }
    return folders;
}

}  // namespace

// Judges the name alone, without looking at the disk. Case counts, so "Maya.APP" is no bundle, and
// neither is ".app", whose leading dot starts a hidden name.
bool is_bundle(std::string_view path) { return extension_of(file_name_of(path)) == "app"; }

// Only these fields go out; the arguments, environment, source and document flag of an App are
// left behind. The icon key is absent, not empty, when there is none.
Json to_json(const App& app) {
    Json out = Json::object();
    out["id"] = app.id;
    out["app"] = app.app;
    out["name"] = app.name;
    out["version"] = app.version;
    out["path"] = app.path;
    if (!app.icon.empty()) out["icon"] = app.icon;
    return out;
}

const std::vector<Known>& catalogue() {
    // Built on the first call and kept until the process ends, so references to the rows stay
    // valid. A name in braces is a key of roots(), and a '*' matches within one path segment only.
    static const std::vector<Known> rows = {
        {"maya", "Maya", {"{apps}/Autodesk/maya*/Maya.app"}, {"{pf}/Autodesk/Maya*/bin/maya.exe"},
         {"/usr/autodesk/maya*/bin/maya"}, false},
        {"nuke", "Nuke", {"{apps}/Nuke*/Nuke*.app"}, {"{pf}/Nuke*/Nuke*.exe"}, {"/usr/local/Nuke*/Nuke*", "/opt/Nuke*/Nuke*"},
         false},
        {"houdini", "Houdini", {"{apps}/Houdini/Houdini*/Houdini FX*.app"},
         {"{pf}/Side Effects Software/Houdini *.*/bin/houdini.exe"}, {"/opt/hfs*/bin/houdini"}, false},
        {"blender", "Blender", {"{apps}/Blender.app"}, {"{pf}/Blender Foundation/Blender */blender.exe"},
         {"/usr/bin/blender", "/snap/bin/blender", "/opt/blender*/blender"}, false},
        {"photoshop", "Photoshop", {"{apps}/Adobe Photoshop */Adobe Photoshop *.app"},
         {"{pf}/Adobe/Adobe Photoshop */Photoshop.exe"}, {}, true},
        {"after_effects", "After Effects", {"{apps}/Adobe After Effects */Adobe After Effects *.app"},
         {"{pf}/Adobe/Adobe After Effects */Support Files/AfterFX.exe"}, {}, true},
        {"resolve", "DaVinci Resolve", {"{apps}/DaVinci Resolve/DaVinci Resolve.app"},
         {"{pf}/Blackmagic Design/DaVinci Resolve/Resolve.exe"}, {"/opt/resolve/bin/resolve"}, true},
        {"excel", "Excel", {"{apps}/Microsoft Excel.app"},
         {"{pf}/Microsoft Office/root/Office16/EXCEL.EXE", "{pf86}/Microsoft Office/root/Office16/EXCEL.EXE"}, {}, true},
        {"word", "Word", {"{apps}/Microsoft Word.app"},
         {"{pf}/Microsoft Office/root/Office16/WINWORD.EXE", "{pf86}/Microsoft Office/root/Office16/WINWORD.EXE"}, {},
         true},
        {"powerpoint", "PowerPoint", {"{apps}/Microsoft PowerPoint.app"},
         {"{pf}/Microsoft Office/root/Office16/POWERPNT.EXE", "{pf86}/Microsoft Office/root/Office16/POWERPNT.EXE"}, {},
         true},
        {"numbers", "Numbers", {"{apps}/Numbers.app"}, {}, {}, true},
        {"libreoffice", "LibreOffice", {"{apps}/LibreOffice.app"}, {"{pf}/LibreOffice/program/soffice.exe"},
         {"/usr/bin/libreoffice", "/usr/bin/soffice"}, true},
    };
    return rows;
}

Roots roots() {
    auto programs = system::programs();
    std::optional<fs::path> person;
    // Three cases: no value asks config for the home folder, a non-empty value is that folder, and
    // an empty value means there is no person, which leaves only the shared applications folder.
    if (programs.user_home) {
        if (!programs.user_home->empty()) person = fs::path(*programs.user_home);
    } else {
        person = config::user_home();
    }

    Roots out;
    std::vector<fs::path> apps{fs::path(programs.applications)};
    if (person) apps.push_back(*person / "Applications");
    out.emplace("apps", std::move(apps));
    // The key is present even without a person, with no folders under it, so "~/" and "{home}"
    // patterns then expand to nothing.
    out.emplace("home", person ? std::vector<fs::path>{*person} : std::vector<fs::path>{});
    // These two variables are set by Windows; elsewhere the fixed path keeps the key defined, and
    // patterns under it match only if such a folder exists.
    const char* pf = std::getenv("ProgramFiles");
    out.emplace("pf", std::vector<fs::path>{fs::path(pf != nullptr ? pf : "C:/Program Files")});
    const char* pf86 = std::getenv("ProgramFiles(x86)");
    out.emplace("pf86", std::vector<fs::path>{fs::path(pf86 != nullptr ? pf86 : "C:/Program Files (x86)")});
    return out;
}

// Matches a whole name against one segment, ignoring case. The segment is cut at its stars: the
// first piece must begin the name, the last must end it, and those between must occur in order.
bool wildcard(std::string_view name, std::string_view segment) {
    std::string n = vesparol_common::text::unicode_lower(name);
    std::string pattern = vesparol_common::text::unicode_lower(segment);

    std::vector<std::string_view> pieces;
    std::string_view rest_pattern = pattern;
    while (true) {
        auto star = rest_pattern.find('*');
        pieces.push_back(rest_pattern.substr(0, star));
        if (star == std::string_view::npos) break;
        rest_pattern.remove_prefix(star + 1);
    }
    if (pieces.size() == 1) return n == pieces.front();

    std::string_view rest = n;
    if (!rest.starts_with(pieces.front())) return false;
    // The first piece is used up before the rest is compared, so the two ends cannot share
    // characters: "a*a" does not match "a".
    rest.remove_prefix(pieces.front().size());
    // Taking the leftmost place leaves the most text for later pieces, so no backtracking is
    // needed. "Houdini *.*" has the pieces "houdini ", "." and an empty one; on "Houdini 20.5" the
    // dot is found in "20.5", and "5" ends with the empty piece.
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        auto at = rest.find(pieces[i]);
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + pieces[i].size());
    }
    return rest.ends_with(pieces.back());
}

namespace {

// Does `whole` begin with every component of `start`? A folder written with a trailing
// slash has an empty last component, which does not count.
bool begins_with(const fs::path& whole, const fs::path& start) {
    // Unlike `inside`, a path equal to `start` counts too. An empty component moves only s, so it
    // uses up nothing of `whole`.
    auto w = whole.begin();
    for (auto s = start.begin(); s != start.end(); ++s) {
        if (s->empty()) continue;
        if (w == whole.end() || *w != *s) return false;
        ++w;
    }
    return true;
}

// One pattern's walk: the segments in order, within the limits and, when fenced, only
// towards and inside the fence's folders.
class Walker {
public:
    // The clock starts here and not at the first visit, so all bases of a pattern share one
    // deadline. An empty fence switches the fencing off.
    Walker(const std::vector<fs::path>& fence, const Limits& limits)
        : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.time), fenced_(!fence.empty()) {
        for (const auto& folder : fence) {
            std::error_code ec;
            fs::path real = fs::canonical(folder, ec);
            // A folder that cannot be resolved keeps no real path, and place_of then finds nothing
            // inside it.
            fence_.push_back({folder, ec ? std::nullopt : std::optional<fs::path>(std::move(real))});
        }
    }

    // Takes one segment per call, so the recursion is only as deep as the pattern has segments.
    // `capture` is the name matched by the first starred segment; it is handed down unchanged from
    // there.
    void visit(const fs::path& folder, std::span<const std::string> segments, const std::optional<std::string>& capture) {
        // Once a limit is passed the reason stays set, so visits still to come, those of later
        // bases included, return at once.
        if (cut) return;
        // The end of the pattern: the path must exist, and when fenced it must lie inside. Being
        // merely on the way to a fence folder was enough to walk through but is not enough to be a
        // find.
        if (segments.empty()) {
            if (status_readable(folder) && (!fenced_ || place_of(folder) == Place::Inside))
                found.push_back(Found{folder, capture});
            return;
        }
        const std::string& segment = segments.front();
        auto remaining = segments.subspan(1);
        // place_of compares a path as written, and a dot segment would let it read as one place
        // while naming another.
        if (fenced_ && (segment == "." || segment == "..")) return;
        // A segment without a star is looked up directly, not listed, so the file system's own
        // rules on case apply and the folder need not be readable. It still counts as one entry.
        if (segment.find('*') == std::string::npos) {
            if (!count()) return;
            fs::path next = folder / segment;
            if (!status_readable(next) || (fenced_ && place_of(next) == Place::Outside)) return;
            visit(next, remaining, capture);
            return;
        }

        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // A folder that cannot be listed holds no matches; it is not an error of the pattern.
        if (ec) return;
        std::vector<std::pair<std::string, std::string>> matches;  // raw name, name as text
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // After a read error the names gathered so far are still followed. After a limit they
            // are not, since `cut` makes visit return at once; finds recorded earlier stay.
            if (ec || !count()) break;
            // The raw bytes build the path, so a name that is not valid UTF-8 can still be opened;
            // the text form is only for matching and for the capture.
            std::string raw = it->path().filename().native();
            std::string shown = text::lossy_utf8(raw);
            if (wildcard(shown, segment)) matches.emplace_back(std::move(raw), std::move(shown));
        }
        // Directory order is not specified. Sorting keeps the finds, and with them the numbered
        // ids detect gives out, the same from run to run.
        std::ranges::sort(matches, {}, &std::pair<std::string, std::string>::first);
        for (const auto& [raw, shown] : matches) {
            fs::path next = folder / raw;
            if (fenced_ && place_of(next) == Place::Outside) continue;
            visit(next, remaining, capture ? capture : shown);
            if (cut) return;
        }
    }

    std::vector<Found> found;
    // Set once a limit ended the walk, worded to follow "after"; empty when the walk was complete.
    std::optional<std::string> cut;

private:
    enum class Place { Outside, OnTheWay, Inside };
    struct Fenced {
        fs::path folder;
        std::optional<fs::path> real;
    };

    // One more folder entry looked at; false (and the reason kept) once a limit is passed.
    bool count() {
        // Counts across all folders and bases of the pattern. With a limit of 3 the fourth entry
        // sets `cut`, and that entry is not used.
        if (++entries_ > limits_.entries) {
            cut = fmt::format("{} folder entries", limits_.entries);
        } else if (std::chrono::steady_clock::now() >= deadline_) {
            // Whole seconds read as such: 2000 gives "2 s", while 1500 stays "1500 ms".
            auto ms = limits_.time.count();
            cut = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
        }
        return !cut;
    }

    // Inside a fence folder, both as written and where links really lead; or a folder on
    // the way down to one.
    Place place_of(const fs::path& path) const {
        // The real path must lie in the same fence folder as the written one. A link in an offered
        // folder that leads elsewhere is therefore not inside, even if it ends in another folder
        // of the fence.
        bool on_the_way = false;
        std::optional<fs::path> real;
        for (const auto& f : fence_) {
            if (begins_with(path, f.folder)) {
                // Links are resolved at most once per call, and only for a path written inside the
                // fence. An empty path marks a failed attempt, so it is not repeated for the next
                // folder.
                if (!real) {
                    std::error_code ec;
                    real = fs::canonical(path, ec);
                    if (ec) real = fs::path();
                }
                if (f.real && !real->empty() && begins_with(*real, *f.real)) return Place::Inside;
            } else if (begins_with(f.folder, path)) {
                on_the_way = true;
            }
        }
        return on_the_way ? Place::OnTheWay : Place::Outside;
    }

    Limits limits_;
    std::chrono::steady_clock::time_point deadline_;
    bool fenced_;
    std::vector<Fenced> fence_;
    std::size_t entries_ = 0;
};

}  // namespace

// Splits the pattern into starting folders and segments and walks them. An unknown name in braces
// or a missing '}' gives an empty result with no cut reason, just like a pattern that matches
// nothing.
Expansion expand_within(std::string_view pattern, const Roots& roots, const std::vector<fs::path>& fence,
                        const Limits& limits) {
    std::string p(pattern);
    // Patterns may be written with either slash; the code below splits at '/' only.
    std::ranges::replace(p, '\\', '/');

    std::vector<fs::path> bases;
    std::string_view rest;
    if (p.starts_with('{')) {
        auto close = p.find('}');
        if (close == std::string::npos) return {};
        auto root = roots.find(std::string_view(p).substr(1, close - 1));
        if (root == roots.end()) return {};
        bases = root->second;
        rest = std::string_view(p).substr(close + 1);
    } else if (p.starts_with("~/")) {
        if (auto home = roots.find("home"); home != roots.end()) bases = home->second;
        rest = std::string_view(p).substr(2);
    } else if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') {
        bases.push_back(fs::path(fmt::format("{}/", p.substr(0, 2))));
        rest = std::string_view(p).substr(2);
    } else {
        bases.push_back(fs::path("/"));
        rest = p;
    }
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::vector<std::string> segments;
    for (std::string_view segment : text::split(rest, '/'))
        if (!segment.empty()) segments.emplace_back(segment);

    // One walker serves all the bases, so the limits hold for the whole pattern and not for each
    // base.
    Walker walker(fence, limits);
    for (const auto& base : bases) {
        // A base neither inside nor above a fence folder cannot lead to a find, so it is dropped
        // before the walk touches it. A base above one, such as "/", is kept.
        if (fence.empty() || std::ranges::any_of(fence, [&](const fs::path& f) {
                return begins_with(base, f) || begins_with(f, base);
            }))
            walker.visit(base, segments, std::nullopt);
    }
    return Expansion{std::move(walker.found), std::move(walker.cut)};
}

// The empty fence means no fence at all, which suits the catalogue's own patterns. Code that must
// confine a pattern calls expand_within with at least one folder. Why a walk was cut short is not
// passed on here.
std::vector<Found> expand(std::string_view pattern, const Roots& roots) {
    return expand_within(pattern, roots, {}).found;
}

// Takes digits, letters and dots from the first digit on, then drops the tail back to a digit:
// "Nuke15.0v4" gives "15.0v4", "2024.app" gives "2024" and "Blender 4.2 LTS" stops at the blank
// with "4.2". Without a digit the result is empty.
std::string version_in(std::string_view text) {
    auto first = std::ranges::find_if(text, is_ascii_digit);
    if (first == text.end()) return {};
    std::string out;
    for (auto it = first; it != text.end() && (is_ascii_digit(*it) || *it == '.' || is_ascii_letter(*it)); ++it)
        out += *it;
    while (!out.empty() && !is_ascii_digit(out.back())) out.pop_back();
    return out;
}

// A value that is empty or only white space is reported as missing, so callers need no check of
// their own for it.
std::optional<std::string> plist_string(std::string_view xml, std::string_view key) {
    auto value = PlistReader(xml).string_value(key);
    if (!value) return std::nullopt;
    std::string trimmed = text::trim(text::lossy_utf8(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> plist_value(const fs::path& bundle, std::string_view key) {
    fs::path file = bundle / "Contents" / "Info.plist";
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size > kMaxInfoPlistBytes) return std::nullopt;
    auto content = files::read(file);
    // The size is tested again because the file may have grown between the look at its size and
    // the read.
    if (!content || content->size() > kMaxInfoPlistBytes) return std::nullopt;
    return plist_string(*content, key);
}

std::expected<fs::path, std::string> bundle_executable(const fs::path& bundle) {
    auto name = plist_value(bundle, "CFBundleExecutable");
    if (!name) return std::unexpected(std::string("its Info.plist names no CFBundleExecutable"));
    // Anything but a plain file name could lead out of Contents/MacOS. An empty name need not be
    // handled, since plist_value gives none. Whether the file exists is not checked here.
    if (name->find('/') != std::string::npos || *name == "." || *name == "..")
        return std::unexpected(fmt::format("its CFBundleExecutable {} is not a file name", text::quoted(*name)));
    return bundle / "Contents" / "MacOS" / *name;
}

// Makes an id part: lower case, with each run of other characters as one hyphen and none at the
// ends. "After Effects 2024" becomes "after-effects-2024". Text with no usable character gives an
// empty result.
std::string slug(std::string_view text) {
    std::string lower = vesparol_common::text::unicode_lower(text);
    std::string out;
    for (std::size_t i = 0; i < lower.size();) {
        char c = lower[i];
        if (is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_') {
            out += c;
            ++i;
            continue;
        }
        // One hyphen for the whole character, however many bytes it takes.
        std::size_t at = i;
        // Bytes that do not decode are passed over one at a time, so the loop always moves on.
        if (!text::decode_at(lower, at)) at = i + 1;
        i = at;
        if (!out.ends_with('-')) out += '-';
    }
    std::string_view trimmed = out;
    while (trimmed.starts_with('-')) trimmed.remove_prefix(1);
    while (trimmed.ends_with('-')) trimmed.remove_suffix(1);
    return std::string(trimmed);
}

// A version caught by the pattern goes into name, id and version: "Nuke15.0v4" gives "Nuke 15.0v4"
// and "nuke-15.0v4". One read from Info.plist fills only the version, so the id "blender" survives
// an update of the bundle in place.
App app_at(std::string_view kind, std::string_view name, bool document, std::string_view source, const Found& found) {
    std::string captured = found.capture ? version_in(*found.capture) : std::string();
    std::string path = files::path_text(found.path);

    App app;
    if (!captured.empty()) app.version = captured;
    else if (is_bundle(path))
        app.version = plist_value(found.path, "CFBundleShortVersionString").value_or("");
    app.name = captured.empty() ? std::string(name) : fmt::format("{} {}", name, captured);
    // Without a captured version this is "blender-", and slug trims the hyphen.
    app.id = slug(fmt::format("{}-{}", kind, captured));
    app.app = std::string(kind);
    app.path = std::move(path);
    app.source = std::string(source);
    app.document = document;
    return app;
}

// Stricter than the fence, which also admits plain files and the offered folders themselves: the
// path must be a bundle by name, and what it really leads to must be a directory, again named as a
// bundle, strictly below an offered folder.
bool workspace_may_offer(const fs::path& path, const Roots& roots) {
    if (!is_bundle(path.native())) return false;
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_directory(real, ec) || !is_bundle(real.native())) return false;
    for (const auto& folder : offer_folders(roots)) {
        // An offered folder that does not exist is passed over, for example when the person has no
        // Applications folder of their own.
        fs::path real_folder = fs::canonical(folder, ec);
        if (!ec && inside(real, real_folder)) return true;
    }
    return false;
}

std::vector<App> detect(const fs::path& home, const std::vector<config::ConfiguredApp>& added, const Json& defined,
                        const Detection& detection) {
    // Read once, so the patterns, the fence and the later check all work with the same folders.
    Roots where = roots();
    std::vector<App> apps;

    for (const auto& row : catalogue())
        for (auto pattern : row.on_macos)
            for (const auto& found : expand(pattern, where))
                apps.push_back(app_at(row.id, row.name, row.document, "found", found));

    // Definitions that are not an array, such as null before the workspace has answered, add
    // nothing.
    if (defined.is_array()) {
        for (const auto& definition : defined) {
            if (!definition.is_object()) continue;
            auto name = definition.find("name");
            std::string id = json::text_or_empty(definition, "id");
            std::string pattern = text::trim(json::text_or_empty(definition, "macos"));
            bool document = json::text_or_empty(definition, "kind") == "document";
            // An incomplete definition is skipped by itself; those after it still count.
            if (name == definition.end() || !name->is_string() || id.empty() || pattern.empty()) continue;
            // The prefix sets workspace kinds apart from catalogue ids: the definition "7" found
            // with version 2.1 gets the id "ws-7-2.1".
            std::string kind = fmt::format("ws-{}", id);
            Expansion expanded = expand_within(pattern, where, offer_folders(where), detection.limits);
            // Reaching a limit is reported but is not a failure; the finds made before it are used
            // below.
            if (expanded.cut) {
                std::string line = fmt::format(
                    "Stopped looking for {} after {}: its pattern reaches too far, so only what was found by then is "
                    "offered.",
                    text::quoted(name->get<std::string>()), *expanded.cut);
                if (detection.say) detection.say(line);
                else log_line(log_entry(line));
            }
            for (const auto& found : expanded.found) {
                if (!workspace_may_offer(found.path, where)) continue;
                apps.push_back(app_at(kind, name->get<std::string>(), document, "workspace", found));
            }
        }
    }

    // The person's entries go in as stored: their paths are not looked up again, so one whose file
    // has gone is still listed.
    for (const auto& entry : added) {
        App app;
        app.id = entry.id;
        app.app = entry.id;
        app.name = entry.name;
        app.version = entry.version;
        app.path = entry.path;
        app.args = entry.args;
        app.source = "added";
        app.env = entry.env;
        apps.push_back(std::move(app));
    }

    // A catalogue hit wins over a workspace definition, which wins over the person's list.
    std::unordered_set<std::string> paths;
    // Paths are compared as text, so two spellings of one place both stay. This comes before the
    // ids are settled, so a dropped entry does not use up a number.
    std::erase_if(apps, [&](const App& app) { return !paths.insert(app.path).second; });

    // The first holder keeps its id and later ones are numbered from 2: two hits "nuke-15.0v4"
    // become "nuke-15.0v4" and "nuke-15.0v4-2". Only `id` changes; `app` keeps the kind, or for an
    // added entry its stored id.
    std::set<std::string, std::less<>> ids;
    for (auto& app : apps) {
        if (ids.contains(app.id)) {
            for (unsigned n = 2;; ++n) {
                std::string candidate = fmt::format("{}-{}", app.id, n);
                if (!ids.contains(candidate)) {
                    app.id = std::move(candidate);
                    break;
                }
            }
        }
        ids.insert(app.id);
    }

    // Same-named applications are told apart by their file names ("Maya 2024"), but only
    // where that gives each a label of its own.
    std::vector<std::string> names, labels;
    // Names are copied first because the loop below rewrites them; comparing with names already
    // changed would make the result depend on the order.
    for (const auto& app : apps) {
        names.push_back(app.name);
        labels.push_back(label_of(stem_of(file_name_of(app.path))));
    }
    for (std::size_t i = 0; i < apps.size(); ++i) {
        // Names the person chose are not rewritten, though they still count when another entry
        // looks for its namesakes.
        if (apps[i].source == "added" || labels[i].empty()) continue;
        std::size_t same_name = 0;
        bool same_label = false;
        for (std::size_t j = 0; j < apps.size(); ++j) {
            if (names[j] != names[i]) continue;
            ++same_name;
            if (j != i && labels[j] == labels[i]) same_label = true;
        }
        // One folder "Nuke15.0v4" may hold Nuke15.0v4.app and NukeX15.0v4.app, both named "Nuke
        // 15.0v4" after the folder. Their labels differ, so they become "Nuke 15.0v4" and "NukeX
        // 15.0v4".
        if (same_name >= 2 && !same_label) apps[i].name = labels[i];
    }

    // Comes last, so it is handed the list with duplicates gone and ids and names final.
    icons::fill(home, apps);
    return apps;
}

std::expected<config::ConfiguredApp, std::string> add(const fs::path& home, std::string_view name,
                                                      std::string_view path) {
    std::string wanted_name = text::trim(name);
    std::string wanted_path = text::trim(path);
    if (wanted_name.empty()) return std::unexpected(std::string("Give the app a name."));
    // Must come before the lookup: stat reads the path only up to a NUL and would test a shorter
    // path than the one stored.
    if (wanted_path.find('\0') != std::string::npos)
        return std::unexpected(fmt::format("The path {} holds a NUL character", text::quoted(wanted_path)));
    if (wanted_path.empty() || !status_readable(fs::path(wanted_path)))
        return std::unexpected(fmt::format("Nothing is at {}.", wanted_path));

    auto computer = config::load_computer(home);
    if (!computer) return std::unexpected(computer.error());
    if (std::ranges::any_of(computer->apps, [&](const auto& app) { return app.path == wanted_path; }))
        return std::unexpected(fmt::format("{} is already added.", wanted_name));

    // Adding a path the person once hid also takes it off the hidden list; having none of it there
    // is fine.
    std::erase(computer->hidden_apps, wanted_path);

    auto taken = [&](const std::string& id) {
        return std::ranges::any_of(computer->apps, [&](const auto& app) { return app.id == id; });
    };
    // "Shot Tool" gives "my-shot-tool", and a second one "my-shot-tool-2". The prefix keeps the id
    // from being empty when the name has no usable character. Only the added entries are compared
    // here; detect settles clashes with found ones.
    std::string base = slug(fmt::format("my-{}", wanted_name));
    std::string id = base;
    for (unsigned n = 2; taken(id); ++n) id = fmt::format("{}-{}", base, n);

    config::ConfiguredApp entry;
    entry.id = std::move(id);
    entry.name = wanted_name;
    // Taken from the file name alone: "/Applications/Maya2024.app" gives "2024", and a name
    // without digits leaves it empty.
    entry.version = version_in(stem_of(file_name_of(wanted_path)));
    entry.path = wanted_path;
    computer->apps.push_back(entry);
    // The entry counts as added only once the record is written; after a failed save the changed
    // copy is simply dropped.
    if (auto saved = config::save_computer(home, *computer); !saved) return std::unexpected(saved.error());
    return entry;
}

// Works by path, for found and added apps alike: an added entry is deleted and the path goes on
// the hidden list. Hiding the same path twice leaves one entry there and is no error.
std::expected<void, std::string> hide(const fs::path& home, std::string_view path) {
    std::string wanted = text::trim(path);
    if (wanted.empty()) return std::unexpected(std::string("Say which app to remove."));
    auto computer = config::load_computer(home);
    if (!computer) return std::unexpected(computer.error());
    std::erase_if(computer->apps, [&](const auto& app) { return app.path == wanted; });
    if (std::ranges::find(computer->hidden_apps, wanted) == computer->hidden_apps.end())
        computer->hidden_apps.push_back(wanted);
    return config::save_computer(home, *computer);
}

// Takes the stored id of an added entry. The path is not hidden, so a pattern that matches it can
// still list the app. An unknown id is an error and nothing is saved.
std::expected<void, std::string> remove(const fs::path& home, std::string_view id) {
    auto computer = config::load_computer(home);
    if (!computer) return std::unexpected(computer.error());
    if (std::erase_if(computer->apps, [&](const auto& app) { return app.id == id; }) == 0)
        return std::unexpected(std::string("That app was not added on this computer."));
    return config::save_computer(home, *computer);
}

// Undoes only the hidden mark. An added entry that `hide` deleted does not come back and has to be
// added again.
std::expected<void, std::string> restore(const fs::path& home, std::string_view path) {
    std::string wanted = text::trim(path);
    auto computer = config::load_computer(home);
    if (!computer) return std::unexpected(computer.error());
    if (std::erase(computer->hidden_apps, wanted) == 0)
        return std::unexpected(std::string("That app is not removed on this computer."));
    return config::save_computer(home, *computer);
}

}  // namespace vesparol_helper::apps

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace re2 {
class RE2;
}

// A person's chat message as the agent's prompt: file tokens become numbered marks and an
// attached-context block lists what came with the message; also the TASK WORKTREE block of a
// task session and the handling mode of a message that arrives during a turn. Pure functions
// over JSON values; a field of an unexpected type reads as absent. The texts here reach agents
// and stay in English.
namespace vesparol_agent_host::stream {

using Json = vesparol_common::json::Json;

// "!file[id]" with at most one blank on either side: group 1 the blank before, group 2 the id,
// group 3 the blank after.
const re2::RE2& FILE_TOKEN();

struct FileMark {
    std::uint64_t number = 0;  // counted separately for images and other files, from 1
    bool image = false;
    bool placed = false;  // the text holds a file token for this id
    bool operator==(const FileMark&) const = default;
};

// (file id, mark) pairs, unique by id: the ids the text places first, then the other file
// references in their order.
using FileMarks = std::vector<std::pair<std::string, FileMark>>;

// The text with each file token replaced by "[File n]" or "[Image n]", followed by the
// attached-context block of `refs` (the message's "context_refs"; anything but an array means
// none).
std::string compose_prompt(std::string_view text, const Json& refs);

FileMarks file_marks(std::string_view text, const Json& refs);

// The distinct ids of the text's file tokens, in order of first appearance.
std::vector<std::string> file_token_ids(std::string_view text);

// A file reference whose stored file has a picture's extension (on its label, else its path).
bool is_image_ref(const Json& ref);

// Line feed, line feed and the "<attached-context>" block; empty when no reference gets a line.
std::string build_context_block(const Json& refs, const FileMarks& marks);

// The line of a folder reference and the members it lists, in the nouns and tool of its kind.
std::string folder_line(const Json& ref, std::string_view label, std::string_view id, std::string_view noun,
                        std::string_view nouns, std::string_view tool);

// The text without file tokens (their blanks collapsed as for a token without a mark), trimmed.
std::string strip_file_tokens(std::string_view text);

// What a task session is told about its git worktree ("path", "branch", "base", "main"), or,
// with no path, why it has none; empty when there is neither.
std::string task_worktree_block(const Json& worktree, std::string_view reason);

// How a message that arrives while its thread's turn runs is handled: "follow_up", "steer",
// "write" or "refuse".
std::string mode_of(const Json& message);

}  // namespace vesparol_agent_host::stream

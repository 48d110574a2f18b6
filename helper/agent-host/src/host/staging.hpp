#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent-host/src/host/timings.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "common/http_async.hpp"

namespace vesparol_agent_host::agent {
class AgentManager;
}

// Staging a workspace file into an agent session's folder, so that the agent can read what a
// message refers to. The person's token goes to the workspace alone and only with a path of
// its file API; the body streams to disk, never more than the size limit; the file lands
// inside a real "attachments" folder of the session's folder through a private temporary,
// so that neither a link the agent planted nor a broken download can put bytes anywhere else.
// No failure text holds the token or the address.
namespace vesparol_agent_host::host {

inline constexpr std::string_view kFilesPrefix = "/api/files/";
inline constexpr std::string_view kAttachments = "attachments";

// The path trimmed, when it names a file of the workspace's file API: it begins
// "/api/files/", holds no ".." and, after the prefix, no control byte, space, DEL, "\", "?"
// or "#" (which would turn it into another request); else "only workspace file paths can
// be staged".
std::expected<std::string, std::string> workspace_file_path(std::string_view path);

// One download: the client whose settings it goes with, the whole address, and the token
// sent bare as "Authorization" (never followed anywhere: the client follows no redirect).
struct Download {
    vesparol_common::http::AsyncClient http;
    std::string url;
    std::string token;
};

// Streams the download into "{folder}/attachments/{file_name}" within `limit` and
// `max_bytes`: "download failed: {why}", "download failed ({status})", "file is too large to
// stage", "could not create attachments dir: {why}", "could not write the file: {why}". The
// folder "attachments" is made 0700 when missing and must be a real folder; the bytes go to
// a temporary of mode 0600 there, renamed over the name once complete. A failure leaves an
// earlier file of that name as it was and no temporary. Nothing is made on disk before the
// answer's status and announced length were accepted.
rt::Task<std::expected<void, std::string>> stage_download(Download download, std::filesystem::path folder,
                                                          std::string file_name, std::chrono::milliseconds limit,
                                                          std::uint64_t max_bytes);

// The facade's staging: checks the path and the name ("invalid file name"), finds the agent
// session's folder ("unknown agent session" for an unknown session or a folder that is not
// absolute) and stages the file there with the backend client's token and HTTP settings.
// Gives the staged name, relative to the session's folder.
rt::Task<std::expected<std::string, std::string>> stage_file(std::shared_ptr<pb::Pb> pb,
                                                             std::shared_ptr<agent::AgentManager> manager,
                                                             std::string agent_session, std::string path,
                                                             std::string file_name, Timings timings);

}  // namespace vesparol_agent_host::host

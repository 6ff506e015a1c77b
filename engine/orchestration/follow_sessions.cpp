/*
 * Stores follow sessions as one JSON file each and moves them through their states.
 * follow_session_text and parse_follow_session are the two directions of the same twelve-key form.
 * Stopping and sweeping both change the state, clear the pid and save through
 * write_follow_session, which swaps the whole file. The sweep skips records it cannot read or
 * parse, so one bad file does not stop it.
 */
#include "engine/orchestration/follow_sessions.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/process/liveness.h"
#include "engine/base/utf8.h"
#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace fs = std::filesystem;
namespace ri = records_internal;

namespace {

// Session records are a dozen short fields; anything larger is not one.
constexpr std::size_t kMaxFollowSessionBytes = 1u << 20;

// Fields are fetched by their position in this list: 0 is sessionId, 5 is pid, 11 is lastError. A
// key inserted in the middle shifts the later indices, and the list in parse_follow_session has to
// change with it. The state is accepted as any string here; the sweep compares it with "running"
// itself.
FollowSession read_follow_session(const Json& v) {
  ri::Fields f(v, "FollowSession",
               {{"sessionId", true}, {"pipelineName", true}, {"pipelinePath", true},
                {"startedAt", true}, {"state", true}, {"pid"}, {"lastPollAt"}, {"lastEventAt"},
                {"pollCount", true}, {"runCount", true}, {"lastRunId"}, {"lastError"}});
  FollowSession s;
  s.sessionId = ri::str(f.req(0));
  s.pipelineName = ri::str(f.req(1));
  s.pipelinePath = ri::str(f.req(2));
  s.startedAt = ri::str(f.req(3));
  s.state = ri::str(f.req(4));
  s.pid = f.optional(5, ri::u32);
  s.lastPollAt = f.optional(6, ri::str);
  s.lastEventAt = f.optional(7, ri::str);
  s.pollCount = ri::u64(f.req(8));
  s.runCount = ri::u64(f.req(9));
  s.lastRunId = f.optional(10, ri::str);
  s.lastError = f.optional(11, ri::str);
  return s;
}

}  // namespace

fs::path follow_sessions_dir(const fs::path& workspace) { return workspace / "runs" / "follow"; }

// The slug alone is not unique: "a/b" and "a b" both become "a-b", and the milliseconds tell them
// apart. For example, "a/é1" started at 1700 gives "follow-a--1-1700".
std::string follow_session_id(std::string_view pipeline_name, std::uint64_t unix_ms) {
  std::string slug;
  for (std::size_t i = 0; i < pipeline_name.size();) {
    // Unsigned, so that bytes from 0x80 up do not become negative where char is signed.
    unsigned char c = static_cast<unsigned char>(pipeline_name[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_';
    slug.push_back(keep ? static_cast<char>(c) : '-');
    // Steps over a whole character, but by at least one byte, so a byte with no valid length
    // cannot stall the loop, and by no more than what is left, so a character cut off at the end
    // does not carry the index past it.
    i += std::min(std::max<std::size_t>(utf8_sequence_length(c), 1), pipeline_name.size() - i);
  }
  return fmt::format("follow-{}-{}", slug, unix_ms);
}

std::string follow_session_text(const FollowSession& s) {
  Json o = Json::object();
  o["sessionId"] = s.sessionId;
  o["pipelineName"] = s.pipelineName;
  o["pipelinePath"] = s.pipelinePath;
  o["startedAt"] = s.startedAt;
  o["state"] = s.state;
  if (s.pid) o["pid"] = *s.pid;
  if (s.lastPollAt) o["lastPollAt"] = *s.lastPollAt;
  if (s.lastEventAt) o["lastEventAt"] = *s.lastEventAt;
  o["pollCount"] = s.pollCount;
  o["runCount"] = s.runCount;
  if (s.lastRunId) o["lastRunId"] = *s.lastRunId;
  if (s.lastError) o["lastError"] = *s.lastError;
  // With the replace handler, invalid UTF-8 in a name or error text becomes a replacement
  // character; the default handler would throw here.
  return o.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<FollowSession> parse_follow_session(std::string_view text) {
  auto read = ri::guarded<FollowSession>([&] {
    Json v = ri::read_json_text_checked(
        text, {"sessionId", "pipelineName", "pipelinePath", "startedAt", "state", "pid",
               "lastPollAt", "lastEventAt", "pollCount", "runCount", "lastRunId", "lastError"});
    return read_follow_session(v);
  });
  if (!read) return std::nullopt;
  return *read;
}

std::expected<void, std::string> write_follow_session(const fs::path& workspace,
                                                      const FollowSession& session) {
  fs::path dir = follow_sessions_dir(workspace);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  // The temporary file sits in the same folder, so the rename stays within one file system, and
  // its ".tmp" extension keeps the sweep from reading it. Its name depends on the id alone, so two
  // writers of one session would share it.
  fs::path tmp = dir / ("." + session.sessionId + ".tmp");
  auto replaced = replace_file_contents(tmp, dir / (session.sessionId + ".json"),
                                        follow_session_text(session), /*sync=*/false);
  if (!replaced) return std::unexpected(replaced.error().message());
  return {};
}

// The caller's record is changed before the save, so it reads "stopped" even when the file could
// not be written.
void stop_follow_session(const fs::path& workspace, FollowSession& session) {
  session.state = "stopped";
  session.pid.reset();
  (void)write_follow_session(workspace, session);
}

std::size_t sweep_follow_sessions(const fs::path& workspace) {
  std::size_t marked = 0;
  std::error_code ec;
  fs::directory_iterator it(follow_sessions_dir(workspace), ec);
  // A missing folder also ends here, which is the normal case before the first session is written.
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error midway ends the sweep, and the records marked so far are still counted.
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    auto text = read_utf8_text_file(it->path(), kMaxFollowSessionBytes);
    if (!text) continue;
    auto session = parse_follow_session(*text);
    if (!session || session->state != "running") continue;
    // The record is written back under its id: one whose id is not its own file name (a
    // copied or planted file, an id holding "/" or "..") is left alone, so the sweep never
    // writes anywhere but the file it read.
    if (session->sessionId + ".json" != it->path().filename().string()) continue;
    // A record without a pid has no owner to check and goes on to be marked.
    if (session->pid && process_is_alive(*session->pid)) continue;
    session->state = "interrupted";
    session->pid.reset();
    // A record that could not be saved is not counted; its file still says "running", so a later
    // sweep takes it up again.
    if (write_follow_session(workspace, *session)) ++marked;
  }
  return marked;
}

}  // namespace sorbel

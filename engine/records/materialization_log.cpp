/*
 * Appends materialization events to the workspace's log and reads them back, along with the prune
 * marker and the run ids of the delivery ledger. An append hands its failures back as error texts,
 * while the file readers turn a missing or unusable file into an empty result. Nothing is kept in
 * memory between calls: the files under .sorbel are the shared state, and a store lock orders the
 * changes to the log. The run ids found in events and ledger come together in one set of runs that
 * are still named somewhere.
 */
#include "engine/records/materialization_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/files/append_line.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/secrecy.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace fs = std::filesystem;
namespace ri = records_internal;

namespace {

// Inputs read whole: a log or ledger beyond these sizes reads as unreadable.
constexpr std::size_t kMaxLogBytes = 256u << 20;
// A marker file longer than this reads as no marker.
constexpr std::size_t kMaxMarkerBytes = 4096;

// The numbers given to req and optional are positions in the Fields list, so a member inserted in
// the middle shifts the ones behind it. Keys marked true go through req and must be present; the
// others may be absent and then stay empty. Call it inside ri::guarded, as parse_event_line does,
// so that a failed read becomes an error text.
Event read_materialization_event_value(const Json& v) {
  if (!v.is_object()) ri::fail_type(v, "struct Event");
  ri::Fields f(v, "Event",
               {{"eventId", true}, {"pipelineId", true}, {"runId"}, {"releaseId"},
                {"partitionKey"}, {"trigger", true}, {"committedAt", true}, {"assets", true}});
  Event e;
  e.eventId = ri::str(f.req(0));
  e.pipelineId = ri::str(f.req(1));
  e.runId = f.optional(2, ri::str);
  e.releaseId = f.optional(3, ri::str);
  e.partitionKey = f.optional(4, ri::str);
  e.trigger = ri::str(f.req(5));
  e.committedAt = ri::str(f.req(6));
  e.assets = ri::strings(f.req(7));
  // An event written while an id could still carry a credential is read as the id is named now.
  for (std::string& asset : e.assets) asset = strip_credentials(asset);
  return e;
}

}  // namespace

fs::path materializations_log_path(const fs::path& ws) {
  return ws / ".sorbel" / "materializations.ndjson";
}

fs::path pruned_marker_path(const fs::path& ws) { return ws / ".sorbel" / "materializations.pruned"; }

// An absent optional writes no key rather than a null. JSON escapes line breaks inside strings, so
// a value that holds one still gives a single line, which the line-by-line reader depends on.
std::expected<std::string, std::string> serialize_event_line(const Event& e) {
  Json o = Json::object();
  o["eventId"] = e.eventId;
  o["pipelineId"] = e.pipelineId;
  if (e.runId) o["runId"] = *e.runId;
  if (e.releaseId) o["releaseId"] = *e.releaseId;
  if (e.partitionKey) o["partitionKey"] = *e.partitionKey;
  o["trigger"] = e.trigger;
  o["committedAt"] = e.committedAt;
  o["assets"] = ri::strings_value(e.assets);
  return json_to_compact(o);
}

// The key list repeats the names of the Fields list above, so a new member has to be added in both
// places and in serialize_event_line.
std::expected<Event, std::string> parse_event_line(std::string_view line) {
  return ri::guarded<Event>([&] {
    return read_materialization_event_value(ri::read_json_text_checked(
        line, {"eventId", "pipelineId", "runId", "releaseId", "partitionKey", "trigger",
               "committedAt", "assets"}));
  });
}

std::expected<void, std::string> append_materialization_event(const fs::path& ws,
                                                              const Event& event) {
  std::error_code ec;
  fs::create_directories(ws / ".sorbel", ec);
  if (ec) return std::unexpected(ec.message());
  auto line = serialize_event_line(event);
  if (!line) return std::unexpected(line.error());
  // The lock comes before the open. A rewrite replaces the log by a rename, so a descriptor opened
  // earlier could still point at the replaced file, and the new line would vanish with it. The
  // descriptor is declared after the lock, so it closes before the lock is let go.
  auto lock = acquire_store_lock(ws, kMaterializationLogStore);
  if (!lock) return std::unexpected(lock.error().message());
  const fs::path log = materializations_log_path(ws);
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("{}: {}", log.string(), std::strerror(err)));
  };
  // Opened for reading too, because finding a torn last line means looking at how the file ends.
  // O_CREAT lets the first event start the log.
  UniqueFd fd(::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return failed(errno);
  // A torn last line (a writer died mid-line) stays on a line of its own.
  if (auto appended = append_line_to_fd(fd.get(), *line); !appended)
    return std::unexpected(fmt::format("{}: {}", log.string(), appended.error()));
  return {};
}

std::vector<Event> read_materialization_events(const fs::path& ws) {
  std::vector<Event> out;
  auto text = read_utf8_text_file(materializations_log_path(ws), kMaxLogBytes);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Without a further newline nl is npos, so substr takes the whole rest as the last line and
    // the loop ends after it. For "A\r\n\nB" the lines A and B are parsed: the carriage return is
    // cut off and the blank line is skipped.
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto e = parse_event_line(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::string> read_pruned_marker(const fs::path& ws) {
  auto text = read_utf8_text_file(pruned_marker_path(ws), kMaxMarkerBytes);
  if (!text) return std::nullopt;
  std::string_view t = trim_view(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::set<std::string> collect_referenced_run_ids(
    const std::vector<Event>& events, const std::vector<std::optional<std::string>>& delivery_run_ids) {
  std::set<std::string> ids;
  for (const auto& e : events)
    if (e.runId) ids.insert(*e.runId);
  for (const auto& id : delivery_run_ids)
    if (id) ids.insert(*id);
  return ids;
}

std::vector<std::optional<std::string>> delivery_ledger_run_ids(const fs::path& ws) {
  // Only the run ids of the ledger matter here; the ledger's own record type belongs to the
  // subscription code, whose loader likewise treats a malformed ledger as empty.
  std::vector<std::optional<std::string>> out;
  auto text = read_utf8_text_file(ws / ".sorbel" / "deliveries.json", kMaxLogBytes);
  if (!text) return out;
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return out;
  // A delivery with no runId, or a null one, adds an empty entry, but one malformed delivery
  // discards the whole list. {"d1":{"runId":"r1"},"d2":{}} gives "r1" and an empty entry; with
  // "runId":7 in d2 the result has no entries.
  for (const auto& [id, delivery] : parsed->items()) {
    if (!delivery.is_object()) return {};
    auto run = delivery.find("runId");
    if (run == delivery.end() || run->is_null()) {
      out.emplace_back();
    } else if (run->is_string()) {
      out.emplace_back(run->get<std::string>());
    } else {
      return {};
    }
  }
  return out;
}

}  // namespace sorbel

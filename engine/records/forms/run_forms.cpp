/*
 * Turns the records of pipeline runs into JSON and back, and sends run events to a file descriptor
 * as "data:" frames. The read_ helpers list a record's members in an ri::Fields and fetch them by
 * position. They leave through ri::fail on bad input, so they run inside ri::guarded, with which
 * the public _from_value functions turn the failure into the error text of a std::expected. The
 * writers mirror the readers: members marked true are written unconditionally, the others are left
 * out when absent, empty or false. A member added to one side therefore needs its counterpart on
 * the other, under the same key.
 */
#include "engine/records/forms/run_forms.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/base/json/text.h"
#include "engine/doc/value_record_reader.h"
#include "engine/base/text.h"

namespace sorbel {

namespace ri = records_internal;

namespace {

// --- helpers -----------------------------------------------------------------------------

std::vector<Column> columns(const Json& v) {
  auto read = columns_from_value(v);
  // columns_from_value reports through std::expected while the readers here leave through
  // ri::fail. Passing its text on lets a bad column list end the whole read just as a bad member
  // does.
  if (!read) ri::fail(std::move(read).error());
  return std::move(*read);
}

template <class T>
T unwrap(std::expected<T, std::string> r) {
  if (!r) ri::fail(std::move(r).error());
  return std::move(*r);
}

// The column type a preview column of this SQL type carries: the SQL type's base name, cut at
// "(", decides.
ColumnType sql_type_to_column_type(std::string_view sql_type) { return column_type_of_duckdb_type(trim_view(sql_type)); }

// A status word read back must be one the engine writes: a node or run outcome the engine
// cannot name would otherwise pass through as a different outcome.
NodeStatus read_node_status(const Json& v) {
  std::string word = ri::str(v);
  if (auto s = parse_node_status(word)) return *s;
  // The words listed here only feed the error text; parse_node_status decides what is accepted. A
  // new status has to be added in both places, or the message names the wrong choices.
  ri::fail_unknown_variant(word, {"ok", "unchanged", "error", "skipped", "stopped"});
}

RunStatus read_run_status(const Json& v) {
  std::string word = ri::str(v);
  if (auto s = parse_run_status(word)) return *s;
  ri::fail_unknown_variant(word, {"ok", "error", "cancelled"});
}

// --- events ------------------------------------------------------------------------------

PipelineEvent read_event(const Json& v) {
  // The tag is looked up before any other member, because it decides which member list applies to
  // the rest of the object.
  if (!v.is_object()) ri::fail_type(v, "internally tagged enum PipelineEvent");
  auto tag_it = v.find("type");
  if (tag_it == v.end()) ri::fail("missing field `type`");
  // Called for its check alone, the result is dropped: a tag that is not a string fails here as a
  // wrong type, before it is compared with the known words.
  ri::str(*tag_it);
  // The index is the word's position in this list and the case labels below depend on it:
  // "stage_finished" is third, so it gives 2. Reordering the words without the cases would read
  // one event as another.
  std::size_t index = ri::variant_index(
      *tag_it, {"started", "stage_started", "stage_finished", "cancelled", "log", "finished"});
  switch (index) {
    case 0: {
      ri::Fields f(v, "RunStarted", {{"total_stages", true}});
      // The number given to req or optional is the member's position in the list passed to Fields.
      // Inserting a member in the middle of a list shifts the numbers after it.
      return RunStarted{ri::u32(f.req(0))};
    }
    case 1: {
      ri::Fields f(v, "StageStarted", {{"node_id", true}, {"label", true}, {"kind", true}});
      return StageStarted{ri::str(f.req(0)), ri::str(f.req(1)), ri::str(f.req(2))};
    }
    case 2: {
      ri::Fields f(v, "StageFinished",
                   {{"node_id", true}, {"kind", true}, {"status", true}, {"rows"},
                    {"duration_ms", true}, {"error"}, {"sql"}});
      StageFinished e;
      e.node_id = ri::str(f.req(0));
      e.kind = ri::str(f.req(1));
      e.status = read_node_status(f.req(2));
      // An optional member goes through the same reader as a required one, so an absent row count
      // stays empty while a malformed one still fails the event.
      e.rows = f.optional(3, ri::u64);
      e.duration_ms = ri::u64(f.req(4));
      e.error = f.optional(5, ri::str);
      e.sql = f.optional(6, ri::str);
      return e;
    }
    // This event carries nothing but its tag, so other members of the object are not looked at.
    case 3: return RunCancelled{};
    case 4: {
      ri::Fields f(v, "LogMessage", {{"node_id", true}, {"level", true}, {"message", true}});
      return LogMessage{ri::str(f.req(0)), ri::str(f.req(1)), ri::str(f.req(2))};
    }
    // Index 5, "finished", lands here. A word appended to the list above without a case of its own
    // would also end up here and be read as a RunFinished.
    default: {
      ri::Fields f(v, "RunFinished", {{"status", true}, {"duration_ms", true}});
      return RunFinished{read_run_status(f.req(0)), ri::u64(f.req(1))};
    }
  }
}

// Visitor that renders one PipelineEvent, with an overload per alternative. std::visit has to find
// a match for each alternative, so a new event type without an overload does not compile. The tags
// must stay the words that read_event looks for.
struct EventWriter {
  Json operator()(const RunStarted& e) const {
    Json o = tagged("started");
    o["total_stages"] = e.total_stages;
    return o;
  }
  Json operator()(const StageStarted& e) const {
    Json o = tagged("stage_started");
    o["node_id"] = e.node_id;
    o["label"] = e.label;
    o["kind"] = e.kind;
    return o;
  }
  Json operator()(const StageFinished& e) const {
    Json o = tagged("stage_finished");
    o["node_id"] = e.node_id;
    o["kind"] = e.kind;
    o["status"] = status_name(e.status);
    // The test asks whether a count is present, not whether it is above zero: a stage that
    // produced 0 rows still writes "rows": 0, and only an unknown count is left out.
    if (e.rows) o["rows"] = *e.rows;
    o["duration_ms"] = e.duration_ms;
    if (e.error) o["error"] = *e.error;
    if (e.sql) o["sql"] = *e.sql;
    return o;
  }
  Json operator()(const RunCancelled&) const { return tagged("cancelled"); }
  Json operator()(const LogMessage& e) const {
    Json o = tagged("log");
    o["node_id"] = e.node_id;
    o["level"] = e.level;
    o["message"] = e.message;
    return o;
  }
  Json operator()(const RunFinished& e) const {
    Json o = tagged("finished");
    o["status"] = status_name(e.status);
    o["duration_ms"] = e.duration_ms;
    return o;
  }
  // Starts the object with the "type" member by which read_event picks the alternative; the
  // overloads add their own members to it.
  static Json tagged(const char* tag) {
    Json o = Json::object();
    o["type"] = tag;
    return o;
  }
};

// --- run results -------------------------------------------------------------------------

NodeRunStatus read_node_run_status(const Json& v) {
  ri::Fields f(v, "NodeRunStatus",
               {{"status", true}, {"kind"}, {"component"}, {"note"}, {"rows"}, {"duration_ms"},
                {"error"}, {"category"}, {"sql"}});
  NodeRunStatus s;
  // The status is the only member a node entry must have. The rest stay empty when absent, which
  // keeps "not recorded" apart from a recorded 0 or an empty text.
  s.status = read_node_status(f.req(0));
  s.kind = f.optional(1, ri::str);
  s.component = f.optional(2, ri::str);
  s.note = f.optional(3, ri::str);
  s.rows = f.optional(4, ri::u64);
  s.duration_ms = f.optional(5, ri::u64);
  s.error = f.optional(6, ri::str);
  s.category = f.optional(7, ri::str);
  s.sql = f.optional(8, ri::str);
  return s;
}

// Reads a preview and keeps only the names of its columns. The column types are checked by the
// column reader and then dropped, since node_preview_to_value works them out again from sql_types.
NodePreview read_node_preview(const Json& v) {
  ri::Fields f(v, "NodePreview",
               {{"node_id", true}, {"columns", true}, {"rows", true}, {"sql_types"}});
  NodePreview p;
  p.node_id = ri::str(f.req(0));
  for (auto& c : columns(f.req(1))) p.columns.push_back(std::move(c.name));
  // Rows are wrapped as they come, without a look at their shape or a comparison of their width
  // with the column count.
  p.rows = ri::list(f.req(2), [](const Json& row) { return JsonValue(row); });
  if (const Json* t = f.opt(3)) p.sql_types = ri::strings(*t);
  return p;
}

ArtifactRef read_artifact_ref(const Json& v) {
  ri::Fields f(v, "ArtifactRef",
               {{"node", true}, {"role", true}, {"uri", true}, {"name"}, {"mediaType"},
                {"sizeBytes"}, {"sha256"}, {"etag"}, {"modifiedAt"}});
  ArtifactRef a;
  a.node = ri::str(f.req(0));
  a.role = ri::str(f.req(1));
  a.uri = ri::str(f.req(2));
  // An absent name and an empty one become the same value here, and the writer leaves out an empty
  // name, so the difference does not survive a read and a write.
  a.name = f.optional(3, ri::str).value_or(std::string());
  a.mediaType = f.optional(4, ri::str);
  // Written as a signed size; a negative one cannot name a file's length.
  if (const Json* s = f.opt(5)) {
    // Read as signed first so that a negative size gets a message with its value: -1 fails with
    // "invalid value: integer `-1`, expected u64" instead of wrapping to a huge length.
    std::int64_t size = ri::i64(*s);
    if (size < 0) ri::fail(fmt::format("invalid value: integer `{}`, expected u64", size));
    a.sizeBytes = static_cast<std::uint64_t>(size);
  }
  a.sha256 = f.optional(6, ri::str);
  a.etag = f.optional(7, ri::str);
  a.modifiedAt = f.optional(8, ri::str);
  return a;
}

// Reads a whole run result. Nodes and previews must be present even when empty, whereas the three
// flags default to false and the artifact list to empty. A failure in one node, preview or
// artifact fails the whole result.
RunResult read_run_result(const Json& v) {
  ri::Fields f(v, "RunResult",
               {{"cache_keys"}, {"status", true}, {"duration_ms", true}, {"nodes", true},
                {"preview", true}, {"error"}, {"category"}, {"unchanged"}, {"incomplete"},
                {"incomplete_reason"}, {"artifacts"}, {"artifacts_truncated"}});
  RunResult r;
  if (const Json* k = f.opt(0)) r.cache_keys = ri::string_map(*k);
  r.status = read_run_status(f.req(1));
  r.duration_ms = ri::u64(f.req(2));
  const Json& nodes = f.req(3);
  // The map is walked by hand, so its type is checked by hand too: the loop below needs keys,
  // which an array does not have.
  if (!nodes.is_object()) ri::fail_type(nodes, "a map");
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    r.nodes[it.key()] = read_node_run_status(it.value());
  }
  r.preview = ri::list(f.req(4), read_node_preview);
  r.error = f.optional(5, ri::str);
  r.category = f.optional(6, ri::str);
  r.unchanged = f.optional(7, ri::boolean).value_or(false);
  r.incomplete = f.optional(8, ri::boolean).value_or(false);
  r.incomplete_reason = f.optional(9, ri::str);
  if (const Json* a = f.opt(10)) r.artifacts = ri::list(*a, read_artifact_ref);
  r.artifacts_truncated = f.optional(11, ri::boolean).value_or(false);
  return r;
}

// --- stages, checks, lineage, comparisons ---------------------------------------------------

StageSql read_stage_sql(const Json& v) {
  ri::Fields f(v, "StageSql", {{"node_id", true}, {"label", true}, {"kind", true}, {"sql", true}});
  // A braced list is evaluated from left to right, so when several members have a wrong type the
  // first one in the list is the one reported.
  return {ri::str(f.req(0)), ri::str(f.req(1)), ri::str(f.req(2)), ri::str(f.req(3))};
}

Diagnostic read_diagnostic(const Json& v) {
  ri::Fields f(v, "Diagnostic",
               {{"kind", true}, {"message", true}, {"line"}, {"column"}, {"candidates"}});
  Diagnostic d;
  d.kind = ri::str(f.req(0));
  d.message = ri::str(f.req(1));
  // Line and column are independent: either may be given without the other, and an absent one
  // stays empty instead of becoming 0.
  d.line = f.optional(2, ri::u32);
  d.column = f.optional(3, ri::u32);
  if (const Json* c = f.opt(4)) d.candidates = ri::strings(*c);
  return d;
}

NodeAnalysis read_node_analysis(const Json& v) {
  ri::Fields f(v, "NodeAnalysis",
               {{"nodeId", true}, {"component", true}, {"dialect", true}, {"columns"},
                {"diagnostics"}, {"validated", true}, {"note"}});
  NodeAnalysis a;
  a.nodeId = ri::str(f.req(0));
  a.component = ri::str(f.req(1));
  a.dialect = ri::str(f.req(2));
  // Missing columns or diagnostics leave the lists empty, which matches the writer, where an empty
  // list is left out.
  if (const Json* c = f.opt(3)) a.columns = columns(*c);
  if (const Json* d = f.opt(4)) a.diagnostics = ri::list(*d, read_diagnostic);
  a.validated = ri::boolean(f.req(5));
  a.note = f.optional(6, ri::str);
  return a;
}

RootColumn read_root_column(const Json& v) {
  ri::Fields f(v, "RootColumn", {{"node", true}, {"column", true}});
  return {ri::str(f.req(0)), ri::str(f.req(1))};
}

RunSide read_run_side(const Json& v) {
  ri::Fields f(v, "RunSide",
               {{"runId", true}, {"at", true}, {"status", true}, {"trigger", true},
                {"durationMs"}, {"rows"}});
  RunSide s;
  s.runId = ri::str(f.req(0));
  s.at = ri::str(f.req(1));
  // Kept as free text, unlike the status of a RunResult: a comparison can carry a status word that
  // parse_run_status would refuse.
  s.status = ri::str(f.req(2));
  s.trigger = ri::str(f.req(3));
  s.durationMs = f.optional(4, ri::u64);
  s.rows = f.optional(5, ri::u64);
  return s;
}

Difference read_difference(const Json& v) {
  ri::Fields f(v, "Difference", {{"area", true}, {"field", true}, {"a", true}, {"b", true}});
  return {ri::str(f.req(0)), ri::str(f.req(1)), ri::str(f.req(2)), ri::str(f.req(3))};
}

Diff read_diff(const Json& v) {
  ri::Fields f(v, "Diff",
               {{"schemaVersion", true}, {"a", true}, {"b", true}, {"differences", true},
                {"explanations", true}, {"notCompared", true}});
  Diff d;
  // The version is only read as a 32-bit number and carried along; its value does not change how
  // the rest is read.
  d.schemaVersion = ri::u32(f.req(0));
  d.a = read_run_side(f.req(1));
  d.b = read_run_side(f.req(2));
  d.differences = ri::list(f.req(3), read_difference);
  d.explanations = ri::strings(f.req(4));
  d.notCompared = ri::strings(f.req(5));
  return d;
}

}  // namespace

// --- public: events --------------------------------------------------------------------------

Json pipeline_event_to_value(const PipelineEvent& event) {
  return std::visit(EventWriter{}, event);
}

std::expected<PipelineEvent, std::string> pipeline_event_from_value(const Json& value) {
  return ri::guarded<PipelineEvent>([&] { return read_event(value); });
}

// Builds one server-sent event: the "data: " prefix, the compact JSON and a blank line that ends
// the event. JSON escapes line breaks inside strings, so a log message of several lines still fits
// on the single data line. A RunCancelled gives data: {"type":"cancelled"} followed by two
// newlines.
std::string pipeline_event_frame(const PipelineEvent& event) {
  std::string frame = "data: ";
  append_json_compact(frame, pipeline_event_to_value(event));
  frame += "\n\n";
  return frame;
}

// Writes one event to a socket, pipe or file and returns nothing: neither a rendering failure nor
// a write error reaches the caller. The frame is built before the signal mask is touched, so the
// early return has no mask to restore.
void serialize_pipeline_event(int fd, PipelineEvent event) {
  std::string frame;
  try {
    frame = pipeline_event_frame(event);
  } catch (...) {
    return;  // an event that cannot be rendered is dropped, the stream goes on
  }
  // A pipe whose reader has gone raises SIGPIPE on write; the run must outlive its client, so
  // the signal is held back on this thread for the length of the write and a pending one is
  // taken back afterwards.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool broken_pipe = false;
  std::size_t written = 0;
  // The descriptor is first taken for a socket, because send with MSG_NOSIGNAL raises no SIGPIPE.
  // A failed send with ENOTSOCK has written nothing, so the switch to write repeats the same bytes
  // without loss. The switch happens at most once per call.
  bool is_socket = true;
  while (written < frame.size()) {
    const char* data = frame.data() + written;
    std::size_t left = frame.size() - written;
    ssize_t n = is_socket ? ::send(fd, data, left, MSG_NOSIGNAL) : ::write(fd, data, left);
    if (n < 0) {
      // Interrupted before any byte was taken: the same range is tried again.
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && is_socket) {
        is_socket = false;
        continue;
      }
      // Only write can have left a SIGPIPE behind; after a send there is none to take back. Any
      // other error also ends the loop, but needs no cleanup.
      broken_pipe = errno == EPIPE && !is_socket;
      break;
    }
    // A call may take only part of the frame, and the next one goes on from there: of 28 bytes
    // with 10 taken, it starts at byte 10 with 18 left.
    written += static_cast<std::size_t>(n);
  }
  // If the caller already had SIGPIPE blocked, a pending one may be its own from earlier, so it is
  // left alone.
  if (broken_pipe && !sigismember(&previous, SIGPIPE)) {
    timespec no_wait{};
    // With a zero timeout sigtimedwait does not wait: it takes a pending SIGPIPE or returns -1,
    // which ends the loop.
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  // This has to come after the pending signal is taken; unblocking first would deliver it and, by
  // default, end the process.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// --- public: run results -----------------------------------------------------------------

Json node_run_status_to_value(const NodeRunStatus& s) {
  // Also used for the entries of "nodes" in run_result_to_value, so a change here changes the form
  // of whole run results.
  Json o = Json::object();
  o["status"] = status_name(s.status);
  if (s.kind) o["kind"] = *s.kind;
  if (s.component) o["component"] = *s.component;
  if (s.note) o["note"] = *s.note;
  if (s.rows) o["rows"] = *s.rows;
  if (s.duration_ms) o["duration_ms"] = *s.duration_ms;
  if (s.error) o["error"] = *s.error;
  if (s.category) o["category"] = *s.category;
  if (s.sql) o["sql"] = *s.sql;
  return o;
}

std::expected<NodeRunStatus, std::string> node_run_status_from_value(const Json& value) {
  return ri::guarded<NodeRunStatus>([&] { return read_node_run_status(value); });
}

// Writes a preview with full column entries, although the record holds only names: the types are
// derived from sql_types, matched by position.
Json node_preview_to_value(const NodePreview& p) {
  std::vector<Column> cols;
  cols.reserve(p.columns.size());
  for (std::size_t i = 0; i < p.columns.size(); ++i) {
    Column c;
    c.name = p.columns[i];
    // sql_types may be shorter than the column list or empty. With three columns and two SQL types
    // the third is written as String, and with no SQL types they all are.
    c.type = i < p.sql_types.size() ? sql_type_to_column_type(p.sql_types[i])
                                    : ColumnType::String;
    cols.push_back(std::move(c));
  }
  Json o = Json::object();
  o["node_id"] = p.node_id;
  o["columns"] = serialize_column(cols);
  Json rows = Json::array();
  for (const auto& r : p.rows) rows.push_back(r.get());
  o["rows"] = std::move(rows);
  if (!p.sql_types.empty()) o["sql_types"] = ri::strings_value(p.sql_types);
  return o;
}

std::expected<NodePreview, std::string> node_preview_from_value(const Json& value) {
  return ri::guarded<NodePreview>([&] { return read_node_preview(value); });
}

Json artifact_ref_to_value(const ArtifactRef& a) {
  Json o = Json::object();
  o["node"] = a.node;
  o["role"] = a.role;
  o["uri"] = a.uri;
  if (!a.name.empty()) o["name"] = a.name;
  if (a.mediaType) o["mediaType"] = *a.mediaType;
  // Signed 64-bit in its JSON form; no file is larger.
  if (a.sizeBytes) o["sizeBytes"] = static_cast<std::int64_t>(*a.sizeBytes);
  if (a.sha256) o["sha256"] = *a.sha256;
  if (a.etag) o["etag"] = *a.etag;
  if (a.modifiedAt) o["modifiedAt"] = *a.modifiedAt;
  return o;
}

std::expected<ArtifactRef, std::string> artifact_ref_from_value(const Json& value) {
  return ri::guarded<ArtifactRef>([&] { return read_artifact_ref(value); });
}

// Writes a run result so that read_run_result accepts it: status, duration, nodes and previews are
// there even for an empty run, and the other members only when they say something.
Json run_result_to_value(const RunResult& r) {
  Json o = Json::object();
  if (!r.cache_keys.empty()) {
    Json keys = Json::object();
    for (const auto& [node, key] : r.cache_keys) keys[node] = key;
    o["cache_keys"] = std::move(keys);
  }
  o["status"] = status_name(r.status);
  o["duration_ms"] = r.duration_ms;
  Json nodes = Json::object();
  for (const auto& [id, status] : r.nodes) nodes[id] = node_run_status_to_value(status);
  // Written as {} when no node ran, because the reader treats a missing "nodes" as an error.
  o["nodes"] = std::move(nodes);
  Json preview = Json::array();
  for (const auto& p : r.preview) preview.push_back(node_preview_to_value(p));
  o["preview"] = std::move(preview);
  if (r.error) o["error"] = *r.error;
  if (r.category) o["category"] = *r.category;
  // Flags appear only when true; the reader turns a missing one back into false.
  if (r.unchanged) o["unchanged"] = true;
  if (r.incomplete) o["incomplete"] = true;
  // Written on its own terms: the reason does not depend on the incomplete flag being set.
  if (r.incomplete_reason) o["incomplete_reason"] = *r.incomplete_reason;
  if (!r.artifacts.empty()) {
    Json artifacts = Json::array();
    for (const auto& a : r.artifacts) artifacts.push_back(artifact_ref_to_value(a));
    o["artifacts"] = std::move(artifacts);
  }
  if (r.artifacts_truncated) o["artifacts_truncated"] = true;
  return o;
}

std::expected<RunResult, std::string> run_result_from_value(const Json& value) {
  return ri::guarded<RunResult>([&] { return read_run_result(value); });
}

// --- public: stages and checks -------------------------------------------------------------

Json stage_sql_to_value(const StageSql& s) {
  Json o = Json::object();
  o["node_id"] = s.node_id;
  o["label"] = s.label;
  o["kind"] = s.kind;
  o["sql"] = s.sql;
  return o;
}

Json stage_sql_list_to_value(const std::vector<StageSql>& stages) {
  Json out = Json::array();
  for (const auto& s : stages) out.push_back(stage_sql_to_value(s));
  return out;
}

std::expected<StageSql, std::string> stage_sql_from_value(const Json& value) {
  return ri::guarded<StageSql>([&] { return read_stage_sql(value); });
}

// The whole list is read inside one guard, so a single bad entry yields an error and no partial
// list.
std::expected<std::vector<StageSql>, std::string> stage_sql_list_from_value(const Json& value) {
  return ri::guarded<std::vector<StageSql>>([&] { return ri::list(value, read_stage_sql); });
}

Json diagnostic_to_value(const Diagnostic& d) {
  Json o = Json::object();
  o["kind"] = d.kind;
  o["message"] = d.message;
  if (d.line) o["line"] = *d.line;
  if (d.column) o["column"] = *d.column;
  if (!d.candidates.empty()) o["candidates"] = ri::strings_value(d.candidates);
  return o;
}

std::expected<Diagnostic, std::string> diagnostic_from_value(const Json& value) {
  return ri::guarded<Diagnostic>([&] { return read_diagnostic(value); });
}

Json node_analysis_to_value(const NodeAnalysis& a) {
  Json o = Json::object();
  o["nodeId"] = a.nodeId;
  o["component"] = a.component;
  o["dialect"] = a.dialect;
  if (!a.columns.empty()) o["columns"] = serialize_column(a.columns);
  if (!a.diagnostics.empty()) {
    Json list = Json::array();
    for (const auto& d : a.diagnostics) list.push_back(diagnostic_to_value(d));
    o["diagnostics"] = std::move(list);
  }
  // Written when false as well, since the reader requires it: a node that was not validated has to
  // say so.
  o["validated"] = a.validated;
  if (a.note) o["note"] = *a.note;
  return o;
}

std::expected<NodeAnalysis, std::string> node_analysis_from_value(const Json& value) {
  return ri::guarded<NodeAnalysis>([&] { return read_node_analysis(value); });
}

// Reads the schemas as an array of pairs, a name followed by its column list, and not as an object
// keyed by name.
std::expected<std::vector<UpstreamSchema>, std::string> upstream_schemas_from_value(
    const Json& value) {
  return ri::guarded<std::vector<UpstreamSchema>>([&] {
    return ri::list(value, [](const Json& e) {
      if (!e.is_array()) ri::fail_type(e, "a tuple of size 2");
      // The length is checked before e[0] and e[1] are touched. An entry holding only a name fails
      // with "invalid length 1, expected a tuple of size 2".
      if (e.size() != 2) {
        ri::fail(fmt::format("invalid length {}, expected a tuple of size 2", e.size()));
      }
      return UpstreamSchema{ri::str(e[0]), columns(e[1])};
    });
  });
}

// Writes the pairs that upstream_schemas_from_value reads, in the order of the list. A schema
// without columns keeps its entry.
Json upstream_schemas_to_value(const std::vector<UpstreamSchema>& schemas) {
  Json out = Json::array();
  for (const auto& [name, cols] : schemas) out.push_back(Json::array({name, serialize_column(cols)}));
  return out;
}

// --- public: lineage -----------------------------------------------------------------------

Json root_column_to_value(const std::vector<RootColumn>& roots) {
  Json out = Json::array();
  for (const auto& r : roots) {
    Json o = Json::object();
    o["node"] = r.node;
    o["column"] = r.column;
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<RootColumn>, std::string> root_columns_from_value(const Json& value) {
  return ri::guarded<std::vector<RootColumn>>([&] { return ri::list(value, read_root_column); });
}

// Maps a node to an array of [column, roots] pairs. The array form keeps the output columns in
// their order, which an object keyed by column name would not promise. For one output it looks
// like {"n1": [["total", [{"node": "src", "column": "amount"}]]]}.
Json column_lineage_to_value(const ColumnLineage& lineage) {
  Json out = Json::object();
  for (const auto& [node, outputs] : lineage) {
    Json list = Json::array();
    for (const auto& [column, roots] : outputs) {
      // A column without roots is still written, with an empty array, so it stays visible as an
      // output of the node.
      list.push_back(Json::array({column, root_column_to_value(roots)}));
    }
    out[node] = std::move(list);
  }
  return out;
}

// Reads the form written by column_lineage_to_value. The outer value must be an object and each
// output a pair of exactly two elements; one bad root fails the whole lineage.
std::expected<ColumnLineage, std::string> column_lineage_from_value(const Json& value) {
  return ri::guarded<ColumnLineage>([&] {
    if (!value.is_object()) ri::fail_type(value, "a map");
    ColumnLineage out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = ri::list(it.value(), [](const Json& e) {
        if (!e.is_array()) ri::fail_type(e, "a tuple of size 2");
        if (e.size() != 2) {
          ri::fail(fmt::format("invalid length {}, expected a tuple of size 2", e.size()));
        }
        return std::pair{ri::str(e[0]), ri::list(e[1], read_root_column)};
      });
    }
    return out;
  });
}

// --- public: run comparison ----------------------------------------------------------------

Json run_side_to_value(const RunSide& s) {
  Json o = Json::object();
  o["runId"] = s.runId;
  o["at"] = s.at;
  o["status"] = s.status;
  o["trigger"] = s.trigger;
  if (s.durationMs) o["durationMs"] = *s.durationMs;
  if (s.rows) o["rows"] = *s.rows;
  return o;
}

std::expected<RunSide, std::string> run_side_from_value(const Json& value) {
  return ri::guarded<RunSide>([&] { return read_run_side(value); });
}

// Writes a comparison with its lists present even when empty, because read_diff requires them: two
// runs without differences give "differences": [].
Json diff_to_value(const Diff& d) {
  Json o = Json::object();
  o["schemaVersion"] = d.schemaVersion;
  o["a"] = run_side_to_value(d.a);
  o["b"] = run_side_to_value(d.b);
  Json differences = Json::array();
  for (const auto& x : d.differences) {
    Json e = Json::object();
    e["area"] = x.area;
    e["field"] = x.field;
    e["a"] = x.a;
    e["b"] = x.b;
    differences.push_back(std::move(e));
  }
  o["differences"] = std::move(differences);
  o["explanations"] = ri::strings_value(d.explanations);
  o["notCompared"] = ri::strings_value(d.notCompared);
  return o;
}

// Same content as diff_to_value, only laid out for reading, so diff_from_value accepts it once
// parsed.
std::string diff_to_json_pretty(const Diff& diff) { return json_to_pretty(diff_to_value(diff)); }

std::expected<Diff, std::string> diff_from_value(const Json& value) {
  return ri::guarded<Diff>([&] { return read_diff(value); });
}

}  // namespace sorbel

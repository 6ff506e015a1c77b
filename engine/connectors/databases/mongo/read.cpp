/*
 * Reads one MongoDB collection into a DuckDB table. The settings are lifted out of JSON and become
 * a find or an aggregate through the bridge, whose cursor is then drained one document at a time:
 * JSON text, parsed value, row pushed to the spill. The spill is finished into the table only once
 * the cursor reports its end, so an error on the way returns before that step. The inner functions
 * return plain error texts, and the public reader passes them through redaction in one place.
 */
#include "engine/connectors/databases/mongo/read.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/doc/node_props.h"
#include "engine/connectors/databases/mongo/mongo_bridge/mongo_bridge.h"
#include "engine/connectors/databases/mongo/documents.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// A missing key, a value that is not a string and settings that are not an object all give
// nullopt. An empty string counts as present, so an empty filter still goes to the JSON parser
// instead of being skipped.
std::optional<std::string> mongo_optional_text(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Ties the cursor to a scope, so that each early return of the read loop frees it. Copying is
// deleted because two handles would free the same cursor twice. The bridge is held by reference
// and must outlive the handle.
class MongoCursorHandle {
 public:
  MongoCursorHandle(const MongoBridge& bridge, MongoCursor* cursor) : bridge_(bridge), cursor_(cursor) {}
  ~MongoCursorHandle() { bridge_.cursor_free(cursor_); }
  MongoCursorHandle(const MongoCursorHandle&) = delete;
  MongoCursorHandle& operator=(const MongoCursorHandle&) = delete;
  MongoCursor* get() const { return cursor_; }

 private:
  const MongoBridge& bridge_;
  MongoCursor* cursor_;
};

// A find's or an aggregate's document, converted: the text of the step that failed, else the
// document.
std::expected<MongoDocPtr, std::string> mongo_parsed_document(const MongoBridge& bridge, const std::string& text,
                                                              std::string_view what) {
  // `what` names the setting in both messages: "filter" gives "bad filter JSON: ..." when the text
  // does not parse and "filter to bson: ..." when the parsed value cannot be converted.
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(fmt::format("bad {} JSON: {}", what, parsed.error()));
  auto doc = mongo_document_from_json(bridge, *parsed, "field");
  if (!doc) return std::unexpected(fmt::format("{} to bson: {}", what, doc.error()));
  return doc;
}

std::expected<std::uint64_t, std::string> mongo_read_documents(const MongoSourceSettings& settings, Spill&& spill,
                                                               const std::filesystem::path& duckdb_bin,
                                                               const std::filesystem::path& database) {
  // Declared before the cursor handle, so it is destroyed after it: the cursor is freed while its
  // session still exists.
  auto session = MongoSession::open(settings.uri, settings.time_limit_ms);
  if (!session) return std::unexpected(session.error());
  const MongoBridge& bridge = session->bridge();
  MongoCursor* opened = nullptr;
  std::string_view command;
  if (settings.pipeline) {
    auto parsed = parse_json_text(*settings.pipeline);
    if (!parsed) return std::unexpected("bad pipeline JSON: " + parsed.error());
    if (!parsed->is_array()) return std::unexpected(std::string("pipeline must be a JSON array of stages"));
    auto stages = mongo_pipeline_from_json(bridge, *parsed);
    if (!stages) return std::unexpected("pipeline stage to bson: " + stages.error());
    opened = bridge.aggregate(session->client(), settings.database, settings.collection, stages->get());
    command = "aggregate";
  } else {
    // Without a filter setting this stays an empty document, which matches every document of the
    // collection.
    MongoDocPtr filter(bridge.doc_new(), MongoDocFree{&bridge});
    if (settings.filter) {
      auto doc = mongo_parsed_document(bridge, *settings.filter, "filter");
      if (!doc) return std::unexpected(doc.error());
      filter = std::move(*doc);
    }
    // Null stands for no projection, and the bridge then leaves it out of the find.
    MongoDocPtr projection(nullptr, MongoDocFree{&bridge});
    if (settings.projection) {
      auto doc = mongo_parsed_document(bridge, *settings.projection, "projection");
      if (!doc) return std::unexpected(doc.error());
      projection = std::move(*doc);
    }
    opened = bridge.find(session->client(), settings.database, settings.collection, filter.get(), projection.get(),
                         settings.limit.value_or(0));
    command = "find";
  }
  MongoCursorHandle cursor(bridge, opened);
  std::uint64_t count = 0;
  std::string text, why;
  for (;;) {
    const MongoCursorStep step = bridge.cursor_next(cursor.get(), &text, &why);
    if (step == MongoCursorStep::End) break;
    // The driver sends the command with the first step: a failure then is the command's own,
    // a later one that of fetching a further batch.
    if (step == MongoCursorStep::Failed) return std::unexpected(fmt::format("{}: {}", count == 0 ? command : "cursor", why));
    if (step == MongoCursorStep::Corrupt) return std::unexpected("deserialize: " + why);
    auto row = parse_json_text(text);
    if (!row) return std::unexpected("BSON to JSON: " + row.error());
    if (auto pushed = spill_push_row(spill, *row); !pushed) return std::unexpected("write row: " + pushed.error().display());
    ++count;
  }
  // The row count is returned only when this succeeds; rows already pushed do not count as a
  // result by themselves.
  if (auto finished = spill_finish_into_table(std::move(spill), duckdb_bin, database, settings.relation); !finished)
    return std::unexpected("finalize: " + finished.error().display());
  return count;
}

}  // namespace

MongoSourceSettings mongo_source_settings_from_json(const Json& settings) {
  MongoSourceSettings out;
  out.relation = mongo_optional_text(settings, "node_id").value_or("");
  out.uri = mongo_optional_text(settings, "uri").value_or("");
  out.database = mongo_optional_text(settings, "database").value_or("");
  out.collection = mongo_optional_text(settings, "collection").value_or("");
  out.filter = mongo_optional_text(settings, "filter");
  out.projection = mongo_optional_text(settings, "projection");
  out.pipeline = mongo_optional_text(settings, "pipeline");
  if (!settings.is_object()) return out;
  // A limit below 1 is dropped, not reported: 0 or -5 leaves the field absent, and the find then
  // receives 0, which the bridge takes as unlimited.
  if (auto limit = value_as_i64(find_prop(settings, "limit")); limit && *limit >= 1) out.limit = *limit;
  // Clamped before the narrowing cast, which could otherwise turn a large value negative:
  // 3000000000 becomes 2147483647. When the member gives no value the default stays.
  if (auto limit = value_as_u64(find_prop(settings, "time_limit_ms")))
    out.time_limit_ms = static_cast<std::int32_t>(std::min<std::uint64_t>(*limit, std::numeric_limits<std::int32_t>::max()));
  return out;
}

std::expected<std::uint64_t, std::string> mongo_read_rows(const MongoSourceSettings& settings, Spill&& spill,
                                                          const std::filesystem::path& duckdb_bin,
                                                          const std::filesystem::path& database) {
  auto read = mongo_read_documents(settings, std::move(spill), duckdb_bin, database);
  // Any new error return in the function above is covered here, as long as callers come through
  // this one.
  if (!read) return std::unexpected(mongo_redact(read.error(), settings.uri));
  return read;
}

}  // namespace sorbel

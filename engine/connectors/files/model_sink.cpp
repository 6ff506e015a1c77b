/*
 * Reads the upstream relation through DuckDB, checks that it holds one record with a usable
 * version, and queues that record as two JSON files. The executor gathers the settings and rows
 * and passes them on with the current time, so the card builder itself touches neither the clock
 * nor the database. The checks come before the first push, so a call that fails leaves the pending
 * list as it was.
 */
#include "engine/connectors/files/model_sink.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/remote/artifact/fetch.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace fs = std::filesystem;

std::string utc_rfc3339(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  auto seconds = time_point_cast<std::chrono::seconds>(instant);
  // The cast truncates toward zero, so an instant before 1970 lands too late and would leave a
  // negative fraction. Half a second before the epoch casts to 0, steps back to -1 and prints as
  // 1969-12-31T23:59:59.500+00:00.
  if (seconds > instant) seconds -= std::chrono::seconds(1);
  auto nanos = duration_cast<nanoseconds>(instant - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The shortest of the three widths that loses nothing: 120000000 ns gives .120, while 120500000
  // ns gives .120500.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      text += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      text += fmt::format(".{:06}", nanos / 1000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

Result<std::string> register_model_card(const ModelCardSettings& settings,
                                        const std::vector<JsonValue>& rows,
                                        std::chrono::system_clock::time_point now,
                                        PendingState& pending) {
  if (rows.size() != 1) {
    return query_error(fmt::format(
        "snk.model: expected exactly one upstream row to register as a model card, got {}. "
        "Reduce the training stage's output to a single row first.",
        rows.size()));
  }
  const Json& row = rows.front().get();
  if (!row.is_object()) {
    return query_error(fmt::format("snk.model: the upstream row is not a record: {}", json_to_compact(row)));
  }
  std::string version;
  auto it = row.find("version");
  if (it != row.end() && is_json_number(*it)) {
    // A number is taken in its JSON spelling, so 3 becomes the version text "3".
    version = json_to_compact(*it);
  } else if (it != row.end() && it->is_string()) {
    version = std::string(trim_view(it->get<std::string>()));
  }
  // Also reached when the column is missing, is neither number nor string, or is a string of
  // blanks, which trims to nothing.
  if (version.empty()) {
    return query_error(
        "snk.model: the upstream row needs a non-empty `version` column - it names the card and "
        "is how an older model is still addressable after a retrain");
  }
  // "." or ".." as the folder would put the cards in the registry itself or above it.
  const std::string folder_name = sanitize_file_name(settings.name);
  if (folder_name == "." || folder_name == "..") {
    return query_error(fmt::format(
        "snk.model: the model name {} leaves no folder name of its own; pick a name with a letter "
        "or digit in it",
        Json(settings.name).dump()));
  }
  // A copy of the whole row; the two keys set next replace upstream columns of the same name.
  Json card = row;
  card["name"] = settings.name;
  card["registered_at"] = utc_rfc3339(now);
  const fs::path folder = fs::path(settings.path) / folder_name;
  // This piece copies the card because the next one moves it away, so the two pushes cannot simply
  // be swapped.
  push_pending_state(pending, StatePiece{folder / (sanitize_file_name(version) + ".json"),
                                         StateCheck::None, {}, JsonValue(card)});
  push_pending_state(pending, StatePiece{folder / "latest.json", StateCheck::None, {},
                                         JsonValue(std::move(card))});
  return fmt::format("model: {} version {} will be registered if this run succeeds",
                     settings.name, version);
}

Result<std::string> run_model_sink(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  if (call.pending == nullptr) return query_error("snk.model: the run lent no pending state list");
  const Json& s = call.settings.get();
  ModelCardSettings settings;
  settings.relation = s.value("node_id", std::string(call.relation));
  settings.input_relation = s.value("relation", std::string());
  settings.path = s.value("path", std::string("models"));
  settings.name = s.value("name", std::string());
  // There is no LIMIT, so the error for a wrong row count can give the real number.
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database,
                                    fmt::format("SELECT * FROM {};", quote_ident(settings.input_relation))));
  return register_model_card(settings, rows, std::chrono::system_clock::now(), *call.pending);
}

}  // namespace sorbel

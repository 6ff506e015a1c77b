#include "engine/exec/run_records/events.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"

#include "engine/exec/run_records/log.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/plan_helpers.h"

namespace sorbel {

namespace fs = std::filesystem;

void engine_event_callback(const RunLog* log, RunLogEvent event) {
  if (log != nullptr && log->has_file()) write_run_event(*log, event);
}

EventCallback make_engine_event_callback(const RunLog* log) {
  return [log](RunLogEvent event) { engine_event_callback(log, std::move(event)); };
}

bool stage_fits_shared_session(const PlanStage& stage) {
  if (!is_plain_sql_stage(stage)) return false;
  if (stage.limits.retry_attempts > 1) return false;
  if (stage.limits.time_limit_ms) return false;
  if (stage.limits.continue_on_failure) return false;
  if (uses_legacy_counters(stage.sql)) return false;
  // Run alone, such a stage is refused with "Output file already exists" before DuckDB starts;
  // inside one script it would fail half-way through the session instead.
  if (stage.sink && stage.sink->mode == "error" && stage.sink->path &&
      is_local_path(*stage.sink->path)) {
    std::error_code ec;
    if (fs::exists(fs::path(*stage.sink->path), ec) || ec) return false;
  }
  return true;
}

std::vector<JsonValue> node_report_json(const std::map<std::string, NodeRunStatus>& statuses) {
  std::vector<JsonValue> rows;
  for (const auto& [id, st] : statuses) {
    if (st.status != NodeStatus::Error) continue;
    Json row = Json::object();
    row["node_id"] = id;
    row["kind"] = st.kind.value_or("");
    row["status"] = std::string(status_name(st.status));
    row["message"] = st.error.value_or("");
    row["category"] = st.category.value_or("");
    row["duration_ms"] = st.duration_ms.value_or(0);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

namespace {

// The SORBEL_RETURN value of one environment list, which compilers write either as
// [{"name":..,"value":..}], as [[name, value]] or as an object of name -> value.
std::optional<std::string> return_entry(const Json& env) {
  constexpr std::string_view kName = "SORBEL_RETURN";
  if (env.is_array()) {
    for (const auto& e : env) {
      if (e.is_object()) {
        auto n = e.find("name");
        auto v = e.find("value");
        if (n != e.end() && n->is_string() && *n == kName && v != e.end() && v->is_string())
          return v->get<std::string>();
      } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[0] == kName &&
                 e[1].is_string()) {
        return e[1].get<std::string>();
      }
    }
  } else if (env.is_object()) {
    auto v = env.find(kName);
    if (v != env.end() && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

bool is_sub_pipeline_step(std::string_view kind) {
  return kind == "sub_pipeline_step" || kind == "sub_pipeline" || kind == "runpipeline" || kind == "run_pipeline" ||
         kind == "trigger" || kind == "runjob" || kind == "run_job";
}

}  // namespace

std::vector<fs::path> return_file_paths(const std::vector<PlanStage>& stages) {
  std::vector<fs::path> paths;
  for (const auto& stage : stages) {
    if (!stage.native || !is_sub_pipeline_step(stage.native->kind)) continue;
    const Json& settings = *stage.native->settings;
    if (!settings.is_object()) continue;
    // The compiler lists the child's environment entries under "params"; "env" is accepted too.
    for (const char* key : {"params", "env"}) {
      auto env = settings.find(key);
      if (env == settings.end()) continue;
      if (auto p = return_entry(*env)) {
        paths.emplace_back(*p);
        break;
      }
    }
  }
  return paths;
}

bool is_engine_return_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!name.starts_with("sorbel-return-") || !name.ends_with(".parquet")) return false;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // equivalent() also settles "/tmp/" against "/tmp" and a temporary folder reached through a
  // symbolic link; a folder that does not exist holds no file to delete.
  bool same = fs::equivalent(path.parent_path(), tmp, ec);
  return !ec && same;
}

std::vector<fs::path> run_return_files(const std::vector<PlanStage>& stages) {
  std::vector<fs::path> paths = return_file_paths(stages);
  std::erase_if(paths, [](const fs::path& p) { return !is_engine_return_file(p); });
  return paths;
}

namespace {

// Every text equal to `from` inside `value`, whatever form the environment list takes.
void replace_text_values(Json& value, const std::string& from, const std::string& to) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == from) value = to;
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) replace_text_values(item, from, to);
  }
}

}  // namespace

Result<std::vector<fs::path>> place_return_files(std::vector<PlanStage>& stages, const fs::path& folder) {
  std::vector<fs::path> placed;
  for (auto& stage : stages) {
    std::vector<PlanStage> one{stage};
    std::vector<fs::path> named = return_file_paths(one);
    if (named.empty() || !is_engine_return_file(named.front())) continue;
    const std::string from = named.front().string();
    fs::path target = folder / named.front().filename();
    // O_EXCL: the name is this run's alone, never a file that was already there.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return other_error(fmt::format("could not create the return file {}: {}", target.string(),
                                     std::strerror(errno)));
    }
    ::close(fd);
    placed.push_back(target);
    const std::string to = target.string();
    // The settings box may be shared with other copies of the plan: the stage gets its own.
    Json settings = *stage.native->settings;
    replace_text_values(settings, from, to);
    stage.native->settings = JsonValue(std::move(settings));
    replace_all(stage.sql, escape_sql_literal(from), escape_sql_literal(to));
  }
  return placed;
}

std::vector<Column> runevents_columns() {
  auto col = [](const char* name, ColumnType type) {
    Column c;
    c.name = name;
    c.type = type;
    c.nullable = true;
    return c;
  };
  return {col("node_id", ColumnType::String), col("kind", ColumnType::String),
          col("status", ColumnType::String),  col("message", ColumnType::String),
          col("category", ColumnType::String), col("duration_ms", ColumnType::Int64)};
}

}  // namespace sorbel

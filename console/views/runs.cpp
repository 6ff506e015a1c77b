#include "console/views/runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/server/state.h"
#include "console/server/workspace.h"
#include "console/views/nonblank_lines.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/exec/run_records/log.h"
#include "engine/records/run_history.h"
#include "engine/records/run_log_search.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultRunLogTail = 200;

// What the status view needs of an asynchronous run, copied out under the registry lock.
struct AsyncRunStatusCopy {
  std::string pipeline_id;
  std::string accepted_at;
  std::optional<JsonValue> outcome;
};

Json run_view_optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// The log's text, or its last `cap` bytes from the first line that starts inside them. Only a
// regular file is read, and opening does not wait on a FIFO put in the log's place.
std::optional<std::string> read_run_log_tail(const fs::path& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > cap ? size - cap : 0;
  std::string text;
  text.resize(static_cast<std::size_t>(size - start));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got,
                              static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (start > 0) {
    // The first line began before the window: it is cut, so it is no line of the log.
    const std::size_t first_break = text.find('\n');
    text.erase(0, first_break == std::string::npos ? text.size() : first_break + 1);
  }
  return text;
}

}  // namespace

ConsoleResponse runs_view(const ConsoleRequest& request, ConsoleServerState& state) {
  const auto filter = request.query.find("id");
  const auto names = load_repository_names(state.workspace);
  std::vector<Json> rows;
  for (const auto& pipeline : list_workspace_pipelines(state.workspace)) {
    if (filter != request.query.end() && pipeline.id != filter->second) continue;
    const std::string name = pipeline_display_name(names, pipeline.id, *pipeline.document);
    const std::string file = workspace_relative_text(state.workspace, pipeline.path);
    for (const RunRecord& record : load_run_history(state.workspace, pipeline.id)) {
      Json row = Json::object();
      row["id"] = pipeline.id;
      row["name"] = name;
      row["file"] = file;
      row["at"] = record.at;
      row["status"] = record.status;
      row["durationMs"] = record.duration_ms;
      row["rows"] = record.rows;
      row["nodeCount"] = record.node_count;
      row["trigger"] = record.trigger;
      row["error"] = run_view_optional_text(record.error);
      row["category"] = run_view_optional_text(record.category);
      rows.push_back(std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["at"].get_ref<const std::string&>() > b["at"].get_ref<const std::string&>();
  });
  Json body = Json::object();
  body["runs"] = Json::array();
  for (Json& row : rows) body["runs"].push_back(std::move(row));
  return answer_json(body);
}

ConsoleResponse log_view(const ConsoleRequest& request, ConsoleServerState& state) {
  Json body = Json::object();
  body["entries"] = Json::array();
  const auto id = request.query.find("id");
  if (id == request.query.end()) return answer_json(body);
  std::uint64_t tail = kDefaultRunLogTail;
  if (auto tail_param = request.query.find("tail"); tail_param != request.query.end()) {
    if (auto parsed = parse_unsigned_decimal(tail_param->second)) tail = *parsed;
  }
  // The folder the run-log writer picks for this name, so a request id never reaches another
  // folder than the writer's (no "..", no separators).
  const fs::path path =
      run_log_folder(state.workspace) / run_log_folder_name(id->second) / "runtime.log";
  const std::string path_text = path.string();
  auto text = read_run_log_tail(path, kMaxRunLogViewBytes);
  if (!text) {
    body["file"] = path_text;
    return answer_json(body);
  }
  std::deque<std::string_view> kept;
  LineWalk walk{*text};
  while (auto line = next_nonblank_line(walk)) {
    if (tail == 0) break;
    kept.push_back(*line);
    if (kept.size() > tail) kept.pop_front();
  }
  for (std::string_view line : kept) {
    auto parsed = parse_json_text(line);
    body["entries"].push_back(parsed ? std::move(*parsed) : Json{{"raw", std::string(line)}});
  }
  body["file"] = path_text;
  return answer_json(body);
}

ConsoleResponse run_status_view(const ConsoleRequest& request, ConsoleServerState& state) {
  const auto run_id_param = request.query.find("runId");
  if (run_id_param == request.query.end()) return answer_json_error("400 Bad Request", "missing runId");
  const std::string& run_id = run_id_param->second;

  std::optional<AsyncRunStatusCopy> found;
  {
    std::lock_guard lock(state.async_runs.mu);
    if (auto it = state.async_runs.value.find(run_id); it != state.async_runs.value.end()) {
      found = AsyncRunStatusCopy{it->second.pipeline_id, it->second.accepted_at, it->second.outcome};
    }
  }
  if (found) {
    Json body = Json::object();
    body["runId"] = run_id;
    body["pipelineId"] = found->pipeline_id;
    if (!found->outcome) {
      bool running = false;
      {
        std::lock_guard lock(state.running_pipelines.mu);
        running = state.running_pipelines.value.contains(found->pipeline_id);
      }
      body["state"] = running ? "running" : "queued";
      body["startedAt"] = found->accepted_at;
      return answer_json(body);
    }
    const Json& outcome = **found->outcome;
    auto status = outcome.is_object() ? outcome.find("status") : outcome.end();
    body["state"] = "finished";
    body["startedAt"] = found->accepted_at;
    body["status"] = (outcome.is_object() && status != outcome.end()) ? *status : Json("unknown");
    body["result"] = outcome;
    return answer_json(body);
  }

  for (const auto& pipeline : list_workspace_pipelines(state.workspace)) {
    for (const RunRecord& record : load_run_history(state.workspace, pipeline.id)) {
      if (record.run_id != run_id) continue;
      Json body = Json::object();
      body["runId"] = run_id;
      body["pipelineId"] = pipeline.id;
      body["state"] = "finished";
      body["startedAt"] = record.at;
      body["status"] = record.status;
      body["durationMs"] = record.duration_ms;
      body["rows"] = record.rows;
      body["error"] = run_view_optional_text(record.error);
      return answer_json(body);
    }
  }
  return answer_json_error("404 Not Found", "no such run");
}

}  // namespace sorbel

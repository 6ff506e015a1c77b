/*
 * Turns run events into JSON lines and appends them to one file per pipeline. RunLog owns the
 * descriptor, and -1 stands for a log without a file, which the writing functions test before
 * doing anything. An event passes through build_event for its own fields, then run_event_line for
 * the node's component and label, the time and the run id, then append_log_line. RunLogWriter sits
 * in front of that path and holds back some view lines until a later event settles them.
 */
#include "engine/exec/run_records/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/append_line.h"
#include "engine/base/sql/text.h"
#include "engine/exec/error_category.h"

namespace sorbel {

RunLog::RunLog(int fd, std::string run_id, RunLogNodes nodes)
    : fd_(fd), run_id_(std::move(run_id)), nodes_(std::move(nodes)) {}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
RunLog::RunLog(RunLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      run_id_(std::move(other.run_id_)),
      nodes_(std::move(other.nodes_)) {}

RunLog& RunLog::operator=(RunLog&& other) noexcept {
  // Without this test, assigning a log to itself would close the descriptor it goes on using.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    run_id_ = std::move(other.run_id_);
    nodes_ = std::move(other.nodes_);
  }
  return *this;
}

RunLog::~RunLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string run_log_folder_name(const std::optional<std::string>& pipeline_name) {
  std::string folder = sanitize_path_segment(trim_view(pipeline_name.value_or("pipeline")));
  // ". . ." comes out as "." (its outer full stops and blanks go, one inner stop stays), which
  // would put the log in the log folder itself.
  if (folder.find_first_not_of('.') == std::string::npos) folder = "pipeline";
  return folder;
}

RunLog open_runtime_log(const std::optional<std::string>& log_dir,
                        const std::optional<std::string>& pipeline_name, std::string run_id,
                        RunLogNodes nodes) {
  std::string folder = run_log_folder_name(pipeline_name);

  if (!log_dir) return RunLog(-1, std::move(run_id), std::move(nodes));

  std::filesystem::path dir = std::filesystem::path(*log_dir) / folder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return RunLog(-1, std::move(run_id), std::move(nodes));
  std::string file = (dir / "runtime.log").string();
  // Open for reading too: each append looks at the last byte first.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A failed open gives -1, which is the value for a log without a file, so no separate branch is
  // needed.
  return RunLog(fd, std::move(run_id), std::move(nodes));
}

std::string run_log_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates towards zero, so a clock before 1970 gives a negative remainder. For -1 ms,
  // secs is 0 and frac is -1; the correction makes them -1 and 999, that is 23:59:59.999 of the
  // day before.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {

// node_id points into the event that was passed in, so this object must not outlive that event.
struct EventObject {
  Json obj = Json::object();
  const std::string* node_id = nullptr;  // set for events about one node
};

std::string_view status_level(NodeStatus status) {
  return status == NodeStatus::Error ? "error" : "info";
}
std::string_view status_level(RunStatus status) {
  return status == RunStatus::Error ? "error" : "info";
}

// The branches are chosen at compile time. An event type without a branch still compiles and gives
// an empty object, so its line would carry just ts and run_id; a new type needs a branch here.
EventObject build_event(const RunLogEvent& event) {
  EventObject e;
  Json& o = e.obj;
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, RunStarted>) {
          o["event"] = "run_started";
          o["level"] = "info";
          o["total_stages"] = ev.total_stages;
        } else if constexpr (std::is_same_v<T, StageStarted>) {
          o["event"] = "stage_started";
          o["level"] = "info";
          o["node_id"] = ev.node_id;
          o["label"] = ev.label;
          o["kind"] = ev.kind;
          e.node_id = &ev.node_id;
        } else if constexpr (std::is_same_v<T, StageFinished>) {
          o["event"] = "stage_finished";
          o["level"] = status_level(ev.status);
          o["node_id"] = ev.node_id;
          o["kind"] = ev.kind;
          o["status"] = status_name(ev.status);
          // An absent row count is written as null, which keeps it distinct from a stage that
          // produced 0 rows.
          o["rows"] = ev.rows ? Json(*ev.rows) : Json(nullptr);
          o["duration_ms"] = ev.duration_ms;
          // The error key is present either way, null on success, while category appears only
          // beside an error text, from which it is worked out.
          if (ev.error) {
            o["error"] = *ev.error;
            o["category"] = category_word(categorize_error(*ev.error));
          } else {
            o["error"] = nullptr;
          }
          if (ev.sql) o["sql"] = *ev.sql;
          e.node_id = &ev.node_id;
        } else if constexpr (std::is_same_v<T, RunCancelled>) {
          o["event"] = "cancelled";
          o["level"] = "warn";
        } else if constexpr (std::is_same_v<T, LogMessage>) {
          o["event"] = "log";
          o["level"] = ev.level;
          o["node_id"] = ev.node_id;
          o["message"] = ev.message;
          e.node_id = &ev.node_id;
        } else if constexpr (std::is_same_v<T, RunFinished>) {
          o["event"] = "run_finished";
          o["level"] = status_level(ev.status);
          o["status"] = status_name(ev.status);
          o["duration_ms"] = ev.duration_ms;
        }
      },
      event);
  return e;
}

}  // namespace

std::string run_event_line(const RunLog& log, const RunLogEvent& event, std::string_view ts) {
  EventObject e = build_event(event);
  if (e.node_id != nullptr) {
    // A node missing from the map keeps the event's own fields and gets no component.
    if (auto it = log.nodes().find(*e.node_id); it != log.nodes().end()) {
      const auto& [component, label] = it->second;
      e.obj["component"] = component;
      // Assigning an existing key keeps its place: a started stage's label is replaced in line.
      if (!label.empty()) e.obj["label"] = label;
    }
  }
  e.obj["ts"] = ts;
  e.obj["run_id"] = log.run_id();
  // Event texts can hold bytes that are not UTF-8 (DuckDB error output); replace them rather
  // than lose the line.
  return e.obj.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

void append_log_line(const RunLog& log, std::string line);

}  // namespace

void write_run_event(const RunLog& log, const RunLogEvent& event) {
  if (!log.has_file()) return;
  std::string line;
  try {
    line = run_event_line(log, event, run_log_timestamp());
  } catch (...) {
    return;  // a line that cannot be built is dropped; the run goes on
  }
  append_log_line(log, std::move(line));
}

// Example: views a and b finish ok without row counts and are both held. If b then finishes with
// an error, its held line is dropped and the error is written at once, while a stays held until a
// table finishes ok. Lines can therefore stand in the file out of ts order.
void RunLogWriter::write(const RunLogEvent& event) {
  if (!log_.has_file()) return;
  if (const auto* finished = std::get_if<StageFinished>(&event)) {
    // Done before the status is looked at, so any new finish of a node replaces its held line, a
    // second ok included.
    std::erase_if(held_, [&](const auto& held) { return held.first == finished->node_id; });
    const bool ok = finished->status == NodeStatus::Ok || finished->status == NodeStatus::Unchanged;
    if (ok && finished->kind == "view" && !finished->rows) {
      try {
        // The line is built now, not at flush time, so that ts tells when the view finished.
        held_.emplace_back(finished->node_id, run_event_line(log_, event, run_log_timestamp()));
      } catch (...) {
      }
      return;
    }
    // Held lines go first, so the views come before the stage that followed them. A failed stage
    // leaves them held, since the failure may yet be recorded on one of them.
    if (ok) flush();
  } else if (std::holds_alternative<RunFinished>(event) || std::holds_alternative<RunCancelled>(event)) {
    flush();
  }
  write_run_event(log_, event);
}

void RunLogWriter::flush() {
  // The texts are moved out, so the list must be cleared afterwards; the flush in the destructor
  // then finds nothing to write twice.
  for (auto& [node, line] : held_) append_log_line(log_, std::move(line));
  held_.clear();
}

namespace {

// Through the one appender of lines: a line a full disk cut short (this run's or an earlier
// one's) is ended before the next is written, so that no event is glued onto it.
void append_log_line(const RunLog& log, std::string line) {
  if (!log.has_file()) return;
  (void)append_line_to_fd(log.fd(), line);
}

}  // namespace

}  // namespace sorbel

#include "mcp/tools/runs/run_log_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/exec/run_records/log.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

constexpr std::size_t kRunLogDefaultTail = 100;

// Negative, written with a fraction or an exponent, or not a number at all: the default.
std::size_t run_log_tail_count(const Json& arguments) {
  return static_cast<std::size_t>(unsigned_arg(arguments, "tail").value_or(kRunLogDefaultTail));
}

// The last `window` bytes of a regular file, from the start of its first whole line. The text
// is checked as UTF-8; the error is the reason a message shows.
std::expected<std::string, std::string> read_run_log_window(const std::filesystem::path& file,
                                                            std::size_t window) {
  // O_NONBLOCK: a FIFO planted in the log's place must not hang the server until a writer comes.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > window ? size - window : 0;
  std::string text(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (start > 0) {
    // The window begins inside a line (or exactly at one: the byte before decides).
    char before = '\0';
    if (::pread(fd.get(), &before, 1, static_cast<off_t>(start - 1)) != 1 || before != '\n') {
      auto nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

ToolOutcome read_run_logs_tool(const Json& arguments) {
  auto pipeline_name = string_arg(arguments, "pipelineName");
  if (!pipeline_name) return std::unexpected(std::string("missing 'pipelineName'"));
  const std::size_t tail = run_log_tail_count(arguments);
  // The folder the log must stay in: the workspace, logs/ included, or the log folder named.
  std::filesystem::path log_root;
  std::filesystem::path root;
  if (auto log_dir = string_arg(arguments, "logDir")) {
    log_root = *log_dir;
    root = log_root;
  } else if (auto workspace = string_arg(arguments, "workspace")) {
    root = *workspace;
    log_root = root / "logs";
  } else {
    return std::unexpected(std::string("provide 'logDir' or 'workspace'"));
  }
  // The writer's own rule, so the name never leads anywhere but one folder below the root.
  const std::filesystem::path file = log_root / run_log_folder_name(*pipeline_name) / "runtime.log";
  const std::string file_text = utf8_lossy(file.string());

  // A log that is a link out of its folder (or one of whose folders is) is not read: the tool
  // reads logs, not whatever file a link in the workspace names.
  std::error_code ec;
  if (std::filesystem::exists(root, ec))
    if (auto contained = resolve_target_inside_workspace(root, file); !contained)
      return std::unexpected(fmt::format("read {}: the log lies outside the log folder", file_text));
  auto text = read_run_log_window(file, kRunLogTailWindowBytes);
  if (!text) return std::unexpected(fmt::format("read {}: {}", file_text, text.error()));

  // Only the kept lines are parsed; the rest are only located.
  std::deque<std::string_view> kept;
  std::string_view rest = *text;
  while (!rest.empty() && tail > 0) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode(line).empty()) continue;
    kept.push_back(line);
    if (kept.size() > tail) kept.pop_front();
  }

  Json entries = Json::array();
  for (std::string_view line : kept) {
    auto value = parse_json_text(line);
    if (value) {
      entries.push_back(std::move(*value));
    } else {
      Json raw = Json::object();
      raw["raw"] = std::string(line);
      entries.push_back(std::move(raw));
    }
  }
  Json result = Json::object();
  result["file"] = file_text;
  result["lineCount"] = entries.size();
  result["entries"] = std::move(entries);
  return JsonValue(std::move(result));
}

ToolRow read_run_logs_tool_row() {
  return {.name = "read_run_logs",
          .handler = read_run_logs_tool,
          .description =
              "Read the tail of a pipeline's NDJSON run log (component-level events).",
          .properties = {
              {.name = "pipelineName", .type = "string", .description = "The pipeline's run name: its file stem, as sorbel-runner, the console and run_pipeline name a workspace pipeline's run.", .required = true},
              {.name = "workspace", .type = "string", .description = "Reads <workspace>/logs/<name>/runtime.log; a log that links out of the workspace (logs/ itself included) is refused."},
              {.name = "logDir", .type = "string", .description = "Log dir directly (use instead of 'workspace')."},
              {.name = "tail", .type = "integer", .description = "Number of trailing lines. Default 100."}},
          .read_only = true};
}

}  // namespace sorbel::mcp

/*
 * Reads a repository's commit log or the file list of a revision by running git, and lands the
 * records as a table. run_git_source builds the command line, runs it under the call's cancel
 * flag, hands the output to git_log_rows or git_tree_rows by mode, and spills the rows into
 * DuckDB. Both parsers rely on the -z option, which ends records with NUL, so their splitting has
 * to stay in step with the arguments given to git.
 */
#include "engine/code/git_source.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/utf8.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The order matches the fields of the --pretty format in run_git_source, and git_log_rows assigns
// them by position: a change to one needs the same change to the other.
constexpr const char* kLogKeys[] = {"hash", "short_hash", "author_name", "author_email", "date", "subject"};

// The records of -z output: split at every NUL, empty ones dropped.
std::vector<std::string_view> nul_records(std::string_view output) {
  // The records are views into `output`, which has to stay alive while they are used. "a", NUL,
  // NUL, "b" gives two records.
  std::vector<std::string_view> records;
  std::size_t from = 0;
  while (from <= output.size()) {
    std::size_t end = output.find('\0', from);
    if (end == std::string_view::npos) end = output.size();
    if (end > from) records.push_back(output.substr(from, end - from));
    from = end + 1;
  }
  return records;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12" gives 12, while "12k" and "-" give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string git_exit_text(const ChildResult& ran) {
  // The signal is looked at first, because a process ended by one has no exit code of its own to
  // report.
  if (ran.term_signal != 0) return fmt::format("signal: {}", ran.term_signal);
  // A negative code is shown as its 32-bit pattern: -1 becomes 0xffffffff.
  if (ran.exit_code < 0) return fmt::format("0x{:x}", static_cast<std::uint32_t>(ran.exit_code));
  return fmt::format("exit code: {}", ran.exit_code);
}

// The columns of each mode, declared only for an empty result, which DuckDB cannot type alone:
// a path filter that matches nothing still lands an empty table.
std::vector<Column> git_columns(bool log) {
  auto col = [](const char* name, ColumnType type) {
    Column c;
    c.name = name;
    c.type = type;
    return c;
  };
  if (log) {
    std::vector<Column> columns;
    for (const char* key : kLogKeys) columns.push_back(col(key, ColumnType::String));
    return columns;
  }
  return {col("mode", ColumnType::String), col("type", ColumnType::String), col("hash", ColumnType::String),
          col("size", ColumnType::Int64), col("path", ColumnType::String)};
}

}  // namespace

std::vector<std::string> git_revision_args(const Json& settings) {
  // After --end-of-options git takes a revision that begins with "-" as a revision, not as an
  // option. These arguments must therefore come after all real options.
  std::vector<std::string> args{"--end-of-options", settings.value("revision", std::string("HEAD"))};
  if (auto it = settings.find("path_filter"); it != settings.end() && it->is_string() &&
                                              !it->get<std::string>().empty()) {
    // The "--" tells git that what follows is a path, even when a branch or tag has the same name.
    args.push_back("--");
    args.push_back(it->get<std::string>());
  }
  return args;
}

std::vector<JsonValue> git_log_rows(std::string_view output) {
  std::vector<JsonValue> rows;
  for (std::string_view record : nul_records(output)) {
    const std::string text = utf8_lossy(record);
    Json row = Json::object();
    std::size_t from = 0;
    // Only the first five fields end at a tab. The subject takes all that remains, so tabs inside
    // it survive.
    for (int field = 0; field < 5; ++field) {
      std::size_t tab = text.find('\t', from);
      if (tab == std::string::npos) break;
      row[kLogKeys[field]] = text.substr(from, tab - from);
      from = tab + 1;
    }
    // Fewer than five tabs means the record is not in the expected form, and it is skipped without
    // an error.
    if (row.size() < 5) continue;
    row[kLogKeys[5]] = text.substr(from);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

std::vector<JsonValue> git_tree_rows(std::string_view output, std::uint64_t limit) {
  std::vector<JsonValue> rows;
  for (std::string_view record : nul_records(output)) {
    // ls-tree has no option for a maximum count, so the limit is applied here; for the log,
    // --max-count does it inside git.
    if (rows.size() >= limit) break;
    const std::string text = utf8_lossy(record);
    // A record has the form "100644 blob <hash>      12", a tab, then the path. The cut is at the
    // first tab, so a path with spaces or further tabs stays whole.
    const std::size_t tab = text.find('\t');
    const std::string_view entry = std::string_view(text).substr(0, tab);
    const std::string path = tab == std::string::npos ? std::string() : text.substr(tab + 1);
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    // Runs of white space count as one separator, because --long pads the size column with spaces
    // to line it up.
    while (at < entry.size()) {
      const std::size_t begin = entry.find_first_not_of(" \t\n\r\f\v", at);
      if (begin == std::string_view::npos) break;
      std::size_t end = entry.find_first_of(" \t\n\r\f\v", begin);
      if (end == std::string_view::npos) end = entry.size();
      pieces.push_back(entry.substr(begin, end - begin));
      at = end;
    }
    if (pieces.size() < 4) continue;
    Json row = Json::object();
    row["mode"] = std::string(pieces[0]);
    row["type"] = std::string(pieces[1]);
    row["hash"] = std::string(pieces[2]);
    // git writes "-" as the size of an entry that is not a blob, such as a submodule; that becomes
    // null.
    if (auto size = signed_decimal(pieces[3])) row["size"] = *size;
    else row["size"] = nullptr;
    row["path"] = path;
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Result<std::string> run_git_source(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& settings = call.settings.get();
  const std::string node_id = settings.value("node_id", std::string(call.relation));
  const std::string mode = settings.value("mode", std::string("log"));
  const std::string repo = settings.value("repo", std::string());
  // The default of 1000 also stands when the setting is negative, fractional or not a number.
  std::uint64_t max_rows = 1000;
  if (auto it = settings.find("max_rows"); it != settings.end() && it->is_number_unsigned())
    max_rows = it->get<std::uint64_t>();

  const bool log = mode == "log";
  if (!log && mode != "files")
    return config_error(fmt::format("src.git: mode '{}' not supported (use 'log' or 'files')", mode));
  const std::string_view command = log ? "git log" : "git ls-tree";

  ChildSpec spec;
  spec.program = "git";
  if (log) {
    spec.args = {"-C", repo, "log", "-z", "--max-count", std::to_string(max_rows), "--date=iso-strict",
                 "--pretty=format:%H%x09%h%x09%an%x09%ae%x09%ad%x09%s"};
  } else {
    spec.args = {"-C", repo, "ls-tree", "-r", "-z", "--long"};
  }
  for (std::string& arg : git_revision_args(settings)) spec.args.push_back(std::move(arg));
  // git reads the repository of the folder the compiler declared, never one it would find by
  // climbing to a folder above it (the workspace's own, say): the folder's parent is a ceiling.
  {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(repo), ec).lexically_normal();
    // A trailing slash leaves an empty file name, so one more step up is needed: "/w/repo" and
    // "/w/repo/" both give "/w".
    fs::path parent = absolute.has_filename() ? absolute.parent_path() : absolute.parent_path().parent_path();
    if (!ec && !parent.empty()) spec.env_set.push_back("GIT_CEILING_DIRECTORIES=" + parent.string());
  }
  spec.input = ChildInput::Null;
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kGitOutputLimit;
  spec.err_limit = kGitOutputLimit;
  ChildWatch watch;
  watch.cancel = call.ctx.cancel.get();

  auto ran = run_child(spec, watch);
  if (!ran) return query_error(fmt::format("{}: spawn: {}", command, os_error_text(ran.error().os_error)));
  // A run stopped by the watch is told apart before the exit status is read, so that a
  // cancellation is not reported as a failure of git. No deadline is set here, so a timeout cannot
  // occur.
  if (ran->end == ChildEnd::Cancelled) return cancelled_error();
  if (ran->end == ChildEnd::OutputLimit)
    return query_error(fmt::format("{}: output over {} bytes", command, kGitOutputLimit));
  if (ran->term_signal != 0 || ran->exit_code != 0)
    return query_error(fmt::format("{} exited {}: {}", command, git_exit_text(*ran), utf8_lossy(ran->err)));

  std::vector<JsonValue> rows = log ? git_log_rows(ran->out) : git_tree_rows(ran->out, max_rows);
  // Asked again because the flag may have been set after git finished, and the spill would replace
  // work with more work nobody waits for.
  if (call.ctx.cancelled()) return cancelled_error();
  if (rows.empty()) {
    TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, node_id, rows, git_columns(log)));
  } else {
    // With at least one row no columns are declared, and DuckDB takes the types from the data.
    TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, node_id, rows));
  }
  return fmt::format("git ({}): materialized {} row(s) into {}", mode, rows.size(), node_id);
}

}  // namespace sorbel

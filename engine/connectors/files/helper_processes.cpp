/*
 * Quotes text for Python and SQL, names and creates hand-over files beside the run database, and
 * runs a Python script as a child process. The script runs exactly as given, so text placed in it
 * has to pass through python_str_literal first. create_handover_file builds on handover_path and
 * reserves the name by creating the file.
 */
#include "engine/connectors/files/helper_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/connectors/files/file_placing.h"
#include "engine/context/process_env.h"

namespace sorbel {

namespace fs = std::filesystem;

std::string python_str_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Plain char may be signed, and then the bytes of UTF-8 text would be negative and fall under
    // the control character test. As escapes, the two bytes of one accented letter would become
    // two Python characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string trimmed_stderr(std::string_view err) {
  return std::string(trim_view(utf8_lossy(err)));
}

Result<void> pixeltable_run_script(std::string_view script, std::string_view verb,
                                   const std::atomic<bool>* cancel) {
  const std::string python = pixeltable_python();
  ChildSpec spec;
  spec.program = python;
  spec.args = {"-c", std::string(script)};
  // Standard output is dropped; standard error is captured up to 4 MiB for the failure message.
  spec.out = ChildOutput::Null;
  spec.err = ChildOutput::Capture;
  spec.err_limit = 4u << 20;
  ChildWatch watch;
  watch.cancel = cancel;
  auto ran = run_child(spec, watch);
  if (!ran) {
    return query_error(fmt::format(
        "pixeltable {}: cannot run {}: {}. Install pixeltable, or set SORBEL_PIXELTABLE_PYTHON to a "
        "Python that has it",
        verb, python, errno_text(ran.error().os_error)));
  }
  // Cancellation is tested before the exit result, so a killed script is not reported as a script
  // error.
  if (ran->end == ChildEnd::Cancelled) return cancelled_error();
  if (ran->succeeded()) return {};
  std::string text = trimmed_stderr(ran->err);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Takes up to six lines: "a\r\nb" gives "a | b". The last line moves start past the end, which
  // stops the loop, and empty output gives one empty line.
  while (start <= text.size() && lines.size() < 6) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? " | " : "") + lines[i];
  return query_error(fmt::format("pixeltable {}: {}", verb, joined));
}

Result<fs::path> handover_path(const fs::path& database, std::string_view kind,
                               std::string_view relation, std::string_view suffix) {
  std::string part;
  for (char c : relation) {
    // The test works on bytes, so a two-byte letter becomes two underscores. Relation sales.eu of
    // database run.duckdb with kind sink gives "run.sink-sales_eu-" plus the random part and the
    // suffix.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    part.push_back(keep ? c : '_');
  }
  TRY_ASSIGN(std::string random, random_name_suffix(12));
  return database.parent_path() /
         fmt::format("{}.{}-{}-{}{}", database.stem().string(), kind, part, random, suffix);
}

Result<fs::path> create_handover_file(const fs::path& database, std::string_view kind,
                                      std::string_view relation) {
  TRY_ASSIGN(fs::path path, handover_path(database, kind, relation, ".parquet"));
  // O_EXCL fails on a taken name instead of reusing it. The descriptor closes on return, leaving
  // an empty file for the path's user to fill.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return query_error(fmt::format("creating {}: {}", path.string(), errno_text(errno)));
  }
  return path;
}

std::string handover_sql_literal(const fs::path& path) {
  std::string text = path.string();
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') {
      out += '/';
    } else if (c == '\'') {
      out += "''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace sorbel

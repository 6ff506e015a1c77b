/*
 * Finds, reads and replaces the per-node JSON files that hold a stage's saved position. A path
 * from connector_state_path is read by read_saved_state_file, which gives no state, a usable
 * object or an error. The text it returns can go through expect_state_text into a StatePiece,
 * which waits in the PendingState list until commit_pending_state compares that text with the file
 * again and replaces the file. The second comparison is what catches a change made in between, so
 * the text must be kept byte for byte. The other functions word messages for the user.
 */
#include "engine/state/state_piece.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "engine/context/placeholders/context_vars.h"
#include "engine/base/sql/text.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/context/engine_settings.h"

namespace sorbel {

namespace fs = std::filesystem;

void expect_state_text(StatePiece& piece, const std::optional<std::string>& text) {
  if (text) {
    piece.expected = StateCheck::Text;
    piece.expected_text = *text;
  } else {
    piece.expected = StateCheck::Absent;
    piece.expected_text.clear();
  }
}

void push_pending_state(PendingState& pending, StatePiece piece) {
  pending.push_back(std::move(piece));
}

std::optional<fs::path> connector_state_path(const std::optional<std::string>& pipeline_name,
                                             std::string_view node_id) {
  auto workspace = current_engine_settings().workspace_path();
  // A workspace that is not valid Unicode counts as none, like an unset one.
  if (!workspace || !is_valid_utf8(workspace->native())) return std::nullopt;
  // A name that sanitises to nothing ("..") must not collapse into the folder above.
  std::string pipeline = sanitize_path_segment(pipeline_name ? *pipeline_name : "pipeline");
  if (pipeline.empty()) pipeline = "pipeline";
  std::string node = sanitize_path_segment(node_id);
  // An id that sanitises to nothing would otherwise give a file named just ".json".
  if (node.empty()) node = "pipeline";
  return *workspace / "state" / pipeline / (node + ".json");
}

// Every failure gives none, so a caller cannot tell a missing file from an unreadable one by this
// result alone; commit_piece looks at the path separately for that. An empty file is not a failure
// and gives an empty text.
std::optional<std::string> read_state_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  // Binary mode keeps the bytes as they are on disk, which the exact comparison in commit_piece
  // relies on.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// The word as a POSIX shell reads it back: as it is when it holds only characters no shell
// treats specially, else in single quotes (a quote inside closed, escaped and reopened), so the
// command can be pasted as shown.
std::string reset_command_word(std::string_view word) {
  // An empty word is not plain: unquoted it would vanish from the command line, so it comes out as
  // ''.
  bool plain = !word.empty();
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '+' || c == ',';
    if (!ok) plain = false;
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Single quotes admit no escape inside them, so it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string state_reset_command(const std::optional<std::string>& pipeline_name, std::string_view node_id) {
  // Same name and fallback as in connector_state_path, so the command names the folder the state
  // is kept in.
  std::string pipeline = sanitize_path_segment(pipeline_name ? *pipeline_name : "pipeline");
  if (pipeline.empty()) pipeline = "pipeline";
  return fmt::format("sorbel-runner backfill clear --name {} --node {}", reset_command_word(pipeline),
                     reset_command_word(node_id));
}

std::vector<std::string> state_kept_by_other_pipelines(const fs::path& path) {
  std::vector<std::string> found;
  // For state/daily/load.json, own is state/daily and state_root is state; a path with too few
  // parts gives an empty list.
  const fs::path own = path.parent_path();
  const fs::path state_root = own.parent_path();
  if (own.empty() || state_root.empty()) return found;
  std::error_code ec;
  fs::directory_iterator it(state_root, fs::directory_options::skip_permission_denied, ec);
  std::size_t looked = 0;
  // Every entry counts towards the limit, the pipeline's own folder and plain files included. When
  // the listing fails, ec stops the scan and the folders found so far are kept.
  for (; !ec && it != fs::directory_iterator() && looked < kMaxStateFoldersScanned; it.increment(ec), ++looked) {
    const fs::path folder = it->path();
    if (folder.filename() == own.filename()) continue;
    // A separate code, since an error on one entry must not end the loop that ec controls.
    std::error_code file_ec;
    if (!it->is_directory(file_ec)) continue;
    if (fs::is_regular_file(folder / path.filename(), file_ec)) found.push_back(utf8_lossy(folder.filename().string()));
  }
  // Directory order is unspecified; sorting gives the same message and example file for the same
  // set of folders.
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> state_elsewhere_warning(const fs::path& path, std::string_view node_id) {
  const std::vector<std::string> others = state_kept_by_other_pipelines(path);
  if (others.empty()) return std::nullopt;
  const fs::path example = path.parent_path().parent_path() / others.front() / path.filename();
  return fmt::format(
      "{0}: no saved state for this pipeline, so this run started {0} from the beginning; pipeline{1} {2} "
      "keep{3} state for a node {0} ({4}). If this pipeline is a copy of it, copy that file to {5} to carry "
      "its position over",
      node_id, others.size() == 1 ? "" : "s", fmt::join(others, ", "), others.size() == 1 ? "s" : "",
      utf8_lossy(example.string()), utf8_lossy(path.string()));
}

EngineError damaged_state_error(const fs::path& path, const std::optional<std::string>& pipeline_name,
                                std::string_view node_id, std::string_view reason) {
  return EngineError::config(fmt::format(
      "{0}: its saved state {1} is damaged ({2}). The run stops rather than start {0} over and load "
      "its rows again; the file is left as it is. Repair it, or remove it to start the node over: {3}",
      node_id, utf8_lossy(path.string()), reason, state_reset_command(pipeline_name, node_id)));
}

Result<std::optional<SavedStateFile>> read_saved_state_file(const std::optional<fs::path>& path,
                                                            const std::optional<std::string>& pipeline_name,
                                                            std::string_view node_id) {
  if (!path) return std::nullopt;
  std::error_code ec;
  // status follows links, so a link whose target is gone reads as missing here and is told apart
  // below with symlink_status.
  const fs::file_status status = fs::status(*path, ec);
  // A missing file can set ec too, and only that code may go on to mean no state; a refused
  // permission, for one, ends in an error instead of a fresh start.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, ec.message()));
  if (!fs::exists(status)) {
    // A link that leads nowhere is something there all the same.
    if (fs::is_symlink(fs::symlink_status(*path, ec)))
      return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, "it is a link to nothing"));
    return std::nullopt;
  }
  if (!fs::is_regular_file(status))
    return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, "it is not a file"));
  auto text = read_utf8_text_file(*path, kMaxStateFileBytes);
  if (!text) return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, text.error().reason));
  auto doc = parse_json_text(*text);
  if (!doc) return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, "it is not JSON: " + doc.error()));
  if (!doc->is_object())
    return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, "it is not a JSON object"));
  // The text goes back beside the parsed object because serialising the object again need not give
  // the same bytes, and the commit compares bytes.
  return SavedStateFile{std::move(*text), JsonValue(std::move(*doc))};
}

namespace {

// Writes one piece; returns the failure text, or none.
std::optional<std::string> commit_piece(const StatePiece& piece) {
  const std::string shown = piece.path.string();
  if (piece.expected != StateCheck::None) {
    std::optional<std::string> now = read_state_text(piece.path);
    std::error_code ec;
    // symlink_status does not follow links, so even a link to nothing counts as there and blocks a
    // piece that expects no file.
    const bool there = fs::exists(fs::symlink_status(piece.path, ec));
    if (there && !now) {
      return fmt::format(
          "{}: is there but cannot be read as text, so the run's position was NOT written over it - "
          "repair it, or remove it to start the node over",
          shown);
    }
    // Absent needs nothing at the path. Text needs the identical text, so a file deleted during
    // the run counts as changed, and so does one that was only reformatted.
    bool same = piece.expected == StateCheck::Absent ? !there : (now && *now == piece.expected_text);
    if (!same) {
      return fmt::format(
          "{}: changed while this run was in flight, so the run's position was NOT written - "
          "the change made during the run stands, and the next run resumes from it",
          shown);
    }
  }
  fs::path parent = piece.path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fmt::format("{}: create {}: {}", shown, parent.string(), ec.message());
  }
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; catching it turns the exception into this
    // piece's failure, so the pieces after it are still tried.
    text = piece.document.get().dump(2);
  } catch (const std::exception& e) {
    return fmt::format("{}: serialize: {}", shown, e.what());
  }
  if (auto written = write_file_atomically(piece.path, text, /*sync=*/true); !written) {
    const FileReplaceError& e = written.error();
    return fmt::format("{}: {}: {}", shown, e.in_place ? "sync its folder" : e.placing ? "rename into place" : "write", e.code.message());
  }
  return std::nullopt;
}

}  // namespace

// Each piece is checked right before its own write, so a second piece for the same path is
// compared with what the first one left there.
std::vector<std::string> commit_pending_state(const PendingState& pending) {
  std::vector<std::string> failures;
  for (const auto& piece : pending) {
    if (auto failure = commit_piece(piece)) failures.push_back(std::move(*failure));
  }
  return failures;
}

std::optional<std::string> state_commit_error(const std::vector<std::string>& failures) {
  if (failures.empty()) return std::nullopt;
  std::string what = failures.size() == 1 ? std::string("its state")
                                          : fmt::format("{} pieces of its state", failures.size());
  return fmt::format("the pipeline ran, but {} could not be recorded: {}", what,
                     fmt::join(failures, "; "));
}

}  // namespace sorbel

/*
 * Carries a run's new state marks across the moment its sinks commit, by means of pending files
 * and one JSON record on disk. record_pending_batch writes the pending files first and the record
 * last; read_pending_batch parses the record back and checks its paths. Then promote_pending_batch
 * renames the pending files into place, or discard_pending_batch deletes them. Both deal with the
 * record after the pending files, so a stop halfway leaves a record to go on from.
 */
#include "engine/state/pending_batch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/base/files/durable_sync.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// These words are the record's on-disk form, and check_of has to accept each of them: a word
// changed here alone makes read_pending_batch refuse the record as damaged.
std::string_view check_name(StateCheck check) {
  switch (check) {
    case StateCheck::None: return "none";
    case StateCheck::Absent: return "absent";
    case StateCheck::Text: return "text";
  }
  return "none";
}

// An unknown word gives no value rather than None, since None would let promote_pending_batch
// overwrite the state file without a comparison.
std::optional<StateCheck> check_of(std::string_view name) {
  if (name == "none") return StateCheck::None;
  if (name == "absent") return StateCheck::Absent;
  if (name == "text") return StateCheck::Text;
  return std::nullopt;
}

Json batch_json(const PendingBatch& batch) {
  Json out = Json::object();
  out["batch"] = batch.batch_id;
  out["pid"] = batch.pid;
  out["pipeline"] = batch.pipeline;
  out["finished"] = batch.finished;
  Json sinks = Json::array();
  for (const auto& sink : batch.sinks)
    sinks.push_back({{"node", sink.node}, {"component", sink.component}, {"keeps_batch_id", sink.keeps_batch_id}});
  out["sinks"] = std::move(sinks);
  Json marks = Json::array();
  for (const auto& mark : batch.marks) {
    Json m = {{"path", mark.path.string()}, {"check", check_name(mark.expected)}, {"pending", mark.pending.string()}};
    // Written for Text alone: the other checks compare no content, and batch_of reads a missing
    // "expected" as empty text.
    if (mark.expected == StateCheck::Text) m["expected"] = mark.expected_text;
    marks.push_back(std::move(m));
  }
  out["marks"] = std::move(marks);
  return out;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether `path` lies in the folder `root` (both as written, `..` resolved lexically).
bool lies_in(const fs::path& path, const fs::path& root) {
  // Normalising first keeps `..` from slipping through: with the root /w/state, /w/state/../x
  // becomes /w/x and fails where "state" is expected, while /w/state/p/m.json matches the whole
  // root and has p left over.
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  // A path equal to the root has no component left and is refused: a mark has to lie below the
  // folder.
  return pi != p.end();
}

// A missing batch id, marks array, sink node, or mark path, pending or check fails the whole
// record; pipeline, pid, finished and sinks fall back to empty or 0. The error is a clause that
// read_pending_batch sets in brackets inside its own message.
std::expected<PendingBatch, std::string> batch_of(const Json& doc, const fs::path& state_root) {
  if (!doc.is_object()) return std::unexpected(std::string("it is not a JSON object"));
  PendingBatch batch;
  auto id = text_member(doc, "batch");
  if (!id) return std::unexpected(std::string("its \"batch\" is missing"));
  batch.batch_id = *id;
  batch.pipeline = text_member(doc, "pipeline").value_or("");
  if (auto pid = doc.find("pid"); pid != doc.end() && pid->is_number_unsigned())
    batch.pid = pid->get<std::uint32_t>();
  if (auto finished = doc.find("finished"); finished != doc.end() && finished->is_array())
    for (const auto& node : *finished)
      if (node.is_string()) batch.finished.push_back(node.get<std::string>());
  if (auto sinks = doc.find("sinks"); sinks != doc.end() && sinks->is_array()) {
    for (const auto& sink : *sinks) {
      if (!sink.is_object()) return std::unexpected(std::string("a sink is not a JSON object"));
      auto node = text_member(sink, "node");
      if (!node) return std::unexpected(std::string("a sink names no node"));
      auto keeps = sink.find("keeps_batch_id");
      batch.sinks.push_back({*node, text_member(sink, "component").value_or(""),
                             keeps != sink.end() && keeps->is_boolean() && keeps->get<bool>()});
    }
  }
  auto marks = doc.find("marks");
  if (marks == doc.end() || !marks->is_array()) return std::unexpected(std::string("its \"marks\" are missing"));
  for (const auto& m : *marks) {
    if (!m.is_object()) return std::unexpected(std::string("a mark is not a JSON object"));
    auto path = text_member(m, "path");
    auto pending = text_member(m, "pending");
    auto check = check_of(text_member(m, "check").value_or(""));
    if (!path || !pending || !check) return std::unexpected(std::string("a mark is incomplete"));
    PendingBatchMark mark{*path, *check, text_member(m, "expected").value_or(""), *pending};
    // A record names state files of the workspace, each pending file beside its own.
    if (!lies_in(mark.path, state_root))
      return std::unexpected(fmt::format("{} is not in the state folder {}", mark.path.string(), state_root.string()));
    // For /w/state/p/a.json just /w/state/p/a.json.pending passes. The check matters because
    // promoting renames, and discarding deletes, whatever file this member names.
    if (mark.pending != fs::path(mark.path.string() + ".pending"))
      return std::unexpected(fmt::format("the pending file of {} is not beside it", mark.path.string()));
    batch.marks.push_back(std::move(mark));
  }
  return batch;
}

// Drops the error code, so that clean-up neither throws nor replaces the failure being reported.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Asks for the state path of a node called "pipeline" just to learn the folder; parent_path drops
// that last component again.
std::optional<fs::path> pending_batch_path(const std::optional<std::string>& pipeline_name) {
  auto any = connector_state_path(pipeline_name, "pipeline");
  if (!any) return std::nullopt;
  return any->parent_path() / ".batch.pending";
}

fs::path pending_batch_path_in(const fs::path& workspace, std::string_view pipeline_name) {
  std::string pipeline = sanitize_path_segment(pipeline_name.empty() ? std::string_view("pipeline") : pipeline_name);
  // Catches a name that sanitises to nothing. Without it the record would be state/.batch.pending,
  // and the two parent_path steps that find the state folder would end one level too high.
  if (pipeline.empty()) pipeline = "pipeline";
  return workspace / "state" / pipeline / ".batch.pending";
}

bool in_state_folder_of(const fs::path& record, const fs::path& path) {
  std::error_code ec;
  // Two steps up: /w/state/p/.batch.pending gives /w/state/p, then /w/state. read_pending_batch
  // derives its root the same way; the two have to agree, or a mark accepted here could be refused
  // when the record is read.
  const fs::path root = fs::absolute(record, ec).lexically_normal().parent_path().parent_path();
  return lies_in(fs::absolute(path, ec).lexically_normal(), root);
}

// Marks the caller left in the batch are dropped and rebuilt from the pieces. Because the record
// is written after the last pending file, its presence means that each file it names had been
// written in full.
Result<PendingBatch> record_pending_batch(const fs::path& record, PendingBatch batch, const PendingState& pieces) {
  batch.marks.clear();
  // Sees batch.marks by reference, thus as far as the loop has come, and takes the record too,
  // since its own write may be what failed.
  auto undo = [&] {
    for (const auto& mark : batch.marks) remove_quietly(mark.pending);
    remove_quietly(record);
  };
  auto failed = [&](const fs::path& path, std::string reason) -> Result<PendingBatch> {
    undo();
    return std::unexpected(EngineError::other(fmt::format("{}: {}", utf8_lossy(path.string()), reason)));
  };
  for (const auto& piece : pieces) {
    // Named in full: the next run may start from another folder.
    std::error_code absolute_ec;
    fs::path path = fs::absolute(piece.path, absolute_ec).lexically_normal();
    if (absolute_ec) path = piece.path;
    PendingBatchMark mark{path, piece.expected, piece.expected_text, fs::path(path.string() + ".pending")};
    std::error_code ec;
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
    if (ec) return failed(path.parent_path(), ec.message());
    std::string text;
    // dump throws on text that is not valid UTF-8; caught here, it becomes an ordinary error and
    // the earlier pending files are removed.
    try {
      text = piece.document.get().dump(2);
    } catch (const std::exception& e) {
      return failed(path, e.what());
    }
    // Pushed before the write, so that undo also covers a pending file whose own write failed.
    batch.marks.push_back(mark);
    if (auto written = write_file_atomically(mark.pending, text, /*sync=*/true); !written)
      return failed(mark.pending, written.error().code.message());
  }
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (ec) return failed(record.parent_path(), ec.message());
  std::string text;
  try {
    text = batch_json(batch).dump(2);
  } catch (const std::exception& e) {
    return failed(record, e.what());
  }
  if (auto written = write_file_atomically(record, text, /*sync=*/true); !written)
    return failed(record, written.error().code.message());
  return batch;
}

Result<std::optional<PendingBatch>> read_pending_batch(const fs::path& record) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as a record that is there,
  // not as "no pending batch".
  if (!fs::exists(fs::symlink_status(record, ec))) return std::nullopt;
  auto damaged = [&](std::string_view reason) -> Result<std::optional<PendingBatch>> {
    return std::unexpected(EngineError::config(fmt::format(
        "the record of a pending batch {} is damaged ({}); the run stops rather than guess whether that batch "
        "landed. Remove it once you know, and the next run goes on from the saved marks",
        utf8_lossy(record.string()), reason)));
  };
  auto text = read_utf8_text_file(record, kMaxPendingBatchBytes);
  if (!text) return damaged(text.error().reason);
  auto doc = parse_json_text(*text);
  if (!doc) return damaged("it is not JSON: " + doc.error());
  std::error_code absolute_ec;
  const fs::path state_root = fs::absolute(record, absolute_ec).lexically_normal().parent_path().parent_path();
  auto batch = batch_of(*doc, state_root);
  if (!batch) return damaged(batch.error());
  return std::optional<PendingBatch>(std::move(*batch));
}

std::vector<std::string> promote_pending_batch(const fs::path& record, const PendingBatch& batch) {
  std::vector<std::string> failures;
  bool keep_record = false;
  for (const auto& mark : batch.marks) {
    const std::string shown = mark.path.string();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(mark.pending, ec))) {
      // Promoted before a stop that came ahead of the record's removal.
      continue;
    }
    if (mark.expected != StateCheck::None) {
      std::optional<std::string> now = read_state_text(mark.path);
      const bool there = fs::exists(fs::symlink_status(mark.path, ec));
      // With Text and the expected text "A", a file that still holds "A" passes, and one that
      // holds "B" or is gone does not. With Absent, the mere presence of a file fails.
      const bool same = mark.expected == StateCheck::Absent ? !there : (now && *now == mark.expected_text);
      // Tested before `same`: an unreadable file would fail that comparison too and be reported as
      // changed, which nobody knows.
      if (there && !now) {
        failures.push_back(fmt::format(
            "{}: is there but cannot be read as text, so the run's position was NOT written over it - "
            "repair it, or remove it to start the node over",
            shown));
        remove_quietly(mark.pending);
        continue;
      }
      if (!same) {
        failures.push_back(fmt::format(
            "{}: changed while this run was in flight, so the run's position was NOT written - "
            "the change made during the run stands, and the next run resumes from it",
            shown));
        // A refused mark is settled: its pending file goes and keep_record stays as it is, so
        // there is nothing to retry for it.
        remove_quietly(mark.pending);
        continue;
      }
    }
    if (auto renamed = rename_synced(mark.pending, mark.path); !renamed) {
      failures.push_back(fmt::format("{}: rename into place: {}", shown, renamed.error()));
      // The pending file may still be waiting for its rename, so the record that names it has to
      // outlive this call. On the next attempt the marks already renamed are passed over.
      keep_record = true;
    }
  }
  if (!keep_record) {
    remove_quietly(record);
    (void)sync_parent_folder(record);
  }
  return failures;
}

// The state files are not touched, so the marks saved before this batch stay in force.
void discard_pending_batch(const fs::path& record, const PendingBatch& batch) {
  for (const auto& mark : batch.marks) remove_quietly(mark.pending);
  remove_quietly(record);
  (void)sync_parent_folder(record);
}

}  // namespace sorbel

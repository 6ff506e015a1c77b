/*
 * Finds the pipeline documents of a workspace, brings their JSON to the written format version
 * and, when asked, saves the result. The plan comes first and holds each file's complete new text,
 * so applying it only has to back up and replace files. Changes are recorded as notes, and a
 * document without notes is not pending. The report functions read the same plan and tell a dry
 * run from an applied one by whether the writes are present.
 */
#include "engine/maintenance/pipeline_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/json/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWrittenFormatVersion = 1;
constexpr std::array<std::string_view, 6> kFoldersNotMigrated{"runs",    "logs", "node_modules",
                                                              ".sorbel", ".git", "target"};
// This text both opens the stamp's note and is the prefix migrated_text looks for, so the two must
// keep sharing it.
constexpr std::string_view kStampNote = "stamped formatVersion";

// Removes `key` the way the document's map type does: the last member moves into its place.
void swap_remove_member(Json& object, const std::string& key) {
  // The key must be present: the last member is written only in place of a match, so a missing key
  // would lose it, and an empty object has no last member to step back to. Removing hasHeader from
  // members a, hasHeader, b, c gives a, c, b.
  Json out = Json::object();
  const auto last = std::prev(object.end());
  if (last.key() == key) {
    for (auto it = object.begin(); it != last; ++it) out[it.key()] = *it;
  } else {
    for (auto it = object.begin(); it != last; ++it) {
      if (it.key() == key)
        out[last.key()] = *last;
      else
        out[it.key()] = *it;
    }
  }
  object = std::move(out);
}

// The caller must have checked that nodes is an array. Nodes without the expected shape are passed
// over unchanged.
void migrate_csv_sink_header(Json& document, std::vector<std::string>& notes) {
  for (Json& node : document["nodes"]) {
    if (!node.is_object()) continue;
    const auto id_it = node.find("id");
    const std::string id =
        id_it != node.end() && id_it->is_string() ? id_it->get<std::string>() : "?";
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) continue;
    auto component = data->find("componentId");
    if (component == data->end() || !component->is_string() || *component != "snk.csv") continue;
    auto props = data->find("properties");
    if (props == data->end() || !props->is_object() || !props->contains("hasHeader")) continue;
    // When both names are present, writeHeader keeps its value and the value of hasHeader is
    // dropped, even if they differ.
    if (props->contains("writeHeader")) {
      swap_remove_member(*props, "hasHeader");
      notes.push_back(fmt::format("{}: dropped {}.{}, superseded by {}", id, "snk.csv", "hasHeader",
                                  "writeHeader"));
    } else {
      // The value is copied out before the removal rebuilds the object. Members path, hasHeader,
      // delimiter become path, delimiter, writeHeader: the last one fills the gap and the renamed
      // one is added at the end.
      Json value = (*props)["hasHeader"];
      swap_remove_member(*props, "hasHeader");
      (*props)["writeHeader"] = std::move(value);
      notes.push_back(
          fmt::format("{}: renamed {}.{} to {}", id, "snk.csv", "hasHeader", "writeHeader"));
    }
  }
}

// JSON value equality with object members compared by name, whatever their order.
bool same_json_value(const Json& a, const Json& b) {
  // Both sides go through text into nlohmann::json, which sorts members by name. The order of
  // array elements still counts.
  return nlohmann::json::parse(json_to_compact(a)) == nlohmann::json::parse(json_to_compact(b));
}

std::string migrated_text(std::string_view original, const Json& migrated,
                          const std::vector<std::string>& notes) {
  // A lone version stamp is inserted by editing the text, which leaves the rest of the layout
  // alone. The comma is valid because a pipeline document has at least its nodes member. The edit
  // does not look for a formatVersion that is already there, so it is used only if it reads back
  // equal to the migrated document; otherwise the whole document is printed anew.
  if (notes.size() == 1 && notes.front().starts_with(kStampNote)) {
    const auto brace = original.find('{');
    if (brace != std::string_view::npos) {
      std::string edited(original.substr(0, brace));
      edited += "{\n  \"formatVersion\": 1,";
      edited += original.substr(brace + 1);
      auto reread = parse_json_text(edited);
      if (reread && same_json_value(*reread, migrated)) return edited;
    }
  }
  return json_to_pretty(migrated) + "\n";
}

std::string random_tmp_suffix() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

// Replaces `target` with `bytes` through a temporary file of its folder that no one else can
// have made (O_EXCL), giving the new file `mode`. On failure the target is untouched and the
// temporary file is gone; the error is the system's message.
std::optional<std::string> replace_migrated_file(const fs::path& target, std::string_view bytes,
                                                 mode_t mode) {
  // The temporary file sits in the target's folder because a rename cannot cross file systems. Its
  // .tmp ending keeps a leftover out of find_pipeline_candidates.
  const fs::path tmp = target.parent_path() /
                       fmt::format(".{}.{}.tmp", target.filename().string(), random_tmp_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  // The error number is passed by value, since close and unlink may overwrite errno.
  auto fail = [&](int err) -> std::optional<std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::strerror(err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next call starts at
    // offset 4096 with 5904 left.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // The data is flushed before the rename, so the final name does not come to point at contents
  // that have not reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // A failed close is handled here and not through fail, which would close the descriptor a second
  // time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::strerror(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::strerror(err);
  }
  return std::nullopt;
}

// Backs the file up and replaces it; the reason of the first step that failed.
std::optional<std::string> write_one_migration(const PendingMigration& item) {
  // The file a link points to is the pipeline the user edits; renaming over the link itself
  // would turn it into a copy that no longer follows its target.
  std::error_code ec;
  // A dangling link makes canonical fail, which ends this file's migration before anything is
  // written.
  const fs::path target =
      fs::is_symlink(fs::symlink_status(item.file, ec)) ? fs::canonical(item.file, ec) : item.file;
  if (ec) return ec.message();
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::strerror(errno);
  // Read again here, so the backup holds what the file contains now rather than what it held at
  // planning time.
  auto bytes = read_pipeline_bytes(target);
  if (!bytes) return bytes.error();
  // The backup is named after the path that was found, not after a link's target: orders.json
  // gives orders.json.bak in the same folder. An earlier backup of that name is replaced.
  fs::path backup = item.file;
  backup.replace_extension("json.bak");
  const mode_t mode = st.st_mode & 07777;
  if (auto err = replace_migrated_file(backup, *bytes, mode)) return err;
  // A rename needs only the folder to be writable; a file its owner made read-only stays
  // unchanged, as writing into it would.
  if (::access(target.c_str(), W_OK) != 0) return std::strerror(errno);
  return replace_migrated_file(target, item.new_text, mode);
}

Json migration_string_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& t : texts) list.push_back(t);
  return list;
}

}  // namespace

std::uint32_t document_format_version(const Json& document) {
  if (!document.is_object()) return 0;
  auto it = document.find("formatVersion");
  if (it == document.end() || !it->is_number_unsigned()) return 0;
  // Clamping keeps a huge version huge: 4294967296 cut to 32 bits would be 0 and pass for an
  // unstamped document.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::string> check_format_version(const Json& document) {
  const std::uint32_t version = document_format_version(document);
  if (version > kMaxFormatVersion) return format_version_refusal(version);
  return std::nullopt;
}

std::vector<fs::path> find_pipeline_candidates(const fs::path& workspace) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  // A failed increment sets ec and ends the walk, and the files found so far are still returned.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      const std::string name = p.filename().string();
      if (std::find(kFoldersNotMigrated.begin(), kFoldersNotMigrated.end(), name) !=
          kFoldersNotMigrated.end())
        it.disable_recursion_pending();
      continue;
    }
    // Backups end in .bak, so a later run does not pick them up.
    if (p.extension() == ".json") out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

MigrationPlan plan_format_migration(const fs::path& workspace) {
  MigrationPlan plan;
  for (const fs::path& file : find_pipeline_candidates(workspace)) {
    // Bounded, and only from a regular file: a FIFO or a huge data file named *.json must
    // neither block the command nor fill its memory.
    auto raw = read_pipeline_bytes(file);
    if (!raw) continue;
    const std::string_view text = strip_bom(*raw);
    auto parsed = parse_json_text(text);
    if (!parsed || !parsed->is_object()) continue;
    auto nodes = parsed->find("nodes");
    if (nodes == parsed->end() || !nodes->is_array()) continue;
    if (auto refusal = check_format_version(*parsed)) {
      plan.refused.push_back(fmt::format("{}: {}", file.string(), *refusal));
      continue;
    }
    Json migrated = *parsed;
    std::vector<std::string> notes;
    migrate_csv_sink_header(migrated, notes);
    const std::uint32_t version = document_format_version(*parsed);
    // A document without a stamp counts as version 0 and gets the note "stamped formatVersion 1
    // (was 0)". The property changes run first, so this note is the only one exactly when nothing
    // else changed.
    if (version != kWrittenFormatVersion) {
      migrated["formatVersion"] = kWrittenFormatVersion;
      notes.push_back(fmt::format("{} {} (was {})", kStampNote, kWrittenFormatVersion, version));
    }
    // A document that has the current stamp and no old property stops here, so planning again
    // after a successful write finds nothing to do for it.
    if (notes.empty()) continue;
    std::string new_text = migrated_text(text, migrated, notes);
    plan.pending.push_back(PendingMigration{file, std::move(notes), std::move(new_text)});
  }
  return plan;
}

MigrationWrites apply_format_migration(const MigrationPlan& plan) {
  MigrationWrites writes;
  for (const PendingMigration& item : plan.pending) {
    // One failure does not stop the rest; each pending file ends up in exactly one of the two
    // lists.
    if (auto err = write_one_migration(item))
      writes.failed.push_back(fmt::format("{}: {}", item.file.string(), *err));
    else
      writes.written.push_back(item.file.string());
  }
  return writes;
}

std::string migration_report_json(const MigrationPlan& plan,
                                  const std::optional<MigrationWrites>& writes) {
  Json report = Json::object();
  report["schemaVersion"] = 1;
  report["writable"] = kWrittenFormatVersion;
  report["maxReadable"] = kMaxFormatVersion;
  report["applied"] = writes.has_value();
  Json pending = Json::array();
  for (const PendingMigration& item : plan.pending) {
    Json entry = Json::object();
    entry["file"] = item.file.string();
    entry["changes"] = migration_string_list(item.changes);
    pending.push_back(std::move(entry));
  }
  report["pending"] = std::move(pending);
  report["refused"] = migration_string_list(plan.refused);
  // Without writes, both lists are present but empty, so it is "applied" that tells a dry run from
  // a run that had nothing to write.
  report["written"] = migration_string_list(writes ? writes->written : std::vector<std::string>{});
  report["failed"] = migration_string_list(writes ? writes->failed : std::vector<std::string>{});
  return json_to_pretty(report) + "\n";
}

std::string migration_report_text(const MigrationPlan& plan,
                                  const std::optional<MigrationWrites>& writes) {
  std::string out;
  if (plan.pending.empty() && plan.refused.empty())
    out += fmt::format("every pipeline is already at format version {}\n", kWrittenFormatVersion);
  for (const PendingMigration& item : plan.pending) {
    out += item.file.string() + "\n";
    for (const std::string& note : item.changes) out += fmt::format("    {}\n", note);
  }
  if (!plan.refused.empty()) {
    out += "\nwritten by a newer Sorbel, left alone:\n";
    for (const std::string& text : plan.refused) out += fmt::format("    {}\n", text);
  }
  if (writes)
    out +=
        fmt::format("\n{} file(s) written, originals kept as .json.bak\n", writes->written.size());
  else if (!plan.pending.empty())
    out += "\nnothing written. Pass --write to apply.\n";
  return out;
}

bool MigrationRun::failed() const {
  // Pending files alone are no failure, so a dry run fails only through refused files.
  return !plan.refused.empty() || (writes && !writes->failed.empty());
}

std::expected<MigrationRun, std::string> run_format_migration(const fs::path& workspace,
                                                              bool write) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined is reported as not a directory
  // instead of throwing.
  if (!fs::is_directory(workspace, ec))
    return std::unexpected(fmt::format("{} is not a directory", workspace.string()));
  MigrationRun run;
  run.plan = plan_format_migration(workspace);
  if (write) run.writes = apply_format_migration(run.plan);
  return run;
}

std::string migration_failure_text(const MigrationRun& run) {
  std::string out;
  if (run.writes)
    for (const std::string& failure : run.writes->failed) out += fmt::format("FAILED {}\n", failure);
  return out;
}

}  // namespace sorbel

#include "engine/maintenance/workspace_retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/files/file_text.h"
#include "engine/base/files/owned_file_name.h"
#include "engine/base/files/partial_file.h"
#include "engine/connectors/lakehouse/delta/sink.h"
#include "engine/connectors/lakehouse/ducklake/layer/write.h"
#include "engine/connectors/lakehouse/iceberg/sink.h"
#include "engine/context/process_env.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/records/audit_log.h"
#include "engine/maintenance/retention_files.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The materialization log is read whole for its rewrite; beyond this it is left alone.
constexpr std::size_t kRetentionMaxLogBytes = 256u << 20;

bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return p != path.end();
}

CategoryUse tally_files(std::string category, const std::vector<FileEntry>& files,
                        std::chrono::system_clock::time_point now) {
  CategoryUse use{std::move(category), files.size(), 0, std::nullopt};
  for (const FileEntry& f : files) {
    use.bytes += f.bytes;
    if (auto age = file_age_days(f.path, now))
      use.oldestDays = std::max(use.oldestDays.value_or(0), *age);
  }
  return use;
}

// The files of a category folder; partial files are a category of their own, wherever they
// lie, so that each file is counted and planned once.
std::vector<FileEntry> list_category(const fs::path& folder) {
  std::vector<FileEntry> files;
  collect_files_recursive(folder, files);
  std::erase_if(files, [](const FileEntry& f) { return is_partial_file(f.path); });
  return files;
}

// A partial file whose name carries no writer (made before names did) is taken for abandoned
// once it has not been written for this long: a writer at work keeps writing to it.
constexpr std::uint64_t kUnownedPartialDays = 1;

// The partial files below the workspace whose writer is gone, or unknown and idle for more than
// kUnownedPartialDays; one whose writer still runs is never planned.
void plan_partial_files(const fs::path& ws, std::chrono::system_clock::time_point now,
                        std::vector<Removal>& out) {
  std::vector<FileEntry> partials;
  collect_partial_files(ws, partials);
  std::vector<FileEntry> folders;
  collect_partial_folders(ws, folders);
  // A partial folder is removed only once its writer is provably gone, its placing put back.
  for (const FileEntry& f : folders) {
    auto name = read_partial_file_name(f.path.filename().native());
    if (name && name->owner && partial_file_writer_is_gone(*name))
      out.push_back({f.path, "partials", f.bytes, fmt::format("left by process {}, which is gone", *name->owner)});
  }
  for (const FileEntry& f : partials) {
    auto name = read_partial_file_name(f.path.filename().native());
    if (!name) continue;
    if (name->owner) {
      if (partial_file_writer_is_gone(*name))
        out.push_back({f.path, "partials", f.bytes,
                       fmt::format("left by process {}, which is gone", *name->owner)});
      continue;
    }
    auto age = file_age_days(f.path, now);
    if (age && *age >= kUnownedPartialDays)
      out.push_back({f.path, "partials", f.bytes,
                     fmt::format("left by an unknown writer, not written for {} day(s)", *age)});
  }
}

// Files that are never a DuckLake catalog, by their names: the tables' own data and logs.
bool never_a_lake_catalog(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".parquet" || ext == ".json" || ext == ".csv" || ext == ".ndjson" || ext == ".log" || ext == ".wal" ||
         ext == ".avro" || ext == ".crc" || ext == ".checkpoint";
}

// The files killed writes left in the Delta and Iceberg tables below the workspace
// (dead_unnamed_delta_files, dead_unnamed_iceberg_files), and in the table folders of the
// DuckLake catalogs kept in DuckDB or SQLite files below it (dead_unnamed_ducklake_catalog_files,
// only the files that lie below the workspace): no commit of the table names them and their
// writer is gone. The workspace's own record folders hold no tables and are not looked in; links
// are never followed.
void plan_lake_leftovers(const fs::path& ws, std::vector<Removal>& out) {
  // A DuckLake catalog in a DuckDB file is read by the DuckDB program, found as a run finds it.
  const EngineContext ctx = new_run_handle(resolve_duckdb_bin(std::nullopt).value_or(fs::path()));
  std::error_code ec;
  // Catalog rows name folders as the file system resolves them: compared resolved.
  const fs::path root = fs::weakly_canonical(fs::absolute(ws, ec), ec);
  std::set<fs::path> planned;
  for (fs::recursive_directory_iterator it(ws, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind)) continue;
    const std::string name = it->path().filename().string();
    std::vector<fs::path> left;
    if (it->is_regular_file(kind)) {
      if (never_a_lake_catalog(it->path())) continue;
      std::error_code abs_ec;
      for (const fs::path& f : dead_unnamed_ducklake_catalog_files(ctx, fs::absolute(it->path(), abs_ec))) {
        const fs::path resolved = fs::weakly_canonical(f, abs_ec);
        if (!abs_ec && lies_under(resolved, root)) left.push_back(ws / resolved.lexically_relative(root));
      }
    } else if (!it->is_directory(kind)) {
      continue;
    } else if (it.depth() == 0 && (name == ".sorbel" || name == "cache" || name == "logs" || name == "runs")) {
      it.disable_recursion_pending();
      continue;
    } else if (name == "_delta_log") {
      left = dead_unnamed_delta_files(it->path().parent_path());
    } else if (name == "metadata") {
      left = dead_unnamed_iceberg_files(ctx, it->path().parent_path());
    }
    for (const fs::path& f : left) {
      if (!planned.insert(f.lexically_normal()).second) continue;
      const auto writer = owned_file_writer(f.filename().string());
      if (!writer) continue;
      std::error_code size_ec;
      const std::uint64_t bytes = fs::file_size(f, size_ec);
      out.push_back({f, "lake files", size_ec ? 0 : bytes,
                     fmt::format("left by process {}, which is gone; no commit of the table names it", writer->pid)});
    }
  }
}

void plan_aged_files(const fs::path& folder, const std::string& category, std::uint64_t days,
                     const std::string& reason, bool spare_audit_log,
                     std::chrono::system_clock::time_point now, std::vector<Removal>& out) {
  for (const FileEntry& f : list_category(folder)) {
    if (spare_audit_log && f.path.filename() == "audit.ndjson") continue;
    auto age = file_age_days(f.path, now);
    if (age && *age > days) out.push_back({f.path, category, f.bytes, reason});
  }
}

// The modification time, read without following a link, as (seconds, nanoseconds).
std::optional<std::pair<std::int64_t, long>> modified_no_follow(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void plan_receipts(const fs::path& ws, std::uint64_t keep, const std::set<std::string>& named,
                   std::vector<Removal>& out) {
  struct Dated {
    FileEntry file;
    std::pair<std::int64_t, long> modified;
  };
  std::vector<Dated> dated;
  for (FileEntry& f : list_category(receipts_dir(ws)))
    if (auto m = modified_no_follow(f.path)) dated.push_back({std::move(f), *m});
  std::stable_sort(dated.begin(), dated.end(),
                   [](const Dated& a, const Dated& b) { return a.modified > b.modified; });
  const std::string reason = fmt::format("beyond the newest {}", keep);
  for (std::size_t i = keep < dated.size() ? keep : dated.size(); i < dated.size(); ++i) {
    const FileEntry& f = dated[i].file;
    const std::string run_id = f.path.stem().string();
    if (named.contains(run_id)) continue;
    auto receipt = load_run_receipt(ws, run_id);
    if (receipt && *receipt && (*receipt)->state == "running") continue;
    out.push_back({f.path, "receipts", f.bytes, reason});
  }
}

// The log's lines as they are (without line breaks), and for each the index of its event in
// `events`, or -1 for a line that does not read as one: such a line is kept as it is.
struct LogLines {
  std::vector<std::string> lines;
  std::vector<long> event_of_line;
  std::vector<Event> events;
};

std::expected<LogLines, std::string> read_log_lines(const fs::path& ws) {
  LogLines out;
  const fs::path log = materializations_log_path(ws);
  auto text = read_utf8_text_file(log, kRetentionMaxLogBytes);
  if (!text) {
    if (text.error().code == ENOENT) return out;
    return std::unexpected(fmt::format("{}: {}", log.string(), text.error().reason));
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    out.lines.emplace_back(line);
    if (auto e = parse_event_line(line)) {
      out.event_of_line.push_back(static_cast<long>(out.events.size()));
      out.events.push_back(std::move(*e));
    } else {
      out.event_of_line.push_back(-1);
    }
  }
  return out;
}

// Moves the prune marker forward to the cutoff; it never moves back.
std::expected<void, std::string> advance_pruned_marker(const fs::path& ws,
                                                       const std::string& cutoff) {
  auto current = read_pruned_marker(ws);
  if (current && !(*current < cutoff)) return {};
  const fs::path marker = pruned_marker_path(ws);
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", marker.parent_path().string(), ec.message()));
  if (auto w = write_file_atomically(marker, cutoff, /*sync=*/true); !w)
    return std::unexpected(w.error().message());
  return {};
}

void mark_not_pruned(LedgerPrune& p, const std::string& error) {
  p.kept += p.removed;
  p.removed = 0;
  p.reason = "not pruned: " + error;
}

LedgerPrune* find_ledger(std::vector<LedgerPrune>& ledgers, std::string_view category) {
  for (LedgerPrune& p : ledgers)
    if (p.category == category) return &p;
  return nullptr;
}

}  // namespace

std::vector<CategoryUse> retention_status(const fs::path& ws,
                                          std::chrono::system_clock::time_point now) {
  std::vector<CategoryUse> out;
  out.push_back(tally_files("cache", list_category(ws / "cache"), now));
  out.push_back(tally_files("logs", list_category(ws / "logs"), now));
  std::vector<FileEntry> runs = list_category(ws / "runs");
  const fs::path receipts = ws / "runs" / "receipts";
  std::erase_if(runs, [&](const FileEntry& f) { return lies_under(f.path, receipts); });
  out.push_back(tally_files("runs", runs, now));
  out.push_back(tally_files("receipts", list_category(receipts), now));
  std::vector<FileEntry> partials;
  collect_partial_files(ws, partials);
  collect_partial_folders(ws, partials);
  out.push_back(tally_files("partials", partials, now));
  return out;
}

std::expected<PrunePlan, std::string> plan_workspace_prune(const fs::path& ws,
                                                           const RetentionLimits& limits) {
  PrunePlan plan;
  const auto now = limits.ledgers.now;
  if (limits.cache_days)
    plan_aged_files(ws / "cache", "cache", *limits.cache_days,
                    fmt::format("not used for more than {} days", *limits.cache_days), false, now,
                    plan.removals);
  if (limits.logs_days)
    plan_aged_files(ws / "logs", "logs", *limits.logs_days,
                    fmt::format("older than {} days", *limits.logs_days), true, now,
                    plan.removals);
  auto ledgers = plan_ledger_retention(ws, limits.ledgers);
  if (!ledgers) return std::unexpected(ledgers.error());
  if (limits.receipts_keep)
    plan_receipts(ws, *limits.receipts_keep, ledgers->referenced_run_ids, plan.removals);
  // Partial files of writers that are gone are of no use to anyone: no limit is needed.
  plan_partial_files(ws, now, plan.removals);
  // So are the data files a killed lake write left, which no commit names.
  plan_lake_leftovers(ws, plan.removals);
  std::erase_if(plan.removals, [&](const Removal& r) { return !is_prunable_path(ws, r.path); });
  plan.ledgers = std::move(ledgers->report);
  return plan;
}

PruneOutcome apply_workspace_prune(const fs::path& ws, const RetentionLimits& limits,
                                   const PrunePlan& plan) {
  PruneOutcome outcome;
  for (const Removal& r : plan.removals) {
    if (!remove_prunable_file(ws, r.path)) continue;
    ++outcome.files;
    outcome.bytes += r.bytes;
  }
  if (outcome.files > 0)
    record_audit_entry(ws, "retention.prune", "workspace",
                       fmt::format("removed {} files, {} bytes", outcome.files, outcome.bytes));

  LedgerRetentionOptions options = limits.ledgers;
  if (!options.deliveries_days && !options.materializations_days) return outcome;
  // Nothing planned to go and nothing to report: the ledgers are not even locked.
  const bool worth_a_look = std::ranges::any_of(plan.ledgers, [](const LedgerPrune& p) {
    return p.removed > 0 || p.reason.starts_with("not pruned: ");
  });
  if (!worth_a_look) {
    outcome.ledgers = plan.ledgers;
    return outcome;
  }

  // The log's lock first, held until its replacement is in place: appends wait for it, so no
  // line written meanwhile can be missing from the new file.
  std::optional<StoreLock> log_lock;
  std::optional<std::string> log_error;
  LogLines log;
  if (options.materializations_days) {
    auto lock = acquire_store_lock(ws, kMaterializationLogStore);
    if (!lock) {
      log_error = lock.error().message();
    } else {
      log_lock.emplace(std::move(*lock));
      auto read = read_log_lines(ws);
      if (read)
        log = std::move(*read);
      else
        log_error = read.error();
    }
  }
  if (!log_lock || log_error) {
    // Events that cannot be rewritten stay; so must the deliveries that name them.
    log.events = read_materialization_events(ws);
  }
  LedgerRetentionOptions plan_options = options;
  if (log_error) plan_options.materializations_days.reset();

  const Owners owners = unwrap_owners_or_empty(load_owners(ws));
  auto ledger = read_deliveries(ws);
  std::optional<std::string> deliveries_error;
  std::vector<Delivery> deliveries;
  if (ledger) {
    for (auto& [id, d] : *ledger) deliveries.push_back(std::move(d));
  } else {
    deliveries_error = fmt::format("{}: {}", deliveries_path(ws).string(), ledger.error());
  }
  auto replanned = plan_ledgers(deliveries, log.events, owners, plan_options);
  if (!replanned) {
    // The day counts were accepted when the plan was first made; only the clock can differ.
    for (LedgerPrune p : plan.ledgers) {
      mark_not_pruned(p, replanned.error());
      outcome.failures.push_back({p.category, replanned.error()});
      outcome.ledgers.push_back(std::move(p));
    }
    return outcome;
  }
  LedgerPlan& lp = *replanned;
  if (deliveries_error) {
    // Unknown deliveries may name any event: neither ledger is touched.
    lp.deliveries_error = deliveries_error;
    lp.removed_deliveries = 0;
    lp.removed_delivery_ids.clear();
    lp.removed_events = 0;
    lp.kept_events = log.events;
    lp.event_kept.assign(log.events.size(), true);
  }
  std::vector<LedgerPrune> report = ledger_prune_report(options, lp);

  std::vector<LedgerFailure> failures;
  if (deliveries_error)
    for (const LedgerPrune& p : report)
      failures.push_back({p.category, p.reason.substr(std::string_view("not pruned: ").size())});
  bool any_removed = false;
  for (const LedgerPrune& p : report) any_removed = any_removed || p.removed > 0;
  if (!any_removed && !log_error) {
    outcome.ledgers = std::move(report);
    outcome.failures = std::move(failures);
    return outcome;
  }

  // The materialization log: the marker moves first, so that it never claims less than the
  // log has lost; then the kept lines replace the log.
  if (log_error) {
    // Reported below in plan order.
  } else if (options.materializations_days && lp.removed_events > 0) {
    std::string text;
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
      const long e = log.event_of_line[i];
      if (e >= 0 && !lp.event_kept[static_cast<std::size_t>(e)]) continue;
      text += log.lines[i];
      text += '\n';
    }
    auto cutoff = retention_cutoff(*options.materializations_days, options.now);
    std::expected<void, std::string> done =
        cutoff ? advance_pruned_marker(ws, *cutoff) : std::unexpected(cutoff.error());
    if (done) {
      if (auto w = write_file_atomically(materializations_log_path(ws), text, /*sync=*/true); !w)
        done = std::unexpected(w.error().message());
    }
    if (!done) {
      log_error = done.error();
      // The events stay, and with them the deliveries that name them.
      plan_options.materializations_days.reset();
      if (auto again = plan_ledgers(deliveries, log.events, owners, plan_options)) {
        lp.kept_deliveries = std::move(again->kept_deliveries);
        lp.removed_deliveries = again->removed_deliveries;
        lp.removed_delivery_ids = std::move(again->removed_delivery_ids);
      }
    }
  }
  log_lock.reset();

  if (LedgerPrune* d = find_ledger(report, "deliveries"); d && !deliveries_error) {
    d->removed = lp.removed_deliveries;
    d->kept = lp.kept_deliveries.size();
    if (lp.removed_deliveries > 0) {
      std::expected<void, std::string> done;
      auto lock = acquire_store_lock(ws, "deliveries");
      if (!lock) {
        done = std::unexpected(lock.error().message());
      } else {
        // Start from the ledger as it is now: a delivery added since the plan stays.
        auto current = read_deliveries(ws);
        if (!current) {
          done = std::unexpected(
              fmt::format("{}: {}", deliveries_path(ws).string(), current.error()));
        } else {
          std::uint64_t dropped = 0;
          for (const std::string& id : lp.removed_delivery_ids) dropped += current->erase(id);
          done = save_deliveries(ws, *current);
          if (!done)
            done = std::unexpected(
                fmt::format("{}: {}", deliveries_path(ws).string(), done.error()));
          else {
            d->removed = dropped;
            d->kept = current->size();
          }
        }
      }
      if (!done) {
        mark_not_pruned(*d, done.error());
        failures.push_back({"deliveries", done.error()});
      }
    }
  }
  if (log_error && !deliveries_error)
    if (LedgerPrune* m = find_ledger(report, "materializations")) {
      mark_not_pruned(*m, *log_error);
      failures.push_back({"materializations", *log_error});
    }

  std::vector<std::pair<std::string, std::uint64_t>> tallies;
  for (const LedgerPrune& p : report) tallies.emplace_back(p.category, p.removed);
  const std::vector<std::string> phrases = nonzero_tally_phrases(tallies);
  if (!phrases.empty())
    record_audit_entry(ws, "retention.prune.ledgers", "workspace",
                       fmt::format("removed {}", fmt::join(phrases, ", ")));
  // Failures in plan order.
  for (const LedgerPrune& p : report)
    for (const LedgerFailure& f : failures)
      if (f.category == p.category) outcome.failures.push_back(f);
  outcome.ledgers = std::move(report);
  return outcome;
}

}  // namespace sorbel

#include "engine/incremental/backfill_slices.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/incremental/backfill_store.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCommittedOutput =
    "the read finished but no output was committed, so there is nothing to reuse and the slice "
    "is not done";

// A pipeline document larger than this is not a pipeline document.
constexpr std::size_t kMaxSlicePipelineBytes = 64u * 1024 * 1024;

// What the workers of one run share: the record as last loaded or saved, behind one mutex that
// is held across every claim and every recording (taken before the store lock).
struct SharedRun {
  std::mutex mu;
  Backfill record;
};

struct WorkerContext {
  const fs::path& workspace;
  std::string id;
  bool force;
  bool commits;
  const SliceEventSink& sink;
  SliceRunner& runner;
  SharedRun& shared;
};

// Loads the record under its store lock, lets `change` edit it, saves it. Returns the saved
// record; nothing when the lock, the load or the save failed (nothing is written then), or when
// `change` declined (it returned false; the loaded record goes to `loaded`).
std::optional<Backfill> locked_change(const fs::path& ws, const std::string& id,
                                      const std::function<bool(Backfill&)>& change,
                                      std::optional<Backfill>* loaded = nullptr) {
  auto lock = acquire_store_lock(ws, backfill_lock_name(id));
  if (!lock) return std::nullopt;
  auto record = load_backfill(ws, id);
  if (!record) return std::nullopt;
  if (!change(*record)) {
    if (loaded) *loaded = std::move(*record);
    return std::nullopt;
  }
  if (!save_backfill(ws, *record)) return std::nullopt;
  return std::move(*record);
}

bool artifact_file_matches(const SliceArtifact& artifact) {
  std::error_code ec;
  auto size = fs::file_size(artifact.uri, ec);
  return !ec && size == artifact.bytes;
}

struct PriorSlice {
  std::string backfill_id;
  PartitionRun slice;
};

std::optional<PriorSlice> find_prior_slice(const fs::path& ws, const std::string& occurrence) {
  for (auto& record : list_backfills(ws)) {
    for (auto& s : record.partitions) {
      if (s.state == PartitionState::Succeeded && s.occurrence && *s.occurrence == occurrence)
        return PriorSlice{record.id, s};
    }
  }
  return std::nullopt;
}

void worker_loop(WorkerContext& w) {
  for (;;) {
    // 1. Claim.
    std::size_t pos = 0;
    PartitionRun claimed;
    {
      std::lock_guard guard(w.shared.mu);
      std::optional<Backfill> loaded;
      bool found = false;
      auto saved = locked_change(
          w.workspace, w.id,
          [&](Backfill& b) {
            for (std::size_t i = 0; i < b.partitions.size(); ++i) {
              if (!slice_is_runnable(b.partitions[i], b.partitions)) continue;
              b.partitions[i].state = PartitionState::Running;
              b.partitions[i].attempts += 1;
              claimed = b.partitions[i];
              pos = i;
              found = true;
              return true;
            }
            return false;
          },
          &loaded);
      if (!saved) {
        if (loaded) w.shared.record = std::move(*loaded);
        return;  // nothing runnable, or the store could not be used
      }
      w.shared.record = std::move(*saved);
      if (!found) return;
    }

    // 2. Take over an identical slice that already succeeded.
    if (!w.force && claimed.occurrence) {
      auto prior = find_prior_slice(w.workspace, *claimed.occurrence);
      if (prior && w.commits &&
          !(prior->slice.artifact && artifact_file_matches(*prior->slice.artifact))) {
        prior.reset();
      }
      if (prior) {
        {
          std::lock_guard guard(w.shared.mu);
          auto saved = locked_change(w.workspace, w.id, [&](Backfill& b) {
            if (pos >= b.partitions.size()) return false;
            auto& s = b.partitions[pos];
            s.state = PartitionState::Succeeded;
            s.runId = prior->slice.runId;
            s.artifact = prior->slice.artifact;
            s.finishedAt = rfc3339_now();
            s.error.reset();
            return true;
          });
          if (saved) w.shared.record = std::move(*saved);
        }
        w.sink(SliceEvent{prior->slice.artifact, claimed.key, prior->slice.runId, std::nullopt,
                          prior->backfill_id});
        continue;
      }
    }

    // 3. Run, holding no lock.
    SliceOutcome outcome;
    try {
      outcome = w.runner.run_slice(claimed);
    } catch (const std::exception& e) {
      outcome = SliceOutcome{false, std::nullopt, fmt::format("internal error: {}", e.what()), {}};
    } catch (...) {
      outcome = SliceOutcome{false, std::nullopt, std::string("internal error"), {}};
    }
    const std::string finished_at = rfc3339_now();

    // 4. State from the outcome.
    PartitionState state = PartitionState::Succeeded;
    std::optional<std::string> error;
    if (!outcome.succeeded) {
      state = PartitionState::Failed;
      error = outcome.error ? outcome.error : std::optional<std::string>("the slice failed");
    } else if (w.commits && !outcome.artifact) {
      state = PartitionState::Failed;
      error = kNoCommittedOutput;
    }

    // 5. Record.
    {
      std::lock_guard guard(w.shared.mu);
      auto saved = locked_change(w.workspace, w.id, [&](Backfill& b) {
        if (pos >= b.partitions.size()) return false;
        auto& s = b.partitions[pos];
        s.finishedAt = finished_at;
        s.state = state;
        s.runId = outcome.run_id;
        s.error = error;
        if (state == PartitionState::Succeeded) s.artifact = outcome.artifact;
        return true;
      });
      if (saved) w.shared.record = std::move(*saved);
    }

    // 6. Report.
    SliceEvent event{state == PartitionState::Succeeded ? outcome.artifact : claimed.artifact,
                     claimed.key, outcome.run_id, error, std::nullopt};
    w.sink(event);
  }
}

class PipelineSliceRunner final : public SliceRunner {
 public:
  PipelineSliceRunner(const fs::path& workspace, const fs::path& duckdb_bin, const Backfill& b,
                      const PrepareStep& prepare, bool below_admin)
      : workspace_(workspace),
        duckdb_bin_(duckdb_bin),
        pipeline_path_(b.pipelinePath),
        pipeline_(b.pipeline),
        id_(b.id),
        release_id_(b.releaseId),
        prepare_(prepare),
        pools_(load_pool_table(workspace)),
        below_admin_(below_admin) {}

  SliceOutcome run_slice(const PartitionRun& slice) override {
    auto text = read_backfill_pipeline_text(workspace_, pipeline_path_, below_admin_);
    if (!text) return SliceOutcome{false, std::nullopt, std::move(text.error()), {}};
    auto doc = parse_pipeline_doc(strip_bom(*text));
    if (!doc)
      return SliceOutcome{false, std::nullopt,
                          fmt::format("{}: {}", pipeline_path_.string(), doc.error()), {}};
    ManagedRunOutcome run = run_pipeline_managed(workspace_, duckdb_bin_, prepare_, std::move(*doc),
                                                 pipeline_path_, pipeline_, id_, slice,
                                                 release_id_, &pools_, "partition", below_admin_);
    if (run.completed) return SliceOutcome{true, run.run_id, std::nullopt, std::nullopt};
    return SliceOutcome{false, run.run_id, run.message, std::nullopt};
  }

  bool commits_artifact() const override { return false; }

 private:
  fs::path workspace_;
  fs::path duckdb_bin_;
  fs::path pipeline_path_;
  std::string pipeline_;
  std::string id_;
  std::optional<std::string> release_id_;
  PrepareStep prepare_;
  PoolTable pools_;
  bool below_admin_;
};

}  // namespace

std::expected<std::string, std::string> read_backfill_pipeline_text(const fs::path& workspace, const fs::path& path,
                                                                    bool below_admin) {
  if (!below_admin) {
    auto text = read_utf8_text_file(path, kMaxSlicePipelineBytes);
    if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error().reason));
    return std::move(*text);
  }
  auto judged = read_judged_pipeline(workspace, path);
  if (!judged) return std::unexpected(fmt::format("{}: {}", path.string(), judged.error()));
  if (!judged->deployed)
    return std::unexpected(fmt::format(
        "{} is not a deployed pipeline (one in the pipelines folder, or deployed by an admin), and this backfill "
        "was started below admin",
        path.string()));
  return std::move(judged->bytes);
}

Backfill run_backfill_slices(const fs::path& workspace, Backfill backfill, bool force,
                             SliceRunner& runner, const SliceEventSink& on_slice_event) {
  std::size_t runnable = static_cast<std::size_t>(
      std::count_if(backfill.partitions.begin(), backfill.partitions.end(),
                    [&](const PartitionRun& s) { return slice_is_runnable(s, backfill.partitions); }));
  // maxConcurrent comes from a command line or an agent's call; each worker runs a pipeline with
  // its own DuckDB process, so a huge value would start threads and processes until the machine
  // refused, and a thread that cannot be started throws out of the pool.
  std::uint64_t workers =
      std::min<std::uint64_t>({runnable, backfill.maxConcurrent, kMaxBackfillSliceWorkers});
  if (workers == 0) workers = 1;
  const bool commits = runner.commits_artifact();
  (void)save_backfill(workspace, backfill);

  SharedRun shared;
  shared.record = backfill;
  const SliceEventSink sink = on_slice_event ? on_slice_event : [](const SliceEvent&) {};
  const std::string id = backfill.id;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::uint64_t i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        WorkerContext ctx{workspace, id, force, commits, sink, runner, shared};
        try {
          worker_loop(ctx);
        } catch (...) {
          // A fault inside one worker ends only that worker; the claimed slice stays running on
          // disk and owner reconciliation turns it into interrupted.
        }
      });
    }
  }

  std::optional<Backfill> final_record = locked_change(workspace, id, [](Backfill& b) {
    b.pid.reset();
    return true;
  });
  if (final_record) return std::move(*final_record);
  Backfill fallback = std::move(shared.record);
  fallback.pid.reset();
  return fallback;
}

Backfill run_pipeline_slices(const fs::path& workspace, const fs::path& duckdb_bin,
                             Backfill backfill, bool force, const PrepareStep& prepare_document,
                             const SliceEventSink& on_slice_event, bool below_admin) {
  PipelineSliceRunner runner(workspace, duckdb_bin, backfill, prepare_document, below_admin);
  return run_backfill_slices(workspace, std::move(backfill), force, runner, on_slice_event);
}

std::vector<std::string> verify_slice_output(std::vector<PartitionRun>& slices, bool full) {
  std::vector<std::string> redone;
  for (auto& s : slices) {
    if (s.state != PartitionState::Succeeded || !s.artifact) continue;
    std::optional<std::string> reason;
    std::error_code ec;
    auto size = fs::file_size(s.artifact->uri, ec);
    if (ec) {
      reason = "its output is gone";
    } else if (size != s.artifact->bytes) {
      reason = fmt::format("its output is {} bytes and {} were committed", size, s.artifact->bytes);
    } else if (full) {
      auto hash = sha256_file_hex(s.artifact->uri);
      auto lower = [](std::string t) {
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
      };
      if (!hash) reason = "its output could not be read";
      else if (lower(*hash) != lower(s.artifact->hash))
        reason = "its output no longer hashes to what was committed";
    }
    if (!reason) continue;
    s.state = PartitionState::Requested;
    s.error = "must be redone: " + *reason;
    s.artifact.reset();
    redone.push_back(s.key);
  }
  return redone;
}

}  // namespace sorbel

#pragma once
// The `source` command of every front end: plan how the read of one chunked source node splits
// into bounded chunks, or run that split as a chunk ledger whose parts land under the
// workspace. Both share the front part: the pipeline file, the node, its `chunking` property
// and the bounds of the key, given by the caller or asked of the source by a probe run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/incremental/managed_run.h"

namespace sorbel {

enum class SourceMode { Plan, Extract };

// "plan" or "extract".
const char* source_mode_name(SourceMode mode);
// The mode of its word; none for any other word.
std::optional<SourceMode> source_mode_from_name(std::string_view word);

struct SourceRequest {
  SourceMode mode = SourceMode::Plan;
  std::string pipeline_path;  // as given; the ledger records it so
  std::string node_id;
  // Range bounds count only when both are given; time bounds only when both are given.
  std::optional<std::int64_t> min, max;
  std::optional<std::string> from, to;
  std::uint64_t nulls = 0;  // replaced by the probe's count when a probe runs
  bool nulls_given = false;  // --nulls was given: a hash key's NULLs are then not probed
  bool json = false;
  bool force = false;
  std::filesystem::path workspace = ".";
};

// Where the command's texts go: results to `out`, diagnostics and progress to `err`. Each call
// hands over whole lines; `err` may be called from the extract's worker threads, one call at a
// time.
struct SourcePrinters {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Runs the request and returns the exit code: 0 done (plan shown, or every chunk settled), 1 the
// work ran and came short (a refused plan, a failed probe with the manual query shown, chunks
// left unsettled, a failure after the ledger's start), 2 it could not start (an unreadable
// pipeline, an unknown node, no or a malformed `chunking`). `chunk_document_hook` (may be
// empty) is applied to the probe's document and to every chunk's document before it runs;
// the runner resolves the workspace's connection files with it.
int run_source_request(const SourceRequest& request, const PrepareStep& chunk_document_hook,
                       const SourcePrinters& print);

}  // namespace sorbel

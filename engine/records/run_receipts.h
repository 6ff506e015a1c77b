#pragma once
// Run receipts: <workspace>/runs/receipts/<run id>.json, written when a recorded run starts and
// when it finishes, and the process-wide set of runs in progress.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "engine/context/run_params.h"
#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"

namespace sorbel {

inline constexpr std::size_t kKeptReceipts = 200;
// A receipt file longer than this is not read (it reads as unreadable).
inline constexpr std::size_t kMaxReceiptFileBytes = 16u << 20;

struct ReceiptNode {
  std::string status;
  std::optional<std::string> kind;
  std::optional<std::string> outputCacheKey;
  std::optional<std::uint64_t> rows;
  std::optional<std::uint64_t> durationMs;
  std::optional<std::string> note;  // the stage's summary, as the run shows it
  bool operator==(const ReceiptNode&) const = default;
};

struct ProducedArtifact {
  std::string nodeId;
  std::string uri;
  std::optional<std::string> hash;
  std::optional<std::string> mediaType;
  std::optional<std::string> role;
  std::optional<std::uint64_t> bytes;
  bool operator==(const ProducedArtifact&) const = default;
};

struct Used {
  std::string id;
  std::string version;
  std::string manifestHash;
  std::optional<std::string> lockHash;
  bool missing = false;
  bool operator==(const Used&) const = default;
};

struct RunReceipt {
  std::string runId;
  std::string trigger;
  std::string state;  // "running", "finished" (others: "queued", "interrupted")
  std::optional<std::uint32_t> pid;
  std::optional<std::string> parentRunId;
  std::string at;  // RFC 3339 UTC, +00:00
  std::string status;
  std::string pipelineName;
  std::string pipelinePath;
  std::string pipelineHash;
  std::string engineVersion = "0.0.1";
  std::map<std::string, std::string> parameters;
  std::vector<ProducedArtifact> artifacts;
  std::map<std::string, NodeOutput> outputs;
  std::vector<Used> components;
  std::optional<std::string> partitionKey;
  std::optional<std::string> resourcePool;
  std::optional<std::string> queueReason;
  std::optional<std::string> queuedAt;
  std::optional<std::string> startedAt;
  std::optional<std::uint64_t> queueMs;
  std::optional<std::string> releaseId;
  std::vector<Effective> parameterSources;
  std::map<std::string, ReceiptNode> nodes;
};

// The receipt's JSON form: keys in field order, absent optionals and empty lists/maps left
// out, "nodes" always written.
Json run_receipt_to_json(const RunReceipt& receipt);
// Reads a receipt value by the rules of parse_run_receipt (except the duplicate-member check,
// which only text can show). Errors (Other) carry the reader's text.
Result<RunReceipt> run_receipt_from_json(const Json& value);

// Reads receipt text: one JSON object (or the array of its members by position), members in
// any order, unknown members skipped, a repeated member refused ("duplicate field `{}`"), the
// first missing required member in field order named ("missing field `{}`"); absent "trigger"
// and "state" read as "unknown" and "finished". Nothing but white space may follow.
std::expected<RunReceipt, std::string> parse_run_receipt(std::string_view text);
// The receipt of `run_id`: nothing when its file does not exist; an error text when the file
// cannot be read (the system's text) or does not parse (the reader's text).
std::expected<std::optional<RunReceipt>, std::string> load_run_receipt(
    const std::filesystem::path& workspace, const std::string& run_id);

// What a run's first receipt may carry beyond its identity, when the run knows it as it starts.
struct ReceiptStart {
  std::optional<std::string> resourcePool;
  std::vector<Used> components;
};

// Adds the run id to the active-run set, writes the "running" receipt (pid, start time,
// releaseId of the active environment, and what `extra` holds) and returns it. Never fails.
RunReceipt start_run_record(const std::filesystem::path& workspace, const std::string& run_id,
                            const std::string& trigger, const std::string& pipeline_name,
                            const std::string& pipeline_path, const std::string& pipeline_hash,
                            const std::optional<std::string>& parent_run_id,
                            ReceiptStart extra = {});
// Marks it finished with `status` and `nodes`, drops pid, leaves the active-run set, writes it.
void finish_run_record(const std::filesystem::path& workspace, RunReceipt receipt,
                       const std::string& status, std::map<std::string, ReceiptNode> nodes);
// Writes the receipt through a fresh hidden file beside it and a rename, then prunes the folder to
// the newest 200 prunable receipts. Errors (Other) name the file and the system error; no
// temporary file is left. Pruning never changes the result.
Result<void> write_run_receipt(const std::filesystem::path& workspace, const RunReceipt& receipt);

// <workspace>/runs/receipts
std::filesystem::path receipts_dir(const std::filesystem::path& workspace);
// <receipts_dir>/<run id as a safe path segment, "pipeline" when nothing is left>.json
std::filesystem::path receipt_path(const std::filesystem::path& workspace,
                                   const std::string& run_id);

class ReceiptIndex;

struct PrunableReceipt {
  std::filesystem::file_time_type modified;
  std::filesystem::path path;
};
// The receipts of `dir` that pruning may delete, in listing order: files whose extension is
// exactly ".json", whose content reads as a receipt not in state "running", and whose name
// (without the extension) is not in `spared`. Anything unreadable is left out. With an index,
// files it knows as settled are not read, and files read as settled are added to it; `present`
// receives every receipt file name listed.
std::vector<PrunableReceipt> prunable_receipts(const std::filesystem::path& dir,
                                               const std::set<std::string>& spared,
                                               ReceiptIndex* index = nullptr,
                                               std::set<std::string>* present = nullptr);

std::vector<Used> collect_component_uses(const std::filesystem::path& workspace,
                                         const Json& pipeline);
// The same from the document's nodes, without writing the document out as JSON first.
std::vector<Used> collect_component_uses(const std::filesystem::path& workspace,
                                         const std::vector<PipelineNode>& nodes);
std::map<std::string, ReceiptNode> collect_receipt_nodes(const RunResult& result);

// The process's runs in progress, held under its lock while the guard lives.
struct ActiveRuns {
  std::unique_lock<std::mutex> lock;
  std::set<std::string>& ids;
};
ActiveRuns lock_active_runs();

// Now as RFC 3339 UTC with offset +00:00 and 0, 3, 6 or 9 fraction digits as the value needs.
std::string rfc3339_now();
// The same for a given instant (instants before 1970 are written as 1970-01-01T00:00:00).
std::string rfc3339_utc_text(std::chrono::system_clock::time_point instant);

}  // namespace sorbel

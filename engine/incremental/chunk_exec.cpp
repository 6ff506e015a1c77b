/*
 * Runs a chunked extract slice by slice, each slice as a two-node pipeline that reads one bounded
 * part of the source into its own Parquet file. run_chunked_extract loads the pipeline once and
 * hands a ChunkSliceRunner to run_backfill_slices, which drives the ledger. A part is written
 * under a temporary name and takes its final name only after it has been flushed and hashed.
 * chunk_union_read later joins the committed parts into one query and refuses while any slice is
 * still open. The remaining entry points choose between chunked and ordinary backfills.
 */
#include "engine/incremental/chunk_exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/chunk_plan.h"
#include "engine/orchestration/resource_pools.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Runs single slices for one ledger. The constructor copies what it needs from the ledger, because
// the caller moves that ledger away while the runner is in use. `chunkNode` must be set
// beforehand, since it is dereferenced without a test.
class ChunkSliceRunner final : public SliceRunner {
 public:
  ChunkSliceRunner(const fs::path& workspace, const fs::path& duckdb_bin, const Backfill& ledger,
                   Json pipeline, fs::path staging, const PrepareStep& prepare, bool below_admin)
      : workspace_(workspace),
        duckdb_bin_(duckdb_bin),
        pipeline_path_(ledger.pipelinePath),
        pipeline_(std::move(pipeline)),
        name_(ledger.pipeline),
        id_(ledger.id),
        release_id_(ledger.releaseId),
        node_(*ledger.chunkNode),
        staging_(std::move(staging)),
        prepare_(prepare),
        pools_(load_pool_table(workspace)),
        below_admin_(below_admin) {}

  bool commits_artifact() const override { return true; }

  // Builds the slice's document, runs it, then commits the part. Failures before the managed run
  // carry no run id; those after it carry the run's id, so the outcome can be matched to that run.
  SliceOutcome run_slice(const PartitionRun& slice) override {
    auto fail = [](std::optional<std::string> run_id, std::string error) {
      return SliceOutcome{false, std::move(run_id), std::move(error), std::nullopt};
    };
    // Without a predicate the read would have no limits, and the slice would take in the whole
    // source.
    if (!slice.predicate)
      return fail(std::nullopt, "this slice has no predicate, so there is no bounded read to run");
    std::error_code ec;
    fs::create_directories(staging_, ec);
    if (ec) return fail(std::nullopt, ec.message());
    const std::string stem = chunk_part_stem(slice.key);
    // Both names lie in the same folder, so the rename at the end stays within one file system and
    // the part appears under its final name in one step.
    const fs::path writing = staging_ / (stem + ".writing");
    const fs::path committed = staging_ / (stem + ".parquet");
    // Clears what an interrupted attempt at the same slice may have left. The result is not
    // checked, as the file is usually absent.
    fs::remove(writing, ec);

    // The chunk document: the chunked node constrained to the slice, and a Parquet part sink.
    const Json* node = nullptr;
    if (auto nodes = pipeline_.find("nodes"); nodes != pipeline_.end() && nodes->is_array()) {
      for (const auto& n : *nodes) {
        auto id = n.find("id");
        if (n.is_object() && id != n.end() && id->is_string() && *id == node_) {
          node = &n;
          break;
        }
      }
    }
    if (!node) return fail(std::nullopt, fmt::format("no node \"{}\" in this pipeline", node_));
    std::string component;
    Json props = Json::object();
    if (auto data = node->find("data"); data != node->end() && data->is_object()) {
      if (auto c = data->find("componentId"); c != data->end() && c->is_string()) component = *c;
      if (auto p = data->find("properties"); p != data->end()) props = *p;
    }
    auto constrained = constrain_node_read(component, props, *slice.predicate);
    if (!constrained) return fail(std::nullopt, constrained.error());
    // A copy, so `pipeline_` keeps the unconstrained node for the next slice.
    Json chunk_node = *node;
    chunk_node["data"]["properties"] = std::move(*constrained);
    Json sink = Json::object();
    sink["id"] = "sorbel_chunk_part";
    sink["type"] = "sink";
    sink["position"] = Json{{"x", 320}, {"y", 0}};
    Json sink_props = Json::object();
    // The sink is given the temporary name, so a run that dies halfway leaves nothing new under
    // the committed one.
    sink_props["path"] = path_with_forward_slashes(writing);
    sink["data"] = Json{{"label", "chunk part"}, {"componentId", "snk.parquet"}, {"properties", sink_props}};
    Json edge = Json::object();
    edge["id"] = "sorbel_chunk_edge";
    edge["source"] = node_;
    edge["target"] = "sorbel_chunk_part";
    // Top-level keys of the pipeline carry over, while its other nodes and edges are replaced, so
    // nothing downstream of the source runs for a chunk.
    Json doc_value = pipeline_;
    doc_value["nodes"] = Json::array({chunk_node, sink});
    doc_value["edges"] = Json::array({edge});
    auto doc = pipeline_doc_from_value(doc_value);
    if (!doc) return fail(std::nullopt, fmt::format("building the chunk's document: {}", doc.error()));

    ManagedRunOutcome run = run_pipeline_managed(workspace_, duckdb_bin_, prepare_, std::move(*doc),
                                                 pipeline_path_, name_, id_, slice, release_id_,
                                                 &pools_, "chunk", below_admin_);
    // The temporary file may stay behind here; the next attempt at this slice removes it before
    // reading.
    if (!run.completed) return fail(run.run_id, run.message);

    // Commit: the part must be on disk whole before it is named as committed.
    auto unfinished = [&](std::string reason) { return fail(run.run_id, "the read finished but " + reason); };
    int fd = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unfinished(fmt::format("{}: {}", writing.string(), std::strerror(errno)));
    struct stat st{};
    // fstat runs only if the flush succeeded, and the size it gives is the one recorded in the
    // artifact.
    if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0) {
      // The text is taken before close, which may itself change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return unfinished(fmt::format("{}: {}", writing.string(), why));
    }
    ::close(fd);
    // Hashed before the rename, so a file that cannot be hashed does not get the committed name.
    auto hash = sha256_file_hex(writing);
    if (!hash) return unfinished(fmt::format("{}: could not be hashed", writing.string()));
    fs::create_directories(committed.parent_path(), ec);
    if (ec) return unfinished(fmt::format("{}: {}", committed.parent_path().string(), ec.message()));
    // Replaces a part already committed for this slice, so a slice that is run again ends with one
    // file and not two.
    fs::rename(writing, committed, ec);
    if (ec)
      return unfinished(fmt::format("{} -> {}: {}", writing.string(), committed.string(), ec.message()));
    // Hash and size were measured under the temporary name and still hold, since a rename does not
    // touch the content. The row count comes from the run itself.
    SliceArtifact artifact{path_with_forward_slashes(committed), *hash,
                           static_cast<std::uint64_t>(st.st_size), run.rows};
    return SliceOutcome{true, run.run_id, std::nullopt, std::move(artifact)};
  }

 private:
  fs::path workspace_;
  fs::path duckdb_bin_;
  fs::path pipeline_path_;
  Json pipeline_;
  std::string name_;
  std::string id_;
  std::optional<std::string> release_id_;
  std::string node_;
  fs::path staging_;
  PrepareStep prepare_;
  // Loaded once in the constructor and passed by address to each slice's run, so the slices share
  // one table, and later edits to its source are not picked up.
  PoolTable pools_;
  bool below_admin_;
};

}  // namespace

// The default place, one folder per ledger id. A ledger that records its own staging folder takes
// precedence over it.
fs::path chunk_staging_dir(const fs::path& workspace, std::string_view ledger_id) {
  return workspace / ".sorbel" / "chunks" / std::string(ledger_id);
}

// Sink paths, the probe's SQL and the artifact's uri all go through here, so a path is spelled
// alike in each of them.
std::string path_with_forward_slashes(const fs::path& path) {
  std::string t = path.string();
  for (auto& c : t)
    if (c == '\\') c = '/';
  return t;
}

// Works byte by byte, so the result has one character per byte of the key: "1..500" gives
// "part-1--500", and a two-byte UTF-8 letter gives two dashes. No slash can get through, which
// keeps the part directly inside the staging folder.
std::string chunk_part_stem(std::string_view key) {
  std::string out = "part-";
  for (unsigned char c : key) out += (c < 0x80 && std::isalnum(c) != 0) ? static_cast<char>(c) : '-';
  return out;
}

// The pipeline text is read and parsed, and the chunk node checked, before any slice starts, so a
// bad ledger fails as a whole and not once per slice.
std::expected<Backfill, std::string> run_chunked_extract(const fs::path& workspace,
                                                         const fs::path& duckdb_bin, Backfill ledger,
                                                         bool force,
                                                         const PrepareStep& prepare_document,
                                                         const SliceEventSink& on_slice_event, bool below_admin) {
  // Read once for every slice: the text judged deployed is the text each slice runs.
  auto text = read_backfill_pipeline_text(workspace, ledger.pipelinePath, below_admin);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse_json_text(strip_bom(*text));
  if (!value) return std::unexpected(fmt::format("{}: {}", ledger.pipelinePath, value.error()));
  // Must precede the construction of the runner, which dereferences `chunkNode`.
  if (!ledger.chunkNode)
    return std::unexpected(std::string("this ledger is not a chunked extract: it names no source node"));
  fs::path staging = ledger.staging ? fs::path(*ledger.staging) : chunk_staging_dir(workspace, ledger.id);
  // The ledger is saved here only if the check returns something, and a failed save does not stop
  // the extract.
  if (!verify_slice_output(ledger.partitions, false).empty()) (void)save_backfill(workspace, ledger);
  ChunkSliceRunner runner(workspace, duckdb_bin, ledger, std::move(*value), std::move(staging),
                          prepare_document, below_admin);
  // The ledger can be moved now because the runner holds copies of the fields it uses.
  return run_backfill_slices(workspace, std::move(ledger), force, runner, on_slice_event);
}

std::expected<Backfill, std::string> run_backfill_by_kind(const fs::path& workspace,
                                                          const fs::path& duckdb_bin,
                                                          Backfill backfill, bool force,
                                                          const PrepareStep& prepare_document,
                                                          const SliceEventSink& on_slice_event, bool below_admin) {
  // Any kind other than Chunk falls through to the ordinary pipeline slices.
  if (backfill.kind == BackfillKind::Chunk)
    return run_chunked_extract(workspace, duckdb_bin, std::move(backfill), force, prepare_document,
                               on_slice_event, below_admin);
  return run_pipeline_slices(workspace, duckdb_bin, std::move(backfill), force, prepare_document,
                             on_slice_event, below_admin);
}

std::expected<Backfill, std::string> run_backfill_with_default_duckdb(
    const fs::path& workspace, Backfill backfill, bool force, const SliceEventSink& on_slice_event,
    const PrepareStep& prepare_document) {
  // Resolved before the backfill is moved on, so a missing engine is reported without a slice
  // having been tried.
  auto duckdb = resolve_duckdb_bin(std::nullopt);
  if (!duckdb) return std::unexpected(duckdb.error());
  return run_backfill_by_kind(workspace, *duckdb, std::move(backfill), force, prepare_document,
                              on_slice_event);
}

// Returns one SELECT over the committed parts in ledger order, or an error that says why the
// extract is not whole. Parts "a.parquet" and "b.parquet" give SELECT * FROM
// read_parquet(['a.parquet', 'b.parquet']).
std::expected<std::string, std::string> chunk_union_read(const std::vector<PartitionRun>& slices) {
  std::size_t open = 0;
  // Three states count as open. A slice in any other state is taken as done and must have an
  // artifact in the loop below.
  for (const auto& s : slices)
    if (s.state == PartitionState::Requested || s.state == PartitionState::Failed ||
        s.state == PartitionState::Interrupted)
      ++open;
  if (open > 0)
    return std::unexpected(fmt::format(
        "{} of {} chunks are not done, and a partial extract read as though it were whole is the "
        "failure this exists to prevent",
        open, slices.size()));
  std::string list;
  for (const auto& s : slices) {
    // The state alone is not trusted: leaving the chunk out of the list would give a query that
    // runs but lacks its rows.
    if (!s.artifact)
      return std::unexpected(fmt::format(
          "chunk {} is marked succeeded with no committed part, so the extract is incomplete and "
          "the ledger cannot say by how much",
          s.key));
    if (!list.empty()) list += ", ";
    std::string quoted;
    // A quote in the uri is doubled, as SQL literals require, so "it's.parquet" is written
    // 'it''s.parquet' and does not end the literal early.
    for (char c : s.artifact->uri) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    list += "'" + quoted + "'";
  }
  return fmt::format("SELECT * FROM read_parquet([{}])", list);
}

}  // namespace sorbel

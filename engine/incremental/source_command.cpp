#include "engine/incremental/source_command.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/context/process_env.h"
#include "engine/doc/catalog.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/node_props.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/chunk_bounds_probe.h"
#include "engine/incremental/chunk_plan.h"
#include "engine/incremental/source_extract.h"
#include "engine/incremental/source_plan.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A pipeline document larger than this is not read.
constexpr std::size_t kMaxSourcePipelineBytes = 64u * 1024 * 1024;

// The front part's findings: the document, the node, and what its `chunking` asks for.
struct SourceNode {
  Json pipeline;
  ChunkPlan spec;
  std::string relation_hint;  // what the manual probe query reads
};

// Errors of the front part carry their exit code: 2 for a request that cannot start, 1 for a
// source that cannot be chunked.
struct SourceFailure {
  int code;
  std::string text;
};

std::expected<SourceNode, SourceFailure> load_source_node(const SourceRequest& r) {
  auto refuse = [](int code, std::string text) { return std::unexpected(SourceFailure{code, std::move(text)}); };
  auto text = read_utf8_text_file(r.pipeline_path, kMaxSourcePipelineBytes);
  if (!text) return refuse(2, fmt::format("{}: {}", r.pipeline_path, text.error().reason));
  auto value = parse_json_text(strip_bom(*text));
  if (!value) return refuse(2, fmt::format("{}: {}", r.pipeline_path, value.error()));
  const Json* node = nullptr;
  if (auto nodes = value->find("nodes"); value->is_object() && nodes != value->end() && nodes->is_array()) {
    for (const auto& n : *nodes) {
      if (!n.is_object()) continue;
      auto id = n.find("id");
      if (id != n.end() && id->is_string() && id->get_ref<const std::string&>() == r.node_id) {
        node = &n;
        break;
      }
    }
  }
  if (!node) return refuse(2, fmt::format("no node {} in {}", debug_quoted(r.node_id), r.pipeline_path));
  SourceNode out;
  const Json* props = nullptr;
  if (auto data = node->find("data"); data != node->end() && data->is_object()) {
    if (auto c = data->find("componentId"); c != data->end() && c->is_string()) out.spec.componentId = *c;
    if (auto p = data->find("properties"); p != data->end() && p->is_object()) props = &*p;
  }
  // The object, or the text of one the form's text area stores.
  std::expected<std::optional<Json>, std::string> given = std::optional<Json>();
  if (props) given = prop_record_forms(*props, "chunking");
  if (!given) return refuse(2, fmt::format("chunking on {}: {}", r.node_id, given.error()));
  if (!*given)
    return refuse(2, fmt::format("node {} declares no `chunking`. Without it the source is read with one "
                                 "query, which is the default and is fine until it is not.",
                                 r.node_id));
  auto strategy = read_chunk_strategy(**given);
  if (!strategy) return refuse(2, fmt::format("chunking on {}: {}", r.node_id, strategy.error()));
  out.spec.strategy = *strategy;
  if (auto supported = check_chunk_support(out.spec.componentId, out.spec.strategy); !supported)
    return refuse(1, supported.error());
  auto c = (*given)->find("concurrency");
  out.spec.concurrency = c != (*given)->end() && c->is_number_unsigned() ? c->get<std::uint64_t>() : 1;
  out.relation_hint = "<table>";
  for (const char* key : {"tableName", "table"}) {
    auto t = props->find(key);
    if (t != props->end() && t->is_string()) {
      out.relation_hint = *t;
      break;
    }
  }
  out.pipeline = std::move(*value);
  return out;
}

// The bounds the planner gets: none for a hash key, the flags' when they give them, else the
// probe's. A hash key needs no bounds, but a row whose key is NULL falls in no bucket, so its
// NULLs are probed too unless --nulls gives their count. A failed probe leaves the operator the
// query to run by hand.
std::expected<ProbedChunkBounds, SourceFailure> settle_source_bounds(
    const SourceRequest& r, const SourceNode& node, const PrepareStep& hook, const SourcePrinters& print) {
  const char* mode = source_mode_name(r.mode);
  ProbedChunkBounds given;
  given.nulls = r.nulls;
  const bool hash = std::holds_alternative<HashStrategy>(node.spec.strategy);
  if (hash && r.nulls_given) return given;
  if (!hash && r.min && r.max) {
    given.bounds = RangeBounds{*r.min, *r.max};
    return given;
  }
  if (!hash && r.from && r.to) {
    given.bounds = TimeBounds{*r.from, *r.to};
    return given;
  }
  auto duckdb = resolve_duckdb_bin(std::nullopt);
  auto probed = duckdb ? probe_chunk_bounds(node.pipeline, r.node_id, *duckdb, r.workspace, hook)
                       : std::expected<ProbedChunkBounds, std::string>(std::unexpected(duckdb.error()));
  if (probed) {
    print.err(hash ? fmt::format("probed {}: {} NULL key(s)\n", r.node_id, probed->nulls)
                   : fmt::format("probed {}: {}\n", r.node_id, chunk_bounds_text(probed->bounds)));
    return *probed;
  }
  print.err(fmt::format("sorbel-runner source {}: could not probe: {}\n\n", mode, probed.error()));
  const ChunkDialect dialect = chunk_dialect(node.spec.componentId);
  auto manual = chunk_probe_sql(node.spec.strategy, node.relation_hint, dialect);
  if (!manual) return std::unexpected(SourceFailure{2, manual.error()});
  const bool time = std::holds_alternative<TimeStrategy>(node.spec.strategy);
  print.out(fmt::format("run this against the source and pass the result back:\n\n  {}\n\n", *manual) +
            fmt::format("  sorbel-runner source {} {} --node {} \\\n", mode, shell_word(r.pipeline_path),
                        shell_word(r.node_id)) +
            (hash   ? "      --nulls <nulls>\n"
             : time ? "      --from <lo> --to <hi> --nulls <nulls>\n"
                    : "      --min <lo> --max <hi> --nulls <nulls>\n"));
  return std::unexpected(SourceFailure{1, {}});
}

int source_extract_command(const SourceRequest& r, const ChunkSet& set, const PrepareStep& hook,
                           const SourcePrinters& print) {
  auto fail = [&](int code, const std::string& text) {
    print.err(fmt::format("sorbel-runner source extract: {}\n", text));
    return code;
  };
  auto duckdb = resolve_duckdb_bin(std::nullopt);
  if (!duckdb) return fail(2, duckdb.error());
  // An absolute workspace makes the recorded part paths, and the read printed at the end, work
  // from any folder.
  std::error_code ec;
  fs::path workspace = fs::absolute(r.workspace, ec);
  if (ec) workspace = r.workspace;
  std::mutex lines_mu;
  SliceEventSink on_chunk = [&](const SliceEvent& event) {
    std::string line = extract_progress_line(event);
    std::lock_guard lock(lines_mu);
    print.err(line);
  };
  auto ran = run_source_extract(set, workspace.lexically_normal(), *duckdb, r.pipeline_path, r.node_id,
                                r.force, hook, print.err, on_chunk);
  if (!ran) return fail(1, ran.error());
  print.out(r.json ? backfill_to_json_pretty(*ran) + "\n" : source_extract_summary(*ran));
  return all_partitions_settled(ran->partitions) ? 0 : 1;
}

}  // namespace

const char* source_mode_name(SourceMode mode) { return mode == SourceMode::Plan ? "plan" : "extract"; }

std::optional<SourceMode> source_mode_from_name(std::string_view word) {
  if (word == "plan") return SourceMode::Plan;
  if (word == "extract") return SourceMode::Extract;
  return std::nullopt;
}

int run_source_request(const SourceRequest& r, const PrepareStep& hook, const SourcePrinters& print) {
  // The front part speaks as "source plan" in both modes, as it always has: scripts match it.
  auto front_failure = [&](const SourceFailure& f) {
    print.err(fmt::format("sorbel-runner source plan: {}\n", f.text));
    return f.code;
  };
  auto node = load_source_node(r);
  if (!node) return front_failure(node.error());
  auto bounds = settle_source_bounds(r, *node, hook, print);
  if (!bounds) {
    if (!bounds.error().text.empty())
      print.err(fmt::format("sorbel-runner source {}: {}\n", source_mode_name(r.mode), bounds.error().text));
    return bounds.error().code;
  }
  auto set = chunk_predicates(node->spec.strategy, bounds->bounds, bounds->nulls, node->spec.concurrency,
                              false, chunk_dialect(node->spec.componentId));
  if (!set) {
    print.err(fmt::format("sorbel-runner source {}: {}\n", source_mode_name(r.mode), set.error()));
    return 1;
  }
  if (r.mode == SourceMode::Extract) return source_extract_command(r, *set, hook, print);
  print.out(r.json ? chunk_plan_json(*set)
                   : chunk_plan_text(*set, node->spec.componentId, r.pipeline_path, r.node_id));
  return 0;
}

}  // namespace sorbel

#include "engine/governance/live_checks.h"

#include <utility>

#include "engine/base/pipeline_bytes.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"

namespace sorbel {

std::shared_ptr<std::atomic<bool>> live_check_stop_flag(std::shared_ptr<std::atomic<bool>> given) {
  return given ? std::move(given) : std::make_shared<std::atomic<bool>>(false);
}

std::expected<EngineContext, std::string> open_live_check_handle(
    const std::optional<std::filesystem::path>& duckdb) {
  auto program = resolve_duckdb_bin(duckdb);
  if (!program) return std::unexpected(program.error());
  set_env_var("SORBEL_DUCKDB_BIN", program->string());
  return new_run_handle(*program);
}

std::expected<PipelineDoc, std::string> read_checked_pipeline(const std::filesystem::path& path) {
  auto text = read_pipeline_bytes(path);
  if (!text) return std::unexpected("read " + path.string() + ": " + text.error());
  auto parsed = parse_pipeline_doc(strip_bom(*text));
  if (!parsed) return std::unexpected("parse " + path.string() + ": " + parsed.error());
  return std::move(*parsed);
}

}  // namespace sorbel

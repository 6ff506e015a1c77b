#pragma once
// The run metrics document: the workspace's run histories in the Prometheus text format,
// written to <workspace>/logs/sorbel_metrics.prom after every history append and served by the
// console on request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace sorbel {

struct RunRecord;

// At most this many pipelines get label values in one document; the others are counted.
inline constexpr std::size_t kMetricsPipelineBudget = 1000;

// A history the caller holds as it has just written it, so that rendering need not read it back.
struct KnownHistory {
  std::string_view pipeline;
  const std::vector<RunRecord>* records = nullptr;
};

// The document built from every runs/<name>.json history (newest run first, ties by name).
// Fails (Other) only when <workspace>/runs cannot be listed; unreadable histories are left out.
Result<std::string> render_prometheus_metrics(const std::filesystem::path& workspace,
                                              KnownHistory known = {});
// The document `document` (one this file wrote) with the pipeline of `known` put in its place
// from that history, the other pipelines as they were: a run's own record updates the file
// without reading the workspace's other histories. None when `document` is not such a document,
// when it left pipelines out or would have to now (past kMetricsPipelineBudget), or when the
// history is empty.
std::optional<std::string> updated_metrics_document(std::string_view document, KnownHistory known);

// The metrics document a workspace keeps is read back up to this size.
inline constexpr std::uintmax_t kMaxMetricsDocumentBytes = 64u << 20;

// Replaces <workspace>/logs/sorbel_metrics.prom through a temporary file of this process and a
// rename, under the workspace's "metrics" store lock; the previous file stays on any failure.
// With `known`, the current file is updated with that pipeline's history alone
// (updated_metrics_document); otherwise, or when that cannot be done, the document is rendered
// from every history.
Result<void> write_metrics_file(const std::filesystem::path& workspace, KnownHistory known = {});
// Backslash to two backslashes, then double quote to backslash and quote, then newline to
// backslash and n.
std::string escape_prometheus_label(std::string_view text);

}  // namespace sorbel

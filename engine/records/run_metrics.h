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

#include "engine/base/files/file_text.h"
#include "engine/error.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

struct RunRecord;

// At most this many pipelines get label values in one document; the others are counted.
inline constexpr std::size_t kMetricsPipelineBudget = 1000;

// A history the caller holds as it has just written it, so that rendering need not read it back.
struct KnownHistory {
  std::string_view pipeline;
  const std::vector<RunRecord>* records = nullptr;
};

// The document built from every runs/<name>.json history (newest run first, ties by name), the
// history of `known` taken as given, whether its file is there yet or not. Fails (Other) only
// when <workspace>/runs cannot be listed; unreadable histories are left out.
Result<std::string> render_prometheus_metrics(const std::filesystem::path& workspace,
                                              KnownHistory known = {});
// The document `document` (one this file wrote) with the pipeline of `known` put in its place
// from that history, the other pipelines as they were: a run's own record updates the file
// without reading the workspace's other histories, at any number of pipelines: past
// kMetricsPipelineBudget the last written makes way for it, or it is the one left out. None when
// `document` is not such a document, when the history is empty, or when the pipeline, written
// before, now falls last of a document that left pipelines out (one of those may be newer).
std::optional<std::string> updated_metrics_document(std::string_view document, KnownHistory known);

// The metrics document a workspace keeps is read back up to this size.
inline constexpr std::uintmax_t kMaxMetricsDocumentBytes = 64u << 20;

// A new metrics document written beside <workspace>/logs/sorbel_metrics.prom, not yet in its
// place, holding the workspace's "metrics" store lock until it is placed or dropped (dropped,
// it is removed and the file stays as it was). Move-only.
class PreparedMetrics {
 public:
  PreparedMetrics(StoreLock lock, StagedFile file) : lock_(std::move(lock)), file_(std::move(file)) {}
  // Puts the document in place of the file (never synced to the disk: the histories hold all it
  // says). Error (Other): the rename's.
  Result<void> place();

 private:
  StoreLock lock_;
  StagedFile file_;
};

// The metrics file as read before its lock is taken, so that the reading can go on beside other
// work: its bytes and which file they came from. Taken only while that file is still in place
// (every writer replaces the file by a rename and never writes into it). Move-only.
class MetricsFileCopy {
 public:
  MetricsFileCopy() = default;
  MetricsFileCopy(MetricsFileCopy&& other) noexcept;
  MetricsFileCopy& operator=(MetricsFileCopy&& other) noexcept;
  MetricsFileCopy(const MetricsFileCopy&) = delete;
  MetricsFileCopy& operator=(const MetricsFileCopy&) = delete;
  ~MetricsFileCopy();

  // <workspace>/logs/sorbel_metrics.prom read whole as UTF-8 text; empty (never usable) when it
  // is missing, unreadable or larger than kMaxMetricsDocumentBytes.
  static MetricsFileCopy read(const std::filesystem::path& workspace);
  // The text read; none when nothing usable was.
  std::optional<std::string_view> text() const;
  // The text, when the file read is the one in place now.
  std::optional<std::string_view> current(const std::filesystem::path& workspace) const;

 private:
  struct Identity {
    unsigned long long device = 0, inode = 0;
    long long size = 0, seconds = 0;
    long nanoseconds = 0;
    bool operator==(const Identity&) const = default;
  };
  void release() noexcept;
  char* bytes_ = nullptr;
  std::size_t size_ = 0, mapped_ = 0;
  std::optional<Identity> file_;
};

// Takes the "metrics" lock and writes the new document beside the file: with `known`, the
// current file updated with that pipeline's history alone (updated_metrics_document); otherwise,
// or when that cannot be done, the document rendered from every history. `early`, when given, is
// the file as read before the lock: its text is used when that file is still in place, and the
// file is read again otherwise. Errors (Other): the lock, listing the runs folder, making the
// logs folder or writing the new file.
Result<PreparedMetrics> prepare_metrics_file(const std::filesystem::path& workspace, KnownHistory known = {},
                                             const MetricsFileCopy* early = nullptr);
// prepare_metrics_file, then place: the previous file stays on any failure.
Result<void> write_metrics_file(const std::filesystem::path& workspace, KnownHistory known = {});
// Backslash to two backslashes, then double quote to backslash and quote, then newline to
// backslash and n.
std::string escape_prometheus_label(std::string_view text);

}  // namespace sorbel

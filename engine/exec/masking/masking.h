#pragma once
// Value masking for what a run shows (preview rows, error texts, reported SQL) and the
// quality-check nodes whose rejected rows a run counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// ----- column masks -----

enum class MaskKind { Redact, Null, Hash, Last };

// How one column's values are shown: "***", null, "#" and a short digest, or "***" and the
// last `last` characters (only for MaskKind::Last).
struct MaskMode {
  MaskKind kind = MaskKind::Redact;
  std::uint64_t last = 0;
  bool operator==(const MaskMode&) const = default;
};

struct MaskPlanEntry {
  std::string column;
  MaskMode mode;
  bool operator==(const MaskPlanEntry&) const = default;
};

// True when one of `tags`, trimmed of white space, equals `tag` ignoring ASCII case.
bool has_tag(const std::vector<std::string>& tags, std::string_view tag);

// The mask one column's tags select, or none. "secret" redacts whatever else is there; then the
// first "mask:" tag decides (redact, null, hash, last<N>; any other or malformed "mask:" tag
// redacts, so a typo never shows the value); then "pii" hashes.
std::optional<MaskMode> mask_mode_for_tags(const std::vector<std::string>& tags);

// The masked columns of a declared schema, in column order; untagged columns have no entry.
std::vector<MaskPlanEntry> mask_plan_entry(const std::vector<Column>& columns);

// `value` as shown under `mode`. JSON null stays null in every mode. The value's text is the
// string itself, or the compact JSON of any other value. Hash gives "#" and the first 10 hex
// digits of its SHA-256: unsalted and short, so a value from a small set (a flag, a short
// number) can be found again by hashing candidates; it hides, it does not protect.
// Never fails.
Json mask_value(const Json& value, const MaskMode& mode);

// ----- secrets in shown texts -----

// Each secret value, in list order, replaced by its stand-in in `text` as
// mask_secret_occurrences replaces it: a value of kPlainMaskMinBytes or more wherever it occurs,
// also where it touches letters, digits or "_" (a password glued to a user name in a connection
// string is still a password), a shorter one only where it stands as a value; a value holding
// "'" is replaced also in its form inside a SQL string literal, with every "'" doubled. Later pairs work on the result of earlier ones, so
// pass the list longest value first (collect_secret_masks gives that order). Empty values are
// skipped. Then a text cut short inside a secret, as an error's excerpt of a statement is cut
// ("...read_csv('/run/x/hunter2..."), has the piece of it that touches the cut mark ("..." or
// U+2026) replaced too: the longest run of text beside the mark, at least kCutSecretMinBytes
// long, that stands anywhere in a secret. Never fails.
constexpr std::size_t kCutSecretMinBytes = 4;
std::string mask_secret_text(std::string_view text,
                             const std::vector<std::pair<std::string, std::string>>& masks);

// ----- quality-check reject watch -----

// An absent, empty or "main" port.
bool is_main_port(const std::optional<std::string>& port);

// A quality-check node whose rejected rows the run counts.
struct QaRejectWatch {
  std::string node_id;
  std::string label;
  std::string upstream;   // the node feeding its main input
  bool reject_connected;  // an edge leaves it from its "reject" or "filter" port
  bool operator==(const QaRejectWatch&) const = default;
};

// The reject-watch entries, in node order: quality-check nodes (qa.notnull, qa.schemavalidate,
// qa.range, qa.regex, qa.unique, qa.outlier, qa.refintegrity) whose "onFail" is absent, not a
// text, blank or "reject" (trimmed, any case), and that have an edge into their main input
// port from a main output port (the first such edge names the upstream).
std::vector<QaRejectWatch> next_qa_reject_watch(const PipelineDoc& doc);

struct RowCountLogNode {
  std::string node_id;
  std::string label;
  bool operator==(const RowCountLogNode&) const = default;
};

// The nodes whose "logRowCount" property is the JSON value true, in node order.
std::vector<RowCountLogNode> next_row_count_log_node(const std::vector<PipelineNode>& nodes);

}  // namespace sorbel

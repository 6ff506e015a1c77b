/*
 * Works out how far a pipeline's sequence has been applied and renders that answer as JSON, as
 * text or as a pass/fail result. read_sequence_status fills one SequenceStatus step by step, and
 * the order matters: object names become keys, applied snapshots settle the baseline and epoch,
 * and only then can the ledgers be read and the chain walked. The position comes last, from
 * comparing links with claimed states. Refused objects travel inside the status, while a returned
 * error means there is no status at all. The rendering functions at the end read the finished
 * struct and decide nothing new about the chain.
 */
#include "engine/incremental/sequence_status.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/incremental/column_padding_internal.h"
#include "engine/incremental/sequence_collection.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSequencePipelineBytes = 64u * 1024 * 1024;
// The label column of the text answer.
constexpr std::size_t kSequenceLabelWidth = 17;

// The objects of the collection sorted into deltas and snapshots by key, and the refused ones.
struct ClassifiedObjects {
  // Canonical key to URI. Names that spell one key differently, such as 00042 and 42, meet in one
  // entry. Iteration follows text order, where 10 comes before 9, so users that need sequence
  // order must sort again.
  std::map<std::string, std::string> deltas, snapshots;
  std::vector<SequenceRefusal> refusals;
};

// The snapshot pattern is tried first, so a name that fits both patterns counts as a snapshot and
// not as a delta. A URI ends up in one of the maps or among the refusals, except that a repeat of
// the same URI is passed over silently.
ClassifiedObjects classify_sequence_objects(const SequenceDef& def, const std::vector<std::string>& objects,
                                            const SequencePattern& delta_pattern,
                                            const std::optional<SequencePattern>& snap_pattern) {
  ClassifiedObjects out;
  const bool date_order = std::holds_alternative<DateOrder>(def.order);
  for (const auto& uri : objects) {
    // Cuts at a backslash as well as a slash, because match_sequence_pattern itself cuts only at
    // "/".
    auto cut = uri.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? uri : uri.substr(cut + 1);
    const SequencePattern* pattern = nullptr;
    std::string pattern_text;
    std::optional<std::string> raw;
    bool snapshot = false;
    if (snap_pattern && (raw = match_sequence_pattern(*snap_pattern, name))) {
      pattern = &*snap_pattern;
      pattern_text = *def.snapshotPattern;
      snapshot = true;
    } else if ((raw = match_sequence_pattern(delta_pattern, name))) {
      pattern = &delta_pattern;
      pattern_text = def.pattern;
    } else {
      out.refusals.push_back({SequenceRefusalCode::PatternMismatch, uri, def.pattern,
                              fmt::format("\"{}\" does not match the sequence pattern", name)});
      continue;
    }
    // Matching compares just the prefix and suffix, so the captured text can still be anything,
    // even empty. This second step is what proves it is a key.
    auto key = extract_sequence_key(pattern->dateFormat, def.order, *raw);
    if (!key) {
      // The code names what the name failed to be: the placeholder's kind when it agrees with
      // the order, a mismatch of pattern and order otherwise.
      SequenceRefusalCode code =
          pattern->dateFormat
              ? (date_order ? SequenceRefusalCode::InvalidDate : SequenceRefusalCode::PatternMismatch)
              : (date_order ? SequenceRefusalCode::PatternMismatch : SequenceRefusalCode::InvalidInteger);
      out.refusals.push_back({code, uri, pattern_text, key.error()});
      continue;
    }
    auto& map = snapshot ? out.snapshots : out.deltas;
    // emplace leaves an existing entry alone, so the object listed first keeps the key and a
    // later, different one is refused. A delta and a snapshot may share a key, since they go to
    // separate maps.
    auto [it, fresh] = map.emplace(*key, uri);
    if (!fresh && it->second != uri)
      out.refusals.push_back({SequenceRefusalCode::DuplicateSequenceKey, uri, pattern_text,
                              fmt::format("{} is already claimed by {}", *key, it->second)});
  }
  return out;
}

// The key is passed as the epoch too, because a snapshot's ledger opens an epoch named after its
// own key. A delta applied under the same key in another epoch therefore does not make the
// snapshot look applied.
bool sequence_key_succeeded(const fs::path& workspace, const std::string& pipeline, const std::string& key) {
  auto claims = collect_claimed_sequence_keys(workspace, pipeline, key);
  auto c = claims.find(key);
  return c != claims.end() && c->second == PartitionState::Succeeded;
}

// The newest applied snapshot becomes the baseline and epoch; the oldest later one that has not
// succeeded is the candidate.
void settle_sequence_epoch(const fs::path& workspace, SequenceStatus& s) {
  s.baseline = s.def.baseline;
  s.epoch = s.def.epoch;
  // Relies on the snapshots being sorted oldest first: going backwards, the first success found is
  // the newest. Without any success the declared values stay in force. Each test lists the
  // workspace's backfills again.
  for (auto it = s.snapshots.rbegin(); it != s.snapshots.rend(); ++it) {
    if (!sequence_key_succeeded(workspace, s.pipeline, it->key)) continue;
    s.baseline = it->key;
    s.epoch = it->key;
    break;
  }
  for (const auto& snap : s.snapshots) {
    // A candidate must lie strictly past the baseline. With a declared baseline of 5 and snapshots
    // 3, 5 and 8, none applied, the first two are skipped and 8 is chosen.
    if (s.baseline && !sequence_key_less(s.def.order, *s.baseline, snap.key)) continue;
    if (sequence_key_succeeded(workspace, s.pipeline, snap.key)) continue;
    s.candidate = snap;
    break;
  }
}

// Where the chain stands against the claimed states of the epoch's ledgers.
void settle_sequence_position(const std::map<std::string, PartitionState>& claimed, SequenceStatus& s) {
  auto state_of = [&](const std::string& key) -> std::optional<PartitionState> {
    auto it = claimed.find(key);
    return it == claimed.end() ? std::nullopt : std::optional<PartitionState>(it->second);
  };
  const auto& links = s.links;
  // Only the unbroken run of successes from the start counts. If 1 and 3 have succeeded but 2 has
  // not, the position is 1 and the expected link is 2.
  std::size_t counted = 0;
  while (counted < links.size() && state_of(links[counted].key) == PartitionState::Succeeded) ++counted;
  if (counted > 0) s.position = links[counted - 1].key;
  s.state = SequenceState::Complete;
  // An empty chain also returns here, as complete and without a position.
  if (counted == links.size()) return;
  const auto& e = links[counted];
  s.expected = e.key;
  std::optional<std::string> next_observed;
  for (std::size_t i = counted + 1; i < links.size(); ++i)
    if (links[i].object) {
      next_observed = links[i].key;
      break;
    }
  auto st = state_of(e.key);
  // Holes are judged before states. With 1 applied, 2 unpublished and 3 published, the chain is
  // blocked by a gap: expected is 2 and the next observed is 3.
  if (!e.object) {
    s.state = next_observed ? SequenceState::Blocked : SequenceState::WaitingForNext;
    if (next_observed) s.reason = SequenceBlockReason::SequenceGap;
  } else if (st == PartitionState::Failed || st == PartitionState::Interrupted) {
    s.state = SequenceState::Blocked;
    s.reason = SequenceBlockReason::PredecessorFailed;
  } else {
    // Covers a published link that no ledger claims as well as one whose state is neither
    // succeeded, failed nor interrupted.
    s.state = SequenceState::WaitingForNext;
    s.observed = true;
  }
  // For a failed link this is the next published link behind it, and it stays absent when nothing
  // follows.
  if (s.state == SequenceState::Blocked) s.nextObserved = next_observed;
}

}  // namespace

// These names appear in both the JSON and the text answer, so changing one changes what readers of
// that output see. The return after the switch serves values outside the enumerators.
const char* sequence_state_name(SequenceState state) {
  switch (state) {
    case SequenceState::Complete: return "complete";
    case SequenceState::WaitingForNext: return "waiting_for_next";
    case SequenceState::Blocked: return "blocked";
  }
  return "complete";
}

const char* sequence_block_reason_name(SequenceBlockReason reason) {
  switch (reason) {
    case SequenceBlockReason::SequenceGap: return "sequence_gap";
    case SequenceBlockReason::PredecessorFailed: return "predecessor_failed";
  }
  return "sequence_gap";
}

const char* sequence_refusal_code_name(SequenceRefusalCode code) {
  switch (code) {
    case SequenceRefusalCode::PatternMismatch: return "pattern_mismatch";
    case SequenceRefusalCode::InvalidDate: return "invalid_date";
    case SequenceRefusalCode::InvalidInteger: return "invalid_integer";
    case SequenceRefusalCode::DuplicateSequenceKey: return "duplicate_sequence_key";
  }
  return "pattern_mismatch";
}

std::expected<SequenceStatus, std::string> read_sequence_status(const fs::path& workspace,
                                                                const std::string& pipeline_path) {
  auto text = read_utf8_text_file(pipeline_path, kMaxSequencePipelineBytes);
  if (!text) return std::unexpected(fmt::format("{}: {}", pipeline_path, text.error().reason));
  auto doc = parse_json_text(strip_bom(*text));
  if (!doc) return std::unexpected(fmt::format("{}: {}", pipeline_path, doc.error()));
  if (!doc->is_object() || !doc->contains("sequence"))
    return std::unexpected(fmt::format(
        "{} declares no `sequence`, so its objects are independent rather than a chain. That is "
        "the ordinary case and needs nothing here.",
        pipeline_path));
  // Refers into doc, which must stay alive until the collection has been listed.
  const Json& block = (*doc)["sequence"];
  auto def = read_sequence_def(block);
  if (!def) return std::unexpected(def.error());
  SequenceStatus s;
  s.pipelinePath = pipeline_path;
  // Ledgers are matched by this name, not by the path.
  s.pipeline = backfill_pipeline_name(pipeline_path);
  s.def = std::move(*def);
  if (!s.def.uri) return std::unexpected(std::string("the sequence declares no `uri`, so there is no collection to list"));
  auto objects = list_sequence_collection(*s.def.uri, block);
  if (!objects) return std::unexpected(objects.error());
  auto delta_pattern = parse_sequence_pattern(s.def.pattern);
  if (!delta_pattern) return std::unexpected(delta_pattern.error());
  std::optional<SequencePattern> snap_pattern;
  if (s.def.snapshotPattern) {
    auto p = parse_sequence_pattern(*s.def.snapshotPattern);
    if (!p) return std::unexpected(p.error());
    snap_pattern = *p;
  }

  ClassifiedObjects classified = classify_sequence_objects(s.def, *objects, *delta_pattern, snap_pattern);
  s.refusals = std::move(classified.refusals);
  for (const auto& [k, u] : classified.snapshots) s.snapshots.push_back({k, u});
  // Moves from the map's text order to sequence order, which both scans in settle_sequence_epoch
  // depend on.
  std::stable_sort(s.snapshots.begin(), s.snapshots.end(), [&](const SequenceObject& a, const SequenceObject& b) {
    return sequence_key_less(s.def.order, a.key, b.key);
  });
  // Must come before the next two calls, which use the epoch and baseline it settles. Once
  // snapshot 5 is applied, only ledgers of epoch 5 are consulted and the chain starts at its
  // successor, so claims from the earlier epoch no longer count.
  settle_sequence_epoch(workspace, s);
  const auto claimed = collect_claimed_sequence_keys(workspace, s.pipeline, s.epoch);
  auto chain = walk_sequence_chain(s.def.order, s.baseline, classified.deltas);
  if (!chain) return std::unexpected(chain.error());
  s.links = std::move(*chain);
  settle_sequence_position(claimed, s);
  return s;
}

// Optional values are left out rather than written as null. A link without "uri" is a hole.
std::string sequence_status_json(const SequenceStatus& s) {
  Json r = Json::object();
  r["status"] = sequence_state_name(s.state);
  if (s.expected) r["expected"] = *s.expected;
  if (s.state == SequenceState::WaitingForNext) r["observed"] = s.observed;
  if (s.nextObserved) r["nextObserved"] = *s.nextObserved;
  if (s.reason) r["reason"] = sequence_block_reason_name(*s.reason);
  if (s.position) r["position"] = *s.position;
  r["requireContinuity"] = s.def.requireContinuity;
  if (s.epoch) r["epoch"] = *s.epoch;
  if (s.baseline) r["baseline"] = *s.baseline;
  Json l = Json::array();
  for (const auto& link : s.links) {
    Json o = Json::object();
    o["key"] = link.key;
    if (link.previous) o["predecessor"] = *link.previous;
    if (link.object) o["uri"] = *link.object;
    l.push_back(std::move(o));
  }
  r["links"] = std::move(l);
  Json rf = Json::array();
  for (const auto& x : s.refusals)
    rf.push_back(Json{{"code", sequence_refusal_code_name(x.code)},
                      {"uri", x.uri},
                      {"expectedPattern", x.expectedPattern},
                      {"detail", x.detail}});
  r["refusals"] = std::move(rf);
  if (!s.snapshots.empty()) {
    Json list = Json::array();
    for (const auto& o : s.snapshots) list.push_back(Json{{"key", o.key}, {"uri", o.uri}});
    r["snapshots"] = std::move(list);
  }
  // The replace handler substitutes invalid UTF-8, which an object name may contain; the default
  // handler would throw instead.
  return r.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string sequence_status_text(const SequenceStatus& s) {
  auto line = [](const char* label, const std::string& value) {
    return pad_right_bytes(label, kSequenceLabelWidth) + value + "\n";
  };
  const std::string indent(kSequenceLabelWidth, ' ');
  std::string out = fmt::format("sequence status: {}\n", sequence_state_name(s.state));
  out += line("position:", s.position.value_or("-"));
  if (s.expected) out += line("expected:", *s.expected);
  if (s.state == SequenceState::WaitingForNext)
    out += indent +
           (s.observed ? "published, not yet applied"
                       : "not published yet - whether that is LATE is a freshness question") + "\n";
  if (s.state == SequenceState::Blocked) {
    if (s.nextObserved) out += line("next observed:", *s.nextObserved);
    // Dereferencing is valid because settle_sequence_position sets a reason with each blocked
    // state. A new way of being blocked must set one as well.
    out += line("reason:", sequence_block_reason_name(*s.reason));
    if (!s.def.requireContinuity)
      out += indent + "reported only: this sequence does not set requireContinuity, so nothing is prevented\n";
  }
  if (s.epoch) out += line("epoch:", *s.epoch);
  if (s.baseline) out += line("baseline:", *s.baseline);
  // Lists all holes of the chain, whereas position and expected describe only its first break.
  std::vector<std::string> holes;
  for (const auto& link : s.links)
    if (!link.object) holes.push_back(link.key);
  if (!holes.empty()) out += line("holes:", fmt::format("{}", fmt::join(holes, ", ")));
  if (!s.refusals.empty()) {
    out += fmt::format("\n{} object(s) produced no sequence key:\n", s.refusals.size());
    for (const auto& x : s.refusals)
      out += "  " + pad_right_bytes(sequence_refusal_code_name(x.code), 24) + " " + x.uri + "\n  " +
             std::string(24, ' ') + " " + x.detail + "\n";
    out += "\nexpected pattern: " + s.refusals.front().expectedPattern + "\n";
  }
  return out;
}

// Waiting passes even when the expected link is not published yet, and so does a gap or failed
// predecessor when continuity is not required. A refused object fails the check regardless of
// continuity.
bool sequence_status_fails(const SequenceStatus& s) {
  if (!s.refusals.empty()) return true;
  return s.state == SequenceState::Blocked && s.def.requireContinuity;
}

}  // namespace sorbel

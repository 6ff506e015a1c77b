/*
 * Reads the subscriptions of a workspace, decides which of them an event matches, and derives the
 * id and the run parameters of each resulting delivery. load_subscriptions turns the file into
 * records through the reader helpers below, and subscription_matches is the one rule for a match.
 * The live matching and find_subscription_cycles both go through that rule, so a change to it
 * changes the loop check too. make_delivery_id gives a subscription and event pair a repeatable
 * key, and record_delivery files the outcome under such a key. The functions keep no state between
 * calls; the workspace's files hold it.
 */
#include "engine/orchestration/subscriptions/subscriptions.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/glob_pattern.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/doc/text_record_reader.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

using json_internal::FieldDef;
using json_internal::JsonReadError;
using json_internal::JsonTextReader;

// 16 << 20 is 16,777,216 bytes; a file of exactly that size is still read.
constexpr std::uintmax_t kMaxSubscriptionsBytes = 16u << 20;

// Only used in the error text of bind_event_parameters. The same names stand in is_template_field
// and event_template_value, so a new field has to be added in all three places.
constexpr std::string_view kTemplateFieldList =
    "partition, run_id, release_id, event_id, pipeline, committed_at, asset";

// The position of an entry in kFields is the index that read_subscription switches on, so
// reordering or inserting entries means renumbering its cases. subscription_record_keys is derived
// from this table as well.
struct SubscriptionRules {
  static constexpr std::string_view kName = "Subscription";
  static constexpr std::array<FieldDef, 6> kFields{{{"id", true},
                                                    {"pipelineId", true},
                                                    {"assets", true},
                                                    {"producer", false},
                                                    {"enabled", false},
                                                    {"parameters", false}}};
};

// Parameters: a repeated name is a broken file like any other repeated key.
std::map<std::string, std::string> read_subscription_parameters(JsonTextReader& r) {
  std::map<std::string, std::string> out;
  json_internal::read_map(r, [&](const std::string& key) {
    // Without this check the assignment below would let the later value silently replace the
    // earlier one.
    if (out.contains(key)) throw JsonReadError{fmt::format("duplicate field `{}`", key)};
    out[key] = r.deserialize_str("a string");
  });
  return out;
}

// Fields are stored as the reader meets them. One that is absent keeps the default of
// Subscription, so a subscription without "enabled" is on and one without "producer" listens to
// any other pipeline.
Subscription read_subscription(JsonTextReader& r) {
  Subscription s;
  json_internal::read_record<SubscriptionRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: s.id = r.deserialize_str("a string"); break;
      case 1: s.pipelineId = r.deserialize_str("a string"); break;
      case 2: s.assets = json_internal::read_strings(r); break;
      case 3: s.producer = json_internal::read_opt_str(r); break;
      case 4: s.enabled = r.deserialize_bool("a boolean"); break;
      case 5: s.parameters = read_subscription_parameters(r); break;
    }
  });
  return s;
}

std::vector<Subscription> read_subscription_list(JsonTextReader& r) {
  std::vector<Subscription> out;
  json_internal::read_seq(r, [&] { out.push_back(read_subscription(r)); });
  return out;
}

// Backslashes become "/", and a leading drive letter is lower-cased, so two spellings of one
// Windows path name the same asset.
std::string normalise_asset_text(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.size() >= 2 && out[1] == ':' &&
      ((out[0] >= 'A' && out[0] <= 'Z') || (out[0] >= 'a' && out[0] <= 'z'))) {
    // Setting bit 0x20 lower-cases an ASCII letter and leaves a lower-case one alone: 'C' is 0x43
    // and becomes 0x63, 'c'. "C:\data\x.csv" thus ends up as "c:/data/x.csv".
    out[0] = static_cast<char>(out[0] | 0x20);
  }
  return out;
}

// Writes the length as eight bytes, lowest first, then the bytes of the part. The lengths keep the
// border between two parts visible: "ab" with "c" and "a" with "bc" would otherwise both feed
// "abc" to the hash. The byte order is fixed by the shifts, so the result doesn't depend on the
// machine.
void feed_length_prefixed(std::string& out, std::string_view part) {
  std::uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(part);
}

// The template field NAME of an event, or nothing when this event does not carry it.
std::optional<std::string> event_template_value(const Event& event, std::string_view name) {
  if (name == "partition") return event.partitionKey;
  if (name == "run_id") return event.runId;
  if (name == "release_id") return event.releaseId;
  if (name == "event_id") return event.eventId;
  if (name == "pipeline") return event.pipelineId;
  if (name == "committed_at") return event.committedAt;
  // An event with several assets offers just its first one to a template, whichever asset made the
  // subscription match.
  if (name == "asset" && !event.assets.empty()) return event.assets.front();
  return std::nullopt;
}

// Tells a misspelt field from a known one that this event lacks, because event_template_value
// answers nothing in both cases and bind_event_parameters words the two errors differently.
bool is_template_field(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames{
      "partition", "run_id", "release_id", "event_id", "pipeline", "committed_at", "asset"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace

fs::path subscriptions_path(const fs::path& workspace) { return workspace / "subscriptions.json"; }

std::expected<std::vector<Subscription>, std::string> load_subscriptions(const fs::path& workspace) {
  const fs::path path = subscriptions_path(workspace);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as "no subscriptions". Any other failure, such as a denied
    // directory, is an error, so that it can't pass for an empty list.
    if (errno == ENOENT) return std::vector<Subscription>{};
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  // The size is tested before reading, so an oversized file is never loaded into memory.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxSubscriptionsBytes)
    return std::unexpected(fmt::format("{}: the file is larger than the 16 MiB limit", path.string()));
  auto text = read_utf8_text_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error().reason));
  // Blank text is not valid JSON, so it has to be answered before the parser sees it.
  if (trim_view(*text).empty()) return std::vector<Subscription>{};
  auto parsed = json_internal::read_whole_text<std::vector<Subscription>>(*text, read_subscription_list);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
  return parsed;
}

bool subscription_matches(const Subscription& subscription, const Event& event) {
  if (!subscription.enabled) return false;
  // A pipeline's own publications never trigger it.
  if (event.pipelineId == subscription.pipelineId) return false;
  // Without a named producer, events of any other pipeline pass on to the asset patterns.
  if (subscription.producer && event.pipelineId != *subscription.producer) return false;
  for (const std::string& pattern : subscription.assets) {
    // Patterns and assets get the same normalisation, so either side may use either spelling. It
    // also means that a backslash in a pattern is a path separator and can't escape a glob
    // character.
    auto glob = GlobPattern::compile(normalise_asset_text(pattern));
    // A pattern that doesn't compile matches nothing, while the subscription's other patterns
    // still count.
    if (!glob) continue;
    for (const std::string& asset : event.assets) {
      if (glob->matches(normalise_asset_text(asset))) return true;
    }
  }
  return false;
}

std::vector<std::string> matching_subscription_pipelines(const std::vector<Subscription>& subscriptions,
                                                         const Event& event) {
  std::vector<std::string> consumers;
  for (const Subscription& s : subscriptions)
    if (subscription_matches(s, event)) consumers.push_back(s.pipelineId);
  return consumers;
}

// The id depends on nothing but the two ids, so the same pair gets the same id in every pass and
// process. The order matters: swapping the arguments gives another id. Changing the fed bytes or
// the cut to 16 digits would make deliveries already in the ledger look new.
std::string make_delivery_id(std::string_view subscription_id, std::string_view event_id) {
  std::string fed;
  feed_length_prefixed(fed, subscription_id);
  feed_length_prefixed(fed, event_id);
  return "dlv-" + sha256_hex(fed).substr(0, 16);
}

std::expected<std::map<std::string, std::string>, std::string> bind_event_parameters(
    const Subscription& subscription, const Event& event) {
  constexpr std::string_view kPrefix = "${event.";
  std::map<std::string, std::string> bound;
  for (const auto& [name, value] : subscription.parameters) {
    const std::string_view trimmed = trim_view(value);
    // Only a value that is a template as a whole, apart from surrounding blanks, is replaced.
    // "run-${event.run_id}" stays literal, and a literal keeps its blanks because the untrimmed
    // value is stored.
    if (!trimmed.starts_with(kPrefix) || trimmed.size() < kPrefix.size() + 1 || !trimmed.ends_with('}')) {
      bound[name] = value;
      continue;
    }
    // Cuts away the 8 characters of the prefix and the closing brace: "${event.partition}" has 18
    // characters, so 9 remain, "partition". "${event.}" leaves an empty name, which the next check
    // refuses.
    const std::string_view field = trimmed.substr(kPrefix.size(), trimmed.size() - kPrefix.size() - 1);
    if (!is_template_field(field)) {
      return std::unexpected(fmt::format("{} is bound to {}, and a publication has no {}. Available: {}.",
                                         name, trimmed, debug_quoted(field), kTemplateFieldList));
    }
    auto field_value = event_template_value(event, field);
    if (!field_value) {
      return std::unexpected(fmt::format(
          "{} is bound to {}, and this publication carries no {}s. A publication from an "
          "unpartitioned run has no partition, so a consumer that needs one cannot be triggered by it.",
          name, trimmed, field));
    }
    bound[name] = *field_value;
  }
  return bound;
}

// Builds a graph from each writing pipeline to the consumers its writes would trigger, then walks
// it depth first and notes a loop whenever an edge leads back onto the current path.
std::vector<std::vector<std::string>> find_subscription_cycles(
    const std::vector<Touch>& touches, const std::vector<Subscription>& subscriptions) {
  std::map<std::string, std::set<std::string>> writes;
  for (const Touch& t : touches) {
    if (t.direction == TouchDirection::Write) writes[t.pipelineId].insert(t.asset);
  }
  std::map<std::string, std::vector<std::string>> consumers;
  for (const auto& [pipeline, assets] : writes) {
    // One made-up event carries everything the pipeline writes. A match needs just one fitting
    // asset, so this finds each consumer that any of the writes could trigger.
    Event probe;
    probe.pipelineId = pipeline;
    probe.assets.assign(assets.begin(), assets.end());
    probe.trigger = "static-check";
    consumers[pipeline] = matching_subscription_pipelines(subscriptions, probe);
  }

  std::vector<std::vector<std::string>> cycles;
  std::set<std::string> finished;
  // A pipeline that writes nothing has no entry in consumers; the shared empty list lets
  // neighbours return a reference for it too.
  static const std::vector<std::string> kNone;
  auto neighbours = [&](const std::string& id) -> const std::vector<std::string>& {
    auto it = consumers.find(id);
    return it == consumers.end() ? kNone : it->second;
  };
  for (const auto& [start, unused] : consumers) {
    if (finished.contains(start)) continue;
    // The walk keeps its own stack instead of recursing. Each entry is a pipeline and the index of
    // its next consumer to try.
    std::vector<std::pair<std::string, std::size_t>> path{{start, 0}};
    while (!path.empty()) {
      auto& [node, next] = path.back();
      const std::vector<std::string>& out = neighbours(node);
      if (next >= out.size()) {
        finished.insert(node);
        path.pop_back();
        continue;
      }
      // The index moves on before anything is pushed, because a push may reallocate path and leave
      // node and next dangling.
      const std::string n = out[next++];
      auto on_path = std::find_if(path.begin(), path.end(), [&](const auto& e) { return e.first == n; });
      if (on_path != path.end()) {
        // The loop starts where n already stands on the path: with A, B, C on it and an edge from
        // C to B, the result is B, C, B, without A.
        std::vector<std::string> cycle;
        for (auto it = on_path; it != path.end(); ++it) cycle.push_back(it->first);
        cycle.push_back(n);
        cycles.push_back(std::move(cycle));
      } else if (!finished.contains(n)) {
        // Finished pipelines are not entered again, so each is walked at most once and the search
        // ends.
        path.emplace_back(n, 0);
      }
    }
  }
  // A consumer named by two matching subscriptions is tried twice and can yield the same loop
  // twice. Sorting puts equal loops side by side, which std::unique needs in order to drop them.
  std::sort(cycles.begin(), cycles.end());
  cycles.erase(std::unique(cycles.begin(), cycles.end()), cycles.end());
  return cycles;
}

std::expected<void, std::string> record_delivery(const fs::path& workspace, const Delivery& delivery) {
  // The ledger is keyed by delivery id, so recording the same delivery again overwrites its
  // earlier outcome.
  return update_deliveries(workspace, [&](DeliveryLedger& ledger) { ledger[delivery.deliveryId] = delivery; });
}

std::vector<std::string_view> subscription_record_keys() {
  return json_internal::record_keys<SubscriptionRules>();
}

}  // namespace sorbel

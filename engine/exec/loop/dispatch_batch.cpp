/*
 * Queues the items of a foreach as one NDJSON batch file under the workspace, one JSON object per
 * line, and runs no child pipeline itself. dispatch_queue_batch names the batch, builds the whole
 * text in memory and writes it in one atomic step. Only then does look_ahead load the child
 * pipeline once per item, with that item's variables filled in, to count sink targets that several
 * items share. Its findings are added to the returned summary and never undo or fail the dispatch.
 */
#include "engine/exec/loop/dispatch_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/context/engine_settings.h"
#include "engine/exec/loop/sub_pipeline.h"
#include "engine/plan/asset_identity.h"
#include "engine/plan/plan_helpers.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Sink targets one item's child pipeline would write, or none when it cannot be told.
std::optional<std::vector<std::string>> item_targets(const std::string& child,
                                                     const std::map<std::string, std::string>& vars) {
  auto path = resolve_sub_pipeline_path(child);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // Variables are filled into the raw text before parsing, so items whose values lead to different
  // paths yield different targets. A value that breaks the JSON ends in the parse failure below,
  // and the item counts as unchecked.
  auto text = substitute_sub_pipeline_vars(buf.str(), vars);
  if (!text) return std::nullopt;
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::string> targets;
  const Json* nodes = doc.is_object() && doc.contains("nodes") && doc["nodes"].is_array()
                          ? &doc["nodes"]
                          : nullptr;
  if (nodes) {
    for (const auto& node : *nodes) {
      const Json* cid = nullptr;
      if (node.is_object()) {
        auto p = Json::json_pointer("/data/componentId");
        // contains is asked first because at() throws when the pointer leads nowhere; nodes
        // without a text componentId are passed over.
        if (node.contains(p) && node.at(p).is_string()) cid = &node.at(p);
      }
      if (!cid || !cid->get_ref<const std::string&>().starts_with("snk.")) continue;
      auto pp = Json::json_pointer("/data/properties");
      Json props = node.contains(pp) ? node.at(pp) : Json::object();
      if (auto asset = node_asset_identity(cid->get_ref<const std::string&>(), props))
        targets.push_back(asset->id);
    }
  }
  // A child with no identifiable sink target is reported as unknown, not as writing nothing, so
  // look_ahead counts it as unchecked.
  if (targets.empty()) return std::nullopt;
  return targets;
}

std::string look_ahead(const std::string& child, const std::vector<DispatchItem>& items) {
  std::vector<std::set<std::string>> lists;
  std::size_t unchecked = 0;
  for (const auto& item : items) {
    auto t = item_targets(child, item.vars);
    if (!t) {
      ++unchecked;
      lists.emplace_back();
    } else {
      // The set drops repeats within one item, so a child that writes a target twice still counts
      // as one writer, and the counts below are numbers of items.
      lists.emplace_back(t->begin(), t->end());
    }
  }
  // Items writing {a, b}, {b} and {b, c} give a=1, b=3, c=1: one colliding target, with b as the
  // example and 3 as its count.
  std::map<std::string, std::size_t> writers;
  for (const auto& l : lists)
    for (const auto& t : l) ++writers[t];
  std::size_t colliding = 0;
  std::string example;
  std::size_t example_count = 0;
  for (const auto& [name, count] : writers) {
    if (count < 2) continue;
    ++colliding;
    // On a tie the name that sorts last wins: the map is walked in ascending order.
    if (count >= example_count) {
      example = name;
      example_count = count;
    }
  }
  if (colliding > 0 || unchecked > 0) {
    std::vector<std::string> warnings;
    if (colliding > 0)
      warnings.push_back(fmt::format(
          "{} target(s) are written by more than one item ({} items write {}). Workers run "
          "items at the same time, so these will collide unless the sink is an upsert or the "
          "target is append-safe",
          colliding, example_count, example));
    if (unchecked > 0)
      warnings.push_back(fmt::format(
          "{} item(s) could not be checked, so this is not a clean bill of health", unchecked));
    std::string joined;
    for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
    return "\nsorbel: heads up - " + joined;
  }
  // Getting here means no collision and no unchecked item, so each list is non-empty and each
  // count is 1; clean therefore ends at items.size(), or 0 for an empty batch.
  std::size_t clean = 0;
  for (const auto& l : lists) {
    if (l.empty()) continue;
    bool alone = std::all_of(l.begin(), l.end(), [&](const std::string& t) { return writers[t] == 1; });
    if (alone) ++clean;
  }
  return fmt::format(
      "\nsorbel: {} item(s) write to targets nothing else in the batch writes, so they are safe "
      "to run at the same time",
      clean);
}

}  // namespace

fs::path batches_dir(const fs::path& workspace) { return workspace / "batches"; }

fs::path batch_file_path(const fs::path& workspace, const std::string& batch) {
  return batches_dir(workspace) / (batch + ".ndjson");
}

// Builds the batch name from the cleaned node id, the UTC second and three digits of milliseconds,
// so 7 ms is written as 007.
std::string batch_name(const std::string& node_id, std::chrono::system_clock::time_point at) {
  std::string id = node_id;
  for (char& c : id) {
    // The unsigned cast matters because isalnum is undefined for negative char values, and the
    // 0x80 bound keeps the locale from admitting other bytes.
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = (u < 0x80 && std::isalnum(u)) || c == '-';
    if (!keep) c = '_';
  }
  // Non-ASCII bytes each became "_"; one per character is what the name rule wants, so fold
  // the continuation bytes of a multi-byte character away.
  std::string folded;
  // id has the same length as node_id, so one index serves both. For "a b-é" the bytes give
  // "a_b-__", and dropping the continuation byte leaves "a_b-_".
  for (std::size_t i = 0; i < node_id.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(node_id[i]);
    if ((u & 0xC0) == 0x80) continue;
    folded += id[i];
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}-{}{:03}", folded, stamp, static_cast<int>(ms % 1000));
}

Result<std::string> dispatch_queue_batch(const std::string& node_id, const std::string& child,
                                         const std::vector<DispatchItem>& items,
                                         const std::optional<RetryPolicy>& retry, bool below_admin) {
  auto workspace = current_engine_settings().workspace_path();
  if (!workspace)
    return config_error(
        "dispatch \"queue\" needs a workspace (SORBEL_WORKSPACE) to write the batch into");
  fs::path ws = *workspace;
  std::string batch = batch_name(node_id, std::chrono::system_clock::now());

  std::error_code ec;
  // A directory that already exists is not an error here, so later batches reuse it.
  fs::create_directories(batches_dir(ws), ec);
  if (ec)
    return config_error(
        fmt::format("batch: cannot create {}: {}", batches_dir(ws).string(), ec.message()));

  std::string text;
  // dump throws on text that is not valid UTF-8. As the file is written only after this loop, one
  // such item fails the whole batch and nothing is queued.
  try {
    for (std::size_t i = 0; i < items.size(); ++i) {
      Json line = Json::object();
      line["v"] = 1;
      line["batch"] = batch;
      line["index"] = static_cast<std::uint64_t>(i);
      // item, retry and belowAdmin are left out of the line when they do not apply, not written as
      // null or false.
      if (items[i].item) line["item"] = *items[i].item;
      line["child"] = child;
      Json vars = Json::object();
      for (const auto& [k, v] : items[i].vars) vars[k] = v;  // std::map: ascending byte order
      line["vars"] = std::move(vars);
      if (retry) {
        Json r = Json::object();
        r["maxAttempts"] = retry->maxAttempts;
        r["backoff"] = retry->backoff;
        r["initialSeconds"] = retry->initialSeconds;
        r["maxSeconds"] = retry->maxSeconds;
        line["retry"] = std::move(r);
      }
      if (below_admin) line["belowAdmin"] = true;
      text += line.dump();
      text += '\n';
    }
  } catch (const std::exception& e) {
    return config_error(fmt::format("batch: encode item: {}", e.what()));
  }

  fs::path final_path = batch_file_path(ws, batch);
  // The atomic write keeps a reader of the folder from seeing a half-written batch under its final
  // name.
  if (auto written = write_file_atomically(final_path, text, /*sync=*/true); !written)
    return config_error(fmt::format("batch: {}", written.error().message()));
  std::string summary =
      fmt::format("queued {} item(s) to {} - nothing has run yet; start a worker to pick them up",
                  items.size(), final_path.string());
  return summary + look_ahead(child, items);
}

}  // namespace sorbel

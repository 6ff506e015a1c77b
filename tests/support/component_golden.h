#pragma once
// Pins what a per-component decision does for every component id: a test writes one line per
// id and compares the text with a file under tests/. The ids are the whole catalog, the ids the
// engine's dispatch names although the catalog does not list them, and ids no component has
// (near misses of prefixes and letter case among them), so that reordering or regrouping a
// dispatch table cannot silently change the answer for any of them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/doc/catalog.h"
#include "engine/readers/catalog_entries.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel::testing_util {

// Catalog order first, then the extra names in a fixed order.
inline std::vector<std::string> every_component_id() {
  std::vector<std::string> ids;
  for (const CatalogEntry& entry : shared_component_catalog()) ids.push_back(entry.component);
  // Named by the engine's dispatch but not (or no longer) catalog components.
  for (const char* id : {"snk.adbc", "xf.aggregate", "xf.cdc.compare", "xf.drop", "xf.ducklake.cdc",
                         "xf.join.full", "xf.join.inner", "xf.join.left", "xf.join.right", "xf.keep",
                         "xf.limit", "xf.lookup.outer", "xf.semi.join", "xf.window"})
    ids.emplace_back(id);
  // No component has these.
  for (const char* id : {"", "src.unknown", "snk.unknown", "snk.", "xf.unknown", "qa.unknown",
                         "ctl.unknown", "code.unknown", "ext.", "ext.acme.widget", "SRC.CSV",
                         "Snk.csv", "src.csv.extra", "ctl.switch2", "xf"})
    ids.emplace_back(id);
  return ids;
}

// What a stage declares it touches, one text per declaration ("write file out.csv (path)",
// "host http://h/x (url) with token"), in declaration order; an empty array for none.
inline Json plan_stage_reach_json(const StageReach& reach) {
  Json out = Json::array();
  for (const LocalReach& l : reach.local)
    out.push_back(std::string(reach_access_name(l.access)) + " " + std::string(reach_shape_name(l.shape)) + " " +
                  l.path + " (" + l.property + ")" +
                  (l.table == ReachTable::None ? "" : " as " + std::string(reach_table_name(l.table))));
  for (const ObjectReach& o : reach.objects)
    out.push_back(std::string(reach_access_name(o.access)) + " object " + o.url + " (" + o.property + ")");
  for (const HostReach& h : reach.hosts)
    out.push_back("host " + h.address + " (" + h.property + ")" + (h.credential.empty() ? "" : " with " + h.credential));
  return out;
}

// Every field of a stage, absent optionals as null, in one JSON object.
inline Json plan_stage_json(const PlanStage& s) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  // A stage that is no sink reads as one with every write field empty.
  const SinkWrite sink = s.sink.value_or(SinkWrite{});
  Json native = s.native ? Json{{"kind", s.native->kind}, {"settings", s.native->settings.get()}} : Json(nullptr);
  Json out = Json{{"node_id", s.node_id},
              {"component_id", s.component_id},
              {"label", s.label},
              {"sql", s.sql},
              {"native", std::move(native)},
              {"input_relation", opt(s.input_relation)},
              {"main_input", opt(s.main_input)},
              {"cache_key", s.cache_key},
              {"cache_input", opt(s.cache_input)},
              {"cache_output", s.cache_output},
              {"publish_group", opt(s.publish_group)},
              {"sink_path", opt(sink.path)},
              {"sink_mode", opt(sink.mode)},
              {"sink_target", opt(sink.target)},
              {"sink_compression", opt(sink.compression)},
              {"direct_write", sink.direct_write},
              {"is_sink", s.is_sink()},
              {"sql_alias", opt(s.sql_alias)},
              {"memory_limit_mb", opt(s.limits.memory_limit_mb)},
              {"time_limit_ms", opt(s.limits.time_limit_ms)},
              {"retry_attempts", s.limits.retry_attempts},
              {"retry_backoff_ms", s.limits.retry_backoff_ms},
              {"continue_on_failure", s.limits.continue_on_failure},
              {"wait_ms", opt(s.limits.wait_ms)},
              {"inline_candidate", s.inline_candidate},
              {"no_relation", s.no_relation},
              {"shared_session_source", s.shared_session_source},
              {"reach", plan_stage_reach_json(s.reach)}};
  // What the stage declares it reads, and the file reader it is (stage_scan.h).
  out["reads"] = s.reads;
  if (!s.reads_open) out["reads_closed"] = true;
  if (const StageScan* scan = scan_of(s))
    out["scan"] = fmt::format("{} {} of {}{}{}", scan_reader_name(scan->reader), scan->function, scan->file,
                              scan->text_scan ? ", a text scan" : "", scan->metadata_counted ? ", counted from metadata" : "");
  return out;
}

// An error as "<kind number>: <message>", so that a changed kind shows as well as a changed text.
inline Json engine_error_json(const EngineError& e) {
  return Json{{"error_kind", static_cast<int>(e.kind())}, {"error", e.message()}};
}

// Compares `actual` with tests/<relative_path>; with SORBEL_UPDATE_GOLDEN=1 in the environment
// the file is written instead. A mismatch names the first differing line rather than dumping
// both texts.
inline void expect_golden_text(std::string_view relative_path, const std::string& actual) {
  const std::filesystem::path path =
      std::filesystem::path(SORBEL_SOURCE_DIR) / "tests" / std::string(relative_path);
  if (const char* update = std::getenv("SORBEL_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream expected_text;
  expected_text << in.rdbuf();
  const std::string expected = expected_text.str();
  if (expected == actual) return;
  std::istringstream want(expected), got(actual);
  std::string want_line, got_line;
  for (int line = 1;; ++line) {
    bool more_want = static_cast<bool>(std::getline(want, want_line));
    bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_want && !more_got) break;
    if (more_want != more_got || want_line != got_line) {
      ADD_FAILURE() << path << " differs at line " << line << "\n  expected: "
                    << (more_want ? want_line : "<end>") << "\n  actual:   "
                    << (more_got ? got_line : "<end>");
      return;
    }
  }
  ADD_FAILURE() << path << " differs (line endings)";
}

}  // namespace sorbel::testing_util

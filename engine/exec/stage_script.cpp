/*
 * Builds the one SQL script that runs a plan's stages in DuckDB and reads back the small JSON
 * files by which the script reports progress. Each stage's SQL is followed by a COPY that writes a
 * count file named after the stage's position, so a parseable file means the script got past that
 * stage, even when it holds NULL instead of a count. The script builder and the marker reader
 * share the path helpers and the key _sorbel_r, which must change together. The marker folder must
 * exist before the script runs.
 */
#include "engine/exec/stage_script.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/base/sql_text.h"
#include "engine/context/engine_settings.h"
#include "engine/exec/scan_tally.h"
#include "engine/exec/session_preamble.h"
#include "engine/exec/stage_probes.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {


// Sources that read an attached database: their relations are live views on another system,
// so counting or sampling them would query that system again.
bool is_database_source(std::string_view component_id) {
  // A source component missing from this list is treated as local: its relation may then be
  // counted and, with previews on, sampled, which means extra queries on the other system.
  static constexpr std::string_view kIds[] = {
      "src.postgres", "src.cockroach", "src.pgvector", "src.redshift", "src.mysql", "src.mariadb",
      "src.motherduck", "src.ducklake", "src.bigquery", "src.quack", "src.duckdb", "src.sqlite"};
  return std::find(std::begin(kIds), std::end(kIds), component_id) != std::end(kIds);
}

// Well-shaped UTF-8 whose lead bytes could start a scalar value (no C0, C1 or F5-FF); the
// continuation bytes are not checked further.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    Utf8Char c = utf8_decode(s, i);
    if (!c.valid || lead == 0xC0 || lead == 0xC1 || lead > 0xF4) return false;
    i += c.len;
  }
  return true;
}

// Shared by the whole process: two marker folders requested in the same nanosecond still get
// different names.
std::atomic<std::uint64_t> g_marker_sequence{0};

}  // namespace

// Lists the relations whose consuming sink is counted by reading its output back.
// build_stage_script gives the stage that produces such a relation no count of its own, only a
// NULL marker.
std::vector<std::string> readback_relations(const std::vector<PlanStage>& stages) {
  std::vector<std::string> out;
  for (const auto& stage : stages)
    if (stage.main_input && sink_readback_sql(stage)) out.push_back(*stage.main_input);
  return out;
}

fs::path count_marker_path(const fs::path& marker_dir, std::size_t position) {
  return marker_dir / fmt::format("{}.json", position);
}
fs::path schema_marker_path(const fs::path& marker_dir, std::size_t position) {
  return marker_dir / fmt::format("{}_schema.json", position);
}
fs::path rows_marker_path(const fs::path& marker_dir, std::size_t position) {
  return marker_dir / fmt::format("{}_rows.json", position);
}

std::string unfinished_stage_message(std::string_view node_id) {
  return fmt::format("DuckDB ended without finishing node '{}': its completion marker was not written",
                     node_id);
}

// The leading newline ends a line comment left open by the preceding SQL, and the semicolon closes
// its last statement, so the COPY stands as a statement of its own.
std::string stage_done_marker_sql(const fs::path& file) {
  return fmt::format("\n;\nCOPY (SELECT 1 AS _sorbel_done) TO '{}' (FORMAT 'json', ARRAY false);\n",
                     sql_path_text(file));
}

Result<fs::path> create_marker_dir(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return other_error(fmt::format("could not create marker dir: {}", ec.message()));
  // The parent may already exist, but this last folder must be new; its name joins process id,
  // time and sequence number.
  fs::path dir = parent / fmt::format("sorbel_marks_{}_{}_{}", ::getpid(),
                                      static_cast<std::uint64_t>(unix_time_nanos()),
                                      g_marker_sequence.fetch_add(1));
  // mkdir fails on an existing name, so a folder planted in advance is never written into.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return other_error(fmt::format("could not create marker dir: {}", std::strerror(errno)));
  }
  return dir;
}

// Per stage the order is: stage SQL, commit if it closes the group, alias view, previews, count
// file. The count file comes last because its presence tells the reader that everything before it
// for that stage has been reached.
std::string build_stage_script(const fs::path& marker_dir, const fs::path& database,
                               std::string_view prelude, const std::vector<PlanStage>& stages,
                               bool capture_previews, bool count_all_columns) {
  // Holds node ids, not positions, because the probe below is a relation name: a sink reading
  // directly from a database source is thereby kept from counting it too.
  std::set<std::string> database_sources;
  for (const auto& stage : stages)
    if (is_database_source(stage.component_id)) database_sources.insert(stage.node_id);
  const std::vector<std::string> readback_list = readback_relations(stages);
  const std::set<std::string> readback_inputs(readback_list.begin(), readback_list.end());
  // Relations already counted by an earlier stage. If source a is counted at position 0 and a sink
  // without readback reads a at position 1, position 1 gets a NULL marker instead of a second
  // scan.
  std::set<std::string> counted;

  // Sources counted from the profile of the statement that reads them anyway.
  const std::vector<ScanTally> tallies =
      plan_scan_tallies(stages, readback_list, capture_previews, count_all_columns);
  // Finds the tally in which this position plays the given role, source or reader. The pointer
  // refers into tallies, which must stay unchanged while the script is built.
  auto tally_as = [&](std::size_t position, auto member) -> const ScanTally* {
    for (const ScanTally& t : tallies)
      if (t.*member == position) return &t;
    return nullptr;
  };

  // One transaction spans from the first grouped stage to the last. With groups at positions 2 and
  // 4, BEGIN comes before 2 and COMMIT after 4, so stage 3 and the marker statements in between
  // run inside it as well.
  std::optional<std::size_t> first_group, last_group;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (!stages[i].publish_group) continue;
    if (!first_group) first_group = i;
    last_group = i;
  }

  // COUNT(COLUMNS(*)) expands to one count of non-null values per column, beside the row count
  // under _sorbel_r.
  const std::string_view count_suffix = count_all_columns ? ", COUNT(COLUMNS(*))" : "";
  std::string script;
  if (!prelude.empty()) {
    script += prelude;
    script += '\n';
  }
  script += duckdb_session_preamble(current_engine_settings(), database, std::nullopt);

  for (std::size_t i = 0; i < stages.size(); ++i) {
    const PlanStage& stage = stages[i];
    if (first_group == i) script += "BEGIN TRANSACTION;\n";

    // The statement to profile is either the stage's own SQL or its count below, never both. The
    // profile is filed under the position of the source being counted, not of this reader.
    const ScanTally* read_here = tally_as(i, &ScanTally::reader);
    const bool profile_stage = read_here && !read_here->reader_is_count;
    const bool profile_count = read_here && read_here->reader_is_count;
    if (profile_stage) script += scan_profile_begin_sql(scan_profile_path(marker_dir, read_here->source));
    script += stage.sql;
    // The trimmed view only serves to look for a closing semicolon; the SQL itself is appended
    // unchanged. SQL ending in a semicolon and a newline gets no second one, while empty SQL
    // becomes a lone semicolon.
    std::string_view body = stage.sql;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
    if (!body.ends_with(';')) script += ';';
    script += '\n';
    if (profile_stage) script += scan_profile_end_sql();

    // The commit belongs to the last grouped stage: it comes before that stage's count file, so
    // a failing commit is attributed to it.
    if (last_group == i) script += "COMMIT; DETACH sorbel_dst;\n";

    if (!stage.is_sink() && !stage.no_relation && stage.sql_alias) {
      script += fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {};\n",
                            quote_ident(*stage.sql_alias), quote_ident(stage.node_id));
    }

    bool unprobed_component = stage.component_id == "ctl.switch" || stage.component_id == "xf.assert";
    std::optional<std::string> probe;
    if (stage.is_sink()) {
      probe = stage.main_input ? *stage.main_input : stage.node_id;
    } else if (!unprobed_component && !stage.no_relation) {
      probe = stage.node_id;
    }
    // Clearing the probe does not skip the marker: the stage falls through to the last branch
    // below and writes NULL.
    if (probe && database_sources.contains(*probe)) probe.reset();
    // A source counted through a later statement's profile gets no statement of its own.
    if (tally_as(i, &ScanTally::source)) probe.reset();

    // Previews follow the stage's own relation and do not depend on the probe, so a source counted
    // through a profile is still sampled.
    if (capture_previews && !stage.is_sink() && !unprobed_component && !stage.no_relation &&
        !database_sources.contains(stage.node_id)) {
      std::string rel = quote_ident(stage.node_id);
      script += fmt::format("COPY (SELECT * FROM (DESCRIBE {})) TO '{}' (FORMAT 'json', ARRAY false);\n",
                            rel, sql_path_text(schema_marker_path(marker_dir, i)));
      script += fmt::format("COPY (SELECT * FROM {} LIMIT {}) TO '{}' (FORMAT 'json', ARRAY false);\n",
                            rel, kPreviewRows, sql_path_text(rows_marker_path(marker_dir, i)));
    }

    std::string count_path = sql_path_text(count_marker_path(marker_dir, i));
    // Exactly one of the three branches runs, and each writes this stage's count file. Readback
    // wins over the probe, since it counts what the sink wrote instead of what it was given; its
    // text goes into FROM unquoted, unlike a relation name.
    if (auto readback = sink_readback_sql(stage)) {
      script += fmt::format("COPY (SELECT COUNT(*) AS _sorbel_r{} FROM {}) TO '{}' (FORMAT 'json', ARRAY false);\n",
                            count_suffix, *readback, count_path);
    } else if (probe && (stage.is_sink() || !readback_inputs.contains(stage.node_id)) &&
               !counted.contains(*probe)) {
      // Here the count is itself the statement that reads the source, so the profile must enclose
      // just this COPY.
      if (profile_count) script += scan_profile_begin_sql(scan_profile_path(marker_dir, read_here->source));
      script += fmt::format("COPY (SELECT COUNT(*) AS _sorbel_r{} FROM {}) TO '{}' (FORMAT 'json', ARRAY false);\n",
                            count_suffix, quote_ident(*probe), count_path);
      if (profile_count) script += scan_profile_end_sql();
      counted.insert(*probe);
    } else {
      // Tells the reader that the stage was passed but has no count of its own, which a missing
      // file could not express.
      script += fmt::format("COPY (SELECT NULL AS _sorbel_r) TO '{}' (FORMAT 'json', ARRAY false);\n",
                            count_path);
    }
  }
  return script;
}

// Can be called while the script is still running: a file that is absent, empty, cut short or not
// a JSON object yields the default marker instead of an error.
CountMarker read_count_marker(const fs::path& path) {
  CountMarker not_ready;
  std::ifstream in(path, std::ios::binary);
  if (!in) return not_ready;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_utf8(text)) return not_ready;
  std::string_view first = text;
  // Only the first line is parsed. A line holding _sorbel_r as 42 gives a count of 42, and null
  // gives NoCount; the per-column counts beside it are not returned.
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = trim_view(first);
  if (first.empty()) return not_ready;
  Json line = Json::parse(first, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return not_ready;
  auto it = line.find("_sorbel_r");
  if (it == line.end()) return not_ready;
  if (it->is_number_unsigned()) return {CountMarkerState::Count, it->get<std::uint64_t>()};
  // Reached only by signed values, as the unsigned case has returned already; a negative number is
  // clamped to 0 so that the cast cannot wrap to a huge count.
  if (it->is_number_integer()) {
    std::int64_t n = it->get<std::int64_t>();
    return {CountMarkerState::Count, n < 0 ? 0 : static_cast<std::uint64_t>(n)};
  }
  return {CountMarkerState::NoCount, 0};
}

}  // namespace sorbel

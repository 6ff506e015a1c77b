/*
 * Keeps one constant table of the write-mode words each sink takes and answers every question
 * about them from it. Three lookups hand out the whole table, one row, or the modes of a
 * component's first row. The refusal check walks a component's rows in table order, compares what
 * the node's properties ask for with each row's words, and builds an error text from the same row.
 * Nothing is changed at run time, so the functions can be called in any order, and the spans and
 * pointers they return stay valid for the whole program.
 */
#include "engine/readers/sink_write_modes.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

namespace {

using Modes = std::span<const std::string_view>;

constexpr std::string_view kOverwrite[] = {"overwrite"};
constexpr std::string_view kAppend[] = {"append"};
constexpr std::string_view kAppendOverwrite[] = {"append", "overwrite"};
// The same words as the list above in another order. The order shows: the refusal text joins the
// words as they stand, so snk.quack reads "overwrite, append".
constexpr std::string_view kOverwriteAppend[] = {"overwrite", "append"};
constexpr std::string_view kFourModes[] = {"overwrite", "append", "truncate", "upsert"};
constexpr std::string_view kFiveModes[] = {"overwrite", "append", "truncate", "upsert", "merge"};
// snk.oracle empties the table only for truncate: its executor has no drop-and-create, so an
// overwrite would append.
constexpr std::string_view kOracle[] = {"append", "truncate", "upsert"};
constexpr std::string_view kAppendUpsert[] = {"append", "upsert"};
constexpr std::string_view kExecsource[] = {"replace", "create"};
constexpr std::string_view kSalesforce[] = {"insert", "update", "upsert", "delete"};
constexpr std::string_view kSalesforceBulk[] = {"insert", "update", "upsert", "delete", "hardDelete"};
constexpr std::string_view kSharepoint[] = {"list", "file"};
constexpr std::string_view kMongo[] = {"insert", "replace", "upsert"};
constexpr std::string_view kManticore[] = {"insert", "replace"};
constexpr std::string_view kPixeltable[] = {"insert", "create"};
constexpr std::string_view kLance[] = {"create", "append", "overwrite"};
// Words the builders read as one of those.
constexpr std::string_view kSnowflakeModeAlso[] = {"insert", "overwrite", "replace"};
// Shorter than the list for "mode" because "overwrite" is already among the offered words of the
// writeMode row.
constexpr std::string_view kSnowflakeWriteModeAlso[] = {"insert", "replace"};
constexpr std::string_view kDatabricksAlso[] = {"overwrite", "truncate"};
constexpr std::string_view kReplace[] = {"replace"};
constexpr std::string_view kCreate[] = {"create"};
constexpr std::string_view kOverwriteWord[] = {"overwrite"};

// Row order matters where a component has several rows: sink_modes_done takes the first, and a
// refusal names the first row that fails. A row without a fourth entry has an empty `also`. A sink
// with no row here is never refused, whatever mode it is asked for.
constexpr SinkWriteModes kSinkModes[] = {
    // Files are written whole with COPY.
    {"snk.csv", "mode", kOverwrite},
    {"snk.tsv", "mode", kOverwrite},
    {"snk.json", "mode", kOverwrite},
    {"snk.jsonl", "mode", kOverwrite},
    {"snk.excel", "mode", kOverwrite},
    {"snk.parquet", "mode", kOverwrite},
    {"snk.spatial", "mode", kOverwrite},
    {"snk.s3", "mode", kOverwrite},
    {"snk.gcs", "mode", kOverwrite},
    {"snk.azureblob", "mode", kOverwrite},
    {"snk.minio", "mode", kOverwrite},
    {"snk.r2", "mode", kOverwrite},
    {"snk.b2", "mode", kOverwrite},
    // Table formats.
    {"snk.iceberg", "mode", kAppendOverwrite},
    {"snk.ducklake", "mode", kFiveModes},
    // snk.delta appends through DuckDB's delta extension, which cannot replace a table.
    {"snk.delta", "mode", kAppend},
    {"snk.delta", "writeMode", kAppend},
    // Databases.
    {"snk.postgres", "mode", kFourModes},
    {"snk.cockroach", "mode", kFourModes},
    {"snk.mysql", "mode", kFourModes},
    {"snk.mariadb", "mode", kFourModes},
    {"snk.sqlserver", "mode", kFourModes},
    {"snk.oracle", "mode", kOracle},
    {"snk.teradata", "writeMode", kAppendOverwrite, kReplace},
    // Read when writeMode is absent.
    {"snk.teradata", "mode", kAppendOverwrite, kReplace},
    {"snk.db2", "mode", kAppendOverwrite},
    {"snk.sqlite", "mode", kFiveModes},
    {"snk.access", "mode", kAppendOverwrite},
    {"snk.turso", "mode", kAppendOverwrite},
    {"snk.duckdb", "mode", kFiveModes},
    {"snk.execsource", "mode", kExecsource},
    {"snk.motherduck", "mode", kFiveModes},
    {"snk.quack", "mode", kOverwriteAppend},
    {"snk.gizmosql", "mode", kAppendOverwrite, kCreate},
    {"snk.pgvector", "mode", kFourModes},
    // Warehouses.
    {"snk.snowflake", "writeMode", kAppendOverwrite, kSnowflakeWriteModeAlso},
    {"snk.snowflake", "mode", kAppendUpsert, kSnowflakeModeAlso},
    {"snk.bigquery", "mode", kFourModes},
    {"snk.redshift", "mode", kFourModes},
    {"snk.databricks", "mode", kAppendUpsert, kDatabricksAlso},
    {"snk.synapse", "mode", kFourModes},
    // Services and stores.
    {"snk.salesforce", "operation", kSalesforce},
    {"snk.salesforce.bulk", "operation", kSalesforceBulk},
    {"snk.sharepoint", "mode", kSharepoint},
    {"snk.mongodb", "mode", kMongo, kOverwriteWord},
    {"snk.manticore", "writeMode", kManticore},
    {"snk.pixeltable", "mode", kPixeltable},
    {"snk.lancedb", "mode", kLance},
};

// Only null and "" count as unset. A text of blanks, a false or a 0 is a value and goes on to be
// judged.
bool is_unset(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

std::span<const SinkWriteModes> all_sink_write_modes() { return kSinkModes; }

// Both texts must match exactly, letter case included. The pointer leads into the constant table,
// so the caller does not own it.
const SinkWriteModes* sink_write_modes(std::string_view component, std::string_view key) {
  for (const SinkWriteModes& row : kSinkModes)
    if (row.component == component && row.key == key) return &row;
  return nullptr;
}

// For snk.snowflake this gives append and overwrite, from its writeMode row; with its two rows
// swapped it would give append and upsert.
std::span<const std::string_view> sink_modes_done(std::string_view component) {
  for (const SinkWriteModes& row : kSinkModes)
    if (row.component == component) return row.modes;
  return {};
}

// Every row of the component is judged, not just the first: snk.snowflake with writeMode "append"
// and mode "truncate" passes the first row and is refused on the second. The first refusal ends
// the walk, so a node with two bad properties hears of one at a time.
std::optional<SinkModeRefusal> sink_write_mode_refusal(std::string_view component, const Json& props) {
  if (!props.is_object()) return std::nullopt;
  for (const SinkWriteModes& row : kSinkModes) {
    // Whole ids are compared, so the rows of snk.salesforce and snk.salesforce.bulk never stand in
    // for each other.
    if (row.component != component) continue;
    auto it = props.find(row.key);
    if (it == props.end() || is_unset(*it)) continue;
    // get_ref throws on a value that is not a string, so a number, boolean, list or object is
    // taken as its JSON text instead.
    const std::string asked = it->is_string() ? it->get_ref<const std::string&>() : it->dump();
    auto reads_as = [&](std::span<const std::string_view> words) {
      return std::any_of(words.begin(), words.end(),
                         [&](std::string_view mode) { return select_reads_as(component, row.key, asked, mode); });
    };
    // A value that is not a string is refused whatever its text says. Words from `also` pass here
    // but are left out of the message below, which lists `modes` alone.
    const bool done = it->is_string() && (reads_as(row.modes) || reads_as(row.also));
    if (done) continue;
    const std::string shown = it->is_string() ? debug_quoted(asked) : asked;
    return SinkModeRefusal{
        std::string(row.key),
        fmt::format("{} {} is not a mode {} writes in; it writes in {} {}. Choose one of those, or write with a "
                    "sink that does {}",
                    row.key, shown, component, row.modes.size() == 1 ? "mode" : "modes", fmt::join(row.modes, ", "),
                    shown)};
  }
  return std::nullopt;
}

}  // namespace sorbel

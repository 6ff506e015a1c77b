#include "engine/connectors/databases/delta/source.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/connectors/databases/delta/log.h"
#include "engine/connectors/databases/delta/sink.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCommitBytes = std::size_t{256} << 20;
// The column through which each row knows its data file, for the partition values.
constexpr std::string_view kFileColumn = "__sorbel_delta_file";

// Reader features a snapshot read honours; any other listed feature is refused.
const std::set<std::string, std::less<>> kReadableFeatures = {"columnMapping", "timestampNtz", "deletionVectors",
                                                              "vacuumProtocolCheck"};

std::unexpected<EngineError> refuse(std::string_view message) {
  return config_error(fmt::format("src.delta: {}", message));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t digits_value(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// What the folder holds of one version's checkpoint.
struct CheckpointParts {
  bool single = false;                  // "{v}.checkpoint.parquet"
  std::uint64_t expected_parts = 0;     // multi-part: "{v}.checkpoint.{i}.{n}.parquet"
  std::vector<std::string> part_names;  // in part order
  bool v2 = false;                      // "{v}.checkpoint.{uuid}.{json|parquet}"

  bool complete() const { return single || (expected_parts > 0 && part_names.size() == expected_parts); }
};

struct LogFolder {
  std::vector<std::uint64_t> commits;  // ascending
  std::map<std::uint64_t, CheckpointParts> checkpoints;
  std::optional<std::uint64_t> last_checkpoint;
};

Result<LogFolder> scan_log_folder(const fs::path& log_dir) {
  LogFolder out;
  std::error_code ec;
  std::map<std::uint64_t, std::map<std::uint64_t, std::string>> parts;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view n = name;
    if (n.size() < 21 || !all_digits(n.substr(0, 20)) || n[20] != '.') continue;
    const std::uint64_t version = digits_value(n.substr(0, 20));
    std::string_view rest = n.substr(21);
    if (rest == "json") {
      out.commits.push_back(version);
    } else if (rest == "checkpoint.parquet") {
      out.checkpoints[version].single = true;
    } else if (rest.starts_with("checkpoint.") && (rest.ends_with(".parquet") || rest.ends_with(".json"))) {
      std::string_view middle = rest.substr(11, rest.rfind('.') - 11);
      const std::size_t dot = middle.find('.');
      if (dot != std::string_view::npos && all_digits(middle.substr(0, dot)) && all_digits(middle.substr(dot + 1)) &&
          rest.ends_with(".parquet")) {
        out.checkpoints[version].expected_parts = digits_value(middle.substr(dot + 1));
        parts[version][digits_value(middle.substr(0, dot))] = name;
      } else {
        out.checkpoints[version].v2 = true;
      }
    }
  }
  if (ec) return refuse(fmt::format("read {}: {}", log_dir.string(), ec.message()));
  for (auto& [version, numbered] : parts)
    for (auto& [number, name] : numbered) out.checkpoints[version].part_names.push_back(name);
  std::sort(out.commits.begin(), out.commits.end());
  if (auto text = read_utf8_text_file(log_dir / "_last_checkpoint", 1 << 20))
    if (auto parsed = parse_json_text(*text); parsed && parsed->is_object())
      if (auto v = parsed->find("version"); v != parsed->end() && v->is_number_unsigned())
        out.last_checkpoint = v->get<std::uint64_t>();
  return out;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

DeltaLiveFile live_file_of(const Json& add, std::string path) {
  DeltaLiveFile file;
  file.path = std::move(path);
  if (auto pv = add.find("partitionValues"); pv != add.end() && pv->is_object()) {
    for (const auto& [key, value] : pv->items())
      file.partition_values[key] = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
  }
  if (auto dv = add.find("deletionVector"); dv != add.end() && !dv->is_null()) file.has_deletion_vector = true;
  return file;
}

// A file of the table is read where it really is: the log names files lexically inside the
// folder, but a symbolic link there (of the file or of a folder on its way) may lead anywhere on
// the machine. Refused when the file exists and its canonical path lies outside the table's
// canonical folder; a missing file is left to the read, which names it.
Result<void> stays_in_table(const fs::path& table_dir, const fs::path& file, std::string_view shown) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return {};
  const fs::path root = fs::canonical(table_dir, ec);
  if (ec || !path_is_within(root, real))
    return refuse(fmt::format("{} is a link that leads outside the table's folder", shown));
  return {};
}

struct Replay {
  std::map<std::string, DeltaLiveFile> files;
  std::optional<Json> protocol;
  std::optional<Json> metadata;

  void apply(const Json& action) {
    if (auto add = action.find("add"); add != action.end() && add->is_object()) {
      if (auto path = text_member(*add, "path")) files[*path] = live_file_of(*add, *path);
    } else if (auto remove = action.find("remove"); remove != action.end() && remove->is_object()) {
      if (auto path = text_member(*remove, "path")) files.erase(*path);
    } else if (auto m = action.find("metaData"); m != action.end() && m->is_object()) {
      metadata = *m;
    } else if (auto p = action.find("protocol"); p != action.end() && p->is_object()) {
      protocol = *p;
    }
  }
};

Result<void> replay_checkpoint(const EngineContext& ctx, const fs::path& log_dir, std::uint64_t version,
                               const CheckpointParts& parts, Replay& replay) {
  std::vector<std::string> names;
  if (parts.single) {
    names.push_back(fmt::format("{:020}.checkpoint.parquet", version));
  } else {
    names = parts.part_names;
  }
  std::vector<std::string> files;
  for (const std::string& name : names) {
    TRY(stays_in_table(log_dir.parent_path(), log_dir / name, fmt::format("the log file {}", name)));
    files.push_back(quote_sql_literal((log_dir / name).string()));
  }
  // A checkpoint holds the live files and the latest protocol and metaData; its remove actions
  // are tombstones of files already gone, which the snapshot does not need.
  const std::string sql = fmt::format(
      "SELECT CAST(to_json(add) AS VARCHAR) AS a, CAST(to_json(metaData) AS VARCHAR) AS m, "
      "CAST(to_json(protocol) AS VARCHAR) AS p FROM read_parquet([{}], union_by_name = true) "
      "WHERE add IS NOT NULL OR metaData IS NOT NULL OR protocol IS NOT NULL;",
      fmt::join(files, ", "));
  TRY_ASSIGN(std::vector<JsonValue> rows, duckdb_query_json_rows(ctx, std::nullopt, sql));
  for (const JsonValue& row : rows) {
    for (auto [column, action] : {std::pair{"a", "add"}, std::pair{"m", "metaData"}, std::pair{"p", "protocol"}}) {
      auto text = text_member(row.get(), column);
      if (!text) continue;
      if (auto parsed = parse_json_text(*text); parsed && parsed->is_object()) replay.apply(Json{{action, *parsed}});
    }
  }
  return {};
}

Result<void> replay_commit(const fs::path& file, Replay& replay) {
  TRY(stays_in_table(file.parent_path().parent_path(), file, fmt::format("the log file {}", file.filename().string())));
  auto text = read_utf8_text_file(file, kMaxCommitBytes);
  if (!text) return refuse(fmt::format("read {}: {}", file.string(), text.error().reason));
  std::size_t start = 0;
  for (std::size_t line_no = 1; start < text->size(); ++line_no) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = trim_view(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto action = parse_json_text(line);
    if (!action) return refuse(fmt::format("{} line {} is not JSON: {}", file.string(), line_no, action.error()));
    if (action->is_object()) replay.apply(*action);
  }
  return {};
}

// The DuckDB type of a Delta type: a primitive's name, or a struct, array or map as its JSON.
std::optional<std::string> duckdb_type_of(const Json& type) {
  if (type.is_string()) return duckdb_type_for_delta(type.get_ref<const std::string&>());
  if (!type.is_object()) return std::nullopt;
  const std::string kind = text_member(type, "type").value_or("");
  if (kind == "array") {
    auto element = type.find("elementType");
    if (element == type.end()) return std::nullopt;
    auto inner = duckdb_type_of(*element);
    if (!inner) return std::nullopt;
    return *inner + "[]";
  }
  if (kind == "map") {
    auto key = type.find("keyType");
    auto value = type.find("valueType");
    if (key == type.end() || value == type.end()) return std::nullopt;
    auto k = duckdb_type_of(*key);
    auto v = duckdb_type_of(*value);
    if (!k || !v) return std::nullopt;
    return fmt::format("MAP({}, {})", *k, *v);
  }
  if (kind == "struct") {
    auto fields = type.find("fields");
    if (fields == type.end() || !fields->is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const Json& f : *fields) {
      auto name = text_member(f, "name");
      auto t = f.is_object() ? f.find("type") : f.end();
      if (!name || t == f.end()) return std::nullopt;
      auto inner = duckdb_type_of(*t);
      if (!inner) return std::nullopt;
      items.push_back(fmt::format("{} {}", quote_ident(*name), *inner));
    }
    return fmt::format("STRUCT({})", fmt::join(items, ", "));
  }
  return std::nullopt;
}

std::string table_file_path(const fs::path& table_dir, std::string_view path) {
  const std::string decoded = percent_decode_lenient(path);
  return (table_dir / decoded).lexically_normal().string();
}

// The live files as SQL literals of their local paths, each checked to lie inside the table's
// folder before anything reads it: a log names its files, and may name any file of the machine.
Result<std::vector<std::string>> live_file_literals(const DeltaSnapshot& snapshot, const fs::path& table_dir) {
  std::vector<std::string> files;
  for (const DeltaLiveFile& file : snapshot.files) {
    const std::string full = table_file_path(table_dir, file.path);
    const fs::path inside = fs::path(full).lexically_relative(table_dir);
    if (inside.empty() || *inside.begin() == "..")
      return refuse(fmt::format("the data file {} lies outside the table's folder", file.path));
    TRY(stays_in_table(table_dir, full, fmt::format("the data file {}", file.path)));
    files.push_back(quote_sql_literal(full));
  }
  return files;
}

}  // namespace

Result<DeltaSnapshot> read_delta_snapshot(const EngineContext& ctx, const fs::path& log_dir) {
  std::error_code ec;
  if (!fs::is_directory(log_dir, ec))
    return refuse(fmt::format("there is no Delta table at {} (no _delta_log)", log_dir.parent_path().string()));
  TRY_ASSIGN(LogFolder folder, scan_log_folder(log_dir));

  std::optional<std::uint64_t> checkpoint;
  if (folder.last_checkpoint)
    if (auto it = folder.checkpoints.find(*folder.last_checkpoint); it != folder.checkpoints.end() && (it->second.complete() || it->second.v2))
      checkpoint = *folder.last_checkpoint;
  if (!checkpoint)
    for (auto it = folder.checkpoints.rbegin(); it != folder.checkpoints.rend(); ++it)
      if (it->second.complete() || it->second.v2) {
        checkpoint = it->first;
        break;
      }
  if (checkpoint && folder.checkpoints.at(*checkpoint).v2 && !folder.checkpoints.at(*checkpoint).complete())
    return refuse(fmt::format("the table at {} uses v2 checkpoints, which this reader does not read",
                                         log_dir.parent_path().string()));

  std::vector<std::uint64_t> commits;
  for (std::uint64_t v : folder.commits)
    if (!checkpoint || v > *checkpoint) commits.push_back(v);
  if (!checkpoint && commits.empty())
    return refuse(fmt::format("the Delta log at {} holds no commit", log_dir.string()));
  std::uint64_t expected = checkpoint ? *checkpoint + 1 : 0;
  for (std::uint64_t v : commits) {
    if (v != expected) return refuse(fmt::format("the Delta log at {} misses version {}", log_dir.string(), expected));
    ++expected;
  }

  Replay replay;
  if (checkpoint) TRY(replay_checkpoint(ctx, log_dir, *checkpoint, folder.checkpoints.at(*checkpoint), replay));
  for (std::uint64_t v : commits) TRY(replay_commit(log_dir / delta_commit_file_name(v), replay));
  if (!replay.protocol || !replay.metadata)
    return refuse(fmt::format("the Delta log at {} has no protocol or metaData action", log_dir.string()));

  DeltaSnapshot out;
  out.version = commits.empty() ? *checkpoint : commits.back();
  out.protocol = std::move(*replay.protocol);
  out.metadata = std::move(*replay.metadata);
  for (auto& [path, file] : replay.files) out.files.push_back(std::move(file));
  return out;
}

Result<std::string> delta_snapshot_select(const DeltaSnapshot& snapshot, const fs::path& table_dir,
                                          const std::vector<std::string>& present) {
  const Json& protocol = snapshot.protocol;
  const std::uint64_t reader = protocol.value("minReaderVersion", std::uint64_t{1});
  if (reader > 3)
    return refuse(fmt::format("the table needs a Delta reader of version {}; this reader reads versions 1 to 3",
                                         reader));
  if (auto features = protocol.find("readerFeatures"); features != protocol.end() && features->is_array())
    for (const Json& f : *features)
      if (f.is_string() && !kReadableFeatures.contains(f.get_ref<const std::string&>()))
        return refuse(fmt::format("the table uses the Delta reader feature {}, which this reader does not read",
                                             f.get<std::string>()));
  for (const DeltaLiveFile& file : snapshot.files)
    if (file.has_deletion_vector)
      return refuse(fmt::format("the data file {} has deleted rows marked in a deletion vector, which this "
                                           "reader does not apply",
                                           file.path));

  const Json& configuration = snapshot.metadata.contains("configuration") ? snapshot.metadata["configuration"] : Json();
  const std::string mapping = text_member(configuration, "delta.columnMapping.mode").value_or("none");
  const bool mapped = mapping == "name" || mapping == "id";

  auto schema = parse_json_text(text_member(snapshot.metadata, "schemaString").value_or(""));
  if (!schema || !schema->is_object() || !schema->contains("fields") || !(*schema)["fields"].is_array())
    return refuse("the table's schemaString is not a Delta schema");
  std::set<std::string> partitions;
  if (auto pc = snapshot.metadata.find("partitionColumns"); pc != snapshot.metadata.end() && pc->is_array())
    for (const Json& c : *pc)
      if (c.is_string()) partitions.insert(c.get<std::string>());

  std::vector<std::string> items;
  std::vector<std::string> partition_columns;  // physical names, in schema order
  for (const Json& field : (*schema)["fields"]) {
    auto name = text_member(field, "name");
    auto type_it = field.is_object() ? field.find("type") : field.end();
    if (!name || type_it == field.end()) return refuse("the table's schemaString is not a Delta schema");
    auto type = duckdb_type_of(*type_it);
    if (!type) return refuse(fmt::format("the table's column {} has a type this reader does not know", *name));
    std::string physical = *name;
    if (mapped) {
      if (!type_it->is_string())
        return refuse(fmt::format("the column {} is nested and the table maps column names; this reader maps "
                                             "top-level columns only",
                                             *name));
      if (auto m = field.find("metadata"); m != field.end())
        physical = text_member(*m, "delta.columnMapping.physicalName").value_or(*name);
    }
    std::string value;
    if (partitions.contains(*name)) {
      partition_columns.push_back(physical);
      value = fmt::format("p.{}", quote_ident(physical));
    } else if (std::find(present.begin(), present.end(), physical) != present.end()) {
      value = fmt::format("d.{}", quote_ident(physical));
    } else {
      value = "NULL";
    }
    items.push_back(fmt::format("CAST({} AS {}) AS {}", value, *type, quote_ident(*name)));
  }
  if (items.empty()) return refuse("the table's schema has no columns");

  if (snapshot.files.empty())
    return fmt::format("SELECT {} WHERE false", fmt::join(items, ", "));
  TRY_ASSIGN(const std::vector<std::string> files, live_file_literals(snapshot, table_dir));
  std::string from = fmt::format("read_parquet([{}], union_by_name = true, filename = '{}') d", fmt::join(files, ", "),
                                 kFileColumn);
  if (!partition_columns.empty()) {
    std::vector<std::string> rows;
    for (const DeltaLiveFile& file : snapshot.files) {
      std::vector<std::string> values{quote_sql_literal(table_file_path(table_dir, file.path))};
      for (const std::string& column : partition_columns) {
        auto it = file.partition_values.find(column);
        values.push_back(it != file.partition_values.end() && it->second ? quote_sql_literal(*it->second)
                                                                         : std::string("NULL::VARCHAR"));
      }
      rows.push_back(fmt::format("({})", fmt::join(values, ", ")));
    }
    std::vector<std::string> names{quote_ident(kFileColumn)};
    for (const std::string& column : partition_columns) names.push_back(quote_ident(column));
    from += fmt::format(" JOIN (VALUES {}) p({}) ON d.{} = p.{}", fmt::join(rows, ", "), fmt::join(names, ", "),
                        quote_ident(kFileColumn), quote_ident(kFileColumn));
  }
  return fmt::format("SELECT {} FROM {}", fmt::join(items, ", "), from);
}

Result<std::string> run_delta_source(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string relation = text_member(settings, "relation").value_or(std::string(call.relation));
  const fs::path table_dir = fs::absolute(fs::path(text_member(settings, "path").value_or(""))).lexically_normal();
  TRY_ASSIGN(const DeltaSnapshot snapshot, read_delta_snapshot(call.ctx, table_dir / "_delta_log"));

  std::vector<std::string> present;
  if (!snapshot.files.empty()) {
    TRY_ASSIGN(const std::vector<std::string> files, live_file_literals(snapshot, table_dir));
    TRY_ASSIGN(std::vector<JsonValue> columns,
               duckdb_query_json_rows(call.ctx, std::nullopt,
                                      fmt::format("DESCRIBE SELECT * FROM read_parquet([{}], union_by_name = true);",
                                                  fmt::join(files, ", "))));
    for (const JsonValue& row : columns)
      if (auto name = text_member(row.get(), "column_name")) present.push_back(*name);
  }
  TRY_ASSIGN(const std::string select, delta_snapshot_select(snapshot, table_dir, present));
  TRY(run_duckdb_cli(call.ctx, call.database,
                     native_session_preamble(call) +
                         fmt::format("CREATE OR REPLACE TABLE {} AS {};", quote_ident(relation), select),
                     false));
  return fmt::format("delta: read version {} of {} ({} data file{})", snapshot.version, table_dir.string(),
                     snapshot.files.size(), snapshot.files.size() == 1 ? "" : "s");
}

}  // namespace sorbel

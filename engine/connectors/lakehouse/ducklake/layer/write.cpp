#include "engine/connectors/lakehouse/ducklake/layer/write.h"
#include "engine/connectors/lakehouse/shared/parquet_reads.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/early_sync.h"
#include "engine/base/files/durable_sync.h"
#include "engine/base/files/owned_file_name.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/json/text.h"
#include "engine/base/process/fault_point.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/uuid_v4.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/connectors/lakehouse/ducklake/layer/catalog.h"
#include "engine/connectors/lakehouse/ducklake/layer/catalog_db.h"
#include "engine/connectors/lakehouse/ducklake/layer/read.h"
#include "engine/connectors/lakehouse/ducklake/layer/store.h"
#include "engine/connectors/lakehouse/shared/parquet_field_ids.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::unexpected<EngineError> lake_write_refusal(std::string_view message) {
  return config_error(fmt::format("ducklake: {}", message));
}

std::string lake_lit(std::string_view text) { return sql_string_literal(text); }
std::string lake_opt_lit(const std::optional<std::string>& text) { return text ? lake_lit(*text) : std::string("NULL"); }
std::string lake_bool_lit(bool b) { return b ? "true" : "false"; }

std::int64_t lake_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The "name" of a changes_made entry: quoted as an identifier, as the format writes names.
std::string lake_change_name(std::string_view name) { return quote_ident(name); }

// The DuckDB type a new table's column takes for an input column of `type`: DuckDB's Parquet
// writer keeps a HUGEINT or UHUGEINT only as a double, so such a column is made DECIMAL(38,0),
// which every value of up to 38 digits keeps whole (the write check refuses a longer one).
std::string lake_column_type_for(std::string_view type) {
  const std::string upper = ascii_upper(trim_view(type));
  if (upper == "HUGEINT" || upper == "UHUGEINT") return "DECIMAL(38,0)";
  return std::string(type);
}

struct LakeUpstreamColumn {
  std::string name;
  std::string type;  // DuckDB's
};

std::vector<LakeUpstreamColumn> lake_upstream_columns(const std::vector<JsonValue>& rows) {
  std::vector<LakeUpstreamColumn> out;
  for (const JsonValue& row : rows) {
    auto name = json_get_string(row.get(), "column_name");
    auto type = json_get_string(row.get(), "column_type");
    if (name && type) out.push_back({*name, *type});
  }
  return out;
}

Result<std::vector<LakeUpstreamColumn>> lake_describe_relation(const NativeCall& call, const std::string& relation) {
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(call.ctx, call.database,
                                               fmt::format("DESCRIBE SELECT * FROM {};", quote_ident(relation))));
  return lake_upstream_columns(rows);
}

// The columns of the sinks' inputs, described in one DuckDB call on the run's database, on a
// thread of its own from the start of the write, while the catalog is read (another database):
// the two need not wait for each other, and nothing else of the write touches the run's database
// before the first sink asks (which waits for the whole call). When that call fails, or cannot
// be started ahead, each input is described on its own when its sink asks, so that a failure is
// told for its own sink.
class LakeInputColumns {
 public:
  LakeInputColumns(const NativeCall& call, const std::vector<LakeSinkSettings>& sinks) : call_(call) {
    for (const LakeSinkSettings& sink : sinks)
      if (std::find(relations_.begin(), relations_.end(), sink.relation) == relations_.end())
        relations_.push_back(sink.relation);
    try {
      ahead_ = std::async(std::launch::async, [this] { return describe_all(); });
    } catch (const std::system_error&) {
      // no thread: each input is described when asked for
    }
  }
  LakeInputColumns(const LakeInputColumns&) = delete;
  LakeInputColumns& operator=(const LakeInputColumns&) = delete;
  // The future of std::async waits for the call as it goes.

  Result<std::vector<LakeUpstreamColumn>> of(const std::string& relation) {
    if (ahead_.valid()) {
      if (auto all = ahead_.get()) known_ = std::move(*all);
    }
    if (auto done = known_.find(relation); done != known_.end()) return done->second;
    TRY_ASSIGN(auto columns, lake_describe_relation(call_, relation));
    known_.emplace(relation, columns);
    return columns;
  }

 private:
  std::optional<std::map<std::string, std::vector<LakeUpstreamColumn>>> describe_all() const {
    std::string sql;
    for (const std::string& relation : relations_) sql += fmt::format("DESCRIBE SELECT * FROM {};\n", quote_ident(relation));
    auto output = run_duckdb_cli(call_.ctx, call_.database, sql, true);
    if (!output) return std::nullopt;
    DuckdbJsonArrays arrays = parse_duckdb_json(*output);
    if (arrays.error || arrays.arrays.size() != relations_.size()) return std::nullopt;
    std::map<std::string, std::vector<LakeUpstreamColumn>> out;
    for (std::size_t i = 0; i < relations_.size(); ++i) out.emplace(relations_[i], lake_upstream_columns(arrays.arrays[i]));
    return out;
  }

  const NativeCall& call_;
  std::vector<std::string> relations_;
  std::future<std::optional<std::map<std::string, std::vector<LakeUpstreamColumn>>>> ahead_;
  std::map<std::string, std::vector<LakeUpstreamColumn>> known_;
};

std::optional<std::int64_t> lake_stat_int(const Json& object, const char* key) {
  auto text = json_get_string(object, key);
  if (!text) {
    auto it = object.find(key);
    if (it != object.end() && it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
  }
  return lake_int(*text);
}

// COPY (select) TO path as Parquet with the field ids, placed whole: DuckDB writes a hidden
// name beside it, renamed once the copy has finished. In a lake in an object store (`store`),
// the file then goes up whole to its key, before any commit names it.
Result<LakeWrittenFile> lake_copy_parquet(const NativeCall& call, const std::string& select, const fs::path& path,
                                 const std::string& field_ids, LakeStoreFiles* store) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(EngineError::query(fmt::format("ducklake: creating {}: {}", path.parent_path().string(), ec.message())));
  // The partial name carries this process's id, so that the next write into the folder (or the
  // layer's orphan cleanup) removes what a stopped writer left.
  (void)remove_dead_partial_files_in(path.parent_path(), ".parquet");
  TRY_ASSIGN(const std::string suffix, owned_partial_suffix());
  const fs::path partial = partial_file_path(path, suffix);
  auto rows = [&] {
    // Synced in steps while DuckDB writes it: the sync before its rename waits only for the last.
    EarlySync synced_early({partial});
    return duckdb_query_json_rows(
        call.ctx, call.database,
        native_session_preamble(call) + fmt::format("COPY ({}) TO {} (FORMAT parquet, FIELD_IDS {}, RETURN_STATS);",
                                                    select, lake_lit(partial.string()), field_ids));
  }();
  if (!rows) {
    fs::remove(partial, ec);
    return std::unexpected(rows.error());
  }
  if (rows->empty() || !(*rows)[0]->is_object()) {
    fs::remove(partial, ec);
    return std::unexpected(EngineError::query("ducklake: DuckDB did not say what it wrote for the data file"));
  }
  LakeWrittenFile out = lake_written_file((*rows)[0].get(), path);
  // The data file is durable under its name before the catalog commit names it.
  if (auto placed = rename_synced(partial, path); !placed) {
    fs::remove(partial, ec);
    return std::unexpected(EngineError::query(fmt::format("ducklake: placing {}: {}", path.string(), placed.error())));
  }
  // A file of no rows is never committed (LakeTriedFiles::drop): it stays off the store.
  if (store && out.rows > 0) {
    if (auto stored = store->upload(path.string()); !stored) {
      fs::remove(path, ec);
      return std::unexpected(std::move(stored).error());
    }
  }
  return out;
}

// A column the commit creates, with its id and its children's.
struct LakeNewColumn {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent;
  std::int64_t order = 0;
  std::string name;
  std::string lake_type;
};

void lake_number_columns(const LakeTypeNode& node, std::optional<std::int64_t> parent, std::int64_t order,
                    std::int64_t& next_id, std::vector<LakeNewColumn>& out) {
  LakeNewColumn c{next_id++, parent, order, node.name, node.lake_type};
  out.push_back(c);
  for (std::size_t i = 0; i < node.children.size(); ++i)
    lake_number_columns(node.children[i], c.id, static_cast<std::int64_t>(i), next_id, out);
}

// The field ids of a column tree: the columns under `parent`, each with its fields.
std::vector<ParquetFieldId> lake_field_id_tree(const std::vector<const LakeColumn*>& columns, std::optional<std::int64_t> parent) {
  std::vector<ParquetFieldId> out;
  for (const LakeColumn* c : columns)
    if (c->parent == parent) out.push_back(ParquetFieldId{c->name, c->id, lake_field_id_tree(columns, c->id)});
  return out;
}

// The table a sink writes, as the commit will leave it.
struct LakeTargetTable {
  std::int64_t id = 0;
  bool created = false;
  std::string name;
  std::string path;  // relative to the schema's folder
  std::vector<LakeColumn> columns;  // the table's columns after the commit
  std::string folder;
  std::int64_t next_row_id = 0;
  std::int64_t record_count = 0;
  std::int64_t file_size = 0;
  bool stats_present = false;
};

// Everything a commit changes, collected over the sinks of one commit.
struct LakeCommitPlan {
  std::int64_t snapshot = 0;
  std::int64_t next_catalog_id = 0;
  std::int64_t next_file_id = 0;
  bool schema_changed = false;
  std::vector<std::string> statements;
  std::vector<std::string> changes;
  std::vector<fs::path> written;  // removed when the commit does not happen
};

std::string lake_path_for(std::string_view name, const std::string& uuid) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  return (plain ? std::string(name) : uuid) + "/";
}

struct LakeLiveRowsFile {
  const LakeDataFile* file = nullptr;
  std::string path;
  const LakeDeleteFile* deletes = nullptr;
  std::string delete_path;
};

// The sink's columns without its delete flag.
std::vector<LakeUpstreamColumn> lake_written_columns(const LakeSinkSettings& sink, const std::vector<LakeUpstreamColumn>& upstream) {
  std::vector<LakeUpstreamColumn> out;
  for (const LakeUpstreamColumn& c : upstream)
    if (!(sink.delete_column && c.name == *sink.delete_column && (sink.mode == "upsert" || sink.mode == "merge")))
      out.push_back(c);
  return out;
}

std::string lake_delete_filter(const LakeSinkSettings& sink) {
  if (!sink.delete_column || (sink.mode != "upsert" && sink.mode != "merge")) return {};
  return fmt::format(" WHERE {} IS DISTINCT FROM {}", quote_ident(*sink.delete_column), lake_lit(sink.delete_value));
}


// The table statistics of each column after the commit: a new table's from its file; an old
// one's bounds widened by DuckDB with the new file's, typed, NULL (unknown) where they cannot
// be compared.
// The table statistics an existing table holds, by column id.
struct LakeOldColumnStats {
  std::map<std::int64_t, std::array<std::optional<std::string>, 2>> bounds;
  std::map<std::int64_t, std::pair<bool, bool>> flags;  // contains_null, contains_nan
};

LakeOldColumnStats lake_old_column_stats(const std::vector<LakeRow>& rows) {
  LakeOldColumnStats out;
  for (const LakeRow& row : rows) {
    const std::int64_t id = lake_int(row[0]).value_or(-1);
    out.bounds[id] = {row[3], row[4]};
    out.flags[id] = {lake_bool(row[1]).value_or(true), lake_bool(row[2]).value_or(false)};
  }
  return out;
}

// The table statistics of each column after the commit: a new table's from its file; an old
// one's bounds widened by DuckDB with the new file's, typed, NULL (unknown) where they cannot
// be compared. In a DuckDB catalog the widening is part of the commit's own statements; in
// another host's, DuckDB works it out first.
Result<void> lake_table_column_stats(const NativeCall& call, DuckLakeCatalogHost host, const LakeTargetTable& target,
                                     const LakeOldColumnStats& old, const std::vector<const LakeWrittenFile*>& files,
                                     std::vector<std::string>& out) {
  const auto& old_bounds = old.bounds;
  const auto& old_flags = old.flags;
  std::vector<std::string> exprs;
  std::vector<const LakeColumn*> top;
  std::vector<const LakeColumn*> all;
  for (const LakeColumn& c : target.columns) all.push_back(&c);
  for (const LakeColumn& c : target.columns)
    if (!c.parent) top.push_back(&c);
  for (std::size_t i = 0; i < top.size(); ++i) {
    const LakeColumn& c = *top[i];
    TRY_ASSIGN(std::string type, duckdb_type_of_column(c, all));
    std::vector<std::string> lows, highs;
    bool unknown = false;
    auto take = [&](const std::optional<std::string>& lo, const std::optional<std::string>& hi) {
      if (!lo || !hi) unknown = true;
      else {
        lows.push_back(fmt::format("TRY_CAST({} AS {})", lake_lit(*lo), type));
        highs.push_back(fmt::format("TRY_CAST({} AS {})", lake_lit(*hi), type));
      }
    };
    if (!target.created) {
      auto it = old_bounds.find(c.id);
      if (it == old_bounds.end()) unknown = true;
      else take(it->second[0], it->second[1]);
    }
    for (const LakeWrittenFile* f : files) {
      if (f->rows == 0) continue;
      auto it = f->columns.find(quote_ident(c.name));
      if (it == f->columns.end()) unknown = true;
      else if (it->second.null_count && it->second.value_count && *it->second.null_count == *it->second.value_count) continue;
      else take(it->second.min, it->second.max);
    }
    const bool comparable = type != "BLOB" && !type.ends_with("]") && !type.starts_with("STRUCT") && !type.starts_with("MAP");
    if (unknown || lows.empty() || !comparable) {
      exprs.push_back(fmt::format("NULL::VARCHAR AS lo{0}, NULL::VARCHAR AS hi{0}", i));
    } else {
      exprs.push_back(fmt::format("CAST(least({1}) AS VARCHAR) AS lo{0}, CAST(greatest({2}) AS VARCHAR) AS hi{0}", i,
                                  fmt::join(lows, ", "), fmt::join(highs, ", ")));
    }
  }
  std::vector<std::optional<std::string>> bounds(top.size() * 2);
  const bool in_commit = host == DuckLakeCatalogHost::DuckDbFile;
  if (!exprs.empty() && !in_commit) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < top.size(); ++i) {
      names.push_back(fmt::format("lo{}", i));
      names.push_back(fmt::format("hi{}", i));
    }
    TRY_ASSIGN(auto rows, duckdb_query_json_rows(call.ctx, std::nullopt, fmt::format("SELECT {};", fmt::join(exprs, ", "))));
    if (!rows.empty())
      for (std::size_t i = 0; i < names.size(); ++i) bounds[i] = json_get_string(rows[0].get(), names[i]);
  }
  for (std::size_t i = 0; i < top.size(); ++i) {
    const LakeColumn& c = *top[i];
    bool contains_null = false, contains_nan = false;
    if (!target.created) {
      auto it = old_flags.find(c.id);
      contains_null = it == old_flags.end() || it->second.first;
      contains_nan = it != old_flags.end() && it->second.second;
    }
    for (const LakeWrittenFile* f : files) {
      auto it = f->columns.find(quote_ident(c.name));
      if (it == f->columns.end()) {
        contains_null = contains_null || f->rows > 0;
        continue;
      }
      contains_null = contains_null || it->second.null_count.value_or(1) > 0;
      contains_nan = contains_nan || it->second.has_nan.value_or(false);
    }
    if (!target.created) out.push_back(fmt::format("DELETE FROM ducklake_table_column_stats WHERE table_id = {} AND column_id = {}",
                                                   target.id, c.id));
    if (in_commit) {
      out.push_back(fmt::format("INSERT INTO ducklake_table_column_stats (table_id, column_id, contains_null, contains_nan, "
                                "min_value, max_value, extra_stats) SELECT {}, {}, {}, {}, lo{}, hi{}, NULL FROM (SELECT {})",
                                target.id, c.id, lake_bool_lit(contains_null), lake_bool_lit(contains_nan), i, i, exprs[i]));
      continue;
    }
    out.push_back(fmt::format("INSERT INTO ducklake_table_column_stats (table_id, column_id, contains_null, contains_nan, "
                              "min_value, max_value, extra_stats) VALUES ({}, {}, {}, {}, {}, {}, NULL)",
                              target.id, c.id, lake_bool_lit(contains_null), lake_bool_lit(contains_nan), lake_opt_lit(bounds[i * 2]),
                              lake_opt_lit(bounds[i * 2 + 1])));
  }
  return {};
}

std::string lake_quoted_list(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(fmt::format("{}{}", prefix, quote_ident(n)));
  return fmt::format("{}", fmt::join(out, ", "));
}

// The files the tries of one write made. A later try that writes the same rows into the same
// folder (an append retried against a newer snapshot) takes the data file an earlier one wrote
// instead of writing it again. Every file no commit named is removed at the end.
class LakeTriedFiles {
 public:
  LakeTriedFiles() = default;
  LakeTriedFiles(const LakeTriedFiles&) = delete;
  LakeTriedFiles& operator=(const LakeTriedFiles&) = delete;
  ~LakeTriedFiles() {
    std::error_code ec;
    for (const fs::path& p : made_)
      if (!kept_.contains(p)) {
        if (store_) store_->remove(p.string());
        fs::remove(p, ec);
      }
  }
  // The store the files also went up to (a lake in an object store): a file no commit took is
  // deleted there too.
  void in_store(std::shared_ptr<LakeStoreFiles> store) { store_ = std::move(store); }
  LakeStoreFiles* store() const { return store_.get(); }
  const LakeWrittenFile* reusable(const std::string& key) const {
    auto it = reusable_.find(key);
    return it == reusable_.end() ? nullptr : &it->second;
  }
  void made(const LakeWrittenFile& file, const std::string& key) {
    made_.insert(file.path);
    if (!key.empty()) reusable_[key] = file;
  }
  // A file that holds nothing to commit: removed now, never taken again.
  void drop(const fs::path& path) {
    std::error_code ec;
    if (store_) store_->remove(path.string());
    fs::remove(path, ec);
    made_.erase(path);
    for (auto it = reusable_.begin(); it != reusable_.end();)
      it = it->second.path == path ? reusable_.erase(it) : std::next(it);
  }
  void keep(const std::vector<fs::path>& files) { kept_.insert(files.begin(), files.end()); }

 private:
  std::set<fs::path> made_, kept_;
  std::map<std::string, LakeWrittenFile> reusable_;
  std::shared_ptr<LakeStoreFiles> store_;
};

// What a commit does to the catalog, for telling whether a snapshot another writer committed
// meanwhile conflicts with it (the change names of ducklake_snapshot_changes).
struct LakeCommitFootprint {
  std::set<std::int64_t> appended;   // tables this commit only adds rows to
  std::set<std::int64_t> rewritten;  // tables it deletes from, truncates or drops
  std::set<std::int64_t> schemas;    // schemas of the tables it writes
  std::set<std::string> created;     // "created_table:..." and "created_schema:..." entries it makes
};

// The entries of a changes_made list: split at the commas outside double-quoted names.
std::vector<std::string> lake_change_entries(std::string_view text) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.push_back(std::move(entry));
      entry.clear();
      continue;
    }
    entry += c;
  }
  if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

// The entry of another writer's snapshot that conflicts with `ours`, if one does: a table or
// schema of a name this commit creates created too; a table this commit rewrites changed at all;
// a table it appends to dropped or altered; a schema it writes into dropped. Appends, deletes
// and compactions of a table this commit only appends to do not conflict.
std::optional<std::string> lake_conflicting_change(const LakeCommitFootprint& ours, std::string_view changes_made) {
  for (const std::string& entry : lake_change_entries(changes_made)) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    const std::string kind = entry.substr(0, colon);
    if (kind == "created_table" || kind == "created_schema") {
      if (ours.created.contains(entry)) return entry;
      continue;
    }
    const std::optional<std::int64_t> id = lake_int(entry.substr(colon + 1));
    if (!id) continue;
    if (kind == "dropped_schema") {
      if (ours.schemas.contains(*id)) return entry;
      continue;
    }
    if (!kind.ends_with("_table")) continue;
    if (ours.rewritten.contains(*id)) return entry;
    if (ours.appended.contains(*id) && (kind == "dropped_table" || kind == "altered_table")) return entry;
  }
  return std::nullopt;
}

class LakeCommit {
 public:
  LakeCommit(const NativeCall& call, LakeCatalogDb& db, LakeCatalog& catalog, LakeRoot data_root, LakeTriedFiles& files,
             LakeInputColumns& inputs)
      : call_(call), db_(db), catalog_(catalog), root_(std::move(data_root)), files_(files), inputs_(inputs) {
    const LakeSnapshot& current = *catalog_.current();
    base_ = current.id;
    plan_.snapshot = current.id + 1;
    plan_.next_catalog_id = current.next_catalog_id;
    plan_.next_file_id = current.next_file_id;
    schema_version_ = current.schema_version;
  }

  std::int64_t base() const { return base_; }
  const LakeCommitFootprint& footprint() const { return footprint_; }

  Result<std::uint64_t> add(const LakeSinkSettings& sink) {
    const std::int64_t s = catalog_.current()->id;
    TRY_ASSIGN(auto upstream, inputs_.of(sink.relation));
    upstream_ = upstream;
    if (upstream.empty()) return lake_write_refusal(fmt::format("{}: the input {} has no columns", sink.node_id, sink.relation));
    if (sink.delete_column && (sink.mode == "upsert" || sink.mode == "merge") &&
        std::none_of(upstream.begin(), upstream.end(), [&](const LakeUpstreamColumn& c) { return c.name == *sink.delete_column; }))
      return lake_write_refusal(fmt::format("{}: the delete column {} is not among the input's columns", sink.node_id,
                                       *sink.delete_column));
    if (sink.mode == "upsert" || sink.mode == "merge")
      TRY(check_upsert_keys(call_, UpsertKeyCheck{sink.relation, sink.conflict_columns,
                                                  sink.schema + "." + sink.table, sink.mode}));
    const std::vector<LakeUpstreamColumn> source = lake_written_columns(sink, upstream);

    // The schema, made when it does not exist yet.
    const LakeSchema* schema = catalog_.schema_at(sink.schema, s);
    LakeSchema made_schema;
    if (!schema) {
      if (sink.mode == "truncate")
        return lake_write_refusal(fmt::format("there is no table {}.{} to truncate", sink.schema, sink.table));
      TRY_ASSIGN(std::string uuid, new_uuid_v4());
      made_schema.id = plan_.next_catalog_id++;
      made_schema.name = sink.schema;
      made_schema.path = lake_path_for(sink.schema, uuid);
      made_schema.path_relative = true;
      // Visible to the later sinks of this commit, which look schemas up at the current snapshot.
      made_schema.span.begin = 0;
      plan_.statements.push_back(fmt::format("INSERT INTO ducklake_schema (schema_id, schema_uuid, begin_snapshot, end_snapshot, "
                                             "schema_name, path, path_is_relative) VALUES ({}, {}, {}, NULL, {}, {}, true)",
                                             made_schema.id, lake_lit(uuid), plan_.snapshot, lake_lit(sink.schema),
                                             lake_lit(*made_schema.path)));
      plan_.changes.push_back("created_schema:" + lake_change_name(sink.schema));
      footprint_.created.insert(plan_.changes.back());
      plan_.schema_changed = true;
      catalog_.schemas.push_back(made_schema);
      schema = &catalog_.schemas.back();
    }
    const std::string key = fmt::format("{}\x1f{}", sink.schema, sink.table);
    if (!tables_written_.insert(key).second)
      return lake_write_refusal(fmt::format("two sinks of one commit write {}.{}; each table takes one sink", sink.schema, sink.table));

    const LakeTable* existing = catalog_.table_at(schema->id, sink.table, s);
    std::optional<LakeTableAt> old;
    if (existing) {
      TRY_ASSIGN(LakeTableAt at, resolve_lake_table(db_, catalog_, sink.schema, sink.table, s, root_));
      old = std::move(at);
    }
    if (!old && sink.mode == "truncate")
      return lake_write_refusal(fmt::format("there is no table {}.{} to truncate", sink.schema, sink.table));
    LakeOldColumnStats old_stats;
    if (old && sink.mode != "overwrite") {
      // Files of a partitioned table carry their partition's values, which the layer does not write.
      // The table's statistics come in the same visit of the catalog.
      TRY(load_lake_write_extras(db_, old->table.id, old->rows));
      old_stats = lake_old_column_stats(*old->rows.column_stats);
      if (*old->rows.live_partitions > 0)
        return lake_write_refusal(fmt::format("the table {}.{} is partitioned; the engine's own layer writes unpartitioned "
                                              "tables only (overwrite makes it anew, unpartitioned)",
                                              sink.schema, sink.table));
    }

    LakeTargetTable target;
    target.name = sink.table;
    const bool recreate = sink.mode == "overwrite" || !old;
    footprint_.schemas.insert(schema->id);
    if (old) (sink.mode == "append" ? footprint_.appended : footprint_.rewritten).insert(old->table.id);
    if (old && sink.mode == "overwrite") drop_table(old->table);
    if (recreate) {
      TRY(create_table(*schema, sink, source, target));
    } else {
      target.id = old->table.id;
      target.folder = old->place.folder;
      for (const LakeColumn* c : old->columns) target.columns.push_back(*c);
      target.next_row_id = old->rows.stats.next_row_id;
      target.record_count = old->rows.stats.record_count;
      target.file_size = old->rows.stats.file_size;
      target.stats_present = old->rows.stats.present;
      if (!target.stats_present) {
        for (const LakeDataFile& f : old->rows.data_files)
          target.next_row_id = std::max(target.next_row_id, f.row_id_start + f.record_count);
      }
    }

    // What killed writes left in the table's folder, named by no catalog row, goes before this
    // write adds its own files.
    if (swept_.insert(target.folder).second) {
      if (root_.store) {
        for (const std::string& left : dead_unnamed_ducklake_objects(db_, *root_.store, target.folder, catalog_.named_file_names))
          root_.store->remove(left);
      } else {
        for (const fs::path& left : dead_unnamed_ducklake_files(db_, target.folder, catalog_.named_file_names)) {
          std::error_code gone;
          fs::remove(left, gone);
        }
      }
    }

    // The rows to insert, cast to the table's columns.
    std::vector<const LakeColumn*> top, all;
    for (const LakeColumn& c : target.columns) all.push_back(&c);
    for (const LakeColumn& c : target.columns)
      if (!c.parent) top.push_back(&c);
    std::string insert_select;
    const std::string src = quote_ident(sink.relation);
    std::vector<std::string> cast_items;
    TRY(check_lake_values(sink, source, top, all, sink.mode == "merge" && !recreate));
    if (sink.mode == "merge" && !recreate) {
      TRY_ASSIGN(insert_select, merge_insert_select(sink, source, *old, top, all));
    } else {
      if (source.size() != top.size())
        return lake_write_refusal(fmt::format("{}: table {}.{} has {} columns but the input has {}", sink.node_id, sink.schema,
                                         sink.table, top.size(), source.size()));
      for (std::size_t i = 0; i < top.size(); ++i) {
        TRY_ASSIGN(std::string type, duckdb_type_of_column(*top[i], all));
        cast_items.push_back(fmt::format("CAST({} AS {}) AS {}", quote_ident(source[i].name), type, quote_ident(top[i]->name)));
      }
      insert_select = fmt::format("SELECT {} FROM {}{}", fmt::join(cast_items, ", "), src, lake_delete_filter(sink));
    }

    // Deletes: truncate's, and the rows an upsert or merge replaces.
    std::uint64_t deleted_rows = 0;
    if (old && !recreate && (sink.mode == "upsert" || sink.mode == "merge")) {
      TRY_ASSIGN(deleted_rows, replace_matched_rows(sink, *old, source));
    }

    // The data file: an earlier try's of the same rows into the same folder, else written now.
    const std::string field_ids = parquet_field_ids(lake_field_id_tree(all, std::nullopt));
    const std::string reuse_key = fmt::format("{}\x1f{}\x1f{}", target.folder, field_ids, insert_select);
    LakeWrittenFile file;
    if (const LakeWrittenFile* earlier = files_.reusable(reuse_key)) {
      file = *earlier;
    } else {
      TRY_ASSIGN(std::string uuid, new_uuid_v4());
      TRY_ASSIGN(file, lake_copy_parquet(call_, insert_select, fs::path(target.folder) / lake_data_file_name("ducklake-" + uuid),
                                         field_ids, root_.store.get()));
      files_.made(file, reuse_key);
    }
    const std::string file_name = file.path.filename().string();
    plan_.written.push_back(file.path);

    if (old && !recreate && sink.mode == "truncate" && file.rows > 0) {
      // DELETE FROM t WHERE EXISTS (SELECT 1 FROM rows): every row goes once there is a new one.
      for (const LakeDataFile& f : old->rows.data_files) {
        if (!f.span.visible_at(s)) continue;
        plan_.statements.push_back(fmt::format("UPDATE ducklake_data_file SET end_snapshot = {} WHERE data_file_id = {}",
                                               plan_.snapshot, f.id));
        std::int64_t live = f.record_count;
        for (const LakeDeleteFile& d : old->rows.delete_files)
          if (d.data_file_id == f.id && d.span.visible_at(s)) live -= d.delete_count;
        deleted_rows += static_cast<std::uint64_t>(std::max<std::int64_t>(live, 0));
      }
      plan_.statements.push_back(fmt::format("UPDATE ducklake_delete_file SET end_snapshot = {} WHERE table_id = {} AND "
                                             "end_snapshot IS NULL",
                                             plan_.snapshot, target.id));
    }
    if (deleted_rows > 0) plan_.changes.push_back(fmt::format("deleted_from_table:{}", target.id));

    std::vector<const LakeWrittenFile*> files;
    if (file.rows > 0) {
      const std::int64_t data_file_id = plan_.next_file_id++;
      plan_.statements.push_back(fmt::format(
          "INSERT INTO ducklake_data_file (data_file_id, table_id, begin_snapshot, end_snapshot, file_order, path, "
          "path_is_relative, file_format, record_count, file_size_bytes, footer_size, row_id_start, partition_id, "
          "encryption_key, mapping_id, partial_max) VALUES ({}, {}, {}, NULL, {}, {}, true, 'parquet', {}, {}, {}, {}, NULL, "
          "NULL, NULL, NULL)",
          data_file_id, target.id, plan_.snapshot, data_file_id, lake_lit(file_name), file.rows, file.size, file.footer,
          target.next_row_id));
      std::vector<const LakeColumn*> columns;
      for (const LakeColumn& c : target.columns) columns.push_back(&c);
      lake_file_column_stats_rows(target.id, columns, data_file_id, file, plan_.statements);
      plan_.changes.push_back(fmt::format("inserted_into_table:{}", target.id));
      files.push_back(&file);
    } else {
      files_.drop(file.path);
    }
    const std::int64_t inserted = static_cast<std::int64_t>(file.rows);
    if (recreate || inserted > 0 || deleted_rows > 0) {
      const std::int64_t records = std::max<std::int64_t>(target.record_count + inserted - static_cast<std::int64_t>(deleted_rows), 0);
      if (!recreate && target.stats_present)
        plan_.statements.push_back(fmt::format("UPDATE ducklake_table_stats SET record_count = {}, next_row_id = {}, "
                                               "file_size_bytes = {} WHERE table_id = {}",
                                               records, target.next_row_id + inserted, target.file_size + file.size * (inserted > 0),
                                               target.id));
      else
        plan_.statements.push_back(fmt::format("INSERT INTO ducklake_table_stats (table_id, record_count, next_row_id, "
                                               "file_size_bytes) VALUES ({}, {}, {}, {})",
                                               target.id, records, target.next_row_id + inserted,
                                               target.file_size + file.size * (inserted > 0)));
      TRY(lake_table_column_stats(call_, db_.host(), target, old_stats, files, plan_.statements));
    }
    // A file the commit keeps stays; the one it does not keep was removed above.
    if (file.rows == 0) plan_.written.pop_back();
    return file.rows;
  }

  bool changed() const { return !plan_.changes.empty(); }

  // The snapshot made (0 when nothing changed); none when another writer committed first, and
  // nothing changed.
  // `batch_info` (may be none) is kept as the snapshot's commit_extra_info.
  Result<std::optional<std::int64_t>> commit(const std::optional<std::string>& batch_info) {
    if (!changed()) return std::optional<std::int64_t>(0);
    const std::int64_t version = schema_version_ + (plan_.schema_changed ? 1 : 0);
    std::vector<std::string> statements;
    statements.push_back(fmt::format("INSERT INTO ducklake_snapshot (snapshot_id, snapshot_time, schema_version, "
                                     "next_catalog_id, next_file_id) VALUES ({}, {}, {}, {}, {})",
                                     plan_.snapshot, lake_lit(lake_time_text(lake_now_us())), version, plan_.next_catalog_id,
                                     plan_.next_file_id));
    std::vector<std::string> unique_changes;
    for (const std::string& c : plan_.changes)
      if (std::find(unique_changes.begin(), unique_changes.end(), c) == unique_changes.end()) unique_changes.push_back(c);
    statements.push_back(fmt::format("INSERT INTO ducklake_snapshot_changes (snapshot_id, changes_made, author, "
                                     "commit_message, commit_extra_info) VALUES ({}, {}, NULL, NULL, {})",
                                     plan_.snapshot, lake_lit(fmt::format("{}", fmt::join(unique_changes, ","))),
                                     lake_opt_lit(batch_info)));
    if (plan_.schema_changed)
      for (std::int64_t table_id : schema_tables_)
        statements.push_back(fmt::format("INSERT INTO ducklake_schema_versions (begin_snapshot, schema_version, table_id) "
                                         "VALUES ({}, {}, {})",
                                         plan_.snapshot, version, table_id));
    statements.insert(statements.end(), plan_.statements.begin(), plan_.statements.end());
    TRY_ASSIGN(const bool committed, db_.commit_at_snapshot(base_, statements));
    if (!committed) return std::optional<std::int64_t>();
    files_.keep(plan_.written);
    return std::optional<std::int64_t>(plan_.snapshot);
  }

 private:
  void drop_table(const LakeTable& table) {
    const std::int64_t n = plan_.snapshot;
    for (const char* t : {"ducklake_table", "ducklake_partition_info", "ducklake_column", "ducklake_column_tag",
                          "ducklake_data_file", "ducklake_delete_file", "ducklake_sort_info"})
      plan_.statements.push_back(
          fmt::format("UPDATE {} SET end_snapshot = {} WHERE table_id = {} AND end_snapshot IS NULL", t, n, table.id));
    plan_.statements.push_back(
        fmt::format("UPDATE ducklake_tag SET end_snapshot = {} WHERE object_id = {} AND end_snapshot IS NULL", n, table.id));
    plan_.changes.push_back(fmt::format("dropped_table:{}", table.id));
    plan_.schema_changed = true;
  }

  Result<void> create_table(const LakeSchema& schema, const LakeSinkSettings& sink, const std::vector<LakeUpstreamColumn>& source,
                            LakeTargetTable& target) {
    TRY_ASSIGN(std::string uuid, new_uuid_v4());
    target.id = plan_.next_catalog_id++;
    target.created = true;
    target.path = lake_path_for(sink.table, uuid);
    LakeTable made;
    made.id = target.id;
    made.path = target.path;
    made.path_relative = true;
    made.name = sink.table;
    TRY_ASSIGN(const LakeTablePlace place, lake_table_folder(root_, schema, made));
    target.folder = place.folder;
    plan_.statements.push_back(fmt::format("INSERT INTO ducklake_table (table_id, table_uuid, begin_snapshot, end_snapshot, "
                                           "schema_id, table_name, path, path_is_relative) VALUES ({}, {}, {}, NULL, {}, {}, "
                                           "{}, true)",
                                           target.id, lake_lit(uuid), plan_.snapshot, schema.id, lake_lit(sink.table), lake_lit(target.path)));
    std::int64_t next_column = 1;
    std::vector<LakeNewColumn> columns;
    std::set<std::string> names;
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (!names.insert(ascii_lower(source[i].name)).second)
        return lake_write_refusal(fmt::format("{}: the input has two columns named {}", sink.node_id, source[i].name));
      TRY_ASSIGN(LakeTypeNode tree, lake_type_tree(source[i].name, lake_column_type_for(source[i].type)));
      lake_number_columns(tree, std::nullopt, static_cast<std::int64_t>(i), next_column, columns);
    }
    for (const LakeNewColumn& c : columns) {
      plan_.statements.push_back(fmt::format(
          "INSERT INTO ducklake_column (column_id, begin_snapshot, end_snapshot, table_id, column_order, column_name, "
          "column_type, initial_default, default_value, nulls_allowed, parent_column, default_value_type, "
          "default_value_dialect) VALUES ({}, {}, NULL, {}, {}, {}, {}, NULL, NULL, true, {}, NULL, NULL)",
          c.id, plan_.snapshot, target.id, c.order, lake_lit(c.name), lake_lit(c.lake_type), c.parent ? std::to_string(*c.parent) : "NULL"));
      LakeColumn lc;
      lc.id = c.id;
      lc.span.begin = plan_.snapshot;
      lc.order = c.order;
      lc.name = c.name;
      lc.type = c.lake_type;
      lc.parent = c.parent;
      target.columns.push_back(std::move(lc));
    }
    plan_.changes.push_back(fmt::format("created_table:{}.{}", lake_change_name(schema.name), lake_change_name(sink.table)));
    footprint_.created.insert(plan_.changes.back());
    plan_.schema_changed = true;
    schema_tables_.push_back(target.id);
    return {};
  }

  // Every value the insert casts into a column of the table must come out of the cast unchanged,
  // checked before any file is written: by name for a merge, by position otherwise, as the insert
  // takes them.
  Result<void> check_lake_values(const LakeSinkSettings& sink, const std::vector<LakeUpstreamColumn>& source,
                                 const std::vector<const LakeColumn*>& top, const std::vector<const LakeColumn*>& all,
                                 bool by_name) {
    std::vector<ColumnWriteCheck> checks;
    for (const LakeColumn* c : all)
      if (c->type == "int128" || c->type == "uint128")
        return lake_write_refusal(fmt::format(
            "{}: column {} of {}.{} is {}, which the Parquet files this layer writes cannot hold (DuckDB writes it as "
            "a double); write it with DuckDB's ducklake extension, or make the column decimal(38,0)",
            sink.node_id, c->name, sink.schema, sink.table, c->type));
    for (std::size_t i = 0; i < top.size(); ++i) {
      const LakeUpstreamColumn* from = nullptr;
      if (by_name) {
        for (const LakeUpstreamColumn& u : source)
          if (u.name == top[i]->name) from = &u;
      } else if (i < source.size()) {
        from = &source[i];
      }
      if (from == nullptr) continue;
      TRY_ASSIGN(std::string type, duckdb_type_of_column(*top[i], all));
      checks.push_back(ColumnWriteCheck{from->name, std::move(type), false, from->name == top[i]->name ? "" : top[i]->name});
    }
    std::vector<ColumnPair> described;
    for (const LakeUpstreamColumn& u : upstream_) described.emplace_back(u.name, u.type);
    TRY_ASSIGN(const std::optional<ColumnWriteFault> fault,
               check_column_writes(call_.ctx, call_.database, sink.relation, checks, described));
    if (!fault) return {};
    const ColumnWriteCheck& check = checks[fault->index];
    return lake_write_refusal(fmt::format("{}: {}", sink.node_id,
                                          column_write_fault_text(check, *fault, fmt::format("the column's type {}", check.target))));
  }

  // merge on an existing table: the matched rows with the input's values over theirs, and the
  // input's unmatched rows; rows flagged for deletion are neither.
  Result<std::string> merge_insert_select(const LakeSinkSettings& sink, const std::vector<LakeUpstreamColumn>& source,
                                          const LakeTableAt& old, const std::vector<const LakeColumn*>& top,
                                          const std::vector<const LakeColumn*>& all) {
    for (const std::string& k : sink.conflict_columns) {
      if (std::none_of(source.begin(), source.end(), [&](const LakeUpstreamColumn& c) { return c.name == k; }))
        return lake_write_refusal(fmt::format("{}: merge key column '{}' is not among the input columns", sink.node_id, k));
      if (std::none_of(top.begin(), top.end(), [&](const LakeColumn* c) { return c->name == k; }))
        return lake_write_refusal(fmt::format("{}: merge key column '{}' is not a column of {}.{}", sink.node_id, k, sink.schema,
                                         sink.table));
    }
    TRY_ASSIGN(std::string rows, lake_table_select(old));
    std::vector<std::string> matched, unmatched, on;
    for (const std::string& k : sink.conflict_columns) on.push_back(fmt::format("tgt.{0} = src.{0}", quote_ident(k)));
    for (const LakeColumn* c : top) {
      TRY_ASSIGN(std::string type, duckdb_type_of_column(*c, all));
      const bool given = std::any_of(source.begin(), source.end(), [&](const LakeUpstreamColumn& u) { return u.name == c->name; });
      const std::string q = quote_ident(c->name);
      matched.push_back(given ? fmt::format("CAST(src.{} AS {}) AS {}", q, type, q) : fmt::format("tgt.{} AS {}", q, q));
      unmatched.push_back(given ? fmt::format("CAST(src.{} AS {}) AS {}", q, type, q)
                                : fmt::format("CAST(NULL AS {}) AS {}", type, q));
    }
    std::string keep = "true";
    if (sink.delete_column)
      keep = fmt::format("src.{} IS DISTINCT FROM {}", quote_ident(*sink.delete_column), lake_lit(sink.delete_value));
    const std::string on_text = fmt::format("{}", fmt::join(on, " AND "));
    return fmt::format("SELECT {0} FROM ({1}) tgt JOIN {2} src ON {3} WHERE {4} UNION ALL SELECT {5} FROM {2} src WHERE {4} AND "
                       "NOT EXISTS (SELECT 1 FROM ({1}) tgt WHERE {3})",
                       fmt::join(matched, ", "), rows, quote_ident(sink.relation), on_text, keep, fmt::join(unmatched, ", "));
  }

  // Writes, for each data file holding rows the input's keys match, a delete file with every
  // position deleted so far and the new ones; its earlier delete file ends with this snapshot.
  // The rows deleted.
  Result<std::uint64_t> replace_matched_rows(const LakeSinkSettings& sink, const LakeTableAt& old,
                                             const std::vector<LakeUpstreamColumn>& source) {
    if (sink.conflict_columns.empty()) return lake_write_refusal(fmt::format("{}: upsert needs at least one conflict column", sink.node_id));
    TRY_ASSIGN(std::string rows, lake_table_rows_select(old));
    const std::string src = quote_ident(sink.relation);
    std::string match;
    if (sink.mode == "merge") {
      std::vector<std::string> on;
      for (const std::string& k : sink.conflict_columns) on.push_back(fmt::format("r.{0} = s.{0}", quote_ident(k)));
      match = fmt::format("EXISTS (SELECT 1 FROM {} s WHERE {})", src, fmt::join(on, " AND "));
    } else {
      for (const std::string& k : sink.conflict_columns)
        if (std::none_of(source.begin(), source.end(), [&](const LakeUpstreamColumn& c) { return c.name == k; }))
          return lake_write_refusal(fmt::format("{}: the conflict column {} is not among the input's columns", sink.node_id, k));
      match = fmt::format("({}) IN (SELECT {} FROM {})", lake_quoted_list(sink.conflict_columns, "r."),
                          lake_quoted_list(sink.conflict_columns, ""), src);
    }
    const std::string staged = quote_ident("__sorbel_lake_deletes_" + sink.node_id);
    TRY_ASSIGN(auto counted, duckdb_query_json_rows(
                                 call_.ctx, call_.database,
                                 native_session_preamble(call_) +
                                     fmt::format("CREATE OR REPLACE TABLE {0} AS SELECT r.__f AS __f, r.__p AS __p FROM ({1}) r "
                                                 "WHERE {2}; SELECT __f, count(*) AS n FROM {0} GROUP BY __f ORDER BY __f;",
                                                 staged, rows, match)));
    std::uint64_t deleted = 0;
    for (const JsonValue& row : counted) {
      auto data_path = json_get_string(row.get(), "__f");
      if (!data_path) continue;
      const LakeDataFile* file = nullptr;
      std::string file_path;
      for (const LakeDataFile& f : old.rows.data_files) {
        if (!f.span.visible_at(old.snapshot)) continue;
        auto p = lake_file_path(old.place, f.path, f.path_relative);
        if (p && *p == *data_path) {
          file = &f;
          file_path = *p;
        }
      }
      if (!file) continue;
      const LakeDeleteFile* previous = nullptr;
      for (const LakeDeleteFile& d : old.rows.delete_files)
        if (d.data_file_id == file->id && d.span.visible_at(old.snapshot)) previous = &d;
      std::string positions = fmt::format("SELECT __p AS pos FROM {} WHERE __f = {}", staged, lake_lit(file_path));
      if (previous) {
        TRY_ASSIGN(std::string previous_path, lake_file_path(old.place, previous->path, previous->path_relative));
        positions += fmt::format(" UNION SELECT pos FROM {}", lake_parquet_read(lake_lit(previous_path)));
      }
      TRY_ASSIGN(std::string uuid, new_uuid_v4());
      const std::string name = lake_data_file_name(fmt::format("ducklake-{}-delete", uuid));
      // The delete file names its data file as other readers find it: in a lake in an object
      // store, by its location there.
      const std::string named_path = root_.store ? root_.store->location_of(file_path) : file_path;
      TRY_ASSIGN(LakeWrittenFile written,
                 lake_copy_parquet(call_, fmt::format("SELECT {} AS file_path, pos FROM ({}) ORDER BY pos", lake_lit(named_path), positions),
                              fs::path(old.place.folder) / name, "{file_path: 2147483546, pos: 2147483545}", root_.store.get()));
      files_.made(written, "");
      plan_.written.push_back(written.path);
      const std::int64_t id = plan_.next_file_id++;
      if (previous)
        plan_.statements.push_back(fmt::format("UPDATE ducklake_delete_file SET end_snapshot = {} WHERE delete_file_id = {}",
                                               plan_.snapshot, previous->id));
      plan_.statements.push_back(fmt::format(
          "INSERT INTO ducklake_delete_file (delete_file_id, table_id, begin_snapshot, end_snapshot, data_file_id, path, "
          "path_is_relative, format, delete_count, file_size_bytes, footer_size, encryption_key, partial_max) VALUES ({}, {}, "
          "{}, NULL, {}, {}, true, 'parquet', {}, {}, {}, NULL, NULL)",
          id, old.table.id, plan_.snapshot, file->id, lake_lit(name), written.rows, written.size, written.footer));
      const std::int64_t before = previous ? previous->delete_count : 0;
      deleted += written.rows - static_cast<std::uint64_t>(before);
    }
    (void)run_duckdb_cli(call_.ctx, call_.database, fmt::format("DROP TABLE IF EXISTS {};", staged), false);
    return deleted;
  }

  const NativeCall& call_;
  LakeCatalogDb& db_;
  std::set<std::string> swept_;  // the table folders whose leftovers were removed
  LakeCatalog& catalog_;
  LakeRoot root_;
  LakeCommitPlan plan_;
  std::int64_t schema_version_ = 0;
  std::vector<std::int64_t> schema_tables_;
  std::set<std::string> tables_written_;
  LakeTriedFiles& files_;
  LakeInputColumns& inputs_;
  std::vector<LakeUpstreamColumn> upstream_;  // the columns of the sink being added, as described
  std::int64_t base_ = 0;
  LakeCommitFootprint footprint_;
};

// A text as the batch a commit keeps writes it: JSON, a byte that is no UTF-8 replaced, so that
// the text read back compares equal to the one asked for.
std::string lake_batch_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr std::string_view kLakeBatchKey = "sorbel_batch";

// The batch a commit delivers, as its snapshot keeps it in commit_extra_info: the run's batch id,
// its pipeline and every node the commit writes (a publish group's members too), so that a later
// run can ask whether the batch landed (ducklake_batch_landed). None when the run holds no batch.
std::optional<std::string> lake_batch_info(const SinkBatch* batch, const std::vector<LakeSinkSettings>& sinks) {
  if (batch == nullptr) return std::nullopt;
  std::vector<std::string> nodes;
  for (const LakeSinkSettings& sink : sinks) nodes.push_back(lake_batch_text(sink.node_id));
  return fmt::format(R"({{"{}": {{"pipeline": {}, "batch": {}, "nodes": [{}]}}}})", kLakeBatchKey,
                     lake_batch_text(batch->pipeline), lake_batch_text(batch->id), fmt::join(nodes, ", "));
}

// Whether the commit_extra_info `info` of a snapshot keeps the batch `batch` of its node.
bool lake_info_keeps_batch(std::string_view info, const SinkBatch& batch) {
  const Json parsed = Json::parse(info, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto kept = parsed.find(kLakeBatchKey);
  if (kept == parsed.end() || !kept->is_object()) return false;
  auto same = [&](const char* key, std::string_view want) {
    const auto it = kept->find(key);
    return it != kept->end() && it->is_string() && lake_batch_text(it->get<std::string>()) == lake_batch_text(want);
  };
  if (!same("pipeline", batch.pipeline) || !same("batch", batch.id)) return false;
  const auto nodes = kept->find("nodes");
  if (nodes == kept->end() || !nodes->is_array()) return false;
  const std::string node = lake_batch_text(batch.node);
  return std::any_of(nodes->begin(), nodes->end(),
                     [&](const Json& n) { return n.is_string() && lake_batch_text(n.get<std::string>()) == node; });
}

// The data path a new catalog gets: the node's, else beside a file catalog "{file}.files/".
Result<std::string> lake_new_catalog_data_path(const DuckLakeCatalogPath& catalog, const LakeSinkSettings& sink) {
  std::string path(trim_view(sink.data_path));
  if (path.empty()) {
    if (catalog.host == DuckLakeCatalogHost::Postgres)
      return lake_write_refusal(fmt::format("{}: a new catalog in PostgreSQL needs a data path (the folder of its data files)",
                                       sink.node_id));
    path = catalog.target + ".files/";
  }
  if (lake_store_location(path)) return lake_store_url(path);
  LakeCatalog empty;
  TRY_ASSIGN(LakeRoot root, lake_data_root(empty, LakeNode{sink.node_id, sink.catalog_path, path}));
  return root.path;
}

}  // namespace

std::string lake_data_file_name(std::string_view stem) { return owned_file_name(stem, ".parquet"); }

namespace {

// The file names every row of the catalog names among its data files, delete files and files
// scheduled for deletion, of any snapshot; none when the catalog cannot be read.
std::optional<std::set<std::string>> lake_named_file_names(LakeCatalogDb& db) {
  auto named = db.select_many(lake_named_file_queries());
  if (!named) return std::nullopt;
  return lake_named_file_names_from(*named);
}

// The catalog's names that judge `unnamed`, the names of files of gone writers listed in a table
// folder: `named_before`, read with the catalog before the listing, when it holds every one of
// them (a name read earlier can only keep a file, which is always safe), with no visit;
// otherwise the names read now, after the listing, so that a commit a gone writer made after
// `named_before` was read is seen before any file is removed.
std::optional<std::set<std::string>> lake_names_judging(LakeCatalogDb& db, const std::vector<std::string>& unnamed,
                                                        const std::optional<std::set<std::string>>& named_before) {
  if (named_before &&
      std::all_of(unnamed.begin(), unnamed.end(), [&](const std::string& name) { return named_before->contains(name); }))
    return named_before;
  return lake_named_file_names(db);
}

}  // namespace

std::vector<fs::path> dead_unnamed_ducklake_files(LakeCatalogDb& db, const fs::path& folder,
                                                 const std::optional<std::set<std::string>>& named_before) {
  std::vector<fs::path> unnamed = dead_owned_files_in(folder, ".parquet");
  if (unnamed.empty()) return {};
  std::vector<std::string> unnamed_names;
  for (const fs::path& file : unnamed) unnamed_names.push_back(file.filename().string());
  const std::optional<std::set<std::string>> names = lake_names_judging(db, unnamed_names, named_before);
  if (!names) return {};  // a catalog that cannot be read might name any of them
  std::erase_if(unnamed, [&](const fs::path& file) { return names->contains(file.filename().string()); });
  return unnamed;
}

std::vector<std::string> dead_unnamed_ducklake_objects(LakeCatalogDb& db, LakeStoreFiles& store, const std::string& folder,
                                                       const std::optional<std::set<std::string>>& named_before) {
  auto listed = store.names_in(folder);
  if (!listed) return {};
  std::vector<std::string> unnamed;
  for (const std::string& name : *listed) {
    if (!name.ends_with(".parquet")) continue;
    const std::optional<WriterTag> writer = owned_file_writer(name);
    if (writer && writer_is_gone(*writer)) unnamed.push_back(name);
  }
  if (unnamed.empty()) return {};
  const std::optional<std::set<std::string>> names = lake_names_judging(db, unnamed, named_before);
  if (!names) return {};
  std::vector<std::string> out;
  std::string base = folder;
  if (!base.ends_with('/')) base += '/';
  for (const std::string& name : unnamed)
    if (!names->contains(name)) out.push_back(base + name);
  return out;
}

namespace {

// The host of the catalog a file holds, by its first bytes: a SQLite or a DuckDB database file;
// none for any other file.
std::optional<DuckLakeCatalogPath> lake_catalog_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[16] = {};
  if (!in.read(head, sizeof head)) return std::nullopt;
  if (std::string_view(head, 16) == std::string_view("SQLite format 3\0", 16))
    return DuckLakeCatalogPath{DuckLakeCatalogHost::SqliteFile, file.string(), "sqlite"};
  if (std::string_view(head + 8, 4) == "DUCK") return DuckLakeCatalogPath{DuckLakeCatalogHost::DuckDbFile, file.string(), ""};
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> dead_unnamed_ducklake_catalog_files(const EngineContext& ctx, const fs::path& catalog_file) {
  const std::optional<DuckLakeCatalogPath> catalog = lake_catalog_of_file(catalog_file);
  if (!catalog) return {};
  const std::string database;
  const PlanStage stage;
  const JsonValue settings;
  const NativeCall call{ctx, database, {}, stage, settings, {}, nullptr, nullptr, nullptr};
  auto db = LakeCatalogDb::open(call, *catalog, {}, false);
  if (!db) return {};
  auto loaded = load_lake_catalog_if_present(*db);
  if (!loaded || !*loaded) return {};
  const LakeCatalog& lake = **loaded;
  const std::string path_text = (catalog->prefix.empty() ? "" : catalog->prefix + ":") + catalog->target;
  auto root = lake_data_root(lake, LakeNode{"retention", path_text, ""});
  if (!root) return {};
  std::set<std::string> folders;
  for (const LakeTable& table : lake.tables)
    for (const LakeSchema& schema : lake.schemas)
      if (schema.id == table.schema_id)
        if (auto place = lake_table_folder(*root, schema, table)) folders.insert(place->folder);
  std::vector<fs::path> out;
  for (const std::string& folder : folders)
    for (fs::path& left : dead_unnamed_ducklake_files(*db, folder)) out.push_back(std::move(left));
  return out;
}

Result<std::optional<bool>> ducklake_batch_landed(const NativeCall& call, const SinkBatch& batch) {
  const Json& s = call.settings.get();
  const LakeSinkSettings sink = lake_sink_settings(s.contains("sink") ? s["sink"] : Json::object());
  const DuckLakeCatalogPath catalog = ducklake_catalog_path(sink.catalog_path);
  std::error_code ec;
  if (catalog.host != DuckLakeCatalogHost::Postgres && !fs::exists(catalog.target, ec)) return std::optional<bool>(false);
  TRY_ASSIGN(LakeCatalogDb db, LakeCatalogDb::open(call, catalog, sink.metadata_schema, false));
  TRY_ASSIGN(const bool present, lake_catalog_exists(db));
  if (!present) return std::optional<bool>(false);
  // Narrowed by the host with patterns every host reads alike; the batch itself is matched here.
  std::string where = fmt::format("commit_extra_info LIKE {}", lake_lit(fmt::format("%\"{}\"%", kLakeBatchKey)));
  if (std::all_of(batch.id.begin(), batch.id.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':'; }))
    where += fmt::format(" AND commit_extra_info LIKE {}", lake_lit(fmt::format("%{}%", batch.id)));
  const std::string_view columns[] = {"commit_extra_info"};
  TRY_ASSIGN(const std::vector<LakeRow> rows,
             db.select(fmt::format("SELECT commit_extra_info FROM ducklake_snapshot_changes WHERE {}", where), columns));
  for (const LakeRow& row : rows)
    if (!row.empty() && row[0] && lake_info_keeps_batch(*row[0], batch)) return std::optional<bool>(true);
  return std::optional<bool>(false);
}

std::vector<std::string> lake_catalog_ddl(const std::string& data_path, const std::string& now_text,
                                          const std::string& schema_uuid) {
  std::vector<std::string> out = {
      "CREATE TABLE ducklake_metadata (\"key\" VARCHAR NOT NULL, \"value\" VARCHAR NOT NULL, \"scope\" VARCHAR, scope_id BIGINT)",
      "CREATE TABLE ducklake_snapshot (snapshot_id BIGINT PRIMARY KEY, snapshot_time TIMESTAMP WITH TIME ZONE, schema_version "
      "BIGINT, next_catalog_id BIGINT, next_file_id BIGINT)",
      "CREATE TABLE ducklake_snapshot_changes (snapshot_id BIGINT PRIMARY KEY, changes_made VARCHAR, author VARCHAR, "
      "commit_message VARCHAR, commit_extra_info VARCHAR)",
      "CREATE TABLE ducklake_schema (schema_id BIGINT PRIMARY KEY, schema_uuid UUID, begin_snapshot BIGINT, end_snapshot BIGINT, "
      "schema_name VARCHAR, path VARCHAR, path_is_relative BOOLEAN)",
      "CREATE TABLE ducklake_table (table_id BIGINT, table_uuid UUID, begin_snapshot BIGINT, end_snapshot BIGINT, schema_id "
      "BIGINT, table_name VARCHAR, path VARCHAR, path_is_relative BOOLEAN)",
      "CREATE TABLE ducklake_view (view_id BIGINT, view_uuid UUID, begin_snapshot BIGINT, end_snapshot BIGINT, schema_id BIGINT, "
      "view_name VARCHAR, dialect VARCHAR, \"sql\" VARCHAR, column_aliases VARCHAR)",
      "CREATE TABLE ducklake_tag (object_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT, \"key\" VARCHAR, \"value\" "
      "VARCHAR)",
      "CREATE TABLE ducklake_column_tag (table_id BIGINT, column_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT, \"key\" "
      "VARCHAR, \"value\" VARCHAR)",
      "CREATE TABLE ducklake_data_file (data_file_id BIGINT PRIMARY KEY, table_id BIGINT, begin_snapshot BIGINT, end_snapshot "
      "BIGINT, file_order BIGINT, path VARCHAR, path_is_relative BOOLEAN, file_format VARCHAR, record_count BIGINT, "
      "file_size_bytes BIGINT, footer_size BIGINT, row_id_start BIGINT, partition_id BIGINT, encryption_key VARCHAR, "
      "mapping_id BIGINT, partial_max BIGINT)",
      "CREATE TABLE ducklake_delete_file (delete_file_id BIGINT PRIMARY KEY, table_id BIGINT, begin_snapshot BIGINT, "
      "end_snapshot BIGINT, data_file_id BIGINT, path VARCHAR, path_is_relative BOOLEAN, format VARCHAR, delete_count BIGINT, "
      "file_size_bytes BIGINT, footer_size BIGINT, encryption_key VARCHAR, partial_max BIGINT)",
      "CREATE TABLE ducklake_column (column_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT, table_id BIGINT, column_order "
      "BIGINT, column_name VARCHAR, column_type VARCHAR, initial_default VARCHAR, default_value VARCHAR, nulls_allowed BOOLEAN, "
      "parent_column BIGINT, default_value_type VARCHAR, default_value_dialect VARCHAR)",
      "CREATE TABLE ducklake_table_stats (table_id BIGINT, record_count BIGINT, next_row_id BIGINT, file_size_bytes BIGINT)",
      "CREATE TABLE ducklake_table_column_stats (table_id BIGINT, column_id BIGINT, contains_null BOOLEAN, contains_nan BOOLEAN, "
      "min_value VARCHAR, max_value VARCHAR, extra_stats VARCHAR)",
      "CREATE TABLE ducklake_partition_info (partition_id BIGINT, table_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT)",
      "CREATE TABLE ducklake_partition_column (partition_id BIGINT, table_id BIGINT, partition_key_index BIGINT, column_id "
      "BIGINT, \"transform\" VARCHAR)",
      "CREATE TABLE ducklake_file_partition_value (data_file_id BIGINT, table_id BIGINT, partition_key_index BIGINT, "
      "partition_value VARCHAR)",
      "CREATE TABLE ducklake_files_scheduled_for_deletion (data_file_id BIGINT, path VARCHAR, path_is_relative BOOLEAN, "
      "schedule_start TIMESTAMP WITH TIME ZONE)",
      "CREATE TABLE ducklake_inlined_data_tables (table_id BIGINT, table_name VARCHAR, schema_version BIGINT)",
      "CREATE TABLE ducklake_column_mapping (mapping_id BIGINT, table_id BIGINT, \"type\" VARCHAR)",
      "CREATE TABLE ducklake_name_mapping (mapping_id BIGINT, column_id BIGINT, source_name VARCHAR, target_field_id BIGINT, "
      "parent_column BIGINT, is_partition BOOLEAN)",
      "CREATE TABLE ducklake_schema_versions (begin_snapshot BIGINT, schema_version BIGINT, table_id BIGINT)",
      "CREATE TABLE ducklake_macro (schema_id BIGINT, macro_id BIGINT, macro_name VARCHAR, begin_snapshot BIGINT, end_snapshot "
      "BIGINT)",
      "CREATE TABLE ducklake_macro_impl (macro_id BIGINT, impl_id BIGINT, dialect VARCHAR, \"sql\" VARCHAR, \"type\" VARCHAR)",
      "CREATE TABLE ducklake_macro_parameters (macro_id BIGINT, impl_id BIGINT, column_id BIGINT, parameter_name VARCHAR, "
      "parameter_type VARCHAR, default_value VARCHAR, default_value_type VARCHAR)",
      "CREATE TABLE ducklake_sort_info (sort_id BIGINT, table_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT)",
      "CREATE TABLE ducklake_sort_expression (sort_id BIGINT, table_id BIGINT, sort_key_index BIGINT, expression VARCHAR, "
      "dialect VARCHAR, sort_direction VARCHAR, null_order VARCHAR)",
      "CREATE TABLE ducklake_file_column_stats (data_file_id BIGINT, table_id BIGINT, column_id BIGINT, column_size_bytes "
      "BIGINT, value_count BIGINT, null_count BIGINT, min_value VARCHAR, max_value VARCHAR, contains_nan BOOLEAN, extra_stats "
      "VARCHAR)",
      "CREATE TABLE ducklake_file_variant_stats (data_file_id BIGINT, table_id BIGINT, column_id BIGINT, variant_path VARCHAR, "
      "shredded_type VARCHAR, column_size_bytes BIGINT, value_count BIGINT, null_count BIGINT, min_value VARCHAR, max_value "
      "VARCHAR, contains_nan BOOLEAN, extra_stats VARCHAR)",
  };
  out.push_back(fmt::format("INSERT INTO ducklake_metadata (\"key\", \"value\", \"scope\", scope_id) VALUES ('version', '{}', "
                            "NULL, NULL), ('created_by', 'Sorbel', NULL, NULL), ('data_path', {}, NULL, NULL), ('encrypted', "
                            "'false', NULL, NULL)",
                            kLakeFormatVersion, lake_lit(data_path)));
  out.push_back(fmt::format("INSERT INTO ducklake_snapshot (snapshot_id, snapshot_time, schema_version, next_catalog_id, "
                            "next_file_id) VALUES (0, {}, 0, 1, 0)",
                            lake_lit(now_text)));
  out.push_back("INSERT INTO ducklake_snapshot_changes (snapshot_id, changes_made, author, commit_message, commit_extra_info) "
                "VALUES (0, 'created_schema:\"main\"', NULL, NULL, NULL)");
  out.push_back(fmt::format("INSERT INTO ducklake_schema (schema_id, schema_uuid, begin_snapshot, end_snapshot, schema_name, path, "
                            "path_is_relative) VALUES (0, {}, 0, NULL, 'main', 'main/', true)",
                            lake_lit(schema_uuid)));
  return out;
}

namespace {

Result<LakeWriteResult> write_lake_tables_with(const NativeCall& call, const std::vector<LakeSinkSettings>& sinks,
                                               const std::function<void()>& committing, std::string* refused_node,
                                               const std::shared_ptr<LakeStoreFiles>& store) {
  LakeWriteResult result;
  const LakeSinkSettings& first = sinks.front();
  const DuckLakeCatalogPath catalog_path = ducklake_catalog_path(first.catalog_path);
  TRY_ASSIGN(LakeCatalogDb db, LakeCatalogDb::open(call, catalog_path, first.metadata_schema, true));
  LakeInputColumns inputs(call, sinks);
  std::vector<LakeTableName> written;
  for (const LakeSinkSettings& sink : sinks) written.push_back({sink.schema, sink.table});
  TRY_ASSIGN(std::optional<LakeCatalog> loaded, load_lake_catalog_for_write(db, written));
  if (!loaded) {
    TRY_ASSIGN(std::string data_path, lake_new_catalog_data_path(catalog_path, first));
    TRY_ASSIGN(std::string uuid, new_uuid_v4());
    // Another writer may have made the catalog meanwhile; its catalog is then the one written.
    if (auto made = db.transact(lake_catalog_ddl(data_path, lake_time_text(lake_now_us()), uuid)); !made) {
      TRY_ASSIGN(bool made_by_another, lake_catalog_exists(db));
      if (!made_by_another) return std::unexpected(made.error());
    }
  }
  // A commit another writer beat is tried again against the newer snapshot when nothing the
  // other commit changed conflicts with it, a bounded number of times within a time limit.
  constexpr int kLakeCommitTries = 20;
  constexpr auto kLakeCommitRetryLimit = std::chrono::minutes(2);
  const auto retry_limit = std::chrono::steady_clock::now() + kLakeCommitRetryLimit;
  LakeTriedFiles files;
  if (store) files.in_store(store);
  const std::optional<std::string> batch_info = lake_batch_info(call.batch, sinks);
  for (int attempt = 1;; ++attempt) {
    // The catalog as read at the start serves the first try; each later one reads it anew.
    if (!loaded) {
      TRY_ASSIGN(loaded, load_lake_catalog_for_write(db, written));
    }
    if (!loaded) return lake_write_refusal("the catalog's tables are gone");
    LakeCatalog catalog = std::move(*loaded);
    loaded.reset();
    if (catalog.version != kLakeFormatVersion)
      return lake_write_refusal(fmt::format("the catalog is DuckLake {}; the engine's own layer writes DuckLake {} catalogs only "
                                            "(migrate it with DuckDB's ducklake extension)",
                                            catalog.version, kLakeFormatVersion));
    if (!catalog.current()) return lake_write_refusal("the catalog has no snapshot");
    TRY_ASSIGN(LakeRoot root, lake_write_root(catalog, LakeNode{first.node_id, first.catalog_path, first.data_path, store}));
    LakeCommit commit(call, db, catalog, root, files, inputs);
    result.rows.clear();
    for (const LakeSinkSettings& sink : sinks) {
      if (call.ctx.cancelled()) return std::unexpected(EngineError::cancelled());
      Result<std::uint64_t> rows = commit.add(sink);
      if (!rows) {
        if (refused_node && rows.error().kind() != ErrorKind::Cancelled) *refused_node = sink.node_id;
        return std::unexpected(std::move(rows).error());
      }
      result.rows.push_back(*rows);
    }
    if (call.ctx.cancelled()) return std::unexpected(EngineError::cancelled());
    if (committing) committing();
    test_fault_point("lake-commit");
    TRY_ASSIGN(const std::optional<std::int64_t> snapshot, commit.commit(batch_info));
    if (snapshot) {
      result.snapshot = *snapshot;
      return result;
    }
    // Another writer committed first: what it changed decides whether this commit may follow it.
    const std::string_view columns[] = {"snapshot_id", "changes_made"};
    TRY_ASSIGN(auto later, db.select(fmt::format("SELECT snapshot_id, changes_made FROM ducklake_snapshot_changes WHERE "
                                                 "snapshot_id > {} ORDER BY snapshot_id",
                                                 commit.base()),
                                     columns));
    for (const LakeRow& row : later)
      if (auto entry = lake_conflicting_change(commit.footprint(), row[1].value_or(std::string())))
        return std::unexpected(EngineError::query(fmt::format(
            "ducklake: another writer committed first; nothing was written (its snapshot {} made the change {}, which "
            "conflicts with this write)",
            row[0].value_or(std::string()), *entry)));
    if (attempt >= kLakeCommitTries || std::chrono::steady_clock::now() >= retry_limit)
      return std::unexpected(EngineError::query(
          fmt::format("ducklake: another writer committed first; nothing was written (other writers committed before each of "
                      "{} tries)",
                      attempt)));
  }
}

}  // namespace

Result<LakeWriteResult> write_lake_tables(const NativeCall& call, const std::vector<LakeSinkSettings>& sinks,
                                          const std::function<void()>& committing, std::string* refused_node) {
  if (sinks.empty()) return LakeWriteResult{};
  const LakeSinkSettings& first = sinks.front();
  // A data path in an object store: the files go up to the store, through a mirror in the run's
  // folder, and a message names the store's location, never the mirror's.
  TRY_ASSIGN(const std::shared_ptr<LakeStoreFiles> store, lake_node_store(call, first.node_id, first.store, first.data_path));
  Result<LakeWriteResult> written = write_lake_tables_with(call, sinks, committing, refused_node, store);
  if (!written && store) return std::unexpected(store->shown(std::move(written).error()));
  return written;
}

LakeWrittenFile lake_written_file(const Json& row, const fs::path& path) {
  LakeWrittenFile out;
  out.path = path;
  out.rows = static_cast<std::uint64_t>(lake_stat_int(row, "count").value_or(0));
  out.size = lake_stat_int(row, "file_size_bytes").value_or(0);
  out.footer = lake_stat_int(row, "footer_size_bytes").value_or(0);
  if (auto it = row.find("column_statistics"); it != row.end() && it->is_object()) {
    for (const auto& [key, stats] : it->items()) {
      if (!stats.is_object()) continue;
      LakeColumnFileStats c;
      // A bound holding NUL cannot be a catalog text (SQL text ends at it, PostgreSQL refuses it):
      // it is left unknown, which readers take as no bound.
      auto bound = [&](const char* which) -> std::optional<std::string> {
        auto text = json_get_string(stats, which);
        if (text && text->find('\0') != std::string::npos) return std::nullopt;
        return text;
      };
      c.min = bound("min");
      c.max = bound("max");
      c.null_count = lake_stat_int(stats, "null_count");
      c.value_count = lake_stat_int(stats, "num_values");
      c.size = lake_stat_int(stats, "column_size_bytes");
      if (auto nan = json_get_string(stats, "has_nan")) c.has_nan = lake_bool(*nan);
      out.columns[key] = std::move(c);
    }
  }
  return out;
}

void lake_file_column_stats_rows(std::int64_t table_id, const std::vector<const LakeColumn*>& columns,
                                 std::int64_t data_file_id, const LakeWrittenFile& file, std::vector<std::string>& out) {
  for (const LakeColumn* c : columns) {
    if (c->parent) continue;
    auto it = file.columns.find(quote_ident(c->name));
    if (it == file.columns.end()) {
      out.push_back(fmt::format("INSERT INTO ducklake_file_column_stats (data_file_id, table_id, column_id, column_size_bytes, "
                                "value_count, null_count, min_value, max_value, contains_nan, extra_stats) VALUES ({}, {}, {}, "
                                "NULL, {}, NULL, NULL, NULL, NULL, NULL)",
                                data_file_id, table_id, c->id, file.rows));
      continue;
    }
    const LakeColumnFileStats& s = it->second;
    out.push_back(fmt::format(
        "INSERT INTO ducklake_file_column_stats (data_file_id, table_id, column_id, column_size_bytes, value_count, null_count, "
        "min_value, max_value, contains_nan, extra_stats) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, NULL)",
        data_file_id, table_id, c->id, s.size ? std::to_string(*s.size) : "NULL",
        s.value_count ? std::to_string(*s.value_count) : std::to_string(file.rows),
        s.null_count ? std::to_string(*s.null_count) : "NULL", lake_opt_lit(s.min), lake_opt_lit(s.max),
        s.has_nan ? lake_bool_lit(*s.has_nan) : std::string("NULL")));
  }
}

}  // namespace sorbel

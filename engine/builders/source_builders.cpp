/*
 * Maps source node ids to functions that write the SQL reading that source. The table pairs each
 * id with an adapter, and the adapters bring builders of differing signatures and error types to
 * the one shape the table needs. Cloud ids share one path: the id becomes a storage kind, the
 * properties become a URL and a format, and the format picks the file reader. The artifact, model
 * card and DuckLake change queries are written here as well; the other readers come from included
 * headers. No state is kept between calls.
 */
#include "engine/base/reach/stage_reach.h"
#include "engine/base/reach/stage_scan.h"
#include "engine/builders/source_builders.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/builders/builder_groups.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/delimited_read.h"
#include "engine/base/sql/text.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/db_readers.h"
#include "engine/readers/excel_reader.h"
#include "engine/readers/file_readers.h"
#include "engine/readers/json_depth.h"
#include "engine/base/text.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

namespace {

std::string_view scheme_prefix(std::string_view kind) {
  if (kind == "s3") return "s3://";
  if (kind == "gcs") return "gs://";
  if (kind == "azureblob") return "az://";
  return "https://";
}

std::string object_url_of(std::string_view kind, const Json& props) {
  // The presence of `path` decides, not its content: an empty `path` hides `url`, and the search
  // moves on to the bucket.
  std::optional<std::string> direct = find_prop(props, "path") ? json_get_string(props, "path")
                                                                         : json_get_string(props, "url");
  if (direct && !direct->empty()) return *direct;
  if (auto bucket = json_get_string(props, "bucket"); bucket && !bucket->empty()) {
    std::string_view key_view;
    std::string key = json_get_string(props, "key").value_or("");
    key_view = key;
    while (key_view.starts_with('/')) key_view.remove_prefix(1);
    return fmt::format("{}{}/{}", scheme_prefix(kind), *bucket, key_view);
  }
  return {};
}

// A stated format wins over the file extension. JSON shape words such as "jsonl" collapse to
// "json", and any other word is returned unchecked, so the caller has to reject unknown ones.
// Without a stated format the lower-cased URL ending decides: "DATA.PQ" is parquet, and an ending
// that is not listed is read as csv.
std::string cloud_format_of(const Json& props, const std::string& url) {
  std::string word = spelled_as(select_spelling("src.s3", "format"), json_get_string(props, "format").value_or(""));
  for (std::string_view shape : {"array", "jsonl", "ndjson", "newline_delimited", "object", "unstructured"})
    if (word == shape) return "json";
  if (!word.empty()) return word;
  std::string l = ascii_lower(url);
  if (l.ends_with(".parquet") || l.ends_with(".pq")) return "parquet";
  if (l.ends_with(".json") || l.ends_with(".jsonl") || l.ends_with(".ndjson")) return "json";
  if (l.ends_with(".tsv")) return "tsv";
  return "csv";
}

using builders::BuildResult;


// Taking the builder as a template argument makes each instantiation an ordinary function, whose
// address can stand in the constexpr table. This form suits builders that return only SQL text and
// have no error to report.
template <std::string (*F)(const Json&)>
BuildResult plain(std::string_view, const Json& p, const NodeInputs&, const std::vector<Column>&, bool) {
  return F(p);
}

// The same adapter for builders that can fail; their error text passes through unchanged.
template <std::expected<std::string, std::string> (*F)(const Json&)>
BuildResult outcome(std::string_view, const Json& p, const NodeInputs&, const std::vector<Column>&, bool) {
  return F(p);
}

// Table entries report errors as plain text, so the structured error is flattened to its display
// form here.
BuildResult cloud_branch(std::string_view id, const Json& p, const NodeInputs&, const std::vector<Column>& d, bool) {
  auto sql = build_cloud_source_sql(cloud_storage_kind(id), p, d);
  if (!sql) return std::unexpected(sql.error().display());
  return *sql;
}

// The id is passed on because one function serves all the database entries and has nothing else to
// tell them apart by.
BuildResult db_branch(std::string_view id, const Json& p, const NodeInputs&, const std::vector<Column>&, bool) {
  return build_db_source_sql(id, p);
}

BuildResult json_branch(std::string_view, const Json& p, const NodeInputs&, const std::vector<Column>& d, bool) {
  return build_json_source_sql(p, d);
}

BuildResult excel_branch(std::string_view, const Json& p, const NodeInputs&, const std::vector<Column>& d, bool) {
  auto sql = excel_source_sql(p, d);
  if (!sql) return std::unexpected(sql.error().display());
  return *sql;
}

// An id missing from this table has no source builder here. The entries have static storage, so
// the span handed out below stays valid for the whole run.
constexpr builders::BuilderEntry kSources[] = {
    {"src.parquet", plain<build_parquet_read_sql>},
    {"src.json", json_branch},
    {"src.jsonl", json_branch},
    {"src.sqlite", outcome<build_sqlite_source_sql>},
    {"src.duckdb", outcome<build_duckdb_source_sql>},
    {"src.ducklake.diff", plain<build_ducklake_diff_sql>},
    {"src.s3", cloud_branch},
    {"src.gcs", cloud_branch},
    {"src.azureblob", cloud_branch},
    {"src.http", cloud_branch},
    {"src.minio", cloud_branch},
    {"src.r2", cloud_branch},
    {"src.b2", cloud_branch},
    {"src.postgres", db_branch},
    {"src.cockroach", db_branch},
    {"src.mysql", db_branch},
    {"src.mariadb", db_branch},
    {"src.motherduck", db_branch},
    {"src.ducklake", db_branch},
    {"src.pgvector", db_branch},
    {"src.redshift", db_branch},
    {"src.bigquery", db_branch},
    {"src.quack", db_branch},
    {"src.avro", plain<build_avro_read_sql>},
    {"src.excel", excel_branch},
    {"src.inline", plain<build_inline_source_sql>},
    {"src.filelist", outcome<build_filelist_sql>},
    {"src.artifact", plain<build_artifact_sql>},
    {"src.iceberg", outcome<build_iceberg_read_sql>},
    {"src.delta", plain<build_delta_read_sql>},
    {"src.spatial", plain<build_spatial_read_sql>},
    {"src.gdb", plain<build_gdb_read_sql>},
    {"src.huggingface", plain<build_hf_read_sql>},
    {"src.model", outcome<build_model_card_sql>},
};

// ASCII letters, digits, "-", "." and "_" stay; a model name cannot leave its folder.
std::string card_segment(std::string_view s) {
  // Works byte by byte, so a character outside ASCII gives one underscore for each of its UTF-8
  // bytes: "é" becomes "__", and "a/b" becomes "a_b".
  std::string out;
  for (char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    out += keep ? c : '_';
  }
  return out;
}

}  // namespace

std::string cloud_object_url(std::string_view storage_kind, const Json& props) {
  return object_url_of(storage_kind, props);
}

std::string cloud_source_format(const Json& props, std::string_view url) {
  return cloud_format_of(props, std::string(url));
}

std::string cloud_storage_kind(std::string_view id) {
  if (id == "src.minio" || id == "src.r2" || id == "src.b2") return "s3";
  if (id.starts_with("src.")) id.remove_prefix(4);
  return std::string(id);
}

Result<std::string> build_cloud_source_sql(std::string_view kind, const Json& props,
                                           const std::vector<Column>& declared) {
  const std::string url = object_url_of(kind, props);
  const std::string format = cloud_format_of(props, url);
  // The trimmed lower-case form drives every decision below, while `format` keeps the author's
  // spelling for the error messages.
  const std::string f = ascii_lower(trim_view(format));
  // Avro and ORC pass this test on purpose: they are recognised but refused further down with a
  // message of their own.
  if (f != "csv" && f != "tsv" && f != "json" && f != "parquet" && f != "avro" && f != "orc")
    return unsupported_error(fmt::format(
        "Cloud source format '{}' is not recognised. Use parquet, json, csv or tsv for the container, or a JSON "
        "shape (array, jsonl, object) which selects JSON.",
        format));
  Json copy = props;
  // The file readers are given the properties, not the URL, so the resolved address has to replace
  // `path`; otherwise a bucket and key pair would never reach them. The caller's properties stay
  // untouched.
  if (copy.is_object()) copy["path"] = url;
  // Encoding matters only for delimited text, and it is checked before any SQL is built so that
  // the refusal reaches the author as an unsupported-feature error.
  if (f == "csv" || f == "tsv")
    if (auto refusal = csv_encoding_refusal(copy)) return unsupported_error(*refusal);
  if (f == "parquet") return build_parquet_read_sql(copy);
  if (f == "json") return build_json_read_sql(copy);
  if (f == "avro" || f == "orc")
    return unsupported_error(fmt::format(
        "Cloud source format '{}' is not supported (use Parquet, JSON, CSV, or TSV; for Avro use a local "
        "src.avro source)",
        format));
  // Only csv and tsv can reach this point. Their builders report plain text, which is wrapped as a
  // configuration error to fit the Result type.
  auto sql = f == "tsv" ? build_tsv_source_sql(copy, declared) : build_csv_source_sql(copy, declared);
  if (!sql) return config_error(sql.error());
  return *sql;
}

std::string build_artifact_sql(const Json& props) {
  std::string folder = json_get_string(props, "path").value_or("");
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  std::string glob(trim_view(json_get_string(props, "glob").value_or("")));
  if (glob.empty()) glob = "*";
  std::string pattern;
  // With an error code, the file test returns false on failure instead of throwing, so a path that
  // cannot be examined is treated as a folder.
  std::error_code ec;
  if (folder.empty()) pattern = glob;
  else if (std::filesystem::is_regular_file(folder, ec)) pattern = folder;
  else if (prop_bool(props, "recursive", false)) pattern = fmt::format("{}/**/{}", folder, glob);
  else pattern = fmt::format("{}/{}", folder, glob);
  // The sha256 column exists either way, as a typed NULL when hashing is off, so the result's
  // columns do not depend on the option.
  const char* hash = prop_bool(props, "hash", false) ? "sha256(content) AS sha256"
                                                                : "CAST(NULL AS VARCHAR) AS sha256";
  // The type comes from the file name's last extension, not from the content: "scan.PDF" is
  // application/pdf, while "a.tar.gz" and a name without an extension fall to
  // application/octet-stream.
  constexpr std::string_view kMediaType =
      "CASE lower(regexp_extract(filename, '\\.([A-Za-z0-9]+)$', 1)) WHEN 'pdf' THEN 'application/pdf' WHEN "
      "'png' THEN 'image/png' WHEN 'jpg' THEN 'image/jpeg' WHEN 'jpeg' THEN 'image/jpeg' WHEN 'tif' THEN "
      "'image/tiff' WHEN 'tiff' THEN 'image/tiff' WHEN 'zip' THEN 'application/zip' WHEN 'json' THEN "
      "'application/json' WHEN 'xml' THEN 'application/xml' WHEN 'csv' THEN 'text/csv' WHEN 'txt' THEN "
      "'text/plain' WHEN 'html' THEN 'text/html' WHEN 'htm' THEN 'text/html' WHEN 'parquet' THEN "
      "'application/vnd.apache.parquet' ELSE 'application/octet-stream' END";
  return fmt::format(
      "SELECT filename AS uri, parse_filename(filename) AS name, {} AS media_type, size AS size_bytes, {}, "
      "last_modified AS modified_at FROM read_blob({})",
      kMediaType, hash, file_literal(pattern, ReachAccess::Read, "path", ReachShape::Pattern));
}

// Reads one JSON card at folder/name/version.json. Path "models/" and model "churn@3" give
// "models/churn/3.json"; plain "churn" gives "models/churn/latest.json".
std::expected<std::string, std::string> build_model_card_sql(const Json& props) {
  std::string folder(trim_view(json_get_string(props, "path").value_or("")));
  if (folder.empty()) folder = "models";
  std::string model(trim_view(json_get_string(props, "model").value_or("")));
  if (model.empty())
    return std::unexpected(
        std::string("Model needs a model to read, as name or name@version (name@latest reads the current one)"));
  std::string name = model, version = "latest";
  // The first "@" splits the text, so "a@b@c" has version "b@c". The split counts only when both
  // sides are non-blank; otherwise the whole text stays the name and the version stays "latest".
  if (auto at = model.find('@'); at != std::string::npos) {
    std::string_view n = trim_view(std::string_view(model).substr(0, at));
    std::string_view v = trim_view(std::string_view(model).substr(at + 1));
    if (!n.empty() && !v.empty()) {
      name = std::string(n);
      version = std::string(v);
    }
  }
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // Backslashes become slashes so that the card path uses one separator throughout.
  for (char& c : folder)
    if (c == '\\') c = '/';
  std::string card = fmt::format("{}/{}/{}.json", folder, card_segment(name), card_segment(version));
  return scan_select(ScanReader::Json, "read_json_auto", "*", card, file_literal(card, ReachAccess::Read, "path"), true);
}

// The catalog name is fixed, so a DuckLake catalog must be attached as sorbel_src when the query
// runs. Schema and table stand inside quotes and are therefore escaped, while the versions are
// numbers and go in bare.
std::string build_ducklake_diff_sql(const Json& props) {
  auto schema = json_get_string(props, "schema");
  if (!schema || schema->empty()) schema = "main";
  std::string table = json_get_string(props, "table").value_or("");
  return fmt::format("SELECT * FROM ducklake_table_changes('sorbel_src', '{}', '{}', {}, {})",
                     escape_sql_literal(*schema), escape_sql_literal(table), prop_unicode_u64_or_zero(props, "fromVersion"),
                     prop_unicode_u64_or_zero(props, "toVersion"));
}

namespace builders {

std::span<const BuilderEntry> source_builder_table() { return kSources; }

}  // namespace builders
}  // namespace sorbel

/*
 * Splits a DuckLake catalog path into prefix, target and kind of host, and declares the files,
 * folders and servers that an attachment of it reaches. ducklake_catalog_path does the splitting
 * and the other functions build on its result, so a new prefix is recognised there first. The
 * catalog and its data folder are declared by separate calls, since the data may lie elsewhere.
 */
#include "engine/readers/ducklake_catalog.h"

#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/connection_reach.h"

namespace sorbel {

namespace {

// `word` must be given in lower case, as only `text` is folded. The size check comes first so that
// the colon's index is within the text.
bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() <= word.size() || text[word.size()] != ':') return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// "name:" at the start, the name a letter and one or more letters or digits ("s3"; a single
// letter is a Windows drive).
std::optional<std::string> scheme_word(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t n = 0;
  while (n < text.size() && (letter(text[n]) || (n > 0 && text[n] >= '0' && text[n] <= '9'))) ++n;
  if (n < 2 || n >= text.size() || text[n] != ':') return std::nullopt;
  std::string word(text.substr(0, n));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

}  // namespace

DuckLakeCatalogPath ducklake_catalog_path(std::string_view path) {
  DuckLakeCatalogPath out;
  // Nine characters are the eight letters of "ducklake" and the colon.
  if (starts_with_word(path, "ducklake")) path.remove_prefix(9);
  auto word = scheme_word(path);
  // Without a scheme the whole text is the target, the prefix stays empty and `host` keeps its
  // initial value.
  if (!word) {
    out.target = std::string(path);
    return out;
  }
  out.prefix = *word;
  std::string_view rest = path.substr(word->size() + 1);
  out.target = std::string(rest);
  if (*word == "sqlite") out.host = DuckLakeCatalogHost::SqliteFile;
  else if (*word == "postgres") out.host = DuckLakeCatalogHost::Postgres;
  else if (*word == "duckdb" && !rest.starts_with("//")) out.host = DuckLakeCatalogHost::DuckDbFile;
  else out.host = DuckLakeCatalogHost::Other;
  return out;
}

std::optional<std::string> ducklake_catalog_file(std::string_view path) {
  DuckLakeCatalogPath catalog = ducklake_catalog_path(path);
  if (catalog.host != DuckLakeCatalogHost::DuckDbFile && catalog.host != DuckLakeCatalogHost::SqliteFile)
    return std::nullopt;
  if (catalog.target.empty() || catalog.target.find("://") != std::string::npos) return std::nullopt;
  return catalog.target;
}

void declare_ducklake_catalog(std::string_view path, ReachAccess access, std::string_view property) {
  const DuckLakeCatalogPath catalog = ducklake_catalog_path(path);
  switch (catalog.host) {
    case DuckLakeCatalogHost::DuckDbFile:
    case DuckLakeCatalogHost::SqliteFile:
      declare_table_path(catalog.target, access, ReachShape::File, property, ReachTable::DuckLakeCatalog);
      return;
    case DuckLakeCatalogHost::Postgres:
      declare_libpq_reach(libpq_keywords(catalog.target, property).keywords);
      return;
    case DuckLakeCatalogHost::Other: break;
  }
  // Other covers both servers and stores, so the prefix decides. For "md" and "motherduck" the
  // target plays no part, since the address is fixed.
  if (catalog.prefix == "mysql") {
    declare_mysql_reach(mysql_keywords(catalog.target, property).keywords);
  } else if (catalog.prefix == "md" || catalog.prefix == "motherduck") {
    declare_host(kMotherDuckAddress, property, "environment");
  } else {
    // A file in a store ("s3://..."), named whole: the prefix is its scheme.
    std::string_view whole = path;
    if (whole.size() > 9 && ascii_lower(whole.substr(0, 9)) == "ducklake:") whole.remove_prefix(9);
    declare_path(whole, access, ReachShape::File, property);
  }
}

// Both places that can name the folder are declared when both are set; the default folder counts
// only when neither names one.
void declare_ducklake_data_folder(const Json& props, std::string_view path, ReachAccess access) {
  bool named = false;
  if (auto data = prop_trimmed_text(props, "dataPath")) {
    declare_table_path(*data, access, ReachShape::Folder, "dataPath", ReachTable::DuckLakeData);
    named = true;
  }
  // The ATTACH's own DATA_PATH option, as the node's attachment options may give it.
  for (const auto& [name, value] : prop_key_value_pairs(props, "attachOptions")) {
    // Option names match in any case and with spaces around them; a blank value does not count as
    // naming a folder.
    if (ascii_lower(trim_view(name)) != "data_path" || trim_view(value).empty()) continue;
    declare_table_path(trim_view(value), access, ReachShape::Folder, "attachOptions", ReachTable::DuckLakeData);
    named = true;
  }
  if (named) return;
  // The default folder sits beside the catalog file: "ducklake:sqlite:meta.db" gives
  // "meta.db.files". A catalog that is not a local file declares nothing here.
  if (auto file = ducklake_catalog_file(path))
    declare_table_path(*file + ".files", access, ReachShape::Folder, "path", ReachTable::DuckLakeData);
}

}  // namespace sorbel

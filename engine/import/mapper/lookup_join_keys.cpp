#include "engine/import/mapper/lookup_join_keys.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/java/translate.h"
#include "engine/import/mapper/expressions.h"
#include "engine/import/text_internal.h"

namespace sorbel {

std::vector<LookupJoinKey> lookup_join_keys(const TalendComponent& mapper,
                                            const std::vector<MapperInputTable>& input_tables) {
  std::map<std::string, std::string> ports;
  for (std::size_t i = 0; i < input_tables.size(); ++i)
    ports.insert_or_assign(input_tables[i].name, i == 0 ? std::string("main") : "lookup_" + std::to_string(i));

  std::vector<LookupJoinKey> out;
  for (std::size_t i = 1; i < input_tables.size(); ++i) {
    const MapperInputTable& table = input_tables[i];
    LookupJoinKey key;
    key.position = i;
    key.innerJoin = table.innerJoin;
    // The lookup's own filter keeps its other rows out of the join: their key is NULL, which
    // matches no main row.
    const std::optional<std::string> admitted = mapper_input_filter(mapper, i, nullptr);
    auto admit = [&](std::string key_sql) {
      return admitted ? fmt::format("CASE WHEN COALESCE(({}), FALSE) THEN {} END", *admitted, key_sql) : key_sql;
    };
    if (table.entries.empty()) {
      key.cross = true;
      if (admitted) key.rightKey = admit("TRUE");
      out.push_back(std::move(key));
      continue;
    }
    const std::string port = "lookup_" + std::to_string(i);
    std::vector<std::string> translated, columns;
    for (const MapperEntry& entry : table.entries) {
      const std::string expression(trim_unicode(entry.expression));
      // The job compares keys as the type it declares for the lookup column: a text file's
      // "02" and "2" are one Integer key there, and must be one here too.
      std::optional<std::string> type;
      if (auto declared = mapper.mapperSchema.find(table.name + "." + entry.name); declared != mapper.mapperSchema.end())
        type = legacy_column_duckdb_type(declared->second, std::nullopt);
      if (auto sql = translate_java_expr(expression, mapper.mapperSchema, ports))
        translated.push_back(type ? fmt::format("TRY_CAST(({}) AS {})", *sql, *type) : std::move(*sql));
      else
        key.untranslated.push_back(expression);
      columns.push_back(admit(type ? fmt::format("TRY_CAST({}.{} AS {})", port, quote_ident(entry.name), *type)
                                   : admitted ? port + "." + quote_ident(entry.name) : entry.name));
      key.lookupColumns.push_back(type ? fmt::format("TRY_CAST({} AS {})", quote_ident(entry.name), *type)
                                       : quote_ident(entry.name));
    }
    key.rightKey = join_import_texts(columns, ",");
    if (key.untranslated.empty()) key.leftKey = join_import_texts(translated, ",");
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace sorbel

#pragma once
// Declared columns of a source that lands its rows as JSON text: every column is staged as
// VARCHAR and cast in the select list, so an empty text or a value that does not convert becomes
// NULL instead of failing the load. The two texts feed spill_finish_with_columns.

#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

struct TypedColumnSql {
  // Between the braces of read_json's columns argument: "'a': 'VARCHAR', 'o''k': 'VARCHAR'".
  std::string read_map;
  // Between SELECT and FROM: "TRY_CAST(NULLIF("a", '') AS BIGINT) AS "a", ...".
  std::string select_list;
};

TypedColumnSql typed_column_sql(const std::vector<Column>& columns);

}  // namespace sorbel

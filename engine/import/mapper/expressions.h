#pragma once
// The SQL of a legacy mapper (tMap): each output column's Java expression, with the mapper's
// variables inlined and the job's name filled in, translated and typed by the column's legacy
// type; and the Java filter of one output as a SQL predicate. What does not translate is left
// out and reported as a finding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/import/java/translate.h"
#include "engine/import/job/model.h"

namespace sorbel {

// What a mapper's expressions may use: its variables in order, each with the earlier ones
// inlined, and the row aliases (with two or more input tables the first is "main" and the
// others "lookup_1", "lookup_2", ...; with one or none there are no aliases).
// Its conversions are strict when the mapper dies on its errors (DIE_ON_ERROR): a text that does
// not convert fails the run there, as it stops the job.
struct MapperContext {
  std::vector<MapperEntry> variables;
  JavaRowAliases aliases;
  JavaTranslateOptions options;
};

MapperContext mapper_context(const TalendComponent& component);

// `expression` with every "Var.<name>" of the given variables replaced by "(" + its expression
// + ")", the last variable first; an occurrence followed by a letter, digit or "_" names a
// longer variable and stays. Inserted text is not searched again for the same variable. The
// text never grows past the translators' size cap: beyond it, occurrences stay as written (the
// result then does not translate).
std::string inline_mapper_vars(std::string_view expression, const std::vector<MapperEntry>& variables);

// The DuckDB type of a numeric legacy column type: id_BigDecimal as DECIMAL(38, the precision
// when below 5, else 4); id_Double and id_Float as DOUBLE; id_Integer, id_Long and id_Short as
// BIGINT. Nothing for every other type (their values stay as they are read).
std::optional<std::string> legacy_column_duckdb_type(std::string_view legacy_type,
                                                     const std::optional<DecimalSize>& size);

// `sql` cast to legacy_column_duckdb_type of `legacy_type` with TRY_CAST (CAST when `strict`),
// unless it already ends such a cast, is a number or is a plain column reference. Other types
// leave it unchanged.
std::string apply_column_type(std::string_view sql, std::string_view legacy_type,
                              const std::optional<DecimalSize>& size, bool strict = false);

// Output column name to its SQL, in entry order (a later entry of the same name replaces the
// value in place). An expression that does not translate gets no entry and an
// UntranslatedColumn finding.
Json mapper_expressions(const TalendComponent& component, const std::vector<MapperOutputEntry>& entries,
                        std::string_view job_name, std::vector<ImportIssue>& issues);

// Unless the mapper dies on its errors: the SQL condition under which the job's expressions
// (its variables, used or not, and every output's columns and filter) throw for a row, which the
// job then leaves out of its outputs and gives to its error reject output; nothing when no
// expression can throw so, or the mapper dies on its errors.
std::optional<std::string> mapper_row_failures(const TalendComponent& component, std::string_view job_name);

// The SQL predicate of the active filter of input table `index` (0 is the main input, the
// others its lookups): the rows of that input the mapper lets in. Nothing when it has none; one
// that does not translate gives nothing and, when `issues` is given, an UntranslatedColumn
// finding.
std::optional<std::string> mapper_input_filter(const TalendComponent& component, std::size_t index,
                                               std::vector<ImportIssue>* issues);

// The SQL predicate of the active filter of output table `output`, or nothing when it has none;
// a filter that does not translate gives nothing and an UntranslatedColumn finding.
std::optional<std::string> mapper_output_filter(const TalendComponent& component, std::string_view output,
                                                std::vector<ImportIssue>& issues);

}  // namespace sorbel

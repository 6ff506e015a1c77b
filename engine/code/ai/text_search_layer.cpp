/*
 * Builds two SQL scripts as text and runs nothing itself; they must run in order, because the
 * second reads the staging table the first creates. The second cuts the text columns into stemmed
 * terms, stores them with each document's length in a schema named after the staging table, and
 * scores the query against them. Query and documents go through the same cutting and stemming,
 * without which their terms would not meet.
 */
#include "engine/code/ai/text_search_layer.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/code/chunk_frame.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

// English stop words, dropped from the index.
constexpr std::string_view kStopWords[] = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are", "aren", "as", "at",
    "be", "because", "been", "before", "being", "below", "between", "both", "but", "by", "can", "cannot", "could",
    "couldn", "did", "didn", "do", "does", "doesn", "doing", "don", "down", "during", "each", "few", "for", "from",
    "further", "had", "hadn", "has", "hasn", "have", "haven", "having", "he", "her", "here", "hers", "herself", "him",
    "himself", "his", "how", "i", "if", "in", "into", "is", "isn", "it", "its", "itself", "just", "let", "ll", "me",
    "more", "most", "mustn", "my", "myself", "no", "nor", "not", "now", "of", "off", "on", "once", "only", "or",
    "other", "ought", "our", "ours", "ourselves", "out", "over", "own", "re", "s", "same", "shan", "she", "should",
    "shouldn", "so", "some", "such", "t", "than", "that", "the", "their", "theirs", "them", "themselves", "then",
    "there", "these", "they", "this", "those", "through", "to", "too", "under", "until", "up", "ve", "very", "was",
    "wasn", "we", "were", "weren", "what", "when", "where", "which", "while", "who", "whom", "why", "will", "with",
    "won", "would", "wouldn", "you", "your", "yours", "yourself", "yourselves",
};

// The token list of a text expression, as the index and the query cut it.
std::string tokens_of(std::string_view expr) {
  // "Café-Bar 2" becomes "cafe bar " and splits into "cafe", "bar" and an empty string, so both
  // places that unnest this list drop empty tokens. `expr` is pasted in as SQL: pass a column name
  // or a finished literal, not raw text.
  return fmt::format(
      "string_split_regex(regexp_replace(lower(strip_accents(CAST({} AS VARCHAR))), '(\\\\.|[^a-z])+', ' ', 'g'), "
      "'\\s+')",
      expr);
}

}  // namespace

std::pair<std::string, std::string> text_search_layer_scripts(const Json& settings, std::string_view secrets_sql,
                                                              std::string_view relation) {
  const std::string staging = row_step_setting(settings, "index_name");
  const std::string id_column = quote_ident(row_step_setting(settings, "id_column"));
  const std::string score = quote_ident(row_step_setting(settings, "output_column", "score"));
  const std::string table = quote_ident(staging);
  // The staging table's name holds only letters, digits and "_".
  const std::string schema = "fts_main_" + staging;
  // Nothing separates `secrets_sql` from the DROP, so when not empty it must end its own
  // statement.
  std::string first = fmt::format("{}DROP TABLE IF EXISTS {}; CREATE TABLE {} AS SELECT * FROM {};", secrets_sql, table,
                                  table, quote_ident(row_step_setting(settings, "input")));

  // The index's own copy of the text columns, named by position so no column name can clash.
  std::string fields, texts;
  // Counts only the text entries, so numbers stay without gaps: "title" and "body" add `"title" AS
  // f0, "body" AS f1` to the docs table and one SELECT each to the union. At least one text entry
  // is needed, or the subquery that feeds the terms is empty.
  std::size_t field = 0;
  if (auto it = settings.find("text_columns"); it != settings.end() && it->is_array())
    for (const Json& c : *it)
      if (c.is_string()) {
        if (field > 0) fields += " UNION ALL ";
        fields += fmt::format("SELECT docid, {0} AS fieldid, f{0} AS val FROM {1}.docs", field, schema);
        texts += fmt::format(", {} AS f{}", quote_ident(c.get<std::string>()), field);
        ++field;
      }
  // The words hold no quotes and go into VALUES unescaped. Pieces such as "aren" and "t" are
  // listed because the cutting splits "aren't" at its apostrophe.
  std::string stop;
  for (std::string_view w : kStopWords) stop += fmt::format("{}('{}')", stop.empty() ? "" : ", ", w);
  std::string order;
  // Without a top_k above 0 both the sort and the limit are left out, and the row order is then
  // unspecified.
  if (auto it = settings.find("top_k"); it != settings.end())
    if (auto k = value_as_u64(&*it); k && *k > 0) order = fmt::format("\n ORDER BY {} DESC LIMIT {}", score, *k);

  // Terms are counted per document across all its columns, and the LEFT JOIN keeps documents
  // without terms at length 0, so they still count in `n` and `avgdl`. With 10 documents, a term
  // found once in a single one of average length scores log10(9.5 / 1.5 + 1) * 1, about 0.865.
  // Scores join back to rows through the id, so ids must be unique and not null: a repeated id
  // would multiply rows, a null one would match nothing.
  std::string second = fmt::format(
      "{0}DROP SCHEMA IF EXISTS {1} CASCADE; CREATE SCHEMA {1}; "
      "CREATE TABLE {1}.stopwords (sw VARCHAR); INSERT INTO {1}.stopwords VALUES {2}; "
      "CREATE TABLE {1}.docs AS SELECT row_number() OVER () AS docid, {3} AS name{11} FROM {4}; "
      "CREATE TABLE {1}.terms AS SELECT docid, fieldid, sorbel_stem_porter(tok) AS term FROM "
      "(SELECT docid, fieldid, unnest({5}) AS tok FROM ({6})) WHERE tok <> '' AND tok NOT IN (SELECT sw FROM {1}.stopwords); "
      "CREATE TABLE {1}.lengths AS SELECT d.docid, count(t.term) AS len FROM {1}.docs d LEFT JOIN {1}.terms t USING (docid) "
      "GROUP BY d.docid; "
      "CREATE OR REPLACE TABLE {7} AS WITH "
      "q AS (SELECT DISTINCT sorbel_stem_porter(tok) AS term FROM (SELECT unnest({8}) AS tok) WHERE tok <> ''), "
      "stats AS (SELECT count(*) AS n, avg(len) AS avgdl FROM {1}.lengths), "
      "df AS (SELECT term, count(DISTINCT docid) AS df FROM {1}.terms WHERE term IN (SELECT term FROM q) GROUP BY term), "
      "tf AS (SELECT docid, term, count(*) AS tf FROM {1}.terms WHERE term IN (SELECT term FROM q) GROUP BY docid, term), "
      "scores AS (SELECT tf.docid, sum(log(((SELECT n FROM stats) - df.df + 0.5) / (df.df + 0.5) + 1) * "
      "(tf.tf * (1.2 + 1) / (tf.tf + 1.2 * (1 - 0.75 + 0.75 * (l.len / (SELECT avgdl FROM stats)))))) AS score "
      "FROM tf JOIN df USING (term) JOIN {1}.lengths l USING (docid) GROUP BY tf.docid) "
      "SELECT s.*, sc.score AS {9} FROM {4} s JOIN {1}.docs d ON d.name = s.{3} JOIN scores sc ON sc.docid = d.docid{10};",
      secrets_sql, schema, stop, id_column, table, tokens_of("val"), fields, quote_ident(relation),
      tokens_of(sql_string_literal(row_step_setting(settings, "query"))), score, order, texts);
  return {std::move(first), std::move(second)};
}

}  // namespace sorbel

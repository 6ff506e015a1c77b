/*
 * Turns one component of a legacy job into a node of the new pipeline. map_talend_component_id
 * picks the catalog id and kind from the component's name, and map_talend_component then fills the
 * JSON properties for the id it is given, so a caller settles the id first. That second function
 * is a dispatcher: it hands the component to the mapper for its id, and afterwards adds the query
 * of a source. Parameters read through map_param_table go to resolve_param_value, which translates
 * Java text and keeps passwords out of the result. What cannot be carried over is appended to the
 * caller's issues vector while mapping goes on. The only shared state is constant lookup tables.
 */
#include "engine/import/components/mapping.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/components/databases.h"
#include "engine/import/components/files.h"
#include "engine/import/components/rows.h"
#include "engine/import/java/property_placeholders.h"
#include "engine/import/java/translate.h"
#include "engine/import/job/queries.h"

namespace sorbel {

namespace {

// One line of the catalog table. The views point at string literals, so a row owns no text and can
// be read for as long as the program runs.
struct MappingRow {
  std::string_view componentId;
  std::string_view kind;
  std::vector<std::string_view> names;
};

// The legacy component names of each catalog component; the first row naming a component wins.
const std::array<MappingRow, 37>& mapping_rows() {
  // Built once, on the first call. The size is written out both here and in the return type and
  // must grow with the table: one row too many does not compile, while a missing row leaves an
  // empty one at the end, whose empty name list matches nothing.
  static const std::array<MappingRow, 37> kRows = {{
      {"src.mysql", "source", {"tMysqlInput"}},
      {"snk.mysql", "sink", {"tMysqlOutput"}},
      {"src.oracle", "source", {"tOracleInput"}},
      {"snk.oracle", "sink", {"tOracleOutput"}},
      {"src.sqlserver", "source", {"tMSSqlInput"}},
      {"snk.sqlserver", "sink", {"tMSSqlOutput"}},
      {"src.postgres", "source", {"tPostgresqlInput"}},
      {"snk.postgres", "sink", {"tPostgresqlOutput"}},
      {"src.snowflake", "source", {"tSnowflakeInput"}},
      {"snk.snowflake", "sink", {"tSnowflakeOutput"}},
      {"src.csv", "source", {"tFileInputDelimited", "tFileInputFullRow"}},
      {"snk.csv", "sink", {"tFileOutputDelimited"}},
      {"src.excel", "source", {"tFileInputExcel"}},
      {"snk.excel", "sink", {"tFileOutputExcel"}},
      {"src.inline", "source", {"tFixedFlowInput", "tIterateToFlow"}},
      {"src.filelist", "source", {"tFileList", "tFileExist"}},
      {"src.runevents", "source", {"tLogCatcher"}},
      {"snk.email", "sink", {"tSendMail"}},
      {"snk.parquet", "sink", {"tBufferOutput"}},
      {"xf.map", "transform", {"tMap"}},
      {"xf.sort", "transform", {"tSortRow"}},
      {"xf.text.tocolumns", "transform", {"tExtractDelimitedFields"}},
      {"xf.cast", "transform", {"tConvertType"}},
      {"xf.groupby", "transform", {"tAggregateRow", "tAggregateSortedRow"}},
      {"xf.project", "transform", {"tFilterColumns"}},
      {"xf.filter", "transform", {"tFilterRow"}},
      {"xf.unionall", "transform", {"tUnite"}},
      {"xf.norm", "transform", {"tNormalize"}},
      {"xf.log", "transform", {"tLogRow"}},
      {"xf.cdc.scd2", "transform", {"tMysqlSCD", "tOracleSCD", "tMSSqlSCD", "tPostgresqlSCD"}},
      {"qa.unique", "transform", {"tUniqRow"}},
      {"code.sql", "transform",
       {"tDBRow", "tSnowflakeRow", "tJava", "tJavaRow", "tMysqlRow", "tOracleRow", "tMSSqlRow", "tPostgresqlRow"}},
      {"ctl.runjob", "transform", {"tRunJob"}},
      {"ctl.iterate", "transform", {"tLoop"}},
      {"ctl.foreach", "transform", {"tFlowToIterate"}},
      {"ctl.file", "transform", {"tFileCopy", "tFileDelete", "tFileArchive"}},
      {"ctl.anchor", "transform",
       {"tPrejob", "tPostjob", "tParallelize", "tChronometerStart", "tChronometerStop", "tDBConnection", "tDBClose",
        "tSnowflakeConnection", "tSnowflakeClose", "tMysqlConnection", "tMysqlClose", "tOracleConnection",
        "tOracleClose", "tPostgresqlConnection", "tPostgresqlClose", "tMSSqlConnection", "tMSSqlClose"}},
  }};
  return kRows;
}

// Parameters whose value is a password: one written in clear is kept out of the document like an
// encrypted one.
bool is_password_param(std::string_view param) { return param == "PASS" || param == "AUTH_PASSWORD"; }

// True when `text` is one "${...}" placeholder and nothing else.
bool is_single_placeholder(std::string_view text) {
  // The size test asks for at least one character between the braces. The first closing brace must
  // also be the last character, which turns down two placeholders in a row: in "${a}${b}" the
  // first brace is at index 3 and the text ends at index 7.
  return text.size() > 3 && text.starts_with("${") && text.back() == '}' &&
         text.find('}') == text.size() - 1;
}

// Removes every quote at either end, paired or not, so that a prefix test works on quoted and bare
// values alike. The result is a view into the argument and lives no longer than it does.
std::string_view strip_surrounding_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// True when a parameter value is Java code rather than a value: it holds a quote (a literal
// among other code), an operator or a call, reads a field (context.x, row1.name), or is one of
// the job's own variables. Check boxes, numbers and list words have none of these.
bool is_java_expression(std::string_view raw) {
  const std::string_view t = trim_unicode(raw);
  // This test also catches a plain quoted literal. java_value_text therefore tries to read the
  // value as a literal first and asks this function only when that has failed.
  if (t.find_first_of("\"+()?") != std::string_view::npos) return true;
  if (t == "pid" || t == "projectName" || t == "jobName" || t == "jobVersion") return true;
  // A field of the job's objects: its context, global map and rows.
  const std::string_view root = t.substr(0, t.find('.'));
  // With no dot in the text, find gives npos and the root is the whole text, so the value is a
  // plain word or number and no field access.
  if (root.size() == t.size()) return false;
  if (root == "context" || root == "globalMap" || root == "input_row" || root == "output_row") return true;
  // At least one digit must follow the word: "row1.name" is a field of a row, while "row.name" and
  // "rows.csv" stay plain text. A value such as "data.csv" or "1.5" gets this far and is turned
  // down here too.
  return root.size() > 3 && root.starts_with("row") &&
         std::all_of(root.begin() + 3, root.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Gives null when the parameter is absent, which callers tell apart from a parameter that is
// present but empty. The pointer leads into the component's own map, so it holds only while that
// map is left unchanged.
const std::string* param_text(const TalendComponent& c, std::string_view name) {
  auto it = c.params.find(std::string(name));
  return it == c.params.end() ? nullptr : &it->second;
}

void add_loop_note(const TalendComponent& c, std::vector<ImportIssue>& issues, std::string text) {
  issues.emplace_back(ImportIssue::Note{c.uniqueName, std::move(text)});
}

// tLoop: FROM, TO and STEP become the iteration count.
void map_loop_count(const TalendComponent& c, const std::map<std::string, std::string>& contexts, Json& props,
                    std::vector<ImportIssue>& issues) {
  auto from = whole_number_param(c, "FROM");
  auto to = whole_number_param(c, "TO");
  auto step = whole_number_param(c, "STEP");
  // Both ends are included, hence the 1 added to the quotient: FROM 1, TO 10, STEP 3 gives 9 / 3 +
  // 1 = 4, for the values 1, 4, 7 and 10. A step that is unreadable, zero or negative counts as 1,
  // which also keeps the division from meeting a zero.
  if (from && to && *to >= *from) {
    __int128 s = step && *step > 0 ? *step : 1;
    // The subtraction is done in 128 bits because the distance between two 64-bit bounds can
    // exceed 64 signed bits. From the lowest to the highest such value in steps of 1 the count is
    // 2^64, one more than the unsigned type holds, so it is capped at UINT64_MAX.
    __int128 count = (static_cast<__int128>(*to) - *from) / s + 1;
    props["count"] = static_cast<std::uint64_t>(count > UINT64_MAX ? UINT64_MAX : count);
    return;
  }
  const std::string* to_text = param_text(c, "TO");
  if (to_text == nullptr) {
    add_loop_note(c, issues,
                  "loop bound is a context value, not a number: the loop has no TO bound, so no iteration count was "
                  "set. Set the node's count by hand");
    return;
  }
  if (to) {
    // Both bounds are numbers and the loop never runs; a count cannot say that.
    add_loop_note(c, issues,
                  fmt::format("the loop counts from {} to {}, so it never runs, and no iteration count was set. Drop "
                              "the loop, or set the node's count by hand",
                              from ? std::to_string(*from) : std::string("FROM"), *to));
    return;
  }
  // From here on TO is present but is not a number. "context.rows" and a bare "rows" both end up
  // as the name "rows", the form in which the contexts map is searched.
  std::string name = unquote_parameter(*to_text);
  if (name.starts_with("context.")) name.erase(0, std::string_view("context.").size());
  // The name goes into a "${...}" placeholder further down, so anything but a single identifier,
  // such as a sum of two variables, has to stop here.
  if (!is_identifier(name)) {
    add_loop_note(c, issues,
                  "loop bound is a context value, not a number, and not one context variable either, so no iteration "
                  "count was set. Set the node's count by hand");
    return;
  }
  if (auto it = contexts.find(name); it != contexts.end()) {
    std::string value(trim_view(unquote_parameter(it->second)));
    std::int64_t n = 0;
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer is compared as well: "12a" parses as 12 but leaves the "a" behind and falls through
    // to the placeholder. An out-of-range number sets ec and falls through in the same way.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) {
      // The count is stored as the text of the context value, where the branch for numeric bounds
      // stores a JSON number. Code that reads this property has to accept both, and the
      // placeholder form below as well.
      props["count"] = value;
      add_loop_note(c, issues,
                    fmt::format("loop bound is a context value, not a number: the iteration count {} is the job's "
                                "context value of {}; check that it still holds",
                                value, name));
      return;
    }
  }
  // The variable is unknown to the job's contexts or its value is no whole number, so the count is
  // left to be filled in when the pipeline runs.
  props["count"] = "${" + name + "}";
  add_loop_note(c, issues,
                fmt::format("loop bound is a context value, not a number: the iteration count is read from ${{{}}} "
                            "when the pipeline runs, so that context variable or run parameter must hold a whole "
                            "number",
                            name));
}

// tJava, tJavaRow: the body is kept for a person to port; a body that only prints carries no
// rules.
void map_java_body(const TalendComponent& c, Json& props, std::vector<ImportIssue>& issues) {
  const std::string* raw = param_text(c, "CODE");
  if (raw == nullptr || trim_view(*raw).empty()) {
    // An absent or blank body is reported with the flag off, and no untranslatedSource is written,
    // so the flag alone does not tell an empty body from one with logic in it.
    issues.emplace_back(ImportIssue::JavaBody{c.uniqueName, false});
    return;
  }
  std::string code = unquote_parameter(*raw);
  // The body is stored before anything is stripped, so the person who ports it still has the
  // comments. The copies made below serve only to decide the flag.
  props["untranslatedSource"] = code;
  std::string text;
  bool closed = true;
  // Block comments are cut out over the whole text before it is split into lines, since one
  // comment can span several lines. The text between them is gathered piece by piece.
  for (std::size_t pos = 0;;) {
    std::size_t open = code.find("/*", pos);
    if (open == std::string::npos) {
      text.append(code, pos);
      break;
    }
    text.append(code, pos, open - pos);
    std::size_t close = code.find("*/", open + 2);
    if (close == std::string::npos) {
      // After an unclosed comment the rest of the body cannot be judged, so the flag stays off and
      // the body is reported as holding more than prints.
      closed = false;
      break;
    }
    pos = close + 2;
  }
  bool only_prints = false;
  if (closed) {
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (std::size_t comment = line.find("//"); comment != std::string_view::npos) line = line.substr(0, comment);
      // The line breaks are put back so that words on neighbouring lines do not run together once
      // a line comment is gone.
      if (start > 0) joined += '\n';
      joined += line;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Counts the statements that are not blank. Without it a body made up of comments alone would
    // pass the loop with only_prints still true, though it prints nothing.
    std::size_t pieces = 0;
    only_prints = true;
    for (std::size_t s = 0; s <= joined.size();) {
      std::size_t semi = joined.find(';', s);
      std::string_view piece = trim_unicode(std::string_view(joined).substr(s, semi == std::string::npos ? std::string::npos : semi - s));
      if (!piece.empty()) {
        ++pieces;
        // One statement of another kind is enough to clear the flag. For "System.out.println(1);
        // n++;" the pieces are the print, "n++" and a blank one after the last semicolon: the
        // second clears the flag and the third is not counted.
        if (!piece.starts_with("System.out.print") && !piece.starts_with("System.err.print")) only_prints = false;
      }
      if (semi == std::string::npos) break;
      s = semi + 1;
    }
    only_prints = only_prints && pieces > 0;
  }
  issues.emplace_back(ImportIssue::JavaBody{c.uniqueName, only_prints});
}

// The date patterns of a delimited file's columns as the node's dateFormat (patterns without a
// time of day) and timestampFormat (patterns with one). One node has one format of each kind: a
// column whose pattern differs from the first of its kind, or has no equivalent, is named in a
// finding, since its values would not read (or would be written in another form). A sink
// given only one kind writes both kinds with it, as the job wrote every date with its column's
// pattern whatever the value held.
void map_date_formats(const TalendComponent& c, bool sink, Json& props, std::vector<ImportIssue>& issues) {
  struct Taken {
    std::string format, column, pattern;
  };
  // Index 0 holds the first date format met and index 1 the first timestamp format, each with the
  // column it came from, so that a finding about a later column can name both.
  std::optional<Taken> taken[2];  // date, timestamp
  for (const TalendColumn& column : c.columns) {
    auto date = legacy_date_format(column);
    // Columns that are not dates, and dates without a pattern, give no value at all. A value whose
    // format is empty means that there is a pattern but it could not be translated.
    if (!date) continue;
    const std::string pattern(trim_unicode(date->pattern));
    if (!date->format) {
      issues.emplace_back(ImportIssue::Note{
          c.uniqueName,
          sink ? fmt::format("column {} has the date pattern {}, which has no strftime equivalent, so its dates are "
                             "written in ISO form (2024-01-31). Set the node's dateFormat or timestampFormat by hand",
                             column.name, pattern)
               : fmt::format("column {} has the date pattern {}, which has no strptime equivalent, so the node reads "
                             "it as ISO dates (2024-01-31) and fails on any other. Set the node's dateFormat or "
                             "timestampFormat by hand",
                             column.name, pattern)});
      continue;
    }
    std::optional<Taken>& slot = taken[date->timestamp ? 1 : 0];
    if (!slot) {
      slot = Taken{*date->format, column.name, pattern};
    } else if (slot->format != *date->format) {
      issues.emplace_back(ImportIssue::Note{
          c.uniqueName,
          fmt::format("column {} has the date pattern {}, but the node {} its {} with {} (the pattern of column {}), so "
                      "{}. Convert the column in a step of its own",
                      column.name, pattern, sink ? "writes" : "reads", date->timestamp ? "timestamps" : "dates",
                      slot->pattern, slot->column,
                      sink ? "its values are written in that pattern" : "its values will not read")});
    }
  }
  // At most one of the two copies changes anything: if only a timestamp format was found it is
  // used for dates too, and the other way round. With neither found both slots stay empty and no
  // property is written. A source is left with just the kinds its columns have.
  if (sink) {
    if (!taken[0]) taken[0] = taken[1];
    if (!taken[1]) taken[1] = taken[0];
  }
  if (taken[0]) props["dateFormat"] = taken[0]->format;
  if (taken[1]) props["timestampFormat"] = taken[1]->format;
}

// How a delimited input reads quotes. Without its CSV options the job splits every line at the
// separator and keeps a quote as a plain character; with them, fields are enclosed in
// TEXT_ENCLOSURE and ESCAPE_CHAR escapes a quote inside one.
void map_text_enclosure(const TalendComponent& c, Json& props, std::vector<ImportIssue>& issues) {
  if (!flag_is_set(c, "CSV_OPTION")) {
    // The empty text is written out on purpose: it says that there is no quote character, while
    // leaving the key out would leave the choice to the node.
    props["quoteChar"] = "";
    return;
  }
  // Reads one character parameter. An absent one counts as the double quote, and an empty literal
  // is accepted and means none. The length is measured in bytes, so a character that takes two
  // bytes in UTF-8 is refused with a finding, like any longer text.
  auto character = [&](std::string_view param) -> std::optional<std::string> {
    auto it = c.params.find(std::string(param));
    if (it == c.params.end()) return std::string("\"");
    auto text = java_string_literal_text(it->second);
    if (text && text->size() <= 1) return text;
    issues.emplace_back(ImportIssue::Note{
        c.uniqueName, fmt::format("{} is {}, which is not one character, so the file is read with the double "
                                  "quote. Set the node's quoteChar by hand",
                                  param, trim_unicode(it->second))});
    return std::nullopt;
  };
  const std::optional<std::string> quote = character("TEXT_ENCLOSURE");
  // When the enclosure cannot be read, neither key is written and ESCAPE_CHAR is not looked at, so
  // the component gets one finding and not two.
  if (!quote) return;
  props["quoteChar"] = *quote;
  // An escape equal to the quote is not written. With both parameters absent each comes back as
  // the double quote, so only quoteChar is set.
  if (auto escape = character("ESCAPE_CHAR"); escape && !escape->empty() && *escape != *quote)
    props["readOptions"] = Json{{"escape", *escape}};
}

// Fills the properties that input and output files share, then those of one direction. The order
// counts: the settings of a full-row input replace the delimiter read just before, and
// INCLUDEHEADER replaces the header flag derived from HEADER.
void map_delimited_file(const TalendComponent& c, Json& props, std::vector<ImportIssue>& issues) {
  map_param_table(c, {{"FILENAME", "path"}}, props, issues);
  if (auto delimiter = resolve_param_value(c, "FIELDSEPARATOR", issues)) props["delimiter"] = *delimiter;
  if (c.componentName == "tFileInputFullRow") {
    // A character no line holds: each line is one column.
    props["delimiter"] = "\u0007";
    props["quoteChar"] = "";
  } else if (c.componentName == "tFileInputDelimited") {
    map_text_enclosure(c, props, issues);
    // Unless the job stops on them, it skips the rows whose numbers do not read.
    const bool typed = std::any_of(c.columns.begin(), c.columns.end(),
                                   [](const TalendColumn& col) {
                                     // Dates have no entry in the table of delimited_read_type and
                                     // come back from it as String, so they are tested by name.
                                     // Text columns alone cannot fail to read and need no
                                     // ignoreErrors.
                                     return delimited_read_type(col) != ColumnType::String || col.type == "id_Date";
                                   });
    if (typed && !flag_is_set(c, "DIE_ON_ERROR")) props["ignoreErrors"] = true;
  }
  const bool sink = c.componentName == "tFileOutputDelimited";
  // A sink's flag is writeHeader; hasHeader is the older name it still reads (validate calls it
  // deprecated).
  const char* header = sink ? "writeHeader" : "hasHeader";
  if (param_text(c, "HEADER") != nullptr) {
    std::int64_t h = whole_number_param(c, "HEADER").value_or(0);
    // HEADER counts lines. When the schema already names the columns, every header line is just
    // skipped: HEADER 2 gives a false flag and skipLines 2. Without a schema the last of those
    // lines supplies the names, so HEADER 2 gives a true flag and skipLines 1.
    if (!c.columns.empty()) {
      props[header] = false;
      if (h > 0) props["skipLines"] = h;
    } else {
      props[header] = h > 0;
      if (h > 1) props["skipLines"] = h - 1;
    }
  } else if (!c.columns.empty()) {
    props[header] = false;
  }
  if (const std::string* include = param_text(c, "INCLUDEHEADER")) props[header] = unquote_parameter(*include) == "true";
  map_date_formats(c, sink, props, issues);
}

// The values a tRunJob hands its child job: with TRANSMIT_WHOLE_CONTEXT every context variable of
// the job as its own value ("${name}", filled by the run), then each CONTEXTPARAMS row's name with
// its value expression's text (a later row wins). A value with no text form is left out with a
// finding (java_value_text), so the import is not clean.
void map_child_context(const TalendComponent& c, const std::map<std::string, std::string>& contexts, Json& props,
                       std::vector<ImportIssue>& issues) {
  // Gathered in an object of its own, so that contextVariables is written only when at least one
  // value is handed over.
  Json handed = Json::object();
  if (const std::string* whole = param_text(c, "TRANSMIT_WHOLE_CONTEXT");
      whole && iequals_ascii(trim_view(*whole), "true"))
    for (const auto& [name, value] : contexts) handed[name] = "${" + name + "}";
  if (auto rows = c.tables.find("CONTEXTPARAMS"); rows != c.tables.end()) {
    for (const TalendTableRow& row : rows->second) {
      auto name = row.find("PARAM_NAME_COLUMN");
      auto value = row.find("PARAM_VALUE_COLUMN");
      if (name == row.end()) continue;
      const std::string param = unquote_parameter(name->second);
      if (trim_view(param).empty()) continue;
      const std::string raw = value == row.end() ? std::string() : value->second;
      // java_value_text returns nothing for a blank value, which would drop the name. The row is
      // therefore settled here, and the child gets an empty value under that name.
      if (trim_view(raw).empty()) {
        handed[param] = "";
        continue;
      }
      // A row whose value has no text also removes what an earlier row, or the pass over the whole
      // context, put under the same name. Otherwise the child would silently run with a value that
      // this row was meant to replace.
      if (auto text = java_value_text(c, fmt::format("the value of context parameter {}", param), raw, issues))
        handed[param] = *text;
      else
        handed.erase(param);
    }
  }
  if (!handed.empty()) props["contextVariables"] = std::move(handed);
}

void map_run_job(const TalendComponent& c, const std::map<std::string, std::string>& contexts, Json& props,
                 std::vector<ImportIssue>& issues) {
  map_param_table(c, {{"PROCESS", "pipelineRef"}}, props, issues);
  if (auto it = props.find("pipelineRef"); it != props.end() && it->is_string()) {
    std::string ref = it->get<std::string>();
    // The child is referred to by the file name of its pipeline: "LoadOrders" becomes
    // "LoadOrders.json", and a name that already ends so is kept.
    if (!ref.empty() && !ref.ends_with(".json")) *it = ref + ".json";
  }
  // A joblet is placed in a job under its own name, so when no PROCESS value was found the
  // component name itself is the reference.
  if (!props.contains("pipelineRef") && is_joblet_reference(c.componentName))
    props["pipelineRef"] = c.componentName + ".json";
  map_child_context(c, contexts, props, issues);
}

void map_unique_keys(const TalendComponent& c, Json& props, std::vector<ImportIssue>& issues) {
  std::vector<std::string> keys;
  auto rows = c.tables.find("UNIQUE_KEY");
  // Keys can be found only if the table exists, so a non-empty list also proves that the iterator
  // may be dereferenced in the loop below.
  if (rows != c.tables.end()) keys = key_schema_columns(rows->second);
  if (!keys.empty()) {
    props["columns"] = keys;
    // A key column whose CASE_SENSITIVE box is off compares its text ignoring letter case.
    std::vector<std::string> ignore_case;
    for (const TalendTableRow& row : rows->second) {
      auto column = row.find("SCHEMA_COLUMN"), key = row.find("KEY_ATTRIBUTE"), sensitive = row.find("CASE_SENSITIVE");
      // A row lacking any of the three cells is passed over, which leaves its column compared with
      // letter case.
      if (column == row.end() || key == row.end() || sensitive == row.end()) continue;
      if (iequals_ascii(trim_view(key->second), "true") && iequals_ascii(trim_view(sensitive->second), "false"))
        ignore_case.push_back(unquote_parameter(column->second));
    }
    if (!ignore_case.empty()) props["ignoreCase"] = ignore_case;
    return;
  }
  issues.emplace_back(ImportIssue::Note{c.uniqueName, "no column is marked as a key, so the check has no key columns "
                                                      "and validate refuses it. Mark the key columns by hand"});
}

// Where a source takes its query, and the value of its read mode that runs it; a source whose
// query wins over its table by itself has no read mode, and none is written.
struct QueryKey {
  std::string_view componentId, key, mode;
};
// The search takes the first match and an empty id matches every source, so the catch-all row must
// stay last: a row added after it would not be found.
constexpr QueryKey kQueryKeys[] = {
    {"src.mysql", "sql", "sql"},
    {"src.postgres", "sql", "sql"},
    {"", "query", ""},  // every other source
};

const QueryKey& query_key_of(std::string_view id) {
  for (const QueryKey& key : kQueryKeys)
    if (key.componentId == id || key.componentId.empty()) return key;
  return kQueryKeys[std::size(kQueryKeys) - 1];
}

bool is_database_component(std::string_view id) {
  for (std::string_view db : {"mysql", "postgres", "sqlserver", "oracle", "snowflake"})
    if (id == "src." + std::string(db) || id == "snk." + std::string(db)) return true;
  return false;
}

}  // namespace

// Short and byte columns are widened to 32 bits. A type that is not in the table, dates included,
// is read as String, so callers that care about dates must test for them separately.
ColumnType delimited_read_type(const TalendColumn& column) {
  struct ReadType {
    std::string_view legacy;
    ColumnType type;
  };
  static constexpr ReadType kReadTypes[] = {
      {"id_Integer", ColumnType::Int32}, {"id_Short", ColumnType::Int32},   {"id_Byte", ColumnType::Int32},
      {"id_Long", ColumnType::Int64},    {"id_Float", ColumnType::Float32}, {"id_Double", ColumnType::Float64},
  };
  for (const ReadType& row : kReadTypes)
    if (column.type == row.legacy) return row.type;
  return ColumnType::String;
}

// There are three outcomes: no value for a column that is no date or has no pattern, a value
// without a format for a pattern that cannot be translated, and a value with one. The pattern is
// handed back as the job wrote it, quotes included, for use in findings.
std::optional<LegacyDateFormat> legacy_date_format(const TalendColumn& column) {
  if (column.type != "id_Date") return std::nullopt;
  std::string_view pattern = trim_unicode(column.pattern);
  if (pattern.empty() || pattern == "\"\"") return std::nullopt;
  LegacyDateFormat out;
  out.pattern = column.pattern;
  // The translator is given a Java string literal, so a bare dd/MM/yyyy is put in quotes first.
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  const std::string literal =
      pattern.size() >= 2 && pattern.front() == '"' && pattern.back() == '"' ? std::string(pattern)
                                                                              : "\"" + std::string(pattern) + "\"";
  out.format = java_date_pattern_to_strftime(literal);
  // One time code is enough to make the format a timestamp: "%Y-%m-%d %H:%M" holds %H, while
  // "%Y-%m-%d" holds none of the four. The search respects case, so the month code %m is not taken
  // for %M.
  if (out.format)
    for (std::string_view time : {"%H", "%M", "%S", "%g"})
      if (out.format->find(time) != std::string::npos) out.timestamp = true;
  return out;
}

// Builds the variable name from the component and the parameter: "tMysqlInput_1" with "PASS" gives
// "${ENV:TMYSQLINPUT_1_PASS}". Each byte other than a letter, digit or underscore becomes an
// underscore, so a letter of two bytes leaves two of them. resolve_param_value cuts the name out
// by position and depends on this exact shape.
std::string env_placeholder_for(std::string_view unique_name, std::string_view what) {
  std::string name = ascii_upper(unique_name) + "_" + ascii_upper(what);
  for (char& ch : name) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!keep) ch = '_';
  }
  return "${ENV:" + name + "}";
}

// Decides by spelling alone: a small t or c followed by a capital marks a built-in component, as
// in "tMap", and other names are taken for joblets. "LoadCustomer" is one, and so is "trim_names",
// whose second letter is small.
bool is_joblet_reference(std::string_view name) {
  if (name == "INPUT" || name == "OUTPUT") return false;
  // The components of a job, and those of a route (cTimer, cMessagingEndpoint), which is no job.
  bool legacy_component = name.size() >= 2 && (name[0] == 't' || name[0] == 'c') && name[1] >= 'A' && name[1] <= 'Z';
  return !legacy_component;
}

std::optional<TalendComponentMapping> map_talend_component_id(std::string_view component_name,
                                                              const std::map<std::string, std::string>& params) {
  // The table is searched first, and tDBInput and tDBOutput come last because their target depends
  // on the TYPE parameter. Being spelled like built-in components, those two are not caught by the
  // joblet test in between.
  for (const MappingRow& row : mapping_rows()) {
    for (std::string_view name : row.names)
      if (name == component_name) return TalendComponentMapping{std::string(row.componentId), std::string(row.kind)};
  }
  if (is_joblet_reference(component_name)) return TalendComponentMapping{"ctl.runjob", "transform"};
  if (component_name == "tDBOutput" || component_name == "tDBInput") {
    auto type = params.find("TYPE");
    if (type == params.end()) return std::nullopt;
    // TYPE is compared without its quotes and in capitals, so "mssql" on a tDBOutput gives
    // "snk.sqlserver" with the kind "sink". A missing or unlisted type gives no mapping.
    std::string db = ascii_upper(unquote_parameter(type->second));
    bool sink = component_name == "tDBOutput";
    for (auto [word, suffix] : {std::pair{"MYSQL", "mysql"}, std::pair{"ORACLE", "oracle"},
                                std::pair{"MSSQL", "sqlserver"}, std::pair{"POSTGRESQL", "postgres"}}) {
      if (db == word)
        return TalendComponentMapping{fmt::format("{}.{}", sink ? "snk" : "src", suffix), sink ? "sink" : "source"};
    }
  }
  return std::nullopt;
}

// Turns a raw parameter into the text a node can hold, trying a translation to placeholders, then
// a string literal, then plain text. An empty result means that there is nothing to write; only
// when the cause is untranslatable Java is a finding added, which begins with the text passed as
// `what`.
std::optional<std::string> java_value_text(const TalendComponent& component, std::string_view what,
                                           std::string_view raw, std::vector<ImportIssue>& issues) {
  if (trim_unicode(raw).empty()) return std::nullopt;
  std::optional<std::string> value = java_value_to_placeholder_text(raw, component.jobName);
  if (!value) value = java_string_literal_text(raw);
  // Both translations have failed by now, so quotes or operators mean real code. Copying it as
  // plain text would put Java source into the node as if it were the value.
  if (!value && is_java_expression(raw)) {
    issues.emplace_back(ImportIssue::Note{
        component.uniqueName,
        fmt::format("{} is the Java expression {}, which has no counterpart here, so it was left out of the node. "
                    "Set it by hand",
                    what, trim_unicode(raw))});
    return std::nullopt;
  }
  if (!value) value = unquote_parameter(raw);
  if (value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> java_param_text(const TalendComponent& component, std::string_view param,
                                           std::vector<ImportIssue>& issues) {
  const std::string* raw = param_text(component, param);
  if (raw == nullptr) return std::nullopt;
  return java_value_text(component, param, *raw, issues);
}

// The reader for parameters that may be secret. An encrypted value is replaced under whatever
// parameter it stands, a password is replaced unless it is just a reference, and the rest goes
// through java_param_text. No value is returned when nothing should be written.
std::optional<std::string> resolve_param_value(const TalendComponent& component, std::string_view param,
                                               std::vector<ImportIssue>& issues) {
  const std::string* raw = param_text(component, param);
  if (raw == nullptr || trim_unicode(*raw).empty()) return std::nullopt;
  // This test comes before any translation, since the encrypted text would otherwise pass as an
  // ordinary string and be copied into the node.
  if (strip_surrounding_quotes(trim_unicode(*raw)).starts_with("enc:")) {
    std::string placeholder = env_placeholder_for(component.uniqueName, param);
    issues.emplace_back(ImportIssue::EncryptedValue{component.uniqueName, std::string(param), placeholder});
    return placeholder;
  }
  // Passwords must not reach java_param_text: it returns the text of a literal as it stands, and
  // quotes an expression it cannot translate in its finding, so either way the password would get
  // out.
  if (!is_password_param(param)) return java_param_text(component, param, issues);
  // A password written in clear (or mixed with context values, or computed by Java) is a secret
  // of the job: it stays out of the document and out of every finding, which names the
  // environment variable to set instead. A reference to a context variable alone is no secret
  // and is kept.
  if (auto reference = java_value_to_placeholder_text(*raw); reference && is_single_placeholder(*reference))
    return reference;
  if (unquote_parameter(*raw).empty()) return std::nullopt;
  std::string placeholder = env_placeholder_for(component.uniqueName, param);
  // Cuts the bare variable name out of the placeholder for the message: 6 characters for "${ENV:"
  // in front and 1 for the closing brace, 7 in all. "${ENV:TMYSQLINPUT_1_PASS}" gives
  // "TMYSQLINPUT_1_PASS".
  std::string variable = placeholder.substr(6, placeholder.size() - 7);
  issues.emplace_back(ImportIssue::Note{
      component.uniqueName,
      fmt::format("{} holds a password written in clear, which was not copied into the pipeline. Set the "
                  "environment variable {} before running",
                  param, variable)});
  return placeholder;
}

// Copies each listed parameter to its property name. One that resolves to nothing leaves the
// property as it was, so callers can test afterwards whether a key is present, as map_run_job
// does.
void map_param_table(const TalendComponent& component,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> pairs, Json& properties,
                     std::vector<ImportIssue>& issues) {
  for (const auto& [param, key] : pairs) {
    if (auto value = resolve_param_value(component, param, issues)) properties[std::string(key)] = *value;
  }
}

Json map_talend_component(const TalendComponent& component, std::string_view id,
                          const std::map<std::string, std::string>& contexts, std::vector<ImportIssue>& issues) {
  Json props = Json::object();
  const TalendComponent& c = component;
  // The id is the caller's choice, and some components can arrive either under their own id or as
  // code.sql. The tests on component names therefore come before the general code.sql branch,
  // which would otherwise treat a sort or an aggregate as a plain SQL step.
  if (c.componentName == "tSortRow" && (id == "xf.sort" || id == "code.sql")) {
    map_sort_rows(c, id, props, issues);
  } else if (c.componentName == "tFixedFlowInput" && (id == "src.inline" || id == "code.sql")) {
    map_fixed_flow(c, id, props, issues);
  } else if (c.componentName.starts_with("tAggregate") && (id == "xf.groupby" || id == "code.sql")) {
    map_aggregate_rows(c, id, props, issues);
  } else if (c.componentName == "tNormalize" && (id == "xf.norm" || id == "code.sql")) {
    map_normalize(c, id, props, issues);
  } else if (id == "snk.parquet") {
    if (c.componentName == "tBufferOutput") {
      props["path"] = "${SORBEL_RETURN}";
      props["mode"] = "overwrite";
    }
  } else if (id == "code.sql") {
    if (c.componentName.starts_with("tJava")) {
      map_java_body(c, props, issues);
    } else {
      map_sql_step(c, props, issues);
    }
  } else if (id == "xf.text.tocolumns") {
    map_param_table(c, {{"FIELD", "column"}, {"FIELDSEPARATOR", "delimiter"}}, props, issues);
    if (!c.columnNames.empty()) {
      std::string joined;
      // The names are joined into one text, as in "a,b,c", unlike the columns of xf.project below,
      // which are written as a JSON array.
      for (const auto& name : c.columnNames) joined += (joined.empty() ? "" : ",") + name;
      props["outputColumns"] = joined;
    }
  } else if (c.componentName == "tConvertType" && id == "xf.map") {
    map_convert_type(c, props, issues);
  } else if (id == "xf.filter") {
    map_filter_rows(c, props, issues);
  } else if (id == "xf.project") {
    // The columns of its schema, in its order, are the ones it keeps.
    if (!c.columnNames.empty()) props["columns"] = c.columnNames;
  } else if (id == "qa.unique") {
    map_unique_keys(c, props, issues);
  } else if (id == "ctl.iterate") {
    map_loop_count(c, contexts, props, issues);
  } else if (id == "ctl.file") {
    map_file_step(c, props, issues);
  } else if (id == "src.filelist") {
    map_file_list(c, props, issues);
  } else if (id == "snk.email") {
    map_param_table(c,
                    {{"SMTP_HOST", "host"},
                     {"SMTP_PORT", "port"},
                     {"FROM", "fromAddress"},
                     {"TO", "to"},
                     {"SUBJECT", "subject"},
                     {"MESSAGE", "body"},
                     {"AUTH_USERNAME", "user"},
                     {"AUTH_PASSWORD", "password"}},
                    props, issues);
  } else if (is_database_component(id)) {
    // Snowflake has a mapper of its own; the other four databases share the relational one. Both
    // get the id, which tells source from sink.
    if (id.ends_with(".snowflake")) {
      map_snowflake_component(c, id, props, issues);
    } else {
      map_relational_component(c, id, props, issues);
    }
  } else if (id == "src.csv" || id == "snk.csv") {
    map_delimited_file(c, props, issues);
    map_delimited_file_settings(c, props, issues);
  } else if (id == "src.inline") {
    map_inline_rows(c, props, issues);
  } else if (id == "src.excel" || id == "snk.excel") {
    map_param_table(c, {{"FILENAME", "path"}}, props, issues);
    report_uncarried_row_settings(c, issues);
  } else if (id == "ctl.runjob") {
    map_run_job(c, contexts, props, issues);
  }

  // Runs after the branches above for every source, so a query found here replaces one that a
  // mapper has already written under the same key. A query of blanks alone is ignored. For "select
  // 1", src.mysql gets sql and mode "sql", while src.oracle gets just query.
  if (id.starts_with("src.")) {
    if (auto query = resolve_param_value(c, "QUERY", issues); query && !trim_unicode(*query).empty()) {
      const QueryKey& key = query_key_of(id);
      props[std::string(key.key)] = std::string(trim_unicode(*query));
      if (!key.mode.empty()) props["mode"] = key.mode;
    }
  }
  // An id without a branch, such as xf.log, ends up here with an empty object rather than an
  // error.
  return props;
}

}  // namespace sorbel

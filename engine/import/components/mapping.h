#pragma once
// The component mapping of the legacy job import: which catalog component a legacy component
// becomes, and how its element parameters become the node's properties.
//
// Parameter values pass through one resolution (resolve_param_value): encrypted values and
// passwords written in clear become "${ENV:<UNIQUE NAME>_<PARAMETER>}" placeholders with a
// finding, so that no secret of the job reaches the pipeline document, the report or a log;
// context references and loop items become "${...}" placeholders; anything else is the value
// unquoted. A property whose value cannot be resolved is left out.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The catalog component and node kind ("source", "sink" or "transform") of a legacy component.
struct TalendComponentMapping {
  std::string componentId;
  std::string kind;
};

// The mapping of a component name (compared exactly): the name table first, then joblet
// instances (ctl.runjob), then tDBInput / tDBOutput by their TYPE parameter; nothing for a
// component without an equivalent.
std::optional<TalendComponentMapping> map_talend_component_id(std::string_view component_name,
                                                              const std::map<std::string, std::string>& params);

// True for a component name that names a joblet instance: neither "INPUT" nor "OUTPUT", and not
// a lower-case "t" or "c" followed by an ASCII capital (the legacy product's own components of
// jobs and of routes).
bool is_joblet_reference(std::string_view component_name);

// The properties of a mapped component (an insertion-ordered JSON object). Appends findings to
// `issues`; touches nothing else. Never fails: what cannot be read is left out.
Json map_talend_component(const TalendComponent& component, std::string_view component_id,
                          const std::map<std::string, std::string>& contexts, std::vector<ImportIssue>& issues);

// The property text of parameter `param` of `component`, or nothing when the parameter is
// absent or blank (see the file comment). May append an EncryptedValue or Note finding.
std::optional<std::string> resolve_param_value(const TalendComponent& component, std::string_view param,
                                               std::vector<ImportIssue>& issues);

// The text the Java value of parameter `param` stands for, or nothing when it is absent or
// blank: a string literal's text (its escapes decoded), a concatenation of literals, context
// references and jobName with "${...}" placeholders (java_value_to_placeholder_text), or a plain
// value (a number, a word of a list) unquoted. Any other Java expression (a method call, a
// global variable such as pid, a row item) has no counterpart in a property: it gives nothing
// and a finding, so that the Java text never stands in for the value.
std::optional<std::string> java_param_text(const TalendComponent& component, std::string_view param,
                                           std::vector<ImportIssue>& issues);

// The same for a Java value `raw` written elsewhere in the component (a cell of a table of
// rows), named `what` in the finding ("the value of column amount").
std::optional<std::string> java_value_text(const TalendComponent& component, std::string_view what,
                                           std::string_view raw, std::vector<ImportIssue>& issues);

// For each (parameter, property key) in order: the key set to the resolved value when there is
// one (a key written twice keeps its first position and takes the later value).
void map_param_table(const TalendComponent& component,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> pairs, Json& properties,
                     std::vector<ImportIssue>& issues);

// The type a delimited file's column is read as, other than its dates: the job reads its
// numbers as their types, so a value that does not read is an error of the row (it stops the
// job, or the job skips the row). Decimals stay text, which holds every digit (DuckDB's default
// decimal would round them), and so do booleans, which the job reads from any text without
// error.
ColumnType delimited_read_type(const TalendColumn& column);

// The format a delimited file's date column is read or written with: its Java pattern as a
// strftime format, and whether that holds a time of day (the column then reads as a timestamp,
// so that the time is kept rather than cut off).
struct LegacyDateFormat {
  std::string pattern;                // as the job file writes it
  std::optional<std::string> format;  // nothing when the pattern has no strftime equivalent
  bool timestamp = false;
};

// The format of an "id_Date" column with a pattern (a quoted literal, or the bare pattern);
// nothing for any other column.
std::optional<LegacyDateFormat> legacy_date_format(const TalendColumn& column);

// "${ENV:" + the environment variable name for `what` of the node `unique_name` + "}": both
// upper-cased and joined with "_", every character other than A-Z, 0-9 and "_" made "_", so
// that a name from the job file can never close the placeholder early or name another
// variable ("tMysqlInput_1", "PASS" give "${ENV:TMYSQLINPUT_1_PASS}").
std::string env_placeholder_for(std::string_view unique_name, std::string_view what);

}  // namespace sorbel

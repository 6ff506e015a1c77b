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
// a lower-case "t" followed by an ASCII capital (the legacy product's own components).
bool is_joblet_reference(std::string_view component_name);

// The properties of a mapped component (an insertion-ordered JSON object). Appends findings to
// `issues`; touches nothing else. Never fails: what cannot be read is left out.
Json map_talend_component(const TalendComponent& component, std::string_view component_id,
                          const std::map<std::string, std::string>& contexts, std::vector<ImportIssue>& issues);

// The property text of parameter `param` of `component`, or nothing when the parameter is
// absent or blank (see the file comment). May append an EncryptedValue or Note finding.
std::optional<std::string> resolve_param_value(const TalendComponent& component, std::string_view param,
                                               std::vector<ImportIssue>& issues);

// For each (parameter, property key) in order: the key set to the resolved value when there is
// one (a key written twice keeps its first position and takes the later value).
void map_param_table(const TalendComponent& component,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> pairs, Json& properties,
                     std::vector<ImportIssue>& issues);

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

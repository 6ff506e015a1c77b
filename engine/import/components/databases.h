#pragma once
// The database components of a legacy job: relational readers and writers (MySQL, PostgreSQL,
// SQL Server, Oracle), the Snowflake reader and writer, whose settings are a JSON document
// inside one parameter, and the SQL row steps. The component mapping calls these by component
// id; values are resolved as it resolves every parameter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/import/job/model.h"

namespace sorbel {

// src/snk.mysql, .postgres, .sqlserver and .oracle: the connection and table properties.
void map_relational_component(const TalendComponent& component, std::string_view component_id, Json& properties,
                              std::vector<ImportIssue>& issues);

// src/snk.snowflake: connection, table, write mode and conflict columns, the query with the
// legacy schema's column names, and the access token placeholder.
void map_snowflake_component(const TalendComponent& component, std::string_view component_id, Json& properties,
                             std::vector<ImportIssue>& issues);

// code.sql from a SQL row step: its statement, and a finding when the statement changes the
// database instead of returning rows.
void map_sql_step(const TalendComponent& component, Json& properties, std::vector<ImportIssue>& issues);

// The component's PROPERTIES parameter as JSON, when it is longer than one character and parses.
std::optional<Json> parse_properties_json(const TalendComponent& component);

// The "storedValue" of the object at the dotted `path` of a PROPERTIES document, as text: a
// boolean or number as its JSON text, a non-empty string as itself, an object by its "name"
// (else "value") member under the same rules; nothing otherwise.
std::optional<std::string> json_stored_value_text(const Json& document, std::string_view path);

// json_stored_value_text turned into property text: context references become placeholders.
std::optional<std::string> json_property_text(const Json& document, std::string_view path);

// A Snowflake query re-labelled with the legacy schema's column names,
// SELECT * FROM (<first statement>) AS t("A", "B"), when its top-level select list has exactly
// one item per column and no "*"; the query as given otherwise.
std::string snowflake_aliased_query(std::string_view query, const std::vector<std::string>& column_names);

}  // namespace sorbel

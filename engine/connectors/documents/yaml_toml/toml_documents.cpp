// TOML reading and writing for the TOML stages. toml++ is compiled into this one file (header
// only) instead of being loaded as a shared library at every start of the programs.

#include <toml++/toml.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "engine/connectors/documents/yaml_toml/stages.h"

namespace sorbel {

namespace {

template <class T>
std::string toml_datetime_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Json toml_node_to_json(const toml::node& node);

Json toml_table_to_json(const toml::table& table) {
  std::vector<std::pair<std::string, const toml::node*>> members;
  for (const auto& [key, value] : table) members.emplace_back(std::string(key.str()), &value);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = toml_node_to_json(*value);
  return out;
}

Json toml_node_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return toml_table_to_json(*node.as_table());
    case toml::node_type::array: {
      Json out = Json::array();
      for (const toml::node& element : *node.as_array()) out.push_back(toml_node_to_json(element));
      return out;
    }
    case toml::node_type::string:
      return Json(node.as_string()->get());
    case toml::node_type::integer:
      return Json(node.as_integer()->get());
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case toml::node_type::boolean:
      return Json(node.as_boolean()->get());
    case toml::node_type::date:
      return Json{{"$__toml_private_datetime", toml_datetime_text(node.as_date()->get())}};
    case toml::node_type::time:
      return Json{{"$__toml_private_datetime", toml_datetime_text(node.as_time()->get())}};
    case toml::node_type::date_time:
      return Json{{"$__toml_private_datetime", toml_datetime_text(node.as_date_time()->get())}};
    case toml::node_type::none:
      break;
  }
  return Json(nullptr);
}

// Where a value sits, for the writer's messages: rows[2].tags[0].
struct TomlWriteError {
  std::string message;
};

std::expected<void, TomlWriteError> json_into_toml_array(const Json& value, toml::array& out,
                                                         const std::string& where);
std::expected<void, TomlWriteError> json_into_toml_table(const Json& value, toml::table& out,
                                                         const std::string& where);

// One JSON value that is not null, as a TOML node pushed by `put`.
template <class Put>
std::expected<void, TomlWriteError> json_scalar_to_toml(const Json& value, const std::string& where,
                                                        Put&& put) {
  if (value.is_boolean()) {
    put(toml::value<bool>(value.get<bool>()));
  } else if (value.is_number_integer() && !value.is_number_unsigned()) {
    put(toml::value<std::int64_t>(value.get<std::int64_t>()));
  } else if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(TomlWriteError{fmt::format("{}: {} is past TOML's 64-bit integer range", where, u)});
    put(toml::value<std::int64_t>(static_cast<std::int64_t>(u)));
  } else if (value.is_number_float()) {
    put(toml::value<double>(value.get<double>()));
  } else if (value.is_string()) {
    put(toml::value<std::string>(value.get<std::string>()));
  } else if (value.is_array()) {
    toml::array inner;
    if (auto r = json_into_toml_array(value, inner, where); !r) return r;
    put(std::move(inner));
  } else if (value.is_object()) {
    toml::table inner;
    if (auto r = json_into_toml_table(value, inner, where); !r) return r;
    put(std::move(inner));
  }
  return {};
}

std::expected<void, TomlWriteError> json_into_toml_array(const Json& value, toml::array& out,
                                                         const std::string& where) {
  std::size_t index = 0;
  for (const Json& element : value) {
    const std::string at = fmt::format("{}[{}]", where, index++);
    if (element.is_null())
      return std::unexpected(TomlWriteError{fmt::format("{}: TOML has no null value for an array element", at)});
    auto pushed = json_scalar_to_toml(element, at, [&](auto&& node) { out.push_back(std::move(node)); });
    if (!pushed) return pushed;
  }
  return {};
}

std::expected<void, TomlWriteError> json_into_toml_table(const Json& value, toml::table& out,
                                                         const std::string& where) {
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) continue;  // TOML has no null: an absent key says it
    const std::string at = fmt::format("{}.{}", where, key);
    auto put = json_scalar_to_toml(member, at, [&](auto&& node) { out.insert_or_assign(key, std::move(node)); });
    if (!put) return put;
  }
  return {};
}

}  // namespace

std::expected<Json, TomlReadError> toml_text_to_json(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(TomlReadError{
        true, fmt::format("{} (line {}, column {})", e.description(), at.line, at.column)});
  }
  try {
    return toml_table_to_json(doc);
  } catch (const std::exception& e) {
    return std::unexpected(TomlReadError{false, e.what()});
  }
}

std::expected<std::string, std::string> rows_to_toml_text(const std::vector<JsonValue>& rows) {
  toml::array tables;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i].get();
    const std::string where = fmt::format("rows[{}]", i);
    if (!row.is_object())
      return std::unexpected(fmt::format("{}: a row must be a table, not {}", where, row.type_name()));
    toml::table table;
    if (auto r = json_into_toml_table(row, table, where); !r) return std::unexpected(r.error().message);
    tables.push_back(std::move(table));
  }
  toml::table doc;
  doc.insert("rows", std::move(tables));
  std::ostringstream out;
  out << doc << '\n';
  return out.str();
}

}  // namespace sorbel

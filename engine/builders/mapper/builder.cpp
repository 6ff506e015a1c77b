#include "engine/builders/mapper/builder.h"

#include <set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/join_builders.h"
#include "engine/builders/mapper/scan.h"
#include "engine/doc/node_props.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/base/sql/text.h"
#include "engine/readers/csv_options.h"

namespace sorbel {

namespace {

using builders::fail;

using builders::main_input_relation;
using builders::trim_unicode;


// The DuckDB type of a visual output's `type` word; none (no cast) for any other word.
std::optional<std::string> cast_type_of(const Json& output) {
  auto word = json_get_string(output, "type");
  if (!word) return std::nullopt;
  auto type = column_type_from_name(trim_unicode(*word));
  if (!type) return std::nullopt;
  return std::string(duckdb_type_name(*type));
}

// The outputs of "expressions", else of the visual mapper's "outputs" (`mapper` is the mapper
// object, null when the node has none). An output of the visual list that names no column or
// gives no expression fails: one passed over would leave its column out of the result.
std::expected<std::vector<MapOutput>, std::string> read_outputs(const Json& props, const Json* mapper) {
  std::vector<MapOutput> outputs;
  if (const Json* e = find_prop(props, "expressions"); e != nullptr) {
    if (e->is_array()) {
      for (const Json& item : *e) {
        std::string name = prop_unicode_trimmed_text(item, "key").value_or("");
        std::string expression = prop_unicode_trimmed_text(item, "value").value_or("");
        if (name.empty() || expression.empty()) continue;
        outputs.push_back({std::move(name), std::move(expression), std::nullopt});
      }
    } else if (e->is_object()) {
      for (auto it = e->begin(); it != e->end(); ++it) {
        std::string name(trim_unicode(it.key()));
        if (name.empty() || !it.value().is_string()) continue;
        std::string expression(trim_unicode(it.value().get_ref<const std::string&>()));
        if (expression.empty()) continue;
        outputs.push_back({std::move(name), std::move(expression), std::nullopt});
      }
    }
  }
  if (!outputs.empty()) return outputs;

  if (mapper == nullptr) return outputs;
  auto visual = prop_record_list_forms(*mapper, "outputs");
  if (!visual) return fail(fmt::format("Map: mapper: {}", visual.error()));
  if (!*visual) return outputs;
  for (std::size_t i = 0; i < (*visual)->size(); ++i) {
    const Json& item = (**visual)[i];
    std::string name = prop_unicode_trimmed_text(item, "name").value_or("");
    // `expr` is the older spelling, read only when `expression` is not there at all.
    std::string expression =
        prop_unicode_trimmed_text(item, find_prop(item, "expression") != nullptr ? "expression" : "expr")
            .value_or("");
    if (name.empty() || expression.empty())
      return fail(fmt::format("Map: mapper: {}", list_entry_error("outputs", i, "does not give a \"name\" and an \"expression\" as texts")));
    outputs.push_back({std::move(name), std::move(expression), cast_type_of(item)});
  }
  return outputs;
}

std::optional<std::string> read_filter(const Json& props, const Json* mapper) {
  auto text = json_get_string(props, "filter");
  if (!text && mapper != nullptr) text = json_get_string(*mapper, "filter");
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<MapLookup, std::string> read_lookup(const Json& item, const NodeInputs& inputs) {
  MapLookup lookup;
  lookup.port = prop_unicode_trimmed_text(item, "port").value_or("");
  if (lookup.port.empty()) return fail("Map: each lookup needs a 'port' (e.g. lookup_1)");
  auto wired = inputs.find(lookup.port);
  if (wired == inputs.end() || wired->second.empty()) {
    return fail(fmt::format("Map: lookup config references port '{}' but no input is wired into it",
                            lookup.port));
  }
  lookup.relation = wired->second.front();
  if (auto l = json_get_string(item, "leftKey")) lookup.left_keys = split_key_list(*l);
  if (auto r = json_get_string(item, "rightKey")) lookup.right_keys = split_key_list(*r);
  if (lookup.left_keys.empty() || lookup.right_keys.empty())
    return fail(fmt::format("Map: lookup '{}' needs leftKey and rightKey", lookup.port));
  // A key that is not a bare column name is an expression of the author's, put into the join
  // condition: it must not be able to end that condition or the statement.
  for (const auto* keys : {&lookup.left_keys, &lookup.right_keys})
    for (const auto& key : *keys)
      if (auto bad = expression_operand(fmt::format("Map: lookup '{}' key", lookup.port), key); !bad)
        return fail(bad.error());
  if (lookup.left_keys.size() != lookup.right_keys.size()) {
    return fail(fmt::format(
        "Map: lookup '{}' leftKey and rightKey must have the same number of columns (got {} vs {})",
        lookup.port, lookup.left_keys.size(), lookup.right_keys.size()));
  }
  auto type = json_get_string(item, "joinType");
  if (!type || *type == "left") {
    lookup.kind = "LEFT";
  } else if (*type == "inner") {
    lookup.kind = "INNER";
  } else {
    return fail(fmt::format("Map: lookup '{}' joinType must be 'inner' or 'left' (got '{}')",
                            lookup.port, *type));
  }
  return lookup;
}

// The author's expression in parentheses, so that it cannot end the statement around it.
// Rewriting port qualifiers leaves quotes, comments and brackets alone, so the text read
// passes exactly when the written one does.
std::expected<std::string, std::string> mapper_operand(std::string_view written,
                                                       const std::string& rewritten) {
  if (auto bad = expression_operand("Map: the expression", written); !bad) return bad;
  return expression_operand("Map: the expression", rewritten);
}

std::expected<std::string, std::string> filter_part(const std::optional<std::string>& filter,
                                                    bool qualified, const MapperAliases& aliases) {
  if (!filter) return std::string();
  auto operand = mapper_operand(*filter, qualified ? qualify_port_refs(*filter, aliases)
                                                   : strip_port_prefixes(*filter));
  if (!operand) return operand;
  // The keyword is chosen on the text as written: rewriting only touches qualifiers.
  return filter_clause_keyword(*filter) + *operand;
}

std::string positional_name(std::size_t i) { return fmt::format("\"__m{}\"", i); }

}  // namespace

std::expected<MapperConfig, std::string> read_mapper_config(const Json& props, const NodeInputs& inputs) {
  MapperConfig config;
  auto main = main_input_relation(inputs);
  if (!main) return fail("mapper: missing main input");
  config.main_relation = *main;
  // The mapper object and the lookups list as the node holds them or as the text its form
  // stores; a form neither reads as fails rather than mapping nothing.
  auto mapper = prop_record_forms(props, "mapper");
  if (!mapper) return fail(fmt::format("Map: {}", mapper.error()));
  const Json* mapper_object = *mapper ? &**mapper : nullptr;
  auto outputs = read_outputs(props, mapper_object);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  config.outputs = std::move(*outputs);
  config.filter = read_filter(props, mapper_object);

  auto lookups = prop_record_list_forms(props, "lookups");
  if (!lookups) return fail(fmt::format("Map: {}", lookups.error()));
  if (*lookups) {
    for (std::size_t i = 0; i < (*lookups)->size(); ++i) {
      const Json& item = (**lookups)[i];
      if (!prop_unicode_trimmed_text(item, "port"))
        return fail(fmt::format("Map: {}", list_entry_error("lookups", i, "names no port (give \"port\" as a text, e.g. lookup_1)")));
      auto lookup = read_lookup(item, inputs);
      if (!lookup) return fail(lookup.error());
      config.lookups.push_back(std::move(*lookup));
    }
  }

  std::set<std::string> used;
  for (const auto& o : config.outputs) used.merge(lookup_port_refs(o.expression));
  if (config.filter) used.merge(lookup_port_refs(*config.filter));
  for (const auto& port : used) {
    bool configured = false;
    for (const auto& l : config.lookups) configured = configured || l.port == port;
    if (!configured) {
      return fail(fmt::format(
          "Map: an expression references lookup port '{}', but it is not configured in 'lookups' "
          "(add a lookup with join keys for it)",
          port));
    }
  }
  return config;
}

std::expected<std::string, std::string> assemble_mapper_sql(const MapperConfig& config) {
  std::string main = quote_ident(config.main_relation);

  if (!config.lookups.empty()) {
    if (config.outputs.empty())
      return fail("Map: define at least one output expression when using lookups");
    MapperAliases aliases;
    aliases["main"] = main;
    for (const auto& l : config.lookups) aliases[l.port] = quote_ident(l.relation);
    std::vector<std::string> items;
    for (const auto& o : config.outputs) {
      auto operand = mapper_operand(o.expression, qualify_port_refs(o.expression, aliases));
      if (!operand) return operand;
      items.push_back(fmt::format("{} AS {}", cast_to_type(*operand, o.cast_type), quote_ident(o.name)));
    }
    std::string from = main;
    for (const auto& l : config.lookups) {
      const std::string& ref = aliases.at(l.port);
      std::vector<std::string> conditions;
      for (std::size_t i = 0; i < l.left_keys.size(); ++i) {
        conditions.push_back(fmt::format("{} = {}", qualify_join_key(l.left_keys[i], main, aliases),
                                         qualify_join_key(l.right_keys[i], ref, aliases)));
      }
      from += fmt::format(" {} JOIN {} ON {}", l.kind, ref, fmt::join(conditions, " AND "));
    }
    auto where = filter_part(config.filter, true, aliases);
    if (!where) return where;
    return fmt::format("SELECT {} FROM {}{}", fmt::join(items, ", "), from, *where);
  }

  auto where = filter_part(config.filter, false, {});
  if (!where) return where;
  const std::string& filter = *where;
  if (config.outputs.empty()) return fmt::format("SELECT * FROM {}{}", main, filter);

  std::set<std::string> names;
  for (const auto& o : config.outputs) names.insert(o.name);
  bool two_level = false;
  for (const auto& o : config.outputs) two_level = two_level || mentions_output_name(o.expression, names);

  std::vector<std::string> values;
  for (const auto& o : config.outputs) {
    auto operand = mapper_operand(o.expression, strip_port_prefixes(o.expression));
    if (!operand) return operand;
    values.push_back(cast_to_type(*operand, o.cast_type));
  }

  if (!two_level) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < values.size(); ++i)
      items.push_back(fmt::format("{} AS {}", values[i], quote_ident(config.outputs[i].name)));
    return fmt::format("SELECT {} FROM {}{}", fmt::join(items, ", "), main, filter);
  }
  // Outputs that share a name with an input column would shadow it inside the same SELECT;
  // positional names keep every expression reading the input columns.
  std::vector<std::string> inner, outer;
  for (std::size_t i = 0; i < values.size(); ++i) {
    inner.push_back(fmt::format("{} AS {}", values[i], positional_name(i)));
    outer.push_back(fmt::format("{} AS {}", positional_name(i), quote_ident(config.outputs[i].name)));
  }
  return fmt::format("SELECT {} FROM (SELECT {} FROM {}{}) AS \"__map\"", fmt::join(outer, ", "),
                     fmt::join(inner, ", "), main, filter);
}

std::expected<std::string, std::string> build_mapper_sql(const Json& props, const NodeInputs& inputs) {
  auto config = read_mapper_config(props, inputs);
  if (!config) return fail(config.error());
  return assemble_mapper_sql(*config);
}

}  // namespace sorbel

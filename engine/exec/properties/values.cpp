#include "engine/exec/properties/values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/doc/catalog.h"
#include "engine/doc/node_props.h"
#include "engine/doc/select_spellings.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/readers/catalog_entries.h"
#include "engine/readers/sink_write_modes.h"

namespace sorbel {

namespace {

// ---- Tables of what builders read beyond the catalog ----

struct ItemKeys {
  FieldKind kind;
  std::array<std::string_view, 5> keys;  // empty views end the list
};
// The keys an item of each structured kind may hold, as the builders read them; older names
// last.
constexpr std::array<ItemKeys, 5> kItemKeysByKind{{
    {FieldKind::Aggregations, {"column", "function", "alias", "func", "output"}},
    {FieldKind::Casts, {"column", "targetType", "format", "onError", "type"}},
    {FieldKind::RenameColumns, {"from", "to", "source", "target"}},
    {FieldKind::SortKeys, {"column", "direction", "nullsLast"}},
    {FieldKind::FilterPredicate, {"mode", "expr", "sql", "rawSql"}},
}};

struct MemberChoice {
  FieldKind kind;
  std::string_view member;
  std::array<std::string_view, 3> values;
  SelectSpelling rule;
};
// Members of structured items whose value is one word of a fixed set.
constexpr std::array<MemberChoice, 3> kItemMemberChoices{{
    {FieldKind::SortKeys, "direction", {"asc", "desc"}, SelectSpelling::TrimAnyCase},
    {FieldKind::Casts, "onError", {"fail", "null", "reject"}, SelectSpelling::Exact},
    {FieldKind::FilterPredicate, "mode", {"python", "raw", "sql"}, SelectSpelling::Exact},
}};

// The fields of xf.pyexpr as its builder reads them: a list of output columns, each a name and
// a Python expression.
constexpr std::string_view kPyexprColumns = "python-columns";
constexpr std::array<std::string_view, 3> kPyexprItemKeys{"name", "expr", "expression"};

std::map<std::string, std::vector<CatalogField>> build_builder_described() {
  std::map<std::string, std::vector<CatalogField>> out;
  CatalogField columns;
  columns.key = "columns";
  columns.kind = FieldKind::Other;
  columns.kind_word = std::string(kPyexprColumns);
  columns.required = true;
  out["xf.pyexpr"] = {columns};
  return out;
}

// ---- Values ----

bool holds_placeholder(std::string_view text) {
  std::size_t open = text.find("${");
  return open != std::string_view::npos && text.find('}', open + 2) != std::string_view::npos;
}

bool is_blank_text(const Json& v) { return v.is_string() && trim_view(v.get_ref<const std::string&>()).empty(); }

// Unset as far as a field is concerned: absent, null, a blank text, or an empty list.
bool is_unset(const Json* v) {
  if (v == nullptr || v->is_null()) return true;
  if (is_blank_text(*v)) return true;
  return v->is_array() && v->empty();
}

std::string describe_value(const Json& v) {
  if (v.is_string()) return fmt::format("the text \"{}\"", v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return fmt::format("the number {}", v.dump());
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  return "null";
}

bool text_is_integer(std::string_view text) {
  text = trim_view(text);
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool text_is_number(std::string_view text) {
  text = trim_view(text);
  if (text.empty()) return false;
  double parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> closest(std::string_view typed, const std::vector<std::string>& candidates,
                                   std::size_t limit) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    std::size_t d = edit_distance(typed, c);
    if (d > limit) continue;
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

// A word that is close to one of the choices: letter case costs nothing, and a short word may
// have two letters swapped ("fial") or be one letter off.
std::optional<std::string> suggest_value(std::string_view typed, const std::vector<std::string>& choices) {
  return closest(trim_view(typed), choices, std::max<std::size_t>(2, utf8_count(typed) / 3));
}

std::optional<std::string> suggest_key(std::string_view typed, const std::vector<std::string>& keys) {
  return closest(typed, keys, key_suggestion_limit(typed));
}

std::string quoted_list(const std::vector<std::string>& values) {
  std::vector<std::string> quoted;
  quoted.reserve(values.size());
  for (const std::string& v : values) quoted.push_back(fmt::format("\"{}\"", v));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

struct NodeCheck {
  const PipelineNode& node;
  const std::string& component;
  std::vector<Finding>& findings;

  void invalid(const std::string& key, std::string message, std::optional<std::string> suggestion = {}) {
    findings.push_back({"invalid_property_value", node.id, component, key, std::move(suggestion),
                        std::move(message), true});
  }
};

// A value checked against a closed set of words; `where` names it in the message.
void check_choice(NodeCheck& check, const std::string& key, std::string_view where, const Json& value,
                  const std::vector<std::string>& choices, const std::vector<std::string>& aliases,
                  SelectSpelling rule) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
    if (holds_placeholder(text) || text.empty()) return;
  } else if (value.is_boolean() || value.is_number()) {
    text = value.dump();
  } else if (value.is_null()) {
    return;
  }
  auto matches = [&](const std::string& choice) {
    if (!value.is_string() && !value.is_null()) return choice == text;
    return spelled_as(rule, text) == spelled_as(rule, choice);
  };
  if (!value.is_object() && !value.is_array()) {
    if (std::any_of(choices.begin(), choices.end(), matches)) return;
    if (std::any_of(aliases.begin(), aliases.end(), matches)) return;
  }
  std::string message = fmt::format("{} does not take {} for {}: use one of {}", check.component,
                                    describe_value(value), where, quoted_list(choices));
  if (!aliases.empty()) message += fmt::format(" (also accepted: {})", quoted_list(aliases));
  std::optional<std::string> suggestion;
  if (value.is_string()) {
    std::vector<std::string> all = choices;
    all.insert(all.end(), aliases.begin(), aliases.end());
    suggestion = suggest_value(text, all);
  }
  if (suggestion) message += fmt::format(". Did you mean \"{}\"?", *suggestion);
  check.invalid(key, std::move(message), suggestion);
}

void wrong_type(NodeCheck& check, const std::string& key, std::string_view expectation, const Json& value) {
  check.invalid(key, fmt::format("{} reads {} as {}, but the node gives {}", check.component, key,
                                 expectation, describe_value(value)));
}

std::vector<std::string> item_keys_of(std::string_view component, const CatalogField& field) {
  std::vector<std::string> keys;
  if (component == "xf.pyexpr" && field.kind_word == kPyexprColumns) {
    keys.assign(kPyexprItemKeys.begin(), kPyexprItemKeys.end());
    return keys;
  }
  for (const ItemKeys& row : kItemKeysByKind) {
    if (row.kind != field.kind) continue;
    for (std::string_view k : row.keys)
      if (!k.empty()) keys.emplace_back(k);
  }
  return keys;
}

// The members of one structured item: unknown keys, and the members whose value is a word of a
// fixed set.
void check_item(NodeCheck& check, const CatalogField& field, const std::vector<std::string>& all_keys,
                const Json& item, const std::string& where) {
  std::vector<std::string> keys = all_keys;
  // A filter predicate's text sits under a key of its mode: a Python one is read from "expr",
  // any other from "sql" (or "rawSql"), and the other key is ignored without a word.
  if (field.kind == FieldKind::FilterPredicate) {
    auto mode = item.find("mode");
    const bool python = mode != item.end() && mode->is_string() && mode->get_ref<const std::string&>() == "python";
    std::erase(keys, std::string(python ? "sql" : "expr"));
  }
  for (const auto& [member, value] : item.items()) {
    if (std::find(keys.begin(), keys.end(), member) == keys.end()) {
      auto suggestion = suggest_key(member, keys);
      std::string message = fmt::format("{} does not read \"{}\" in {}: it takes {}", check.component,
                                        member, where, quoted_list(keys));
      if (suggestion) message += fmt::format(". Did you mean \"{}\"?", *suggestion);
      check.invalid(field.key, std::move(message), suggestion);
      continue;
    }
    for (const MemberChoice& choice : kItemMemberChoices) {
      if (choice.kind != field.kind || choice.member != member) continue;
      std::vector<std::string> words;
      for (std::string_view w : choice.values)
        if (!w.empty()) words.emplace_back(w);
      check_choice(check, field.key, fmt::format("{} in {}", member, where), value, words, {},
                   choice.rule);
    }
  }
}

// A list of structured items (or, for a filter predicate, one object).
void check_structured(NodeCheck& check, const CatalogField& field, const Json& value) {
  const std::vector<std::string> keys = item_keys_of(check.component, field);
  const bool python_columns = field.kind_word == kPyexprColumns;
  switch (field.kind) {
    case FieldKind::FilterPredicate:
      if (value.is_object()) return check_item(check, field, keys, value, field.key);
      if (!value.is_string()) wrong_type(check, field.key, "a condition text or an object", value);
      return;
    case FieldKind::KeyValue:
      // The catalog gives this kind to lists of rules and mappings whose items differ from one
      // component to the next, so only the value's shape is checked.
      if (value.is_object() || value.is_string() || value.is_array()) return;
      return wrong_type(check, field.key, "an object of names and values", value);
    case FieldKind::SortKeys:
      if (value.is_string()) return;
      if (!value.is_array()) return wrong_type(check, field.key, "a list of sort keys", value);
      break;
    default:
      // Casts, renames and aggregations are read by the one list reader (prop_record_list_forms), which takes
      // the text holding the list as well: a blank text is no list, any other is checked as the
      // list it holds.
      if (value.is_string() && (field.kind == FieldKind::Casts || field.kind == FieldKind::RenameColumns ||
                                field.kind == FieldKind::Aggregations)) {
        if (is_blank_text(value)) return;
        auto held = parse_json_text_exact(value.get_ref<const std::string&>());
        if (held && held->is_array()) return check_structured(check, field, *held);
      }
      if (!value.is_array())
        return wrong_type(check, field.key, python_columns ? "a list of columns" : "a list", value);
      break;
  }
  std::size_t n = 0;
  for (const Json& item : value) {
    ++n;
    const std::string where = fmt::format("{} item {}", field.key, n);
    if (item.is_object()) {
      check_item(check, field, keys, item, where);
    } else if (!(item.is_string() && field.kind == FieldKind::SortKeys)) {
      check.invalid(field.key, fmt::format("{} reads each item of {} as an object with {}, but item {} is {}",
                                           check.component, field.key, quoted_list(keys), n,
                                           describe_value(item)));
    }
  }
}

void check_value(NodeCheck& check, const CatalogField& field, const Json& value) {
  if (value.is_null()) return;
  if (value.is_string() && holds_placeholder(value.get_ref<const std::string&>())) return;
  const std::string_view expectation = field_kind_expectation(field.kind);
  switch (field.kind) {
    case FieldKind::Select: {
      if (field.allow_custom) {
        if (value.is_object() || value.is_array() || value.is_boolean())
          wrong_type(check, field.key, "a text", value);
        return;
      }
      return check_choice(check, field.key, field.key, value, field.options,
                          select_aliases(check.component, field.key),
                          select_spelling(check.component, field.key));
    }
    case FieldKind::Bool:
      if (!value.is_boolean()) wrong_type(check, field.key, expectation, value);
      return;
    case FieldKind::Integer:
      if (value.is_number_integer()) return;
      if (value.is_string() && (is_blank_text(value) || text_is_integer(value.get_ref<const std::string&>())))
        return;
      return wrong_type(check, field.key, expectation, value);
    case FieldKind::Number:
    case FieldKind::DucklakeSnapshot:
      if (value.is_number()) return;
      if (value.is_string() && (is_blank_text(value) || text_is_number(value.get_ref<const std::string&>())))
        return;
      return wrong_type(check, field.key, expectation, value);
    case FieldKind::Column:
    case FieldKind::Columns:
      if (value.is_string() || value.is_array()) return;
      return wrong_type(check, field.key, expectation, value);
    case FieldKind::FilePath:
    case FieldKind::SavePath:
    case FieldKind::ConnectionRef:
      if (!value.is_string()) wrong_type(check, field.key, expectation, value);
      return;
    case FieldKind::Aggregations:
    case FieldKind::Casts:
    case FieldKind::RenameColumns:
    case FieldKind::SortKeys:
    case FieldKind::FilterPredicate:
    case FieldKind::KeyValue:
      return check_structured(check, field, value);
    case FieldKind::Other:
      if (field.kind_word == kPyexprColumns) check_structured(check, field, value);
      return;
    default:
      return;
  }
}

const CatalogField* field_named(const std::vector<CatalogField>& fields, std::string_view key) {
  for (const CatalogField& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Whether the form shows the field for these properties: its condition holds for the
// controlling field's value, or for that field's default when the node leaves it unset.
bool field_applies(const CatalogField& field, const std::vector<CatalogField>& fields, const Json& props) {
  if (!field.visible_when) return true;
  const FieldCondition& when = *field.visible_when;
  std::optional<std::string> current;
  const Json* set = nullptr;
  if (auto it = props.find(when.key); it != props.end()) set = &*it;
  if (!is_unset(set)) {
    current = field_value_text(*set);
  } else if (const CatalogField* controller = field_named(fields, when.key)) {
    current = controller->default_text;
  }
  if (current && holds_placeholder(*current)) return true;
  if (when.empty) return (!current || trim_view(*current).empty()) == *when.empty;
  return current && std::find(when.values.begin(), when.values.end(), *current) != when.values.end();
}

// Keys the compiler reads in place of a required field left out altogether, kept for pipelines
// written before the field had its catalog name: such a node is not missing the field.
bool set_under_older_key(std::string_view component, std::string_view key, const Json& props) {
  struct OlderKey {
    std::string_view component, key, older;
  };
  static constexpr OlderKey kOlderKeys[] = {
      {"code.shell", "code", "command"},          {"src.kafka", "brokers", "bootstrapServers"},
      {"src.redpanda", "brokers", "bootstrapServers"}, {"snk.kafka", "brokers", "bootstrapServers"},
      {"snk.redpanda", "brokers", "bootstrapServers"}, {"src.nats", "urls", "servers"},
      {"snk.nats", "urls", "servers"}};
  for (const OlderKey& o : kOlderKeys) {
    if (o.component != component || o.key != key) continue;
    auto it = props.find(std::string(o.older));
    if (it != props.end() && !is_unset(&*it)) return true;
  }
  return false;
}

bool names_connection(const Json& props) {
  for (const char* key : {"connectionRef", "transportRef"}) {
    auto it = props.find(key);
    if (it != props.end() && it->is_string() && !trim_view(it->get_ref<const std::string&>()).empty())
      return true;
  }
  return false;
}

// ---- Properties the engine reads on every node ----

enum class EngineRule {
  MaterializeWord,  // one of materialize_words(), as written
  Text,             // a JSON string
  JsonBool,         // the JSON value true or false; the text "true" reads as unset
  LooseBool,        // true or false, or the text "true" or "false" in any letter case
  WholeNumber,      // a JSON integer of 0 or more; a text or a fraction reads as unset
  Contracts,        // an object of contract_keys()
};
struct EngineProperty {
  std::string_view key;
  EngineRule rule;
};
// Every key of engine_property_keys(), with what its reader takes (engine/doc/node_props.h).
constexpr std::array<EngineProperty, 12> kEngineRules{{
    {"materialize", EngineRule::MaterializeWord},
    {"materializePath", EngineRule::Text},
    {"cache", EngineRule::JsonBool},
    {"retryAttempts", EngineRule::WholeNumber},
    {"retryBackoffMs", EngineRule::WholeNumber},
    {"memoryLimitMb", EngineRule::WholeNumber},
    {"continueOnFailure", EngineRule::LooseBool},
    {"logRowCount", EngineRule::JsonBool},
    {"sqlOverride", EngineRule::Text},
    {"contracts", EngineRule::Contracts},
    {"connectionRef", EngineRule::Text},
    {"transportRef", EngineRule::Text},
}};

std::vector<std::string> words_of(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

void check_contracts(NodeCheck& check, const std::string& key, const Json& value) {
  if (!value.is_object()) return wrong_type(check, key, "an object", value);
  const std::vector<std::string> keys = words_of(contract_keys());
  for (const auto& [member, item] : value.items()) {
    if (std::find(keys.begin(), keys.end(), member) == keys.end()) {
      auto suggestion = suggest_key(member, keys);
      std::string message = fmt::format("{} does not read \"{}\" in {}: it takes {}", check.component,
                                        member, key, quoted_list(keys));
      if (suggestion) message += fmt::format(". Did you mean \"{}\"?", *suggestion);
      check.invalid(key, std::move(message), suggestion);
      continue;
    }
    const bool bool_member = member == "allowPii";
    const bool fits = bool_member ? item.is_boolean()
                                  : item.is_array() && std::all_of(item.begin(), item.end(),
                                                                   [](const Json& e) { return e.is_string(); });
    if (!fits)
      check.invalid(key, fmt::format("{} reads {}.{} as {}, but the node gives {}", check.component, key, member,
                                     bool_member ? "true or false" : "a list of column names",
                                     describe_value(item)));
  }
}

void check_engine_value(NodeCheck& check, const EngineProperty& property, const Json& value) {
  const std::string key(property.key);
  if (value.is_string() && holds_placeholder(value.get_ref<const std::string&>())) return;
  switch (property.rule) {
    case EngineRule::MaterializeWord:
      return check_choice(check, key, key, value, words_of(materialize_words()), {}, SelectSpelling::Exact);
    case EngineRule::Text:
      if (!value.is_string()) wrong_type(check, key, "a text", value);
      return;
    case EngineRule::JsonBool:
      if (!value.is_boolean()) wrong_type(check, key, "true or false", value);
      return;
    case EngineRule::LooseBool:
      if (value.is_boolean()) return;
      if (value.is_string() && (iequals_ascii(value.get_ref<const std::string&>(), "true") ||
                                iequals_ascii(value.get_ref<const std::string&>(), "false")))
        return;
      return wrong_type(check, key, "true or false", value);
    case EngineRule::WholeNumber:
      if (!value_as_u64(&value)) wrong_type(check, key, "a whole number of 0 or more", value);
      return;
    case EngineRule::Contracts:
      return check_contracts(check, key, value);
  }
}

// The engine's own keys on a node, each checked against what its reader takes unless the
// component's own fields describe the key. "materialize" "duckdbfile" needs "materializePath".
void check_engine_properties(NodeCheck& check, const std::vector<CatalogField>* fields, const Json& props) {
  for (const EngineProperty& property : kEngineRules) {
    if (fields != nullptr && field_named(*fields, property.key) != nullptr) continue;
    auto it = props.find(std::string(property.key));
    if (it == props.end() || it->is_null() || is_blank_text(*it)) continue;
    check_engine_value(check, property, *it);
  }
  auto materialize = props.find("materialize");
  if (materialize == props.end() || !materialize->is_string() ||
      materialize->get_ref<const std::string&>() != "duckdbfile")
    return;
  auto path = props.find("materializePath");
  const Json* set = path == props.end() ? nullptr : &*path;
  if (!is_unset(set)) return;
  check.findings.push_back({"missing_required_property", check.node.id, check.component, "materializePath",
                            std::nullopt,
                            fmt::format("{} needs materializePath, which is required for materialize "
                                        "\"duckdbfile\" and {}",
                                        check.component, set == nullptr ? "not set" : "empty here"),
                            true});
}

// A sink asked for a mode it does not do (sink_write_modes.h) is refused before the first stage:
// it would write its own way instead, and the table would hold other rows than the node asked
// for (an append where a replace was meant). A select value outside the catalog's options is
// already the option check's finding.
void check_sink_write_mode(NodeCheck& check, const Json& props, const std::vector<CatalogField>& fields) {
  auto refused = sink_write_mode_refusal(check.component, props);
  if (!refused) return;
  auto field = std::find_if(fields.begin(), fields.end(), [&](const CatalogField& f) { return f.key == refused->key; });
  if (field != fields.end() && field->kind == FieldKind::Select && !field->allow_custom) {
    const Json& asked = props.at(refused->key);
    const std::string text = asked.is_string() ? asked.get_ref<const std::string&>() : asked.dump();
    const bool offered = std::any_of(field->options.begin(), field->options.end(), [&](const std::string& option) {
      return select_reads_as(check.component, field->key, text, option);
    });
    if (!offered) return;
  }
  check.findings.push_back(
      {"unsupported_write_mode", check.node.id, check.component, refused->key, std::nullopt, refused->message, true});
}

}  // namespace

const std::map<std::string, std::vector<CatalogField>>& builder_described_components() {
  static const auto described = build_builder_described();
  return described;
}

bool sink_write_mode_key(std::string_view component_id, std::string_view key) {
  return sink_write_modes(component_id, key) != nullptr;
}

const std::vector<CatalogField>* component_fields(std::string_view component_id) {
  if (const CatalogEntry* entry = find_catalog_entry(component_id)) return &entry->fields;
  const auto& described = builder_described_components();
  auto it = described.find(std::string(component_id));
  return it == described.end() ? nullptr : &it->second;
}

std::vector<std::string> accepted_aliases(std::string_view component, std::string_view key) {
  return select_aliases(component, key);
}

bool select_folds_case(std::string_view component, std::string_view key) {
  return select_spelling(component, key) != SelectSpelling::Exact;
}

std::vector<std::string> structured_item_keys(std::string_view component, const CatalogField& field) {
  return item_keys_of(component, field);
}

std::string_view field_kind_expectation(FieldKind kind) {
  switch (kind) {
    case FieldKind::Bool: return "true or false";
    case FieldKind::Integer: return "a whole number";
    case FieldKind::Number:
    case FieldKind::DucklakeSnapshot: return "a number";
    case FieldKind::Column: return "a column name";
    case FieldKind::Columns: return "a list of column names";
    case FieldKind::FilePath:
    case FieldKind::SavePath: return "a path";
    case FieldKind::ConnectionRef: return "the name of a connection file";
    default: return {};
  }
}

std::vector<Finding> check_property_values(const std::vector<PipelineNode>& nodes) {
  std::vector<Finding> findings;
  for (const PipelineNode& node : nodes) {
    if (!node.data.componentId || node.data.disabled.value_or(false)) continue;
    if (!node.data.properties || !(*node.data.properties)->is_object()) continue;
    const std::string& component = *node.data.componentId;
    const std::vector<CatalogField>* known = component_fields(component);
    const Json& props = **node.data.properties;
    NodeCheck check{node, component, findings};
    if (known == nullptr) {
      check_engine_properties(check, nullptr, props);
      continue;
    }
    const std::vector<CatalogField>& fields = *known;
    check_sink_write_mode(check, props, fields);
    for (const CatalogField& field : fields) {
      // A key the manifest lists twice is checked once.
      if (field_named(fields, field.key) != &field) continue;
      auto it = props.find(field.key);
      const Json* value = it == props.end() ? nullptr : &*it;
      if (!is_unset(value)) {
        check_value(check, field, *value);
        continue;
      }
      if (!field.required || (field.default_text && !trim_view(*field.default_text).empty())) continue;
      if (names_connection(props) || !field_applies(field, fields, props)) continue;
      if (value == nullptr && set_under_older_key(component, field.key, props)) continue;
      findings.push_back({"missing_required_property", node.id, component, field.key, std::nullopt,
                          fmt::format("{} needs {}, which is required and {}", component, field.key,
                                      value == nullptr ? "not set" : "empty here"),
                          true});
    }
    check_engine_properties(check, &fields, props);
  }
  return findings;
}

std::string property_value_failure_text(const std::vector<PipelineNode>& nodes,
                                        const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& f : findings) {
    std::string label = f.node;
    for (const PipelineNode& n : nodes)
      if (n.id == f.node) label = n.data.label;
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}", node_display_name(label == f.node ? std::string() : label, f.component, f.node), f.message);
  }
  return text;
}

}  // namespace sorbel

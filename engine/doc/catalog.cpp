#include "engine/doc/catalog.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "engine/doc/catalog_manifests.h"
#include "engine/base/json_text.h"
#include "engine/base/json_stream.h"
#include "engine/readers/http_options.h"
#include "engine/readers/setup_sql.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

using json_internal::JsonReadError;
using json_internal::JsonTextReader;

bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Components that keep a position between runs, so that running them moves saved state on.
bool keeps_saved_state_of(std::string_view id) {
  return one_of(id, {"xf.incremental", "src.ducklake.changes", "xf.ducklake.cdc", "src.postgres.cdc",
                     "src.changed", "src.kafka", "src.redpanda", "src.spool", "xf.tumble",
                     "qa.baseline"}) ||
         is_rest_api_source(id);
}

bool starts_process(std::string_view id) {
  return id.starts_with("ext.") ||
         one_of(id, {"code.shell", "code.python", "xf.dbt", "src.lancedb", "snk.lancedb",
                     "src.vortex", "snk.vortex", "src.git", "src.pixeltable", "snk.pixeltable"});
}

bool looks_like_credential(std::string_view key) {
  std::string lower = ascii_lower(key);
  static constexpr std::array<std::string_view, 8> kMarks{
      "password", "secret", "token", "apikey", "accesskey", "accountkey", "privatekey", "credentials"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// What the capability rules need from one component object. Filled either from a parsed
// object or straight from the catalog text, so that the hot path never builds the full tree.
struct ComponentFacts {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> availability;
  bool reject_output = false;
  bool lookup_input = false;
  bool artifact_io = false;
  std::vector<std::string> properties;
  // Option values of the first "writeMode" / "mode" field that has an options list.
  std::optional<std::vector<std::string>> write_mode_options;
  std::optional<std::vector<std::string>> mode_options;
};

void note_field(ComponentFacts& facts, const std::optional<std::string>& key,
                std::optional<std::vector<std::string>>& options) {
  if (!key) return;
  facts.properties.push_back(*key);
  if (!options) return;
  if (*key == "writeMode" && !facts.write_mode_options) {
    facts.write_mode_options = std::move(options);
  } else if (*key == "mode" && !facts.mode_options) {
    facts.mode_options = std::move(options);
  }
}

CatalogEntry entry_from_facts(ComponentFacts&& facts, const Json& manifest_props) {
  CatalogEntry e;
  auto has = [&](std::string_view name) {
    return std::find(facts.properties.begin(), facts.properties.end(), name) != facts.properties.end();
  };
  if (has("writeMode")) {
    if (facts.write_mode_options) e.writeModes = std::move(*facts.write_mode_options);
  } else if (has("mode")) {
    if (facts.mode_options) e.writeModes = std::move(*facts.mode_options);
  }
  e.chunking = chunk_strategies(facts.id);
  if (!e.chunking.empty()) e.dialect = chunk_dialect(facts.id);
  e.advancesState = keeps_saved_state_of(facts.id);
  e.executesProcess = starts_process(facts.id);
  e.extensions = load_extensions_of(facts.id, manifest_props);
  e.rejectOutput = facts.reject_output;
  e.lookupInput = facts.lookup_input;
  e.artifactIo = facts.artifact_io;
  e.connectionRef = has("connectionRef");
  e.customSql = (has("sql") || has("query") || has("rawSql")) && !is_graphql_source(facts.id);
  e.incremental = is_rest_api_source(facts.id);
  e.pushdown = has("pushdown");
  e.cacheable = has("cacheOutput");
  e.credentials = std::any_of(facts.properties.begin(), facts.properties.end(),
                              [](const std::string& k) { return looks_like_credential(k); });
  e.component = std::move(facts.id);
  e.kind = std::move(facts.kind);
  e.label = std::move(facts.label);
  if (facts.availability) e.availability = std::move(*facts.availability);
  e.properties = std::move(facts.properties);
  return e;
}

// ---------------------------------------------------------------------------------------
// Facts from a parsed component object

std::string text_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool any_port_of_type(const Json& ports, const char* side, std::string_view type) {
  if (!ports.is_object()) return false;
  auto list = ports.find(side);
  if (list == ports.end() || !list->is_array()) return false;
  for (const Json& port : *list) {
    if (!port.is_object()) continue;
    auto t = port.find("type");
    if (t != port.end() && t->is_string() && t->get_ref<const std::string&>() == type) return true;
  }
  return false;
}

std::vector<std::string> option_values(const Json& options) {
  std::vector<std::string> out;
  for (const Json& option : options) {
    if (option.is_object()) {
      auto v = option.find("value");
      if (v != option.end() && v->is_string()) out.push_back(v->get<std::string>());
    } else if (option.is_string()) {
      out.push_back(option.get<std::string>());
    }
  }
  return out;
}

ComponentFacts facts_of_object(const Json& c) {
  ComponentFacts f;
  if (!c.is_object()) return f;
  f.id = text_or_empty(c, "id");
  f.kind = text_or_empty(c, "kind");
  f.label = text_or_empty(c, "label");
  if (auto a = c.find("availability"); a != c.end() && a->is_string()) f.availability = a->get<std::string>();
  if (auto ports = c.find("ports"); ports != c.end()) {
    f.reject_output = any_port_of_type(*ports, "outputs", "reject");
    f.lookup_input = any_port_of_type(*ports, "inputs", "lookup");
    f.artifact_io = any_port_of_type(*ports, "inputs", "artifact") ||
                    any_port_of_type(*ports, "outputs", "artifact");
  }
  auto manifest = c.find("manifest");
  if (manifest == c.end() || !manifest->is_object()) return f;
  auto sections = manifest->find("sections");
  if (sections == manifest->end() || !sections->is_array()) return f;
  for (const Json& section : *sections) {
    if (!section.is_object()) continue;
    auto fields = section.find("fields");
    if (fields == section.end() || !fields->is_array()) continue;
    for (const Json& field : *fields) {
      if (!field.is_object()) continue;
      std::optional<std::string> key;
      if (auto k = field.find("key"); k != field.end() && k->is_string()) key = k->get<std::string>();
      std::optional<std::vector<std::string>> options;
      if (auto o = field.find("options"); o != field.end() && o->is_array()) options = option_values(*o);
      note_field(f, key, options);
    }
  }
  return f;
}

// ---------------------------------------------------------------------------------------
// Facts straight from the catalog text. The reader walks the document once, keeps the few
// members the capability rules read and skips everything else without building it; parsing
// the whole document into a tree first costs several times as much.

template <class F>
void for_members(JsonTextReader& r, F&& member) {
  r.nested(
      [&] {
        bool first = true;
        std::string key;
        while (r.next_key(first, key)) {
          r.parse_object_colon();
          member(key);
        }
      },
      [&] { r.end_map(); });
}

template <class F>
void for_elements(JsonTextReader& r, F&& element) {
  r.nested(
      [&] {
        bool first = true;
        while (r.next_element(first)) element();
      },
      [&] { r.end_seq(); });
}

// The next value's opening byte, after white space.
int peek_value(JsonTextReader& r) { return r.parse_whitespace(); }

// Skips a string whose opening quote is at the cursor without keeping its text: most of the
// catalog is prose that no capability rule reads. Escapes are stepped over, not decoded.
void skip_string(JsonTextReader& r) {
  r.eat();
  while (true) {
    int c = r.next();
    if (c == '"') return;
    if (c == '\\') {
      if (r.next() < 0) throw r.error("EOF while parsing a string");
    } else if (c < 0) {
      throw r.error("EOF while parsing a string");
    } else if (c < 0x20) {
      throw r.error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// Skips one value of any kind; containers are walked with the reader's nesting limit.
void skip_value(JsonTextReader& r) {
  switch (peek_value(r)) {
    case '"': return skip_string(r);
    case '{': return for_members(r, [&](const std::string&) { skip_value(r); });
    case '[': return for_elements(r, [&] { skip_value(r); });
    default: return r.ignore_value();
  }
}

std::optional<std::string> text_member(JsonTextReader& r) {
  if (peek_value(r) == '"') {
    r.eat();
    return r.parse_str();
  }
  skip_value(r);
  return std::nullopt;
}

void port_types(JsonTextReader& r, std::vector<std::string>& types) {
  types.clear();
  if (peek_value(r) != '[') return skip_value(r);
  for_elements(r, [&] {
    if (peek_value(r) != '{') return skip_value(r);
    std::optional<std::string> type;
    for_members(r, [&](const std::string& key) {
      if (key == "type") {
        type = text_member(r);
      } else {
        skip_value(r);
      }
    });
    if (type) types.push_back(std::move(*type));
  });
}

std::vector<std::string> option_values_text(JsonTextReader& r) {
  std::vector<std::string> out;
  for_elements(r, [&] {
    int c = peek_value(r);
    if (c == '"') {
      r.eat();
      out.push_back(r.parse_str());
      return;
    }
    if (c != '{') return skip_value(r);
    std::optional<std::string> value;
    for_members(r, [&](const std::string& key) {
      if (key == "value") {
        value = text_member(r);
      } else {
        skip_value(r);
      }
    });
    if (value) out.push_back(std::move(*value));
  });
  return out;
}

void sections_text(JsonTextReader& r, ComponentFacts& f) {
  f.properties.clear();
  f.write_mode_options.reset();
  f.mode_options.reset();
  if (peek_value(r) != '[') return skip_value(r);
  for_elements(r, [&] {
    if (peek_value(r) != '{') return skip_value(r);
    // A section's fields count once even if "fields" were given twice: the later one wins.
    ComponentFacts section;
    for_members(r, [&](const std::string& key) {
      if (key != "fields") return skip_value(r);
      section = ComponentFacts{};
      if (peek_value(r) != '[') return skip_value(r);
      for_elements(r, [&] {
        if (peek_value(r) != '{') return skip_value(r);
        std::optional<std::string> field_key;
        std::optional<std::vector<std::string>> options;
        for_members(r, [&](const std::string& k) {
          if (k == "key") {
            field_key = text_member(r);
          } else if (k == "options") {
            if (peek_value(r) == '[') {
              options = option_values_text(r);
            } else {
              options.reset();
              skip_value(r);
            }
          } else {
            skip_value(r);
          }
        });
        note_field(section, field_key, options);
      });
    });
    for (auto& key : section.properties) f.properties.push_back(std::move(key));
    if (!f.write_mode_options && section.write_mode_options) f.write_mode_options = std::move(section.write_mode_options);
    if (!f.mode_options && section.mode_options) f.mode_options = std::move(section.mode_options);
  });
}

CatalogEntry entry_from_text(JsonTextReader& r) {
  ComponentFacts f;
  if (peek_value(r) != '{') {
    skip_value(r);
    return entry_from_facts(std::move(f), Json());
  }
  // The manifest stands in for node properties when the setup SQL is asked for its
  // extensions; its sections and ports are never property values, so they are left out.
  Json manifest_props;
  std::vector<std::string> types;
  for_members(r, [&](const std::string& key) {
    if (key == "id") {
      f.id = text_member(r).value_or("");
    } else if (key == "kind") {
      f.kind = text_member(r).value_or("");
    } else if (key == "label") {
      f.label = text_member(r).value_or("");
    } else if (key == "availability") {
      f.availability = text_member(r);
    } else if (key == "ports") {
      f.reject_output = f.lookup_input = f.artifact_io = false;
      if (peek_value(r) != '{') return skip_value(r);
      for_members(r, [&](const std::string& side) {
        if (side != "inputs" && side != "outputs") return skip_value(r);
        port_types(r, types);
        auto has = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) != types.end(); };
        if (side == "outputs") {
          f.reject_output = has("reject");
        } else {
          f.lookup_input = has("lookup");
        }
        if (has("artifact")) f.artifact_io = true;
      });
    } else if (key == "manifest") {
      f.properties.clear();
      f.write_mode_options.reset();
      f.mode_options.reset();
      if (peek_value(r) != '{') {
        manifest_props = Json();
        return skip_value(r);
      }
      manifest_props = Json::object();
      for_members(r, [&](const std::string& m) {
        if (m == "sections") {
          sections_text(r, f);
        } else if (m == "ports") {
          skip_value(r);
        } else {
          manifest_props[m] = r.deserialize_any();
        }
      });
    } else {
      skip_value(r);
    }
  });
  return entry_from_facts(std::move(f), manifest_props);
}

std::optional<std::vector<CatalogEntry>> entries_from_text(std::string_view text) {
  try {
    JsonTextReader r(text);
    std::optional<std::vector<CatalogEntry>> entries;
    if (peek_value(r) != '{') return std::nullopt;
    for_members(r, [&](const std::string& key) {
      if (key != "components") return skip_value(r);
      if (peek_value(r) != '[') {
        entries.reset();
        return skip_value(r);
      }
      entries.emplace();
      entries->reserve(512);
      for_elements(r, [&] { entries->push_back(entry_from_text(r)); });
    });
    r.end();
    return entries;
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// Unicode helpers

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = utf8_decode(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

// Case mapping comes from the C library's UTF-8 locale data, which covers the whole Unicode
// range; the process's own locale is left alone.
locale_t unicode_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = unicode_ctype();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  locale_t loc = unicode_ctype();
  if (!loc) return false;
  auto w = static_cast<wint_t>(c);
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Full lower-casing: the one-to-one mappings, plus the two rules that are not one-to-one:
// capital I with dot above becomes i and a combining dot, and capital sigma at the end of a
// word becomes final sigma.
std::u32string unicode_lower(std::string_view s) {
  std::u32string in = decode_all(s);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == 0x130) {
      out.push_back(U'i');
      out.push_back(0x307);
    } else if (c == 0x3A3) {
      bool cased_before = i > 0 && is_cased(in[i - 1]);
      bool cased_after = i + 1 < in.size() && is_cased(in[i + 1]);
      out.push_back(cased_before && !cased_after ? 0x3C2 : 0x3C3);
    } else {
      out.push_back(simple_lower(c));
    }
  }
  return out;
}

bool is_extension_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const char* chunk_dialect_name(ChunkDialect dialect) {
  switch (dialect) {
    case ChunkDialect::Postgres: return "Postgres";
    case ChunkDialect::Oracle: return "Oracle";
    case ChunkDialect::MsSql: return "MsSql";
    case ChunkDialect::MySql: return "MySql";
    case ChunkDialect::Duckdb: return "Duckdb";
  }
  return "Postgres";
}

std::vector<std::string> chunk_strategies(std::string_view id) {
  // "src.mssql" is the chunk planner's name for SQL Server; no catalog component carries it.
  if (one_of(id, {"src.oracle", "src.postgres", "src.mssql", "src.mysql", "src.duckdb", "src.ducklake"})) {
    return {"range", "time", "hash"};
  }
  return {};
}

ChunkDialect chunk_dialect(std::string_view id) {
  if (id == "src.oracle") return ChunkDialect::Oracle;
  if (id == "src.mssql") return ChunkDialect::MsSql;
  if (id == "src.mysql" || id == "src.mariadb") return ChunkDialect::MySql;
  if (id == "src.duckdb" || id == "src.ducklake") return ChunkDialect::Duckdb;
  return ChunkDialect::Postgres;
}

std::vector<std::string> load_extensions_of(std::string_view id, const Json& properties) {
  return loaded_extension_names(build_setup_sql(id, properties));
}

std::vector<std::string> loaded_extension_names(std::string_view sql) {
  std::vector<std::string> out;
  constexpr std::string_view kLoad = "LOAD ";
  for (std::size_t at = sql.find(kLoad); at != std::string_view::npos; at = sql.find(kLoad, at + 1)) {
    std::size_t start = at + kLoad.size();
    std::size_t end = start;
    while (end < sql.size() && is_extension_name_char(sql[end])) ++end;
    if (end == start) continue;
    std::string name(sql.substr(start, end - start));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

CatalogEntry build_catalog_entry(const Json& component) {
  const Json* manifest = nullptr;
  if (component.is_object()) {
    auto m = component.find("manifest");
    if (m != component.end() && m->is_object()) manifest = &*m;
  }
  static const Json kNull;
  return entry_from_facts(facts_of_object(component), manifest ? *manifest : kNull);
}

Json catalog_entry_json(const CatalogEntry& e) {
  Json j = Json::object();
  j["component"] = e.component;
  j["kind"] = e.kind;
  j["label"] = e.label;
  j["availability"] = e.availability;
  j["rejectOutput"] = e.rejectOutput;
  j["lookupInput"] = e.lookupInput;
  j["artifactIo"] = e.artifactIo;
  j["connectionRef"] = e.connectionRef;
  j["credentials"] = e.credentials;
  j["customSql"] = e.customSql;
  j["incremental"] = e.incremental;
  j["pushdown"] = e.pushdown;
  j["writeModes"] = e.writeModes;
  j["cacheable"] = e.cacheable;
  j["chunking"] = e.chunking;
  if (e.dialect) j["dialect"] = chunk_dialect_name(*e.dialect);
  j["extensions"] = e.extensions;
  j["advancesState"] = e.advancesState;
  j["executesProcess"] = e.executesProcess;
  j["properties"] = e.properties;
  return j;
}

std::optional<std::vector<CatalogEntry>> load_component_catalog() {
  return entries_from_text(component_catalog_text());
}

std::optional<std::vector<CatalogEntry>> parse_component_catalog(std::string_view text) {
  return entries_from_text(text);
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string s = unicode_lower(a);
  const std::u32string t = unicode_lower(b);
  std::vector<std::size_t> row(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i + 1;
    for (std::size_t j = 0; j < t.size(); ++j) {
      std::size_t above = row[j + 1];
      row[j + 1] = std::min({above + 1, row[j] + 1, diagonal + (s[i] == t[j] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[t.size()];
}

std::vector<JsonValue> external_components_json(const std::vector<InstalledComponent>& components) {
  std::vector<JsonValue> out;
  out.reserve(components.size());
  for (const InstalledComponent& c : components) {
    const ComponentManifest& m = c.manifest;
    const std::string label = is_unicode_blank(m.label) ? m.id : m.label;
    const char* kind = "transform";
    if (m.inputs.empty() && !m.outputs.empty()) {
      kind = "source";
    } else if (!m.inputs.empty() && m.outputs.empty()) {
      kind = "sink";
    }
    Json sections = Json::array();
    if (const Json& props = *m.properties; props.is_object()) {
      if (auto it = props.find("sections"); it != props.end()) sections = *it;
    }
    Json manifest = Json::object();
    manifest["id"] = m.id;
    manifest["kind"] = kind;
    manifest["label"] = label;
    manifest["description"] = m.description;
    manifest["schemaSource"] = "upstream";
    manifest["sections"] = std::move(sections);
    Json obj = Json::object();
    obj["id"] = m.id;
    obj["label"] = label;
    obj["kind"] = kind;
    obj["availability"] = "available";
    obj["summary"] = m.description;
    obj["version"] = m.version;
    obj["external"] = true;
    obj["manifestHash"] = c.manifestHash;
    obj["lockHash"] = c.lockHash ? Json(*c.lockHash) : Json();
    obj["manifest"] = std::move(manifest);
    out.emplace_back(std::move(obj));
  }
  return out;
}

std::vector<JsonValue> external_components_json(const std::filesystem::path& workspace) {
  return external_components_json(load_component_manifests(workspace).components);
}

const std::vector<CatalogEntry>& shared_component_catalog() {
  static const std::vector<CatalogEntry> entries = load_component_catalog().value_or(std::vector<CatalogEntry>{});
  return entries;
}

const Json& shared_catalog_document() {
  static const Json document = [] {
    auto parsed = parse_json_text(component_catalog_text());
    return parsed ? std::move(*parsed) : Json();
  }();
  return document;
}

}  // namespace sorbel

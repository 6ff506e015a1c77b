/*
 * Answers lookups about component ids, turns installed component manifests into catalog JSON and
 * finds the nearest name for a mistyped one. Suggestions go from closest_name through
 * edit_distance to unicode_lower, so names are compared lower-cased and by code point rather than
 * by byte. Component texts are found by binary search over a separate id order, while the whole
 * catalog is parsed once. That parsed document and the case-mapping locale are the state kept
 * here, both set on first use and then left unchanged.
 */
#include "engine/doc/catalog.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "engine/base/utf8.h"
#include "engine/doc/catalog_index_internal.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// ---------------------------------------------------------------------------------------
// Unicode helpers

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // The index moves by the decoded length, so the loop relies on utf8_decode reporting at least
  // one byte each time.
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
    // The first locale the system offers is kept for the life of the process. With none the handle
    // stays null, and past ASCII only the two letters unicode_lower handles itself are still
    // mapped.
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
  // Testing both directions catches capitals and small letters alike; a digit or an ideograph maps
  // to itself both ways and so is not cased.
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
      // Only the direct neighbours in the input count, not yet lowered. With a locale loaded, the
      // last letter of "ΟΔΟΣ" has a cased one before and nothing after, giving U+03C2; a sigma
      // standing alone gives U+03C3.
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
  // Reached only by a value outside the enumerators listed above.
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
  // "src.postgres" has no test of its own and lands here together with every unlisted id, so this
  // answer does not prove that the id is known.
  return ChunkDialect::Postgres;
}

// Matches the upper-case keyword followed by one space, and returns names in order of first
// appearance: "LOAD json; LOAD icu; LOAD json" gives json, icu.
std::vector<std::string> loaded_extension_names(std::string_view sql) {
  std::vector<std::string> out;
  constexpr std::string_view kLoad = "LOAD ";
  for (std::size_t at = sql.find(kLoad); at != std::string_view::npos; at = sql.find(kLoad, at + 1)) {
    std::size_t start = at + kLoad.size();
    std::size_t end = start;
    while (end < sql.size() && is_extension_name_char(sql[end])) ++end;
    // No name character follows, as with a quoted path, so nothing is recorded and the search
    // resumes one byte further on.
    if (end == start) continue;
    std::string name(sql.substr(start, end - start));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::string unicode_lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : unicode_lower(text)) utf8_append(out, c);
  return out;
}

std::size_t key_suggestion_limit(std::string_view typed) {
  const std::size_t n = utf8_count(typed);
  // Up to 3 characters allow 1 edit, 4 to 8 allow 2, and longer names a third of their length,
  // rounded down: 9 allow 3, 12 allow 4.
  return std::max<std::size_t>(n >= 4 ? 2 : 1, n / 3);
}

std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string>& names) {
  const std::size_t limit = key_suggestion_limit(typed);
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  for (const std::string& candidate : names) {
    const std::size_t d = edit_distance(typed, candidate);
    if (d > limit) continue;
    // At equal distance the candidate with fewer bytes wins, and if those are equal too, the
    // earlier one in the list stays.
    if (best == nullptr || d < best_distance || (d == best_distance && candidate.size() < best->size())) {
      best = &candidate;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string s = unicode_lower(a);
  const std::u32string t = unicode_lower(b);
  // One row replaces the full table: after i characters of s, row[j] is the cost of turning them
  // into the first j of t. For "ab" and "b" it goes from 0 1 through 1 1 to 2 1, so the distance
  // is 1.
  std::vector<std::size_t> row(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i + 1;
    for (std::size_t j = 0; j < t.size(); ++j) {
      // The old value must be saved before it is overwritten, since it is the diagonal for the
      // next column.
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
    // A component with both inputs and outputs, or with neither, stays a transform.
    const char* kind = "transform";
    if (m.inputs.empty() && !m.outputs.empty()) {
      kind = "source";
    } else if (!m.inputs.empty() && m.outputs.empty()) {
      kind = "sink";
    }
    Json sections = Json::array();
    // Each manifest must hold a properties value to dereference. If that is no object, or has no
    // "sections", the empty array stands.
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
    // Without a lock hash the key is still written, with a null value.
    obj["lockHash"] = c.lockHash ? Json(*c.lockHash) : Json();
    obj["manifest"] = std::move(manifest);
    out.emplace_back(std::move(obj));
  }
  return out;
}

std::vector<JsonValue> external_components_json(const std::filesystem::path& workspace) {
  // The loaded result is a temporary that lives until this full expression ends, long enough for
  // the call to read its components by reference.
  return external_components_json(load_component_manifests(workspace).components);
}

std::optional<std::string_view> catalog_component_text(std::string_view component_id) {
  const std::span<const CatalogComponentText> components = catalog_components();
  const std::span<const std::uint32_t> order = catalog_component_id_order();
  // The order list holds positions in components, sorted by id, so the table itself may be in
  // another order. The search needs that sorting to match string_view's byte-wise comparison.
  auto at = std::lower_bound(order.begin(), order.end(), component_id,
                             [&](std::uint32_t p, std::string_view id) { return components[p].id < id; });
  // lower_bound gives the first id not less than the one asked for, which may be a different id,
  // so equality is checked as well.
  if (at == order.end() || components[*at].id != component_id) return std::nullopt;
  return components[*at].text;
}

const Json& shared_catalog_document() {
  // Initialised once even when threads call together, and the returned reference stays valid until
  // process exit. A catalog text that does not parse leaves a null document, which later calls get
  // too.
  static const Json document = [] {
    auto parsed = parse_json_text(component_catalog_text());
    return parsed ? std::move(*parsed) : Json();
  }();
  return document;
}

}  // namespace sorbel

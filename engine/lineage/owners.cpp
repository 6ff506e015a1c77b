/*
 * Loading turns owners.json into an Owners value through field tables and matching switch
 * statements, and write_owner_rules turns rule lists back into JSON. load_owners treats a missing
 * or blank file as an empty document and reports other trouble as text, which
 * unwrap_owners_or_empty discards for callers that can do without rules. find_owner_rule then
 * answers lookups over a loaded list, where the order of the rules decides. The tables, the
 * switches and the writer have to change together when a key is added.
 */
#include "engine/lineage/owners.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/glob_pattern.h"
#include "engine/base/text.h"
#include "engine/doc/text_record_reader.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

using json_internal::FieldDef;
using json_internal::JsonTextReader;

// 16 × 1,048,576 = 16,777,216 bytes. A file of exactly that size is still accepted, as the test is
// for greater than.
constexpr std::uintmax_t kMaxOwnersBytes = 16u << 20;

struct OwnerRuleRules {
  static constexpr std::string_view kName = "OwnerRule";
  // A field's position here is the index that read_owner_rule switches on, so "tags", at position
  // 4, is read by case 4. Reordering the table without the switch would put values into the wrong
  // members. The flag marks the keys a rule must have.
  static constexpr std::array<FieldDef, 7> kFields{{{"match", true},
                                                    {"owner", true},
                                                    {"contact", false},
                                                    {"description", false},
                                                    {"tags", false},
                                                    {"maximumAge", false},
                                                    {"expectedAfterSchedule", false}}};
};

struct OwnersRules {
  static constexpr std::string_view kName = "Owners";
  // Positions pair with the cases in read_owners in the same way. No key is required, so "{}"
  // loads as an empty document.
  static constexpr std::array<FieldDef, 3> kFields{
      {{"assets", false}, {"pipelines", false}, {"terms", false}}};
};

OwnerRule read_owner_rule(JsonTextReader& r) {
  OwnerRule rule;
  json_internal::read_record<OwnerRuleRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: rule.match = r.deserialize_str("a string"); break;
      case 1: rule.owner = r.deserialize_str("a string"); break;
      case 2: rule.contact = json_internal::read_opt_str(r); break;
      case 3: rule.description = json_internal::read_opt_str(r); break;
      case 4: rule.tags = json_internal::read_strings(r); break;
      case 5: rule.maximumAge = json_internal::read_opt_str(r); break;
      case 6: rule.expectedAfterSchedule = json_internal::read_opt_str(r); break;
    }
  });
  return rule;
}

std::vector<OwnerRule> read_owner_rules(JsonTextReader& r) {
  std::vector<OwnerRule> out;
  json_internal::read_seq(r, [&] { out.push_back(read_owner_rule(r)); });
  return out;
}

Owners read_owners(JsonTextReader& r) {
  Owners owners;
  json_internal::read_record<OwnersRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: owners.assets = read_owner_rules(r); break;
      case 1: owners.pipelines = read_owner_rules(r); break;
      case 2: owners.terms = json_internal::read_string_map(r); break;
    }
  });
  return owners;
}

}  // namespace

fs::path owners_path(const fs::path& workspace) { return workspace / "owners.json"; }

std::expected<Owners, std::string> load_owners(const fs::path& workspace) {
  const fs::path path = owners_path(workspace);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link whose target is gone does not count as
  // missing: it goes on to the read, which reports the error. Only ENOENT gives the empty
  // document; a denied folder, for instance, does not.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Owners{};
  // stat follows a link, so the limit applies to the target's size. It is checked before the text
  // is read, which keeps an oversized file out of memory.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kMaxOwnersBytes)
    return std::unexpected(std::string("file is larger than the 16 MiB limit for owners.json"));
  auto text = read_utf8_text_file(path);
  if (!text) return std::unexpected(text.error().reason);
  // Blank text is not valid JSON, so it has to be caught ahead of the parser to count as an empty
  // document.
  if (trim_view(*text).empty()) return Owners{};
  auto parsed = json_internal::read_whole_text<Owners>(*text, read_owners);
  if (!parsed) return std::unexpected("parse owners.json: " + parsed.error());
  return parsed;
}

Owners unwrap_owners_or_empty(const std::expected<Owners, std::string>& loaded) {
  // An unreadable document looks the same as an absent one after this, so the result suits lookups
  // and must not be written back.
  return loaded ? *loaded : Owners{};
}

const OwnerRule* find_owner_rule(const std::vector<OwnerRule>& rules, std::string_view name) {
  // With the rules "sales_*" then "*", the name "sales_eu" gets the first; in the opposite order
  // "*" would take it. The pointer refers into `rules` and is good only while that vector is alive
  // and unchanged; null means no rule matched.
  for (const OwnerRule& rule : rules)
    if (glob_matches(rule.match, name)) return &rule;
  return nullptr;
}

Json write_owner_rules(const std::vector<OwnerRule>& rules) {
  Json out = Json::array();
  for (const OwnerRule& rule : rules) {
    Json r = Json::object();
    // `match` and `owner` are written even when empty, since the loader refuses a rule without
    // them. The other keys may be left out, and a missing "tags" loads as an empty list again.
    r["match"] = rule.match;
    r["owner"] = rule.owner;
    if (rule.contact) r["contact"] = *rule.contact;
    if (rule.description) r["description"] = *rule.description;
    if (!rule.tags.empty()) r["tags"] = rule.tags;
    if (rule.maximumAge) r["maximumAge"] = *rule.maximumAge;
    if (rule.expectedAfterSchedule) r["expectedAfterSchedule"] = *rule.expectedAfterSchedule;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sorbel

#pragma once
// The owners document `<workspace>/owners.json`: who answers for which assets and pipelines,
// assigned by glob patterns over their names, with contacts, tags and freshness limits.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

struct OwnerRule {
  std::string match;  // glob over the asset or pipeline name
  std::string owner;
  std::optional<std::string> contact;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> maximumAge;             // duration text ("90", "15m", "2h", "1d")
  std::optional<std::string> expectedAfterSchedule;  // duration text
  bool operator==(const OwnerRule&) const = default;
};

struct Owners {
  std::vector<OwnerRule> assets;
  std::vector<OwnerRule> pipelines;
  std::map<std::string, std::string> terms;
  bool operator==(const Owners&) const = default;
};

std::filesystem::path owners_path(const std::filesystem::path& workspace);

// The document; the empty one when the file is missing or holds only white space. Errors: the
// system's reason when it cannot be read (or is larger than 16 MiB), "parse owners.json: {}"
// when it is not a document (a rule without `match` or `owner`, a key given twice, ...).
std::expected<Owners, std::string> load_owners(const std::filesystem::path& workspace);
// The document, or the empty one when it could not be loaded.
Owners unwrap_owners_or_empty(const std::expected<Owners, std::string>& loaded);

// The first rule, in list order, whose pattern is a valid glob matching the whole name.
const OwnerRule* find_owner_rule(const std::vector<OwnerRule>& rules, std::string_view name);

// The rules as the document holds them: keys in declaration order, absent texts and empty tags
// left out.
Json write_owner_rules(const std::vector<OwnerRule>& rules);

}  // namespace sorbel

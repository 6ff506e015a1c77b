/*
 * An annotation is carried out as a locked read, change and write of owners.json.
 * annotate_workspace_owners takes the store lock, loads the document, lets apply_owner_annotation
 * edit it in memory, and replaces the file with what owners_text renders. The two inner steps
 * touch no file and take no lock, so a caller using them directly has to keep other writers out
 * itself.
 */
#include "engine/lineage/owner_annotation.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

namespace {

// Trimmed text; none (cleared) when only white space was given.
std::optional<std::string> owner_field_trimmed(const std::string& given) {
  std::string_view trimmed = trim_view(given);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::expected<void, std::string> apply_owner_annotation(Owners& owners,
                                                        const OwnerAnnotation& annotation) {
  const std::string name(trim_view(annotation.name));
  if (name.empty()) return std::unexpected(std::string("annotate needs a name"));
  std::vector<OwnerRule>& rules = annotation.pipelines ? owners.pipelines : owners.assets;
  for (OwnerRule& rule : rules) {
    // The pattern is compared as plain text, not matched as a glob: annotating "sales_eu" does not
    // touch a rule for "sales_*". The first equal rule is changed and the search ends, so a later
    // duplicate stays as it was.
    if (rule.match != name) continue;
    // The owner is stored exactly as given, whereas a contact of "  " clears the contact. Tags
    // replace the whole list and are not merged with the old ones.
    if (annotation.owner) rule.owner = *annotation.owner;
    if (annotation.contact) rule.contact = owner_field_trimmed(*annotation.contact);
    if (annotation.description) rule.description = owner_field_trimmed(*annotation.description);
    if (annotation.tags) rule.tags = *annotation.tags;
    return {};
  }
  OwnerRule rule;
  rule.match = name;
  // A new rule without an owner gets an empty one, because the loader requires the key to be
  // present.
  rule.owner = annotation.owner.value_or("");
  if (annotation.contact) rule.contact = owner_field_trimmed(*annotation.contact);
  if (annotation.description) rule.description = owner_field_trimmed(*annotation.description);
  if (annotation.tags) rule.tags = *annotation.tags;
  // find_owner_rule returns the first match, so a rule added at the end could be hidden by an
  // earlier "*". At the front, the new rule wins for the names it matches.
  rules.insert(rules.begin(), std::move(rule));
  return {};
}

std::string owners_text(const Owners& owners) {
  Json doc = Json::object();
  doc["assets"] = write_owner_rules(owners.assets);
  doc["pipelines"] = write_owner_rules(owners.pipelines);
  // `terms` is not changed by an annotation, but it has to be written back here or each annotation
  // would drop it from the file.
  if (!owners.terms.empty()) {
    Json terms = Json::object();
    for (const auto& [term, meaning] : owners.terms) terms[term] = meaning;
    doc["terms"] = std::move(terms);
  }
  // Texts that are not UTF-8 are replaced rather than failing the write half way.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, OwnerAnnotationError> annotate_workspace_owners(
    const std::filesystem::path& workspace, const OwnerAnnotation& annotation) {
  // A blank name is refused before any lock or file is touched.
  if (trim_view(annotation.name).empty())
    return std::unexpected(OwnerAnnotationError{OwnerAnnotationFault::Refused,
                                                "annotate needs a name"});
  // The lock is taken before the load and held in a local until the function returns. Loading
  // first would allow another annotation to be written in between and then be overwritten by this
  // one.
  auto lock = acquire_store_lock(workspace, "owners");
  if (!lock)
    return std::unexpected(
        OwnerAnnotationError{OwnerAnnotationFault::StoreBusy, lock.error().message()});
  auto owners = load_owners(workspace);
  // A document that cannot be loaded ends the call. Going on with an empty one would replace the
  // existing rules with just the new rule.
  if (!owners)
    return std::unexpected(OwnerAnnotationError{OwnerAnnotationFault::Refused, owners.error()});
  if (auto applied = apply_owner_annotation(*owners, annotation); !applied)
    return std::unexpected(OwnerAnnotationError{OwnerAnnotationFault::Refused, applied.error()});
  auto written = write_file_atomically(owners_path(workspace), owners_text(*owners), true);
  if (!written)
    return std::unexpected(OwnerAnnotationError{
        OwnerAnnotationFault::Refused,
        fmt::format("{}: {}", written.error().path.string(), written.error().code.message())});
  return {};
}

}  // namespace sorbel

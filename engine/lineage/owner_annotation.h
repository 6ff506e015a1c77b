#pragma once
// Setting the owner, contact, description and tags of one owner rule in the workspace's
// owners.json, as the catalog's annotation does it: the rule whose pattern is exactly the given
// name is changed in place, or a new rule is put first in its list.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/lineage/owners.h"

namespace sorbel {

// What an annotation changes. An absent field leaves the rule's value as it is; `contact` and
// `description` are trimmed and clear the value when nothing is left.
struct OwnerAnnotation {
  std::string name;      // the rule's `match`; trimmed, must not be blank
  bool pipelines = false;  // a pipeline rule rather than an asset rule
  std::optional<std::string> owner;
  std::optional<std::string> contact;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
};

enum class OwnerAnnotationFault {
  Refused,    // a blank name, an unreadable owners.json, a write or rename that failed
  StoreBusy,  // the owners store lock could not be taken
};

struct OwnerAnnotationError {
  OwnerAnnotationFault fault = OwnerAnnotationFault::Refused;
  std::string message;
};

// The annotation applied to `owners` in memory. Error text: "annotate needs a name".
std::expected<void, std::string> apply_owner_annotation(Owners& owners,
                                                        const OwnerAnnotation& annotation);

// owners.json's text: two-blank indent, keys "assets", "pipelines", then "terms" only when it
// holds any; each rule as write_owner_rules writes it. Keys the document does not know are not
// kept.
std::string owners_text(const Owners& owners);

// Loads owners.json, applies the annotation and writes the document back through a fresh,
// exclusively created file and a rename, all under the store lock "owners", so that two
// annotations at the same moment (threads of one server or separate programs) each see the
// other's change and the file on disk is always one whole document. Errors: the name and loader
// texts; "{temporary path}: {reason}" when the write fails, "{owners.json path}: {reason}" when
// the rename fails (owners.json is then as it was); the lock's text as StoreBusy.
std::expected<void, OwnerAnnotationError> annotate_workspace_owners(
    const std::filesystem::path& workspace, const OwnerAnnotation& annotation);

}  // namespace sorbel

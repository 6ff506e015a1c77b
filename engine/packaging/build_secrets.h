#pragma once
// Naming the secrets of a build and putting "${ENV:NAME}" placeholders where their values stood,
// in the pipeline's node properties and in the secret variables of its context files, and the
// two texts that list them: the names (secrets.env.example) and the name=value lines that are
// encrypted into secrets.enc. One build's state; not shared between threads.

#include <map>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/packaging/secret_fields.h"

namespace sorbel {

struct BuildSecrets {
  // The pipeline's secrets, in naming order; names unique but in contrived cases.
  std::vector<SecretPair> pairs;
  // Each named value and the name it got: a value is named once, by its first finding.
  std::map<std::string, std::string> value_to_name;
  // A secret first seen in a context file: its pair and the name its variable's key gave
  // before it was made unique against `pairs`.
  struct ContextSecret : SecretPair {
    std::string key_name;
  };
  // Secrets first seen in context files; joined to `pairs` by merge_context_secrets.
  std::vector<ContextSecret> context_pairs;
};

// Names each finding whose value has no name yet: its proposed name (or "SECRET"); when a pair
// of another value holds that name, NAME__<env form of the source>, then
// NAME__<source>__2, __3 ... until free.
void name_secret_findings(const std::vector<SecretFinding>& findings, BuildSecrets& secrets);

// Finds the secrets in every node's properties (collect_secret_findings with the node id as
// source and the contexts' secret values as known values), names them, replaces every
// occurrence inside property strings by its placeholder (longer values first, so a value that
// holds a shorter secret is replaced whole) and drops every node's sampleRows.
void rewrite_pipeline_secrets(PipelineDoc& doc, const std::vector<std::string>& known_values,
                              BuildSecrets& secrets);

// In a parsed context file, sets the `value` of every variable whose `secret` is true to the
// placeholder of its value's name (the pipeline's name when the value was named there, else
// the env form of its `key`); a non-empty value seen first here is recorded in context_pairs,
// under that name made unique against the pipeline's pairs (NAME__2, NAME__3 ...) so that the
// placeholder written here names this value; a later variable whose key gives a name already
// recorded takes that name's placeholder. Anything not shaped like a context file stays as it is.
void rewrite_context_secrets(Json& context, BuildSecrets& secrets);

// Appends the context secrets to `pairs`, skipping exact repeats and renaming a name taken by
// another value to NAME__2, NAME__3 ...
void merge_context_secrets(BuildSecrets& secrets);

// "NAME=\n" per distinct name, in ascending byte order; empty without secrets.
std::string secret_names_text(const std::vector<SecretPair>& pairs);
// "NAME=VALUE\n" per pair, sorted by name (stable); the plaintext of secrets.enc.
std::string secret_values_text(const std::vector<SecretPair>& pairs);

}  // namespace sorbel

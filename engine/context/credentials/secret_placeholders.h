#pragma once
// Credentials that are still placeholders when a run is about to connect.

#include <vector>

#include "engine/error.h"

namespace sorbel {

struct PipelineNode;

// The check that follows every filling pass of a run: a secret field (is_secret_field) of any
// node, at any depth of its properties, or the password of a URL's user information in any
// property, that still holds a "${ENV:NAME}" placeholder stops the run before anything
// connects, since the placeholder would be sent as the credential. Error (Config):
// "node '{id}': {field} still holds ${ENV:{NAME}}, which is set neither in the environment nor
// in secrets.env; the run was stopped before connecting".
Result<void> refuse_unresolved_secret_placeholders(const std::vector<PipelineNode>& nodes);

}  // namespace sorbel

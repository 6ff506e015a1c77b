#pragma once
// The document-input options of the document readers (src.pdf, src.html, ...) as they travel
// in a native stage's settings record: written by the node compiler, read back by the stage.
// The record holds the node's remote-access credentials as the node gave them; it stays in
// the plan and is never shown or logged.

#include "engine/base/json/value.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

// {"uriColumn", "shaColumn", "carryColumns": [...], "inputRelation": text or null,
//  "remote": remote_access_settings(...)}
Json document_input_to_json(const DocumentInputOptions& options);
// The inverse; members that are missing or of another JSON kind take the defaults.
DocumentInputOptions document_input_from_json(const Json& value);

}  // namespace sorbel

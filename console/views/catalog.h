#pragma once
// The asset catalog as the console's catalog tab reads it (GET and POST /api/catalog).

#include <filesystem>

#include "engine/base/json/value.h"

namespace sorbel {

// The catalog view of the workspace (the saved catalog, built when none exists, with owners
// and freshness) as JSON; when the view cannot be built, {"error": text}. Never fails.
JsonValue catalog_view_json(const std::filesystem::path& workspace);

}  // namespace sorbel

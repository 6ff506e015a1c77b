#include "console/views/catalog.h"

#include <nlohmann/json.hpp>

#include "engine/lineage/catalog_forms.h"
#include "engine/orchestration/freshness/catalog_view.h"

namespace sorbel {

JsonValue catalog_view_json(const std::filesystem::path& workspace) {
  auto view = catalog_view(workspace);
  if (!view) return Json{{"error", view.error()}};
  return catalog_view_to_value(*view);
}

}  // namespace sorbel

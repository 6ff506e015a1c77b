#include "mcp/catalog_access.h"

#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"

namespace sorbel::mcp {

const Json& component_catalog() {
  static const Json empty_catalog = Json::object({{"components", Json::array()}});
  const Json& doc = shared_catalog_document();
  return doc.is_null() ? empty_catalog : doc;
}

}  // namespace sorbel::mcp

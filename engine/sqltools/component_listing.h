#pragma once
// The `components` command's listings: the property keys each catalog component accepts, and
// the external components installed in a workspace with the hashes that pin them.

#include <filesystem>
#include <string>

namespace sorbel {

// {"schemaVersion": 1, "componentCount", "components": {id: {"properties": [keys]}},
// "extensionPrefix": "x-"}, ids and keys in byte order, indented, with a line break.
std::string component_schema_json();

// The listing of a workspace's external components.
struct ExternalComponentListing {
  std::string out;        // for standard output
  std::string err;        // "  problem: {}" lines for standard error
  bool problems = false;  // a manifest failed to load
};

// As a JSON array (indented, with a line break) or as text lines: per component its id, version
// and label, the first 16 digits of its manifest hash and, when it has one, of its lock hash;
// "no external components installed in {}" when nothing loaded and nothing failed.
ExternalComponentListing list_external_components(const std::filesystem::path& workspace,
                                                  bool json);

}  // namespace sorbel

#pragma once
// The settings of a step that runs the user's program over its upstream rows.

#include <string>

namespace sorbel {

struct CodeStepSpec {
  std::string node_id;
  std::string upstream;  // the relation wired into "main"
  std::string code;      // the program source
  bool operator==(const CodeStepSpec&) const = default;
};

}  // namespace sorbel

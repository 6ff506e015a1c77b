#pragma once
// A bridge used only by the tests of the bridge loader.

#include <string>

namespace sorbel {

struct SelftestBridge {
  std::string (*greet)(const std::string& who);
};

}  // namespace sorbel

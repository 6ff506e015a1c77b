#include "engine/base/process/fault_points.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

namespace sorbel {

namespace {

struct FaultPointSetting {
  std::string name;
  long at = 0;
};

// Read once: the setting is the test's, given when the process starts.
const FaultPointSetting& fault_point_setting() {
  static const FaultPointSetting setting = [] {
    FaultPointSetting out;
    const char* text = std::getenv("SORBEL_TEST_KILL_AT");
    if (text == nullptr) return out;
    const std::string_view whole(text);
    const auto colon = whole.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return out;
    const std::string count(whole.substr(colon + 1));
    char* end = nullptr;
    const long n = std::strtol(count.c_str(), &end, 10);
    if (count.empty() || end == nullptr || *end != '\0' || n <= 0) return out;
    out.name = std::string(whole.substr(0, colon));
    out.at = n;
    return out;
  }();
  return setting;
}

}  // namespace

void test_fault_point(std::string_view name) {
  const FaultPointSetting& setting = fault_point_setting();
  if (setting.at == 0 || name != setting.name) return;
  // One name is counted: the others return above.
  static std::atomic<long> reached{0};
  if (reached.fetch_add(1) + 1 == setting.at) ::raise(SIGKILL);
}

}  // namespace sorbel

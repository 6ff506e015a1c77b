#include "engine/base/process/fault_point.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace sorbel {

void test_fault_point(std::string_view name) {
  // Read once: the environment names at most one point.
  struct Point {
    std::string name;
    long at = 0;
  };
  static const Point point = [] {
    Point p;
    const char* text = std::getenv("SORBEL_TEST_KILL_AT");
    if (text == nullptr) return p;
    const std::string_view value(text);
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return p;
    const std::string count(value.substr(colon + 1));
    char* end = nullptr;
    const long n = std::strtol(count.c_str(), &end, 10);
    if (count.empty() || end == nullptr || *end != '\0' || n <= 0) return p;
    p.name = std::string(value.substr(0, colon));
    p.at = n;
    return p;
  }();
  static std::atomic<long> calls{0};
  if (point.at == 0 || name != point.name) return;
  if (calls.fetch_add(1) + 1 == point.at) ::raise(SIGKILL);
}

}  // namespace sorbel

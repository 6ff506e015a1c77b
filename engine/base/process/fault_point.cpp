#include "engine/base/process/fault_point.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace sorbel {

namespace {

// A test point named in the environment variable `variable` ("{name}:{n}"): its name and n, or
// n = 0 when the variable is unset or malformed.
struct NamedPoint {
  std::string name;
  long at = 0;
};

NamedPoint named_point(const char* variable) {
  NamedPoint p;
  const char* text = std::getenv(variable);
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
}

// Whether this call of the point `name` is the one `point` names; counts the calls of that name.
bool point_reached(const NamedPoint& point, std::atomic<long>& calls, std::string_view name) {
  if (point.at == 0 || name != point.name) return false;
  return calls.fetch_add(1) + 1 == point.at;
}

}  // namespace

void test_fault_point(std::string_view name) {
  // Read once: the environment names at most one point.
  static const NamedPoint point = named_point("SORBEL_TEST_KILL_AT");
  static std::atomic<long> calls{0};
  if (point_reached(point, calls, name)) ::raise(SIGKILL);
}

void test_removal_point(std::string_view name, const std::filesystem::path& folder) {
  static const NamedPoint point = named_point("SORBEL_TEST_REMOVE_AT");
  static std::atomic<long> calls{0};
  std::error_code ec;
  if (point_reached(point, calls, name)) std::filesystem::remove_all(folder, ec);
}

}  // namespace sorbel

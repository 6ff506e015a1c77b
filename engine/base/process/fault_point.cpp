#include "engine/base/process/fault_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

// SORBEL_TEST_HOLD_AT="{name}:{n}:{file}": the point, and the file whose appearance releases it.
struct HeldPoint {
  NamedPoint point;
  std::string release;
};

HeldPoint held_point() {
  HeldPoint out;
  const char* text = std::getenv("SORBEL_TEST_HOLD_AT");
  if (text == nullptr) return out;
  const std::string_view value(text);
  const std::size_t first = value.find(':');
  const std::size_t second = first == std::string_view::npos ? first : value.find(':', first + 1);
  if (first == 0 || second == std::string_view::npos || second + 1 >= value.size()) return out;
  const std::string count(value.substr(first + 1, second - first - 1));
  char* end = nullptr;
  const long n = std::strtol(count.c_str(), &end, 10);
  if (count.empty() || end == nullptr || *end != '\0' || n <= 0) return out;
  out.point.name = std::string(value.substr(0, first));
  out.point.at = n;
  out.release = std::string(value.substr(second + 1));
  return out;
}

// Writes "{release}.held" (this process's id in it) and waits until `release` exists, at most two
// minutes.
void hold_until_released(const std::string& release) {
  { std::ofstream(release + ".held") << ::getpid() << "\n"; }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ec;
  while (!std::filesystem::exists(release, ec) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

void test_fault_point(std::string_view name) {
  // Read once: the environment names at most one point of each kind.
  static const NamedPoint point = named_point("SORBEL_TEST_KILL_AT");
  static std::atomic<long> calls{0};
  if (point_reached(point, calls, name)) ::raise(SIGKILL);
  static const HeldPoint held = held_point();
  static std::atomic<long> held_calls{0};
  if (point_reached(held.point, held_calls, name)) hold_until_released(held.release);
}

void test_removal_point(std::string_view name, const std::filesystem::path& folder) {
  static const NamedPoint point = named_point("SORBEL_TEST_REMOVE_AT");
  static std::atomic<long> calls{0};
  std::error_code ec;
  if (point_reached(point, calls, name)) std::filesystem::remove_all(folder, ec);
}

}  // namespace sorbel

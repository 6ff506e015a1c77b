/*
 * Kills or holds the process at the n-th arrival at a named point, as the environment asks. Both
 * settings are parsed on the first call and kept; with neither set, a call returns before it
 * touches the lock. Otherwise arrivals are counted per name in one map shared by all threads, and
 * the number a call draws decides whether that call acts.
 */
#include "engine/base/process/fault_points.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sorbel {

namespace {

struct FaultPointSetting {
  std::string point;
  long at = 0;  // 0: none
  std::string release;  // the file a hold waits for; empty for a kill
};

// "<point>:<n>" or, with `with_file`, "<point>:<n>:<file>".
FaultPointSetting parse_fault_point_setting(const char* text, bool with_file) {
  FaultPointSetting out;
  if (text == nullptr) return out;
  const std::string_view value(text);
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  // Only the first two colons separate, so the file may contain more: "placing:2:/tmp/a:b" waits
  // for "/tmp/a:b".
  const std::size_t end = with_file ? value.find(':', colon + 1) : value.size();
  if (end == std::string_view::npos) return out;
  const std::string number(value.substr(colon + 1, end - colon - 1));
  char* stop = nullptr;
  const long n = std::strtol(number.c_str(), &stop, 10);
  if (number.empty() || stop == nullptr || *stop != '\0' || n <= 0) return out;
  if (with_file) {
    out.release = std::string(value.substr(end + 1));
    if (out.release.empty()) return out;
  }
  // `at` is set only once everything has parsed, so a malformed setting such as "placing:2x"
  // leaves it 0, which means none.
  out.point = std::string(value.substr(0, colon));
  out.at = n;
  return out;
}

void hold_until_released(const std::string& release) {
  namespace fs = std::filesystem;
  { std::ofstream(release + ".held") << ::getpid() << "\n"; }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ec;
  // With `ec`, a failing lookup counts as "not there yet" instead of throwing.
  while (!fs::exists(release, ec) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

void test_fault_point(std::string_view point) {
  static const FaultPointSetting kill = parse_fault_point_setting(std::getenv("SORBEL_TEST_KILL_AT"), false);
  static const FaultPointSetting hold = parse_fault_point_setting(std::getenv("SORBEL_TEST_HOLD_AT"), true);
  if (kill.at == 0 && hold.at == 0) return;
  static std::mutex mutex;
  static std::map<std::string, long, std::less<>> reached;
  long n = 0;
  {
    // The lock covers the counting alone: no two calls draw the same n, and a held thread does not
    // block others at their points.
    std::lock_guard lock(mutex);
    auto it = reached.find(point);
    if (it == reached.end()) it = reached.emplace(std::string(point), 0).first;
    n = ++it->second;
  }
  if (kill.at > 0 && kill.point == point && kill.at == n) ::raise(SIGKILL);
  if (hold.at > 0 && hold.point == point && hold.at == n) hold_until_released(hold.release);
}

}  // namespace sorbel

#include "selftest_bridge.h"

namespace sorbel {
namespace {

std::string greet(const std::string& who) { return "hello " + who; }

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_selftest() {
  static const sorbel::SelftestBridge table{&sorbel::greet};
  return &table;
}

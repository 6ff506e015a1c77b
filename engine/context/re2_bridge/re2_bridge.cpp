#include "re2_bridge.h"

#include <re2/re2.h>

namespace sorbel {
namespace {

Re2Match partial_match(const std::string& pattern, const std::string& value) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 re(pattern, options);
  if (!re.ok()) return Re2Match::BadPattern;
  return re2::RE2::PartialMatch(value, re) ? Re2Match::Match : Re2Match::NoMatch;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_re2() {
  static const sorbel::Re2Bridge table{&sorbel::partial_match};
  return &table;
}

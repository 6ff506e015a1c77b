/*
 * Checks how an EngineError is shown as text, and how TRY_ASSIGN carries the first error out of
 * nested calls that return a Result.
 */
#include <gtest/gtest.h>

#include "engine/error.h"

using namespace sorbel;

struct DisplayCase { const char* name; EngineError error; const char* shown; };

class EngineErrorDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(EngineErrorDisplay, ShowsPrefixAndMessage) {
  EXPECT_EQ(GetParam().error.display(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineErrorDisplay,
    testing::Values(DisplayCase{"config", EngineError::config("bad"), "config: bad"},
                    DisplayCase{"config_empty", EngineError::config(""), "config: "},
                    DisplayCase{"unsupported", EngineError::unsupported("x"), "unsupported: x"},
                    DisplayCase{"query", EngineError::query("boom"), "query: boom"},
                    DisplayCase{"cancelled", EngineError::cancelled(), "cancelled"},
                    DisplayCase{"other", EngineError::other("boom"), "boom"}),
    [](const auto& i) { return std::string(i.param.name); });

namespace {
Result<int> half(int v) {
  if (v % 2) return config_error("odd");
  return v / 2;
}
// The first TRY_ASSIGN declares h and the second assigns to it, so both forms of the macro are
// exercised.
Result<int> quarter(int v) {
  TRY_ASSIGN(int h, half(v));
  TRY_ASSIGN(h, half(h));
  return h;
}
}  // namespace

TEST(EngineErrorMacros, PropagateFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // The first halving gives 3 and the second fails on it, so the error comes from the later step
  // and arrives unchanged.
  EXPECT_EQ(quarter(6).error().display(), "config: odd");
}

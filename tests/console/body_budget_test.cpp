// The body budget a console or editor server shares between the requests it is reading.
#include "console/server/body_budget.h"

#include <gtest/gtest.h>

namespace sorbel {
namespace {

TEST(RequestBodyBudget, SharesAreTakenUntilTheBudgetIsSpentAndComeBackWhenDone) {
  RequestBodyBudget budget(100);
  std::optional<BodyBudgetShare> first = budget.take(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.take(41));
  EXPECT_TRUE(budget.take(40));  // taken and at once given back
  EXPECT_EQ(budget.used(), 60u);
  first.reset();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_FALSE(budget.take(101));
}

TEST(RequestBodyBudget, WhatABodyNeedsAndTheAnswerWhenItCannotHaveIt) {
  RequestBodyBudget budget(100);
  struct Case {
    std::optional<std::uint64_t> declared;
    bool chunked;
    std::uint64_t taken;  // what the share holds while it lives
    bool refused;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, 0, false},  // no body
      {0, false, 0, false},
      {30, false, 30, false},
      {std::nullopt, true, 50, false},  // chunked: the body limit
      {80, false, 0, false},            // over the limit: the reader refuses it unread
  };
  for (const Case& c : cases) {
    std::optional<BodyBudgetShare> share;
    auto answer = take_body_share(budget, c.declared, c.chunked, 50, share);
    EXPECT_EQ(answer.has_value(), c.refused);
    EXPECT_EQ(budget.used(), c.taken);
  }
  // Two chunked bodies hold the whole budget; a third waits for one of them.
  std::optional<BodyBudgetShare> a, b, c;
  EXPECT_FALSE(take_body_share(budget, std::nullopt, true, 50, a));
  EXPECT_FALSE(take_body_share(budget, std::nullopt, true, 50, b));
  auto busy = take_body_share(budget, 10, false, 50, c);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, "503 Service Unavailable");
  EXPECT_EQ(busy->headers, std::vector<std::string>{"Retry-After: 1"});
}

}  // namespace
}  // namespace sorbel

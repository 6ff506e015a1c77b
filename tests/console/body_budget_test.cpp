// The body budget a console or editor server shares between the requests it is reading.
#include "console/server/answer_budget.h"
#include "console/server/body_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/base/json/text.h"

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

// A body's parse takes its bound from the budget beside the body's bytes: refused for good
// (413) when the two together could never fit, asked to wait (503) while others hold it.
TEST(RequestBodyBudget, AParseTakesItsBoundAndIsRefusedWhenItCouldNeverFit) {
  RequestBodyBudget budget(8 * 1024 * 1024);
  std::optional<BodyBudgetShare> none;
  EXPECT_FALSE(take_parse_share(budget, "", none));
  EXPECT_EQ(budget.used(), 0u);

  const std::string text = R"({"content":")" + std::string(1024 * 1024, 'a') + R"("})";
  std::optional<BodyBudgetShare> parse;
  EXPECT_FALSE(take_parse_share(budget, text, parse));
  EXPECT_EQ(budget.used(), json_text_memory_bound(text));

  std::string numbers = "[0";
  while (numbers.size() < 1024 * 1024) numbers += ",0";
  numbers += "]";
  std::optional<BodyBudgetShare> too_big;
  auto refused = take_parse_share(budget, numbers, too_big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "413 Payload Too Large");
  EXPECT_NE(refused->body.find("over the 8 MiB one request may use"), std::string::npos) << refused->body;

  std::optional<BodyBudgetShare> holder = budget.take(budget.total() - budget.used());
  ASSERT_TRUE(holder);
  std::optional<BodyBudgetShare> waits;
  auto busy = take_parse_share(budget, R"({"a":1})", waits);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, "503 Service Unavailable");
  holder.reset();
  parse.reset();
  EXPECT_EQ(budget.used(), 0u);
}

// A file answered whole takes what building its answer may cost, part by part: one too large
// for an answer is refused by its size, a build that would pass the whole budget by what it
// would take, and while others hold the room the answer is to wait.
TEST(AnswerBudget, AFileAnswerTakesItsBuildAndAWrittenAnswerItsBytes) {
  RequestBodyBudget answers(kAnswerBudgetBytes);
  AnswerBuild big(answers, "the pipeline big.json");
  auto refused = big.file(kMaxAnsweredFileBytes + 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "413 Payload Too Large");
  EXPECT_EQ(refused->body, R"({"error":"the pipeline big.json is 17 MiB, over the 16 MiB one answer may hold"})");
  EXPECT_EQ(answers.used(), 0u);

  // The file's bytes come with the build's small things, once.
  AnswerBuild costly(answers, "the pipeline costly.json");
  ASSERT_FALSE(costly.file(8ull << 20));
  const std::uint64_t first = (8ull << 20) + kUnbudgetedAnswerBytes;
  EXPECT_EQ(costly.taken(), first);
  auto too_costly = costly.more(kAnswerBudgetBytes - (8ull << 20));
  ASSERT_TRUE(too_costly);
  EXPECT_EQ(too_costly->status, "413 Payload Too Large");
  EXPECT_EQ(too_costly->body, R"({"error":"the pipeline costly.json would take 257 MiB of memory to answer, over the 256 MiB the answers of this server may hold together"})");
  // A part freed gives its share back.
  ASSERT_FALSE(costly.more(1 << 20));
  EXPECT_EQ(costly.taken(), first + (1 << 20));
  costly.release_last();
  EXPECT_EQ(answers.used(), first);
  costly.release_last();
  EXPECT_EQ(answers.used(), 0u);

  std::vector<std::unique_ptr<AnswerBuild>> held;
  const std::uint64_t each = 8ull << 20;
  for (std::uint64_t i = 0; i < kAnswerBudgetBytes / (4 * each); ++i) {
    held.push_back(std::make_unique<AnswerBuild>(answers, "f"));
    ASSERT_FALSE(held.back()->file(each - kUnbudgetedAnswerBytes));
    ASSERT_FALSE(held.back()->more(3 * each));
  }
  AnswerBuild one_more(answers, "f");
  auto busy = one_more.file(each);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, "503 Service Unavailable");
  EXPECT_EQ(busy->body, R"({"error":"the server is answering too many large requests; try again"})");
  EXPECT_EQ(busy->headers, std::vector<std::string>{"Retry-After: 1"});
  // A small answer never waits; a large one waits for the room the others hold.
  std::optional<BodyBudgetShare> small;
  EXPECT_FALSE(take_written_answer_share(answers, kUnbudgetedAnswerBytes - 1, small));
  EXPECT_FALSE(small);
  EXPECT_TRUE(take_written_answer_share(answers, 1 << 20, small));
  held.clear();
  EXPECT_EQ(answers.used(), 0u);
  EXPECT_FALSE(take_written_answer_share(answers, 1 << 20, small));
  EXPECT_TRUE(small);
}

}  // namespace
}  // namespace sorbel

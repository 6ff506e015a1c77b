#include "duckdb-shell/functions/text/porter_stem.h"

#include <gtest/gtest.h>

namespace sorbel {
namespace {

// Words and their stems from the algorithm's published vocabulary, one or more per rule group.
TEST(PorterStem, StemsOfThePublishedVocabulary) {
  const std::pair<const char*, const char*> cases[] = {
      {"caresses", "caress"},   {"ponies", "poni"},         {"cats", "cat"},          {"agreed", "agre"},
      {"feed", "feed"},         {"plastered", "plaster"},   {"motoring", "motor"},    {"sing", "sing"},
      {"conflated", "conflat"}, {"hopping", "hop"},         {"falling", "fall"},      {"filing", "file"},
      {"happy", "happi"},       {"sky", "sky"},             {"relational", "relat"},  {"conditional", "condit"},
      {"digitizer", "digit"},   {"vietnamization", "vietnam"}, {"hopefulness", "hope"}, {"sensibiliti", "sensibl"},
      {"triplicate", "triplic"}, {"electrical", "electr"},  {"goodness", "good"},     {"adjustment", "adjust"},
      {"adoption", "adopt"},    {"effective", "effect"},    {"probate", "probat"},    {"controll", "control"},
      {"generalizations", "gener"}, {"running", "run"},     {"as", "as"},             {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [word, stem] : cases) EXPECT_EQ(porter_stem(word), stem) << word;
}

}  // namespace
}  // namespace sorbel

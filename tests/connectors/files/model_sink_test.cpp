// The model card built from the upstream row: validation texts, the file names made from the
// name and version, and the column order of the card.

#include "engine/connectors/files/model_sink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

// A fixed time instead of the clock keeps registered_at the same text in each run: 05:00 plus 120
// milliseconds is written as 05:00:00.120.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                  std::chrono::milliseconds{120};

ModelCardSettings card_settings(std::string name = "churn") {
  ModelCardSettings s;
  s.relation = "reg";
  s.input_relation = "up";
  s.path = "registry";
  s.name = std::move(name);
  return s;
}

Result<std::string> register_rows(const std::vector<Json>& rows, PendingState& pending,
                                  std::string name = "churn") {
  // register_model_card takes boxed rows, so each Json is wrapped first. The pending list belongs
  // to the caller, who can inspect it after a refusal as well.
  std::vector<JsonValue> boxed(rows.begin(), rows.end());
  return register_model_card(card_settings(std::move(name)), boxed, kNow, pending);
}

TEST(ModelCard, VersionNamesTheCardAndTheRowKeepsItsOrder) {
  PendingState pending;
  // The row's own name "old" stays in the card, while the message and the paths use "churn" from
  // the settings. The version is trimmed for those two, but the card keeps " beta " with its
  // spaces.
  auto r = register_rows({Json{{"name", "old"}, {"version", " beta "}, {"auc", 0.9}}}, pending);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "model: churn version beta will be registered if this run succeeds");
  // This has to end the test on failure, because the lines below index both entries.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].path, "registry/churn/beta.json");
  EXPECT_EQ(pending[1].path, "registry/churn/latest.json");
  EXPECT_EQ(pending[0].expected, StateCheck::None);
  // Comparing the dumped text makes the key order count: the row's columns come first,
  // registered_at after them.
  EXPECT_EQ(pending[0].document.get().dump(),
            R"({"name":"churn","version":" beta ","auc":0.9,"registered_at":"2026-03-04T05:00:00.120+00:00"})");
  EXPECT_EQ(pending[1].document, pending[0].document);

  PendingState numbered;
  // A slash in the name or the version becomes an underscore, so neither "team/churn" nor "1/2"
  // adds a folder level.
  ASSERT_TRUE(register_rows({Json{{"version", 3}}}, numbered, "team/churn").has_value());
  EXPECT_EQ(numbered[0].path, "registry/team_churn/3.json");
  PendingState slashed;
  ASSERT_TRUE(register_rows({Json{{"version", "1/2"}}}, slashed).has_value());
  EXPECT_EQ(slashed[0].path, "registry/churn/1_2.json");
}

TEST(ModelCard, RefusalsPushNothing) {
  const std::string needs_version =
      "snk.model: the upstream row needs a non-empty `version` column - it names the card and is "
      "how an older model is still addressable after a retrain";
  struct Case {
    const char* name;
    std::vector<Json> rows;
    std::string model;
    std::string message;
  };
  // Both versions in two_rows are valid, so it is the row count that refuses them.
  const Case cases[] = {
      {"no_rows", {}, "churn",
       "snk.model: expected exactly one upstream row to register as a model card, got 0. Reduce "
       "the training stage's output to a single row first."},
      {"two_rows", {Json{{"version", 1}}, Json{{"version", 2}}}, "churn",
       "snk.model: expected exactly one upstream row to register as a model card, got 2. Reduce "
       "the training stage's output to a single row first."},
      {"not_a_record", {Json::array({1})}, "churn", "snk.model: the upstream row is not a record: [1]"},
      {"blank_version", {Json{{"version", "  "}}}, "churn", needs_version},
      {"null_version", {Json{{"version", nullptr}}}, "churn", needs_version},
      {"bool_version", {Json{{"version", true}}}, "churn", needs_version},
      {"dot_dot_name", {Json{{"version", 1}}}, "..",
       "snk.model: the model name \"..\" leaves no folder name of its own; pick a name with a "
       "letter or digit in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each case lets the emptiness check below speak for this call alone.
    PendingState pending;
    auto r = register_rows(c.rows, pending, c.model);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(pending.empty());
  }
}

TEST(ModelCard, TimesCarryOnlyTheFractionDigitsTheyNeed) {
  using namespace std::chrono;
  const auto day = sys_days{year{2026} / 1 / 2};
  EXPECT_EQ(utc_rfc3339(day), "2026-01-02T00:00:00+00:00");
  // 1500 microseconds are 0.0015 seconds, written .001500: the digits come in groups of three, so
  // trailing zeros inside a group stay.
  EXPECT_EQ(utc_rfc3339(day + microseconds{1500}), "2026-01-02T00:00:00.001500+00:00");
  EXPECT_EQ(utc_rfc3339(day + nanoseconds{7}), "2026-01-02T00:00:00.000000007+00:00");
}

}  // namespace
}  // namespace sorbel

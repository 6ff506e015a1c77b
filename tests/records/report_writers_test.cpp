/*
 * Runs one shared list of three findings, one passed and two failed, through the JSON, JUnit and
 * SARIF writers. The JSON and SARIF texts are parsed back and read member by member, while the
 * JUnit text is compared byte for byte. The counts 3 and 2 in these tests come from that list, so
 * a change to it reaches all three. The last two tests stand apart: one escapes a string for XML,
 * the other walks an array with a cursor that the caller keeps.
 */
#include "engine/records/report_writers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/base/json/text.h"

namespace sorbel {
namespace {

// Each finding carries its own edge cases. The second has a backslash in its path, markup, quotes
// and a CR LF in its message, and a full position. The third has a control character, no node, and
// a column without a line.
std::vector<ReportFinding> mixed_report_findings() {
  ReportFinding pass{"p.json", "bind", true, "2 column(s)", "n", std::nullopt, std::nullopt};
  ReportFinding fail{"dir\\p.json", "schema", false, "first <line>\r\nsecond & \"third\"",
                     "bad",         3,        14};
  ReportFinding other{"p.json", "hint", false, "it's\x01 odd", std::nullopt, std::nullopt, 7};
  return {pass, fail, other};
}

TEST(JsonReport, EnvelopeCountsAndMergesExtraInPlaceOrAtTheEnd) {
  Json extra = Json::object();
  extra["nodes"] = Json::array({1});
  // A key the envelope already has is overwritten where it stands, so "ok" stays third, while the
  // new key "nodes" goes after "findings".
  extra["ok"] = "replaced";
  const std::string text = write_json_report("sql-check", mixed_report_findings(), extra);
  auto report = parse_json_text(text);
  ASSERT_TRUE(report.has_value()) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : report->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "command", "ok", "checked", "failed",
                                            "findings", "nodes"}));
  EXPECT_EQ((*report)["ok"], "replaced");
  EXPECT_EQ((*report)["checked"], 3);
  EXPECT_EQ((*report)["failed"], 2);
  // Optional members only when present; a column without a line is still written.
  EXPECT_FALSE((*report)["findings"][0].contains("line"));
  EXPECT_EQ((*report)["findings"][1]["line"], 3);
  EXPECT_FALSE((*report)["findings"][2].contains("node"));
  EXPECT_FALSE((*report)["findings"][2].contains("line"));
  EXPECT_EQ((*report)["findings"][2]["column"], 7);

  // An extra that is not an object adds nothing.
  auto plain = parse_json_text(write_json_report("test", {}, Json()));
  // With no findings the report still has its six members, and ok is true because nothing failed.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 6u);
  EXPECT_EQ((*plain)["ok"], true);
}

TEST(JunitReport, ExactDocumentWithEscapesAndFirstMessageLine) {
  // The message attribute stops before the CR LF, but the element body keeps both lines and the
  // break itself. The \x01 is gone from both. A finding without a node is named by its file alone,
  // with no " :: ".
  EXPECT_EQ(write_junit_report("sql-check", mixed_report_findings()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"sorbel sql-check\" tests=\"3\" failures=\"2\">\n"
            "  <testsuite name=\"sql-check\" tests=\"3\" failures=\"2\">\n"
            "    <testcase classname=\"bind\" name=\"p.json :: n\" />\n"
            "    <testcase classname=\"schema\" name=\"dir\\p.json :: bad\">\n"
            "      <failure message=\"first &lt;line&gt;\">first &lt;line&gt;\r\nsecond &amp; "
            "&quot;third&quot;</failure>\n"
            "    </testcase>\n"
            "    <testcase classname=\"hint\" name=\"p.json\">\n"
            "      <failure message=\"it&apos;s odd\">it&apos;s odd</failure>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

TEST(SarifReport, OnlyFailedFindingsWithSortedRulesAndRegions) {
  auto log = parse_json_text(write_sarif_report("sql-check", mixed_report_findings()));
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ((*log)["version"], "2.1.0");
  EXPECT_TRUE((*log)["$schema"].get<std::string>().ends_with("/sarif-2.1.0.json"));
  const Json& run = (*log)["runs"][0];
  const Json& rules = run["tool"]["driver"]["rules"];
  // Rules are sorted by id, so hint comes before schema, while results keep the order of the
  // findings, so results[0] is the schema failure.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["id"], "hint");
  EXPECT_EQ(rules[1]["id"], "schema");
  EXPECT_EQ(rules[1]["shortDescription"]["text"], "sorbel sql-check: schema");
  const Json& results = run["results"];
  ASSERT_EQ(results.size(), 2u);
  const Json& located = results[0]["locations"][0]["physicalLocation"];
  // The uri has forward slashes although the finding's path was written with a backslash.
  EXPECT_EQ(located["artifactLocation"]["uri"], "dir/p.json");
  EXPECT_EQ(located["region"], (Json{{"startLine", 3}, {"startColumn", 14}}));
  EXPECT_EQ(results[0]["partialFingerprints"]["sorbelNode"], "bad");
  // A column without a line gives no region; no node, no fingerprint.
  EXPECT_FALSE(results[1]["locations"][0]["physicalLocation"].contains("region"));
  EXPECT_FALSE(results[1].contains("partialFingerprints"));
  EXPECT_EQ(results[1]["level"], "error");
}

TEST(XmlEscape, KeepsLineBreaksAndTabsAndDropsOtherControls) {
  // The literal is split after \x1f because a hex escape takes every hex digit that follows, and
  // the "e" would become part of it.
  EXPECT_EQ(xml_escape("a\tb\nc\rd\x01\x1f"
                       "e<&>'\"\xc3\xa9"),
            "a\tb\nc\rde&lt;&amp;&gt;&apos;&quot;\xc3\xa9");
}

TEST(NextDriftedSource, SkipsEverythingButDrift) {
  auto sources = parse_json_text(
      R"([1, {"status": "ok"}, {"name": "a", "status": "drift"}, {"nostatus": true}, {"status": "drift", "name": "b"}])");
  ASSERT_TRUE(sources.has_value());
  // The cursor lives here and moves on with each call, which is why the same call gives "a", then
  // "b", then nothing. The number, the "ok" entry and the entry without a status are passed over.
  std::size_t it = 0;
  auto first = next_drifted_source(*sources, it);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["name"], "a");
  auto second = next_drifted_source(*sources, it);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["name"], "b");
  EXPECT_FALSE(next_drifted_source(*sources, it).has_value());
}

}  // namespace
}  // namespace sorbel

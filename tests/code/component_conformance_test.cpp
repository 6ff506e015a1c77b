// The conformance suite over stand-in Python components: a well-behaved filter and source, and
// faulty forms that each must fail (or pass) the cases their fault concerns, and no other.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "engine/code/plugins/component_conformance.h"
#include "engine/exec/duckdb/driver.h"
#include "tests/e2e/e2e_support.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/conformance_components.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_util::filter_ports;
using testing_util::install_conformance_component;
using testing_util::source_ports;

// The verdict word and detail of each case by name.
std::map<std::string, std::pair<std::string, std::string>> by_case(const ConformanceReport& report) {
  // Keyed by case name, so the suite's order is lost and a name that came twice would keep just
  // its last verdict. Tests that care about order or count read `report.cases` directly.
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const ConformanceCase& c : report.cases)
    out[c.name] = {std::string(conformance_verdict_name(c.verdict)), c.detail};
  return out;
}

class ComponentConformance : public testing::Test {
 protected:
  void SetUp() override { workspace_ = scratch_.path() / "ws"; }
  // The folder name is the id without its first four characters: "ext.filter" is installed as
  // "filter". This suits only ids that begin with "ext."; the test that needs another id calls
  // `install_conformance_component` itself and names the folder.
  void install(const std::string& id, const std::set<std::string>& faults, const Json& extra) {
    install_conformance_component(workspace_, id.substr(4), id, faults, testing_support::real_duckdb(), extra);
  }
  ConformanceReport conform(const std::string& id) {
    auto report = run_component_conformance(workspace_, id);
    // The streamed `error()` is evaluated only when the expectation fails, so it is not read from
    // a result that holds a report.
    EXPECT_TRUE(report) << report.error().display();
    // A failed run gives back an empty report after recording the failure, so the caller goes on
    // and its own checks on the cases fail too instead of reading an absent value.
    return report ? *report : ConformanceReport{};
  }
  // Held as a member so that the setting is in place before the test body starts and lasts through
  // each suite run the test makes.
  testing_util::ScopedEnv duckdb_{"SORBEL_DUCKDB_BIN", testing_support::real_duckdb().string()};
  testing_support::ScratchDir scratch_;
  fs::path workspace_;
};

TEST_F(ComponentConformance, AWellBehavedFilterPassesEveryCase) {
  // The ports alone would do for the suite; the two property fields are added so that the request
  // has property values to carry when the redaction case looks at it.
  Json extra = filter_ports();
  extra["properties"] = Json::parse(
      R"({"sections":[{"fields":[{"key":"label","kind":"text"},{"key":"limit","kind":"integer"}]}]})");
  install("ext.filter", {}, extra);
  const ConformanceReport report = conform("ext.filter");
  // A fatal check: with another number of cases, the comparisons below would only repeat the same
  // failure in many forms.
  ASSERT_EQ(report.cases.size(), 10u);
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.version, "0.3.1");
  // The order is compared on the report itself, because `by_case` sorts by name and could not show
  // a case that moved.
  std::vector<std::string> names;
  for (const ConformanceCase& c : report.cases) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema validation", "initialize", "interchange", "empty typed input",
                                             "large batch", "crash cleanup", "secret redaction", "cancellation",
                                             "reject output", "artifact lineage"}));
  // Left non-const because `operator[]` is used below. A case that is absent gives a pair of empty
  // strings, which then fails its comparison instead of throwing.
  auto cases = by_case(report);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(cases["schema validation"], P("pass", "id, version and runtime.command are declared; 1 input(s), 1 output(s)"));
  EXPECT_EQ(cases["initialize"], P("pass", "answered without doing the work"));
  EXPECT_EQ(cases["interchange"], P("pass", "declares parquet; this host would use parquet"));
  EXPECT_EQ(cases["empty typed input"], P("pass", "zero rows in, zero rows out, with a readable schema"));
  EXPECT_EQ(cases["large batch"].first, "pass");
  // The elapsed time differs from run to run, so only its form is fixed: digits, a point, one
  // digit and "s", as in "in 1.4s". `regex_match` has to cover the whole text, so nothing may
  // follow it.
  EXPECT_TRUE(std::regex_match(cases["large batch"].second, std::regex(R"(200000 rows in, 200000 out, in \d+\.\ds)")))
      << cases["large batch"].second;
  EXPECT_EQ(cases["crash cleanup"].first, "pass");
  // The detail goes on with an absolute path that depends on the scratch folder, so the comparison
  // stops at its leading slash.
  EXPECT_TRUE(cases["crash cleanup"].second.starts_with("failed cleanly: input /")) << cases["crash cleanup"].second;
  EXPECT_EQ(cases["secret redaction"], P("pass", "the request carries property values and paths, no credentials"));
  EXPECT_EQ(cases["cancellation"], P("pass", "killed after 30s; the host enforces this bound"));
  EXPECT_EQ(cases["reject output"], P("pass", "wrote 2 rejected row(s) the host can read"));
  EXPECT_EQ(cases["artifact lineage"], P("pass", "1 artifact(s) exist and hash as declared (4 byte(s))"));

  // The fixtures stay behind, made as the suite describes them.
  const fs::path folder = workspace_ / ".sorbel" / "conformance";
  auto rows = duckdb_query_json_rows(new_run_handle(testing_support::real_duckdb()), std::nullopt,
                                     "SELECT count(*) AS n, min(id) AS lo, max(name) AS hi FROM read_parquet('" +
                                         (folder / "reject-in.parquet").string() + "')");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  // `max(name)` compares text, not numbers: among ten rows "row-9" sorts after "row-10", since '9'
  // is greater than '1'. That is why the highest name is not the one with the highest number.
  EXPECT_EQ(rows->front().get(), Json::parse(R"({"n":10,"lo":1,"hi":"row-9"})"));
  // The initialize case names an output path that a correct component leaves untouched. A file
  // here would mean that the phase did work, even if the verdict said otherwise.
  EXPECT_FALSE(fs::exists(folder / "initialize-must-not-write.parquet"));
}

TEST_F(ComponentConformance, ASourceGetsNotApplicableForEveryInputCase) {
  // No faults are given, so a verdict other than "pass" comes from the ports alone: without an
  // input there is nothing to leave out, enlarge or reject.
  install("ext.source", {}, source_ports());
  auto cases = by_case(conform("ext.source"));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(cases["schema validation"].second, "id, version and runtime.command are declared; 0 input(s), 1 output(s)");
  EXPECT_EQ(cases["initialize"].first, "pass");
  EXPECT_EQ(cases["empty typed input"], P("n/a", "a source has no input to be empty"));
  EXPECT_EQ(cases["large batch"], P("n/a", "a source has no input to be large"));
  EXPECT_EQ(cases["crash cleanup"], P("n/a", "a source has no input that could be missing"));
  EXPECT_EQ(cases["reject output"], P("n/a", "a source has no input rows to reject"));
  // Still run, without an input file.
  EXPECT_EQ(cases["artifact lineage"], P("pass", "1 artifact(s) exist and hash as declared (4 byte(s))"));
}

TEST_F(ComponentConformance, AComponentWithoutOutputsPassesOnceItAcceptsTheInput) {
  // The nested braces build `{"inputs":[{"name":"main"}]}`, an array holding one object, and
  // declare no outputs. The same "no-output" behaviour that fails the filter below is therefore
  // correct here.
  install("ext.sink", {"no-output"}, Json{{"inputs", {{{"name", "main"}}}}});
  auto cases = by_case(conform("ext.sink"));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(cases["empty typed input"], P("pass", "accepted an empty input without failing"));
  EXPECT_EQ(cases["large batch"].first, "pass");
  // With no output there is no second count to report, so the detail speaks of rows delivered and
  // not of rows in and out.
  EXPECT_TRUE(std::regex_match(cases["large batch"].second, std::regex(R"(200000 rows delivered in \d+\.\ds)")))
      << cases["large batch"].second;
}

// One fault each: the cases it must fail, with their details; every other case keeps its verdict
// of the well-behaved filter.
struct FaultCase {
  // Also the suffix of the generated test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  std::string name;
  // Empty when the fault lies in the manifest alone, as with a zero time limit or properties named
  // like credentials.
  std::set<std::string> faults;
  Json manifest;  // merged over the filter's ports
  // Verdict word and detail by case name. A detail that ends in "*" is matched as a prefix, for
  // texts whose tail varies. An entry may also expect "pass", where the fault changes the detail
  // but not the verdict.
  std::map<std::string, std::pair<std::string, std::string>> expected;
};

class ConformanceFaults : public ComponentConformance, public testing::WithParamInterface<FaultCase> {};

TEST_P(ConformanceFaults, FailsExactlyTheCasesItsFaultConcerns) {
  const FaultCase& fault = GetParam();
  Json extra = filter_ports();
  // The merge replaces whole top-level keys and does not go into them, so a row that gives
  // `properties` or `timeoutSecs` sets that key's complete value.
  for (const auto& [k, v] : fault.manifest.items()) extra[k] = v;
  install("ext.faulty", fault.faults, extra);
  const ConformanceReport report = conform("ext.faulty");
  ASSERT_EQ(report.cases.size(), 10u);
  for (const ConformanceCase& c : report.cases) {
    auto want = fault.expected.find(c.name);
    // A case the row does not list only has to avoid FAIL; its detail and the choice between pass
    // and n/a are not compared. `contains` has to be asked before the key is read, because
    // `operator[]` on a const object is undefined for a missing key.
    if (want == fault.expected.end()) {
      // With no time limit declared the host still stops a run after one second, which a
      // loaded machine may need for the larger cases: that is the fault showing, not another.
      const bool cut_by_the_floor = fault.manifest.contains("timeoutSecs") &&
                                    fault.manifest["timeoutSecs"] == 0 &&
                                    c.detail.starts_with("did not finish within");
      if (!cut_by_the_floor) {
        EXPECT_NE(c.verdict, ConformanceVerdict::Fail) << c.name << ": " << c.detail;
      }
      continue;
    }
    EXPECT_EQ(conformance_verdict_name(c.verdict), want->second.first) << c.name;
    // The star is dropped before comparing: "200000 rows in, 1 out, in *" accepts any detail that
    // begins with "200000 rows in, 1 out, in ". An expected text that really ended in a star could
    // not be written this way.
    if (want->second.second.ends_with("*"))
      EXPECT_TRUE(c.detail.starts_with(want->second.second.substr(0, want->second.second.size() - 1)))
          << c.name << ": " << c.detail;
    else
      EXPECT_EQ(c.detail, want->second.second) << c.name;
  }
  // Holds because each row of the list expects at least one FAIL; a row with nothing but passes
  // would break here.
  EXPECT_FALSE(report.ok());
}

// The hanging component declares three seconds both to keep the test short and to show in two
// details that the declared limit is the one applied. The credential row has three suggestively
// named fields but expects a count of 1: only `token` is a text field, the others being a bool and
// an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConformanceFaults,
    testing::Values(
        FaultCase{"initialize_errors", {"init-error"}, Json::object(),
                  {{"initialize", {"FAIL", "errored instead of answering, so `validate` would report it broken: cannot "
                                           "load the model file"}}}},
        FaultCase{"initialize_writes", {"init-writes"}, Json::object(),
                  {{"initialize", {"FAIL", "wrote output during initialize; the phase is a check, not the work"}}}},
        FaultCase{"invents_rows", {"invent"}, Json::object(),
                  {{"empty typed input", {"FAIL", "invented 1 row(s) from an empty input"}},
                   // Fewer rows out than in is still a pass: the detail shows both counts.
                   {"large batch", {"pass", "200000 rows in, 1 out, in *"}}}},
        FaultCase{"no_output", {"no-output"}, Json::object(),
                  {{"empty typed input", {"FAIL", "reported success but wrote no output; zero rows is still a table"}},
                   {"large batch", {"FAIL", "reported success but wrote no output"}}}},
        FaultCase{"success_on_missing_input", {"ok-on-missing"}, Json::object(),
                  {{"crash cleanup", {"FAIL", "reported success on an input that does not exist"}}}},
        FaultCase{"hangs_on_missing_input", {"hang"}, Json{{"timeoutSecs", 3}},
                  {{"crash cleanup", {"FAIL", "did not finish within 3s on an input that does not exist"}},
                   {"cancellation", {"pass", "killed after 3s; the host enforces this bound"}}}},
        FaultCase{"no_timeout", {}, Json{{"timeoutSecs", 0}},
                  {{"cancellation", {"FAIL", "no timeout declared"}}}},
        FaultCase{"token_property",
                  {},
                  Json{{"properties", Json::parse(R"({"sections":[{"fields":[{"key":"token","kind":"text"},
                       {"key":"apiKey","kind":"bool"},{"key":"secret","kind":"integer"}]}]})")}},
                  {{"secret redaction", {"FAIL", "1 credential-shaped value(s) reached the request"}}}},
        FaultCase{"unreadable_reject", {"bad-reject"}, Json::object(),
                  {{"reject output", {"FAIL", "wrote a reject file the host cannot read: *"}}}},
        FaultCase{"wrong_artifact_hash", {"bad-hash"}, Json::object(),
                  {{"artifact lineage", {"FAIL", "artifact \"report.txt\" was declared with hash *"}}}}),
    [](const auto& info) { return info.param.name; });

// Three refusals in one workspace, each reached only once the earlier obstacle is out of the way:
// the component is not found, the policy denies it, the fixture folder cannot be made.
TEST_F(ComponentConformance, StartUpFailuresRunNothing) {
  // A manifest that fails its own checks (the id must start with "ext.") is not installed.
  install_conformance_component(workspace_, "bad", "tool.bad", {}, testing_support::real_duckdb());
  auto missing = run_component_conformance(workspace_, "tool.bad");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Config);
  EXPECT_EQ(missing.error().message(), "tool.bad is not installed in " + workspace_.string());

  // This component would write during initialize if it were started, and its manifest is
  // acceptable, so the refusal that follows can only come from the policy.
  install("ext.denied", {"init-writes"}, filter_ports());
  e2e::write_text(workspace_ / ".sorbel" / "policy.yaml", "components:\n  deny: [\"ext.den*\"]\n");
  auto denied = run_component_conformance(workspace_, "ext.denied");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().starts_with("policy does not allow the component ext.denied."))
      << denied.error().display();
  // The policy is checked before any fixture is made, so a denied component leaves no conformance
  // folder behind.
  EXPECT_FALSE(fs::exists(workspace_ / ".sorbel" / "conformance"));
  // Removes the policy along with its folder. Both matter to the next step: the component must be
  // allowed again, and the name `.sorbel` must be free for a plain file.
  fs::remove_all(workspace_ / ".sorbel");

  // The fixture folder cannot be made where a file stands.
  e2e::write_text(workspace_ / ".sorbel", "a file");
  auto blocked = run_component_conformance(workspace_, "ext.denied");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with((workspace_ / ".sorbel" / "conformance").string() + ": "))
      << blocked.error().display();
}

TEST(ConformancePieces, DefaultPropertyValuesFollowTheFieldKinds) {
  struct Row {
    const char* properties;
    const char* expected;
  };
  // In the third row, number and integer fields give 1, a bool gives false, and a select or a
  // field without a kind gives "name". The field without a key and the one whose key is the number
  // 7 are left out.
  for (const Row& row : {
           Row{"null", "{}"},
           Row{R"({"sections":{}})", "{}"},
           Row{R"({"sections":[{"fields":[{"key":"n","kind":"number"},{"key":"i","kind":"integer"},
               {"key":"b","kind":"bool"},{"key":"t","kind":"select"},{"key":"k"},{"kind":"text"},{"key":7}]}]})",
               R"({"n":1,"i":1,"b":false,"t":"name","k":"name"})"},
           // Elements that are not sections, fields that are not arrays, a kind that is no text.
           Row{R"({"sections":[3,{"fields":{}},{"fields":[{"key":"x","kind":true}]}]})", R"({"x":"name"})"},
           // A key that comes again takes the later value and keeps its first place.
           Row{R"({"sections":[{"fields":[{"key":"a","kind":"bool"},{"key":"b"}]},{"fields":[{"key":"a","kind":"number"}]}]})",
               R"({"a":1,"b":"name"})"},
       }) {
    // Compared as dumped text because JSON equality treats 1 and 1.0 as the same number, while
    // their texts differ.
    EXPECT_EQ(default_property_values(Json::parse(row.properties)).dump(), Json::parse(row.expected).dump())
        << row.properties;
  }
}

TEST(ConformancePieces, ShortErrorLineKeepsTheFirstLineCutTo90Characters) {
  EXPECT_EQ(short_error_line(""), "");
  EXPECT_EQ(short_error_line("first\r\nsecond"), "first");
  EXPECT_EQ(short_error_line(std::string(100, 'x')), std::string(90, 'x'));
  // Characters, not bytes: a two-byte letter is never split.
  const std::string accents = std::string(89, 'a') + "\xc3\xa9\xc3\xa9";
  // The input has 91 characters in 93 bytes. The first 90 characters take 91 bytes, so the result
  // ends with one whole accented letter; a cut at 90 bytes would have left half of it.
  EXPECT_EQ(short_error_line(accents), std::string(89, 'a') + "\xc3\xa9");
}

TEST(ConformancePieces, TheTableAndTheJsonForm) {
  // Built by hand with one case of each verdict, so both output forms are checked without running
  // a component.
  ConformanceReport report{"ext.x", "1.0",
                           {{"initialize", ConformanceVerdict::Pass, "fine"},
                            {"cancellation", ConformanceVerdict::Fail, "no timeout declared"},
                            {"reject output", ConformanceVerdict::NotApplicable, "none"}}};
  // The verdict column takes 13 characters and the name column 21, gaps included, which lines up
  // "n/a" with "pass". The closing line counts n/a among the cases but not among the failures.
  EXPECT_EQ(conformance_text(report),
            "conformance: ext.x (1.0)\n"
            "  pass         initialize           fine\n"
            "  FAIL         cancellation         no timeout declared\n"
            "  n/a          reject output        none\n"
            "\n3 case(s), 1 failed\n");
  // One FAIL is enough to make `ok` false. The verdict words are those of the table, but the
  // component's version appears only there. The text is compared whole, so key order, two-space
  // indent and the final newline are all fixed.
  EXPECT_EQ(conformance_json(report),
            "{\n  \"component\": \"ext.x\",\n  \"ok\": false,\n  \"cases\": [\n"
            "    {\n      \"case\": \"initialize\",\n      \"verdict\": \"pass\",\n      \"detail\": \"fine\"\n    },\n"
            "    {\n      \"case\": \"cancellation\",\n      \"verdict\": \"FAIL\",\n      \"detail\": \"no timeout declared\"\n    },\n"
            "    {\n      \"case\": \"reject output\",\n      \"verdict\": \"n/a\",\n      \"detail\": \"none\"\n    }\n  ]\n}\n");
}

}  // namespace
}  // namespace sorbel

// The node compiler's REST and GraphQL branches: what each source node puts into the REST source
// stage's settings, and the properties it refuses before anything runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/doc/pipeline_doc.h"
#include "engine/plan/compilers/services/service_connector_compiler.h"

namespace sorbel {
namespace {

// Holds the compile outcome whole, so a test can read the refusal from `stage` or the settings
// through settings() without compiling twice.
struct CompiledRest {
  Result<PlanStage> stage;
  // Gives JSON null when the compile was refused or the stage has no native part. A null has no
  // members, so expect_members then reports a missing key instead of reading through an empty
  // result.
  Json settings() const { return stage && stage->native ? stage->native->settings.get() : Json(nullptr); }
};

// Compiles one node the way a plan would, with fixed names around the properties under test. The
// label "API" and the id "api" come back in refusals, so a src.rest node's error starts "API
// (src.rest / api): "; changing either breaks the expected texts below.
CompiledRest compile_rest(std::string_view component, const Json& props, bool wired = false) {
  PipelineNode node;
  node.id = "api";
  node.data.label = "API";
  node.data.componentId = std::string(component);
  node.data.properties = JsonValue(props);
  NodeInputs inputs;
  // The relation wired to the "main" input is what the first case expects back as parent_relation,
  // "users". Unwired, the map stays empty.
  if (wired) inputs["main"] = {"users"};
  const std::vector<std::string> upstream_columns;
  PlanStage common;
  common.node_id = node.id;
  // A non-empty SQL text on purpose: the test expects the compiled stage's sql to be "", which
  // shows that the compiler cleared it rather than passing the common part through.
  common.sql = "SELECT 1";
  const std::map<std::string, std::uint64_t> consumer_counts;
  return CompiledRest{
      compile_service_connector(ServiceNodeArgs{node, component, props, inputs, upstream_columns, common, consumer_counts})};
}

// Every member of `subset` is in `whole` with the same value.
void expect_members(const Json& whole, const Json& subset) {
  // Walks the expected members, so settings that a case does not mention are ignored. Nested
  // values are compared whole, though: an expected paging object must list the complete record,
  // not a part of it.
  for (auto it = subset.begin(); it != subset.end(); ++it) {
    // Has to come before the lookup, because operator[] on a const Json requires the key to exist.
    // A failed ASSERT returns from this helper, not from the calling test.
    ASSERT_TRUE(whole.contains(it.key())) << it.key() << " missing from " << whole.dump();
    EXPECT_EQ(whole[it.key()], it.value()) << it.key();
  }
}

// One node and its outcome. The name becomes the test's suffix, so it may hold just letters,
// digits and underscores and must be unique within the suite.
struct CompileCase {
  std::string name, component;
  Json props;
  // Whether an upstream relation is connected to the node; see compile_rest.
  bool wired;
  Json expected;  // members of the settings; or {"error": text}
};

class RestCompile : public testing::TestWithParam<CompileCase> {};

// The case's `expected` picks the branch: with an "error" key the compile must be refused with
// that text, otherwise it must succeed and the settings must contain the listed members.
TEST_P(RestCompile, FillsTheRecordOrRefusesTheNode) {
  const CompileCase& c = GetParam();
  CompiledRest got = compile_rest(c.component, c.props, c.wired);
  if (c.expected.contains("error")) {
    // Fatal, since error() is read next and has a meaning only on a refused compile.
    ASSERT_FALSE(got.stage);
    EXPECT_EQ(got.stage.error().kind(), ErrorKind::Config);
    // The whole message is compared, including the node prefix, so rewording a refusal in the
    // compiler means changing the case here.
    EXPECT_EQ(got.stage.error().message(), c.expected["error"].get<std::string>());
    return;
  }
  // Stops here with the compiler's own message when a case that should compile is refused. The
  // native part is checked next, before it is dereferenced.
  ASSERT_TRUE(got.stage) << got.stage.error().display();
  ASSERT_TRUE(got.stage->native);
  // The same kind name by which the run tests look up the executor, so the two sides have to agree
  // on it.
  EXPECT_EQ(got.stage->native->kind, "run_rest_source");
  EXPECT_EQ(got.stage->sql, "");
  expect_members(got.settings(), c.expected);
}

// Several cases pin how odd values are settled: concurrency 500 comes down to 64, maxPages 0
// becomes 100, maxRequests 0 becomes 1000 and pageSize 0 becomes 100, while startPage 0 is a valid
// start and stays 0. The text "true" for responseMetadata does not count as the boolean and gives
// false. The SAP URL already has a query, so the additions join with "&" after "$top=5". A JSON
// response path "$.data.items[*]" turns into the pointer "/data/items", but an XML path is merely
// trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestCompile,
    testing::Values(
        CompileCase{"template_only_gives_url_and_upstream", "src.rest",
                    {{"url", ""}, {"urlTemplate", "https://a/u/{id}"}}, true,
                    {{"url", "https://a/u/{id}"}, {"url_template", "https://a/u/{id}"}, {"parent_relation", "users"},
                     {"method", "GET"}, {"max_pages", 100}, {"max_requests", 1000}, {"concurrency", 1},
                     {"on_parent_error", "fail"}, {"paging", {{"kind", "none"}}}}},
        CompileCase{"blank_template_and_no_url", "src.rest", {{"urlTemplate", "  "}}, false,
                    {{"error", "API (src.rest / api): src.rest: url or urlTemplate required"}}},
        CompileCase{"graphql_empty_url_is_not_replaced_by_endpoint", "src.graphql",
                    {{"url", ""}, {"endpoint", "https://g/graphql"}, {"query", "{ a }"}}, false,
                    {{"error", "API (src.graphql / api): src.graphql: url required"}}},
        CompileCase{"graphql_bad_variables_refused", "src.graphql",
                    {{"endpoint", "https://g/graphql"}, {"query", "{ a }"}, {"variables", "{nope"}}, false,
                    {{"error", "API (src.graphql / api): src.graphql: variables: the text is not a JSON object (key "
                               "must be a string at line 1 column 2)"}}},
        CompileCase{"graphql_variables_as_object", "src.graphql",
                    {{"endpoint", "https://g/graphql"}, {"query", "{ a }"}, {"variables", {{"first", 2}}}}, false,
                    {{"url", "https://g/graphql"}, {"method", "POST"}, {"body", R"({"query":"{ a }","variables":{"first":2}})"},
                     {"response_path", "/data"}, {"max_pages", 1}}},
        CompileCase{"graphql_needs_a_query", "src.linear", {{"url", "https://g"}, {"query", " "}}, false,
                    {{"error", "API (src.linear / api): src.linear: query required"}}},
        CompileCase{"sap_odata_additions_and_v2_defaults", "src.sap",
                    {{"url", "https://s/odata/Orders?$top=5"}, {"sapClient", "100"}, {"odataVersion", "V4"}}, false,
                    {{"url", "https://s/odata/Orders?$top=5&$format=json&sap-client=100"},
                     {"response_path", "/d/results"},
                     {"paging", {{"kind", "nextUrl"}, {"next_url_path", "/d/__next"}}}}},
        CompileCase{"odata_defaults", "src.odata", {{"url", "https://o/Orders"}}, false,
                    {{"response_path", "/value"}, {"paging", {{"kind", "nextUrl"}, {"next_url_path", "/@odata.nextLink"}}}}},
        CompileCase{"soap_keeps_its_own_content_type_and_adds_the_action", "src.soap",
                    {{"url", "https://w/svc"}, {"headers", {{"content-type", "application/soap+xml"}}}, {"soapAction", "urn:Get"}},
                    false,
                    {{"method", "POST"}, {"xml_response", true},
                     {"headers", Json::parse(R"([["content-type","application/soap+xml"],["SOAPAction","urn:Get"]])")}}},
        CompileCase{"none_with_cursor_fields_is_cursor", "src.rest",
                    {{"url", "https://a"}, {"paginationType", "none"}, {"cursorNextPath", "meta.next"}, {"cursorParam", "c"}},
                    false, {{"paging", {{"kind", "cursor"}, {"cursor_path", "/meta.next"}, {"cursor_param", "c"}}}}},
        CompileCase{"cursor_with_one_field_is_none", "src.rest",
                    {{"url", "https://a"}, {"paginationType", "cursor"}, {"cursorParam", "c"}}, false,
                    {{"paging", {{"kind", "none"}}}}},
        CompileCase{"offset_defaults_and_total_pointer", "src.rest",
                    {{"url", "https://a"}, {"paginationType", "offset"}, {"pageSize", 0}, {"totalCountPath", " meta.total "}},
                    false,
                    {{"paging", {{"kind", "offset"}, {"offset_param", "offset"}, {"total_count_path", "/meta.total"},
                                 {"page_size", 100}}}}},
        CompileCase{"page_start_zero_is_kept", "src.rest",
                    {{"url", "https://a"}, {"paginationType", "page"}, {"startPage", 0}}, false,
                    {{"paging", {{"kind", "page"}, {"page_param", "page"}, {"start_page", 0}}}}},
        CompileCase{"counts_clamped_and_defaulted", "src.rest",
                    {{"url", "https://a"}, {"concurrency", 500}, {"maxPages", 0}, {"maxRequests", 0},
                     {"responseMetadata", "true"}},
                    false,
                    {{"concurrency", 64}, {"max_pages", 100}, {"max_requests", 1000}, {"response_metadata", false}}},
        CompileCase{"jsonpath_response_path", "src.rest", {{"url", "https://a"}, {"responsePath", "$.data.items[*]"}},
                    false, {{"response_path", "/data/items"}, {"xml_response", false}}},
        CompileCase{"xml_path_kept_as_written", "src.rest",
                    {{"url", "https://a"}, {"responseFormat", "xml"}, {"responsePath", " $.a.b "}}, false,
                    {{"response_path", "$.a.b"}, {"xml_response", true}}},
        CompileCase{"oauth_record_adds_no_header", "src.rest",
                    {{"url", "https://a"}, {"authType", "oauth_client_credentials"}, {"tokenUrl", "https://t/token"},
                     {"clientId", "app"}, {"clientSecret", "s"}, {"clientAuth", "basic"}},
                    false,
                    {{"headers", Json::array()},
                     {"oauth", {{"token_url", "https://t/token"}, {"client_id", "app"}, {"client_secret", "s"},
                                {"scope", nullptr}, {"basic_auth", true}}}}},
        CompileCase{"oauth_missing_secret", "src.rest",
                    {{"url", "https://a"}, {"authType", "oauth_client_credentials"}, {"tokenUrl", "https://t"}, {"clientId", "app"}},
                    false,
                    {{"error", "API (src.rest / api): rest: clientSecret required for OAuth client-credentials auth"}}},
        // Words outside their sets would quietly read one page, or drop failing rows.
        CompileCase{"unknown_paging_word", "src.rest", {{"url", "https://a"}, {"paginationType", "ofset"}}, false,
                    {{"error", "API (src.rest / api): src.rest: paginationType \"ofset\" is not one of none, cursor, offset, "
                               "page, link, nextUrl"}}},
        CompileCase{"unknown_parent_error_word", "src.rest", {{"url", "https://a"}, {"onParentError", " rejct "}}, false,
                    {{"error", "API (src.rest / api): src.rest: onParentError \"rejct\" is not one of fail, skip, reject"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorbel

// JSON forms of the asset catalog view, impact and baseline reports, component ports and the
// console sign-in records.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/records/json_forms.h"
#include "engine/base/json/text.h"
#include "tests/records/forms/write_case.h"

namespace sorbel {
namespace {

// Pins the JSON forms of catalog views, impact reports, baseline statuses, ports, console roles,
// role mappings and key lists. Write cases build a record in a lambda, often starting from the
// bare asset made here, and compare its compact text exactly. Read cases go the other way, from
// text to either a record or an exact error message. Round trips join both directions by passing a
// writer's value to the matching reader and comparing the records. The messages and the member
// order are therefore part of what callers may rely on.
AssetView bare_asset() {
  AssetView a;
  a.id = "db.orders";
  a.kind = "table";
  return a;
}

using testing_util::WriteCase;

class CatalogWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(CatalogWrite, WritesExactCompactText) {
  // The lambda runs here, inside the test body, so a record is built when its own case runs.
  // Comparing text instead of parsed values makes member order and the spelling of numbers count.
  EXPECT_EQ(json_to_compact(GetParam().make()), GetParam().compact);
}

// The bare asset shows the rule for gaps: empty lists are written as [], while unset members such
// as owner or freshness are left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogWrite,
    testing::Values(
        WriteCase{"asset_bare", [] { return asset_view_to_value(bare_asset()); },
                  R"({"id":"db.orders","kind":"table","columns":[],"writtenBy":[],"readBy":[],"tags":[]})"},
        WriteCase{"asset_full",
                  [] {
                    AssetView a = bare_asset();
                    a.columns = {"id"};
                    a.writtenBy = {"p1"};
                    a.readBy = {"p2"};
                    a.owner = "ana";
                    a.contact = "ana@x";
                    a.description = "d";
                    a.tags = {"pii"};
                    a.freshness = Freshness{"2024-01-01T00:00:00Z", "p1", 5};
                    a.slaState = FreshnessState::Recovered;
                    a.maximumAge = "1d";
                    return asset_view_to_value(a);
                  },
                  R"({"id":"db.orders","kind":"table","columns":["id"],"writtenBy":["p1"],)"
                  R"("readBy":["p2"],"owner":"ana","contact":"ana@x","description":"d",)"
                  R"("tags":["pii"],"freshness":{"lastWrittenAt":"2024-01-01T00:00:00Z",)"
                  R"("pipelineId":"p1","rows":5},"slaState":"recovered","maximumAge":"1d"})"},
        WriteCase{"freshness_without_rows",
                  [] {
                    // An unset row count is left out, not written as null. The lambda returns by
                    // value, so the member picked with at() is copied before the temporary asset
                    // value goes away.
                    AssetView a = bare_asset();
                    a.freshness = Freshness{"t", "p", std::nullopt};
                    return asset_view_to_value(a).at("freshness");
                  },
                  R"({"lastWrittenAt":"t","pipelineId":"p"})"},
        WriteCase{"catalog_view_terms_in_byte_order",
                  [] {
                    CatalogView c;
                    c.pipelines.push_back({"p", "P", 3});
                    c.orphans = {"o"};
                    c.unresolved.push_back({"p", "n", "src.x", "no table"});
                    // Given as b, B, a, the terms come out as B, a, b: order is by byte, and 'B'
                    // (0x42) sorts before 'a' (0x61).
                    c.terms = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
                    c.hasOwners = true;
                    return catalog_view_to_value(c);
                  },
                  R"({"assets":[],"pipelines":[{"id":"p","name":"P","nodeCount":3}],)"
                  R"("orphans":["o"],"externals":[],"unresolved":[{"pipelineId":"p",)"
                  R"("nodeId":"n","componentId":"src.x","reason":"no table"}],)"
                  R"("terms":{"B":"1","a":"3","b":"2"},"stale":false,"hasOwners":true})"},
        WriteCase{"reached_with_and_without_owner",
                  [] { return reached_list_to_value({{"a", 1, std::nullopt}, {"b", 2, "o"}}); },
                  R"([{"id":"a","depth":1},{"id":"b","depth":2,"owner":"o"}])"},
        WriteCase{"baseline_without_observation",
                  [] {
                    BaselineStatus s;
                    s.pipeline = "p";
                    s.node = "q";
                    s.accepted = 2;
                    // Unlike the asset form, this one writes gaps as null: here both baseline and
                    // changePct. The whole number 10.0 keeps its decimal part.
                    s.metrics.push_back({"rows", std::nullopt, 10.0, std::nullopt});
                    // Pins the spelling 1e16, with no plus sign and no run of zeros. Going from
                    // 0.5 to 1e16 is not a change of -12.5 percent, which shows that the writer
                    // passes changePct through and does not compute it.
                    s.metrics.push_back({"nulls", 0.5, 1e16, -12.5});
                    return baseline_status_to_value(s);
                  },
                  R"({"pipeline":"p","node":"q","accepted":2,"observedAt":null,)"
                  R"("observedStatus":null,"pending":false,"violations":[],"metrics":[)"
                  R"({"metric":"rows","baseline":null,"observed":10.0,"changePct":null},)"
                  R"({"metric":"nulls","baseline":0.5,"observed":1e16,"changePct":-12.5}]})"},
        WriteCase{"ports",
                  [] { return ports_to_value({{"in", "rows"}, {"out", ""}}); },
                  R"([{"name":"in","description":"rows"},{"name":"out","description":""}])"},
        WriteCase{"role_mappings",
                  [] {
                    return role_mappings_to_value({{"groups", "ops", ConsoleRole::Operator}});
                  },
                  R"([{"claim":"groups","contains":"ops","role":"operator"}])"},
        WriteCase{"jwks_keys",
                  [] {
                    // The first key has neither kid nor alg and both members are left out; the
                    // second has both, written ahead of kty.
                    return jwks_keys_to_value(
                        {Jwk{std::nullopt, std::nullopt, "RSA", "n1", "AQAB"},
                         Jwk{"k1", "RS256", "RSA", "n2", "AQAB"}});
                  },
                  R"([{"kty":"RSA","n":"n1","e":"AQAB"},)"
                  R"({"kid":"k1","alg":"RS256","kty":"RSA","n":"n2","e":"AQAB"}])"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CatalogForms, FreshnessStateNames) {
  // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare pointers.
  EXPECT_STREQ(freshness_state_name(FreshnessState::Unknown), "unknown");
  EXPECT_STREQ(freshness_state_name(FreshnessState::Fresh), "fresh");
  EXPECT_STREQ(freshness_state_name(FreshnessState::Stale), "stale");
  EXPECT_STREQ(freshness_state_name(FreshnessState::Recovered), "recovered");
}

TEST(CatalogForms, ImpactReportIsPrettyText) {
  // The last figure is the unresolved count. The empty asset list stays on one line as [] even in
  // the indented form, and no newline follows the closing brace.
  Impact i{"db.orders", {{"p1", 1, "ana"}}, {}, 2};
  EXPECT_EQ(impact_to_json_pretty(i),
            "{\n"
            "  \"asset\": \"db.orders\",\n"
            "  \"pipelines\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"depth\": 1,\n"
            "      \"owner\": \"ana\"\n"
            "    }\n"
            "  ],\n"
            "  \"assets\": [],\n"
            "  \"unresolved\": 2\n"
            "}");
}

TEST(CatalogForms, RecordsReadBackToThemselves) {
  CatalogView c;
  AssetView a = bare_asset();
  a.owner = "o";
  a.freshness = Freshness{"t", "p", 1};
  a.slaState = FreshnessState::Stale;
  c.assets.push_back(a);
  // One asset with optional members set and one without them, so a single trip covers both present
  // and absent members.
  c.assets.push_back(bare_asset());
  c.pipelines.push_back({"p", "P", 3});
  c.externals = {"s3://x"};
  c.terms = {{"k", "v"}};
  c.stale = true;
  auto c2 = catalog_view_from_value(catalog_view_to_value(c));
  ASSERT_TRUE(c2.has_value()) << c2.error();
  EXPECT_EQ(*c2, c);

  Impact i{"x", {{"p", 1, std::nullopt}}, {{"y", 2, "o"}}, 0};
  auto i2 = impact_from_value(impact_to_value(i));
  ASSERT_TRUE(i2.has_value()) << i2.error();
  EXPECT_EQ(*i2, i);

  // The metric has a baseline and a change but no observed value, so the null written for it must
  // read back as unset rather than be refused.
  BaselineStatus s{"p", "n", 1, "t", "ok", true, {"v"}, {{"m", 1.0, std::nullopt, 2.5}}};
  auto s2 = baseline_status_from_value(baseline_status_to_value(s));
  ASSERT_TRUE(s2.has_value()) << s2.error();
  EXPECT_EQ(*s2, s);

  std::vector<Port> ports = {{"in", "d"}};
  auto p2 = ports_from_value(ports_to_value(ports));
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(*p2, ports);
}

// --- console identity -----------------------------------------------------------------------

TEST(ConsoleRoles, NamesAndOrder) {
  // Comparison of roles follows the enumerator values, so reordering the enumerators would change
  // which role ranks higher.
  EXPECT_LT(ConsoleRole::Viewer, ConsoleRole::Operator);
  EXPECT_LT(ConsoleRole::Operator, ConsoleRole::Admin);
  for (auto role : {ConsoleRole::Viewer, ConsoleRole::Operator, ConsoleRole::Admin}) {
    auto back = console_role_from_name(console_role_name(role));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, role);
  }
}

struct RoleCase {
  std::string_view name;
  std::string_view text;
  // When set, the text must read as this role and error is not looked at; when empty, error holds
  // the exact message expected.
  std::optional<ConsoleRole> role;
  std::string_view error;
};

class ConsoleRoleText : public testing::TestWithParam<RoleCase> {};

TEST_P(ConsoleRoleText, Reads) {
  auto r = console_role_from_json(GetParam().text);
  if (GetParam().role) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, *GetParam().role);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// A role has two accepted spellings: a plain string, or an object whose single key is the role and
// whose value is null. Each way of missing the object form has its own message: true instead of
// null is a wrong type, and no key at all is a wrong value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleRoleText,
    testing::Values(
        RoleCase{"string", R"("admin")", ConsoleRole::Admin, ""},
        RoleCase{"single_key_object", R"( {"operator": null} )", ConsoleRole::Operator, ""},
        RoleCase{"capitalised", R"("Admin")", std::nullopt,
                 "unknown variant `Admin`, expected one of `viewer`, `operator`, `admin`"},
        RoleCase{"number", "1", std::nullopt,
                 "invalid type: integer `1`, expected string or map"},
        RoleCase{"object_value_not_null", R"({"admin":true})", std::nullopt,
                 "invalid type: boolean `true`, expected unit"},
        RoleCase{"empty_object", "{}", std::nullopt,
                 "invalid value: map, expected map with a single key"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ConsoleRoles, NameIsCaseSensitive) {
  // This function takes the bare name, without JSON quotes, yet gives the same message as the JSON
  // reader does for "Admin".
  auto r = console_role_from_name("Admin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown variant `Admin`, expected one of `viewer`, `operator`, `admin`");
}

// Serves both the role mapping table and the key table below.
struct ListCase {
  std::string_view name;
  std::string_view text;
  std::string_view error;  // empty: reads
};

class RoleMappingsText : public testing::TestWithParam<ListCase> {};

TEST_P(RoleMappingsText, Reads) {
  auto r = role_mappings_from_json(GetParam().text);
  if (GetParam().error.empty()) {
    // Success is all that is checked here; the values read are compared in ReadsTheMembers.
    ASSERT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// A mapping reads from an object or from an array in the order claim, contains, role. Unknown
// members are skipped even when repeated, but a repeated known member is refused. One bad element
// fails the whole list, and in {"claim":1} the wrong type is reported rather than the members that
// are absent. The malformed text is ten characters long, which is the column its message gives.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoleMappingsText,
    testing::Values(
        ListCase{"extra_member_skipped",
                 R"([{"claim":"groups","contains":"ops","role":"admin","note":{"x":[1]}}])", ""},
        ListCase{"positional", R"([["groups","ops","viewer"]])", ""},
        ListCase{"repeated_unknown_member_skipped",
                 R"([{"x":1,"x":2,"claim":"c","contains":"d","role":"admin"}])", ""},
        ListCase{"missing_claim", R"([{"contains":"ops","role":"admin"}])",
                 "missing field `claim`"},
        ListCase{"missing_role", R"([{"claim":"c","contains":"ops"}])", "missing field `role`"},
        ListCase{"unknown_role", R"([{"claim":"c","contains":"d","role":"root"}])",
                 "unknown variant `root`, expected one of `viewer`, `operator`, `admin`"},
        ListCase{"duplicate_member", R"([{"claim":"a","claim":"b","contains":"d","role":"admin"}])",
                 "duplicate field `claim`"},
        ListCase{"second_element_fails_list",
                 R"([{"claim":"a","contains":"d","role":"admin"},{"claim":1}])",
                 "invalid type: integer `1`, expected a string"},
        ListCase{"short_array", R"([["groups","ops"]])",
                 "invalid length 2, expected struct RoleMapping with 3 elements"},
        ListCase{"not_a_list", R"({"claim":"a"})", "invalid type: map, expected a sequence"},
        ListCase{"bad_json", R"([{"claim":)", "EOF while parsing a value at line 1 column 10"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RoleMappings, ReadsTheMembers) {
  // The members come in reverse order and the role uses its object spelling, so this passes only
  // if members are matched by name.
  auto r = role_mappings_from_json(R"([{"role":{"admin":null},"contains":"ops","claim":"groups"}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas.
  EXPECT_EQ(r->at(0), (RoleMapping{"groups", "ops", ConsoleRole::Admin}));
  // A failed read compares unequal to the list, so no separate success check is needed.
  EXPECT_EQ(role_mappings_from_value(role_mappings_to_value(*r)), *r);
}

class JwksText : public testing::TestWithParam<ListCase> {};

TEST_P(JwksText, Reads) {
  auto r = jwks_keys_from_json(GetParam().text);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// Members the record does not know, such as "use", are skipped. The exponent must be text, so the
// number 65537 is refused even though it is a plausible value.
INSTANTIATE_TEST_SUITE_P(
    Cases, JwksText,
    testing::Values(
        ListCase{"typical", R"([{"kty":"RSA","use":"sig","kid":"a","alg":"RS256","n":"x","e":"AQAB"}])", ""},
        ListCase{"kty_null", R"([{"kty":null}])", "invalid type: null, expected a string"},
        ListCase{"e_number", R"([{"e":65537}])", "invalid type: integer `65537`, expected a string"},
        ListCase{"kid_number", R"([{"kid":7}])", "invalid type: integer `7`, expected a string"},
        ListCase{"duplicate_kid", R"([{"kid":"a","kid":"b"}])", "duplicate field `kid`"},
        ListCase{"not_a_record", R"(["a"])", "invalid type: string \"a\", expected struct Jwk"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Jwks, MissingAndNullMembers) {
  // A null kid and a missing alg both end up unset, while missing n and e become empty strings
  // instead of errors. Code that uses a key therefore has to expect empty n and e. A kty other
  // than RSA is read as well.
  auto r = jwks_keys_from_json(R"([{"kid":null,"kty":"EC","x":"skipped"}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0), (Jwk{std::nullopt, std::nullopt, "EC", "", ""}));
}

TEST(Jwks, KeySetDocument) {
  // The reader returns the key list itself and skips the other members of the document. Without
  // "keys" it reports an error rather than an empty list, so the two situations stay distinct.
  auto r = jwk_set_from_json(R"({"keys":[{"kid":"k","kty":"RSA","n":"n","e":"e"}],"other":1})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at(0).kid, "k");
  auto missing = jwk_set_from_json(R"({"other":[]})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `keys`");
}

}  // namespace
}  // namespace sorbel

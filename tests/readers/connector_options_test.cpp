// Option readers of the HTTP connectors and of the storage, driver, broker and document stages.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/readers/http_options.h"
#include "engine/readers/storage_options.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;
using Pairs = std::vector<HttpHeaderPair>;

// Both accepted forms keep text values only: the numbers 5 and 3 are dropped, not converted to
// text. An array entry without a value, or one that isn't an object, is skipped and its neighbours
// still count.
TEST(HttpHeaders, ObjectAndArrayForms) {
  EXPECT_EQ(http_headers_option(J(R"({"headers":{"A":"1","N":5,"B":"2"}})")), (Pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(http_headers_option(J(R"({"headers":[{"key":"A","value":"1"},{"key":"B"},{"key":"C","value":3},"x"]})")),
            (Pairs{{"A", "1"}}));
  // A bare string is not parsed as a header line, so "A: 1" gives an empty list and no error.
  EXPECT_TRUE(http_headers_option(J(R"({"headers":"A: 1"})")).empty());
}

// The authType match is case-sensitive, and a missing type or an empty bearer token gives no
// header. For apikey a non-blank authHeader names the header after trimming. With no such name,
// "X-Custom-Key : v1" is split at its colon into name and value, while "Key: v1", a name holding a
// space, and "X-Key:" with nothing behind the colon stay whole under X-API-Key.
TEST(HttpAuthHeader, Kinds) {
  struct Case {
    const char* props;
    std::optional<HttpHeaderPair> header;
  };
  // The three basic tokens are 9, 2 and 1 bytes long, so they leave 0, 2 and 1 bytes over in
  // base64's groups of three and cover no padding, one '=' and two.
  const std::vector<Case> cases{
      {R"({"authType":"bearer","authToken":"t"})", HttpHeaderPair{"Authorization", "Bearer t"}},
      {R"({"authType":"bearer","authToken":""})", std::nullopt},
      {R"({"authType":"Bearer","authToken":"t"})", std::nullopt},
      {R"({"authToken":"t"})", std::nullopt},
      {R"({"authType":"apikey","authToken":"k","authHeader":" X-Key "})", HttpHeaderPair{"X-Key", "k"}},
      {R"({"authType":"apikey","authToken":" X-Custom-Key : v1 ","authHeader":"  "})",
       HttpHeaderPair{"X-Custom-Key", "v1"}},
      {R"({"authType":"apikey","authToken":"Key: v1"})", HttpHeaderPair{"X-API-Key", "Key: v1"}},
      {R"({"authType":"apikey","authToken":"My Key-x: v1"})", HttpHeaderPair{"X-API-Key", "My Key-x: v1"}},
      {R"({"authType":"apikey","authToken":"X-Key:"})", HttpHeaderPair{"X-API-Key", "X-Key:"}},
      {R"({"authType":"basic","authToken":"user:pass"})", HttpHeaderPair{"Authorization", "Basic dXNlcjpwYXNz"}},
      {R"({"authType":"basic","authToken":"ab"})", HttpHeaderPair{"Authorization", "Basic YWI="}},
      {R"({"authType":"basic","authToken":"a"})", HttpHeaderPair{"Authorization", "Basic YQ=="}},
  };
  // The props are printed on a mismatch because the rows have no names, and EXPECT lets the
  // remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(http_auth_header(J(c.props)), c.header) << c.props;
}

// Zero seconds and a blank proxy count as not set. When nothing is set the result is nullopt, not
// a struct of empty fields, so a caller can tell "no overrides" with one check.
TEST(HttpOverrides, OnlySetFieldsAndNoneWhenEmpty) {
  EXPECT_EQ(http_overrides_option(J(R"({"httpReadTimeoutSecs":0,"httpProxy":"  "})")), std::nullopt);
  EXPECT_EQ(http_overrides_option(J("{}")), std::nullopt);
  auto o = http_overrides_option(J(R"({"httpReadTimeoutSecs":0,"httpConnectTimeoutSecs":5,"httpUserAgent":" ua "})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->read_timeout_secs, std::nullopt);
  EXPECT_EQ(o->connect_timeout_secs, 5u);
  // The user agent keeps its outer blanks; it is not trimmed on the way through.
  EXPECT_EQ(o->user_agent, " ua ");
  EXPECT_EQ(o->proxy, std::nullopt);
  // A timeout written as text is not converted, so "30" leaves nothing set.
  EXPECT_EQ(http_overrides_option(J(R"({"httpReadTimeoutSecs":"30"})")), std::nullopt);
}

// The result has two layers: the outer one holds an error when OAuth is chosen but incomplete, the
// inner one is nullopt when another auth mode is chosen. The flag switches between the rest rules
// (false) and the salesforce rules (true), which also decides the prefix of the error text.
TEST(OAuthClientCredentials, ModesEndpointsAndErrors) {
  // authMode outranks authType here: "bearer" wins although authType says "oauth". The next case
  // shows authType deciding when authMode is absent.
  auto none = oauth_client_credentials(J(R"({"authMode":"bearer","authType":"oauth"})"), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  auto rest = oauth_client_credentials(
      J(R"({"authType":"oauth","clientId":"id","clientSecret":"s","tokenUrl":" https://a/t ","clientAuth":"basic","scope":"x"})"),
      false);
  ASSERT_TRUE(rest && *rest);
  // The rest token URL is passed on exactly as given, blanks included, and clientAuth "basic" sets
  // the last field.
  EXPECT_EQ(**rest, (OAuthClientSpec{" https://a/t ", "id", "s", "x", true}));

  auto sf = oauth_client_credentials(
      J(R"({"authMode":"clientCredentials","clientId":"id","clientSecret":"s","loginUrl":"","instanceUrl":"https://i.my/","clientAuth":"basic"})"),
      true);
  ASSERT_TRUE(sf && *sf);
  EXPECT_EQ(**sf, (OAuthClientSpec{"https://i.my/services/oauth2/token", "id", "s", std::nullopt, false}));
  auto sf2 = oauth_client_credentials(J(R"({"authMode":"oauth","clientId":"i","clientSecret":"s","loginUrl":"https://l//"})"), true);
  EXPECT_EQ((*sf2)->token_url, "https://l/services/oauth2/token");

  // The fields are checked in a fixed order: with everything missing, clientId is the one
  // reported, then clientSecret, then the URL.
  EXPECT_EQ(oauth_client_credentials(J(R"({"authMode":"oauth"})"), false).error(),
            "rest: clientId required for OAuth client-credentials auth");
  EXPECT_EQ(oauth_client_credentials(J(R"({"authMode":"oauth","clientId":"i"})"), true).error(),
            "salesforce: clientSecret required for OAuth client-credentials auth");
  // Only the start of the message is compared, so the example URL inside it can change without
  // breaking the test.
  EXPECT_TRUE(oauth_client_credentials(J(R"({"authMode":"oauth","clientId":"i","clientSecret":"s"})"), false)
                  .error()
                  .starts_with("rest: tokenUrl required for OAuth client-credentials auth (e.g. "));
  EXPECT_TRUE(oauth_client_credentials(J(R"({"authMode":"oauth","clientId":"i","clientSecret":"s"})"), true)
                  .error()
                  .starts_with("salesforce: loginUrl required for OAuth client-credentials auth (e.g. "));
}

// With the flag true a dotted path becomes a JSON pointer. Array subscripts are dropped, not
// turned into segments, so "items[0].name" ends as "/items/name". "$" becomes the empty pointer,
// which in JSON Pointer means the whole document, and a path already starting with '/' is kept.
// With the flag false the text is only trimmed.
TEST(ResponsePath, JsonPointers) {
  EXPECT_EQ(response_path_pointer("$.data.items[0].name", true), "/data/items/name");
  EXPECT_EQ(response_path_pointer("data", true), "/data");
  EXPECT_EQ(response_path_pointer("$", true), "");
  EXPECT_EQ(response_path_pointer(" items[*] ", true), "/items");
  EXPECT_EQ(response_path_pointer(" items[*] ", false), "items[*]");
  EXPECT_EQ(response_path_pointer("/a/b", true), "/a/b");
}

// Numbers given as text are not read. An unread limit stays nullopt, while an unread price falls
// to 0.0, so the two kinds of field show "not given" differently.
TEST(LlmBudget, CountsAndPrices) {
  auto b = llm_budget_options(J(R"({"maxRequests":"100","maxInputTokens":5,"maxEstimatedCostUsd":1.5,
                                    "inputUsdPerMillionTokens":3,"outputUsdPerMillionTokens":"4"})"));
  EXPECT_EQ(b.max_requests, std::nullopt);
  EXPECT_EQ(b.max_input_tokens, 5u);
  EXPECT_EQ(b.max_estimated_cost_usd, 1.5);
  EXPECT_EQ(b.input_usd_per_million_tokens, 3.0);
  EXPECT_EQ(b.output_usd_per_million_tokens, 0.0);
}

TEST(ApiSources, Lists) {
  EXPECT_TRUE(is_graphql_source("src.linear"));
  EXPECT_FALSE(is_graphql_source("src.rest"));
  EXPECT_TRUE(is_rest_api_source("src.dhis2"));
  EXPECT_TRUE(is_rest_api_source("src.monday"));
  EXPECT_FALSE(is_rest_api_source("src.kafka"));
}

// The endpoint loses its scheme and trailing slash. With useSsl absent, the http scheme is what
// turns TLS off; keys are trimmed and urlStyle is lowercased.
TEST(S3ClientConfig, EndpointSslAndDefaults) {
  auto c = s3_client_config(J(R"({"accessKey":" AK ","secretKey":"SK","endpoint":"http://minio:9000/","urlStyle":"PATH"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key, "AK");
  EXPECT_EQ(c->endpoint, "minio:9000");
  EXPECT_FALSE(c->use_tls);
  EXPECT_EQ(c->region, "us-east-1");
  EXPECT_EQ(c->url_style, "path");
  EXPECT_EQ(c->session_token, std::nullopt);

  // An explicit useSsl outranks the scheme in both directions, and may be a boolean or text in any
  // case. With neither a scheme nor useSsl, TLS is on.
  EXPECT_TRUE(s3_client_config(J(R"({"accessKey":"a","secretKey":"s","endpoint":"http://m/","useSsl":"TRUE"})"))->use_tls);
  EXPECT_FALSE(s3_client_config(J(R"({"accessKey":"a","secretKey":"s","endpoint":"https://m","useSsl":false})"))->use_tls);
  EXPECT_FALSE(s3_client_config(J(R"({"accessKey":"a","secretKey":"s","useSsl":"False"})"))->use_tls);
  EXPECT_TRUE(s3_client_config(J(R"({"accessKey":"a","secretKey":"s"})"))->use_tls);
  // A blank access key counts as missing, and then there is no config at all.
  EXPECT_EQ(s3_client_config(J(R"({"accessKey":"   ","secretKey":"s"})")), std::nullopt);
}

// A blank column name falls back to its default, a comma-separated string is split and trimmed
// into a list, and an empty password is treated as absent. The second argument is stored as the
// input relation.
TEST(DocumentInput, DefaultsAndLists) {
  auto d = document_input_options(J(R"({"uriColumn":"  ","carryColumns":"a, b","password":"","user":"u"})"), "up");
  EXPECT_EQ(d.uri_column, "uri");
  EXPECT_EQ(d.sha_column, "sha256");
  EXPECT_EQ(d.carry_columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.remote.user, "u");
  EXPECT_EQ(d.remote.password, std::nullopt);
  EXPECT_EQ(d.input_relation, "up");
}

// Values are wrapped in braces, and a '}' inside one is doubled, so the password
// "x;SECURITY=NONE}" ends in three closing braces: two for the character and one for the wrapper.
TEST(OdbcConnectionStrings, Db2AndTeradata) {
  using R = std::expected<std::string, std::string>;
  EXPECT_EQ(db2_connection_string(J(R"({"dsn":"prod","user":"u"})")), R("DSN={prod};UID={u}"));
  // A full connectionString is passed through unchanged and the host beside it is ignored.
  EXPECT_EQ(db2_connection_string(J(R"({"connectionString":"DSN=x;UID=y","host":"h"})")), R("DSN=x;UID=y"));
  EXPECT_EQ(db2_connection_string(J(R"({"host":"h","database":"D","port":"50001","password":"p","useSsl":true})")),
            R("DRIVER={IBM DB2 ODBC DRIVER};HOSTNAME={h};PORT=50001;DATABASE={D};PROTOCOL=TCPIP;PWD={p};SECURITY=SSL"));
  // "hostname" works in place of "host". A port with a leading blank is not taken as a number, so
  // the default 50000 is used.
  EXPECT_EQ(db2_connection_string(J(R"({"hostname":"h","database":"D","port":" 50001"})")),
            R("DRIVER={IBM DB2 ODBC DRIVER};HOSTNAME={h};PORT=50000;DATABASE={D};PROTOCOL=TCPIP"));
  EXPECT_EQ(db2_connection_string(J(R"({"host":"h"})")),
            R(std::unexpected("db2: database is required (DB2 selects the database at connect time)")));
  // The host is asked for only after dsn and connectionString are both found missing.
  EXPECT_EQ(db2_connection_string(J(R"({"database":"d"})")),
            R(std::unexpected("db2: host, or a dsn / connectionString, is required")));
  // A ';' in a password stays inside its braces and cannot add an option.
  EXPECT_EQ(db2_connection_string(J(R"({"dsn":"d","password":"x;SECURITY=NONE}"})")),
            R("DSN={d};PWD={x;SECURITY=NONE}}}"));

  // Unlike DB2, Teradata needs no database, and CharacterSet=UTF8 closes the string in both host
  // forms.
  EXPECT_EQ(teradata_connection_string(J(R"({"host":"td"})")),
            R("DRIVER={Teradata Database ODBC Driver 17.20};DBCNAME={td};CharacterSet=UTF8"));
  EXPECT_EQ(teradata_connection_string(J(R"({"dbcName":"td","username":"u","password":"p","database":"db"})")),
            R("DRIVER={Teradata Database ODBC Driver 17.20};DBCNAME={td};UID={u};PWD={p};DATABASE={db};CharacterSet=UTF8"));
  EXPECT_EQ(teradata_connection_string(J(R"({"user":"u"})")),
            R(std::unexpected("teradata: host (DBCNAME), or a dsn / connectionString, is required")));
}

TEST(KafkaSecurity, TlsAndSasl) {
  auto k = kafka_security_options(J(R"({"security":"SSL"})"));
  EXPECT_TRUE(k.tls);
  EXPECT_EQ(k.sasl, std::nullopt);
  // The mode is matched without regard to case. A user name without a mechanism gets PLAIN, and a
  // missing password becomes an empty string.
  k = kafka_security_options(J(R"({"security":"sasl_plaintext","saslUsername":"u"})"));
  EXPECT_FALSE(k.tls);
  EXPECT_EQ(k.sasl, (SaslSpec{"PLAIN", "u", ""}));
  k = kafka_security_options(J(R"({"security":" sasl_ssl","saslUsername":"  ","saslMechanism":"SCRAM-SHA-256"})"));
  EXPECT_FALSE(k.tls);
  EXPECT_EQ(k.sasl, std::nullopt);
}

// The array form trims each text and treats a blank attr as none. The object form splits its value
// at '@' into selector and attribute, but "a@" has nothing behind the sign and stays whole. Blank
// names and values that aren't text are skipped.
TEST(HtmlFields, ItemsAndEntries) {
  EXPECT_EQ(html_fields(J(R"([{"name":" price ","selector":" .p ","attr":"  "},{"name":" "},3])")),
            (std::vector<HtmlFieldSpec>{{"price", ".p", std::nullopt}}));
  EXPECT_EQ(html_fields(J(R"({"price":" a.price @ data-value ","raw":"a@","n":1," ":"x"})")),
            (std::vector<HtmlFieldSpec>{{"price", "a.price", "data-value"}, {"raw", "a@", std::nullopt}}));
}

// Every item yields a rule, even {} and 7, so the rules keep the positions of the input. The
// metric defaults to row_count, and a percentage given as text is parsed here.
TEST(TrustMetrics, RulesYieldRecords) {
  auto rules = trust_metrics(J(R"([{}, {"metric":"null_rate","column":" ","maxIncreasePct":"12.5"}, 7])"));
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].metric, "row_count");
  EXPECT_EQ(rules[0].max_decrease_pct, std::nullopt);
  EXPECT_EQ(rules[1].metric, "null_rate");
  EXPECT_EQ(rules[1].column, std::nullopt);
  EXPECT_EQ(rules[1].max_increase_pct, 12.5);
  EXPECT_EQ(rules[2].metric, "row_count");
}

}  // namespace
}  // namespace sorbel

// The one rule of what is secret: names (catalog flags, any case, any separator), values by
// their own form, masking of values where they stand and of URLs as messages show them.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/secrecy.h"
#include "engine/base/url/userinfo.h"
#include "engine/doc/catalog.h"
#include "engine/doc/secret_fields.h"
#include "tests/support/secret_forms.h"

namespace sorbel {
namespace {

struct SecretNameCase {
  std::string_view name;
  bool secret;
};

class SecretField : public testing::TestWithParam<SecretNameCase> {};

TEST_P(SecretField, Decides) { EXPECT_EQ(is_secret_field(GetParam().name), GetParam().secret) << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(
    Names, SecretField,
    testing::Values(
        // Words anywhere, any case, any separator.
        SecretNameCase{"password", true}, SecretNameCase{"PASSWORD", true}, SecretNameCase{"dbPassword", true},
        SecretNameCase{"passwd", true}, SecretNameCase{"keyPassphrase", true}, SecretNameCase{"client_secret", true},
        SecretNameCase{"refresh_token", true}, SecretNameCase{"APIKey", true}, SecretNameCase{"x-api-key", true},
        SecretNameCase{"X_API_KEY", true}, SecretNameCase{"private.key", true}, SecretNameCase{"accountKey", true},
        SecretNameCase{"credentials", true}, SecretNameCase{"connectionString", true},
        SecretNameCase{"connection-string", true}, SecretNameCase{"authHeader", true},
        SecretNameCase{"headers.Authorization", true}, SecretNameCase{"Proxy-Authorization", true},
        SecretNameCase{"bearer", true}, SecretNameCase{"Cookie", true},
        // Short words only where they stand as the name or its last word.
        SecretNameCase{"pwd", true}, SecretNameCase{"PWD", true}, SecretNameCase{"dbPwd", true},
        SecretNameCase{"pass", true}, SecretNameCase{"user_pass", true}, SecretNameCase{"passesRows", false},
        SecretNameCase{"passThrough", false}, SecretNameCase{"pat", true}, SecretNameCase{"PAT", true},
        SecretNameCase{"path", false}, SecretNameCase{"pattern", false}, SecretNameCase{"github_pat", false},
        SecretNameCase{"sasToken", true}, SecretNameCase{"SAS_URL", true}, SecretNameCase{"my-sas", true},
        SecretNameCase{"kansas", false},
        // Keys and signatures of API gateways and webhooks, and the bare name auth.
        SecretNameCase{"Ocp-Apim-Subscription-Key", true}, SecretNameCase{"subscriptionKey", true},
        SecretNameCase{"X-Signature", true}, SecretNameCase{"x-hub-signature", true},
        SecretNameCase{"signingKey", true}, SecretNameCase{"auth", true}, SecretNameCase{"AUTH", true},
        SecretNameCase{"signatureVersion", false}, SecretNameCase{"subscription", false},
        SecretNameCase{"clientAuth", false}, SecretNameCase{"cloudAuth", false}, SecretNameCase{"oauth", false},
        // Flagged secret by the component catalog, whatever the words say.
        SecretNameCase{"connString", true}, SecretNameCase{"salt", true}, SecretNameCase{"sessionToken", true},
        // Look-alikes and ordinary names.
        SecretNameCase{"tokenUrl", false}, SecretNameCase{"token_endpoint", false}, SecretNameCase{"maxTokens", false},
        SecretNameCase{"max_output_tokens", false},
        SecretNameCase{"$skiptoken", false}, SecretNameCase{"nextPageToken", false}, SecretNameCase{"saslMechanism", false},
        SecretNameCase{"saslUsername", false}, SecretNameCase{"authMode", false}, SecretNameCase{"key", false},
        SecretNameCase{"routingKey", false}, SecretNameCase{"url", false}, SecretNameCase{"uri", false},
        SecretNameCase{"host", false}, SecretNameCase{"username", false}, SecretNameCase{"", false}),
    [](const auto& i) {
      std::string n;
      for (char c : i.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return (n.empty() ? std::string("empty") : n) + "_" + std::to_string(i.index);
    });

// Every field key the catalog flags secret, read from the parsed document, is secret by name
// (the rule reads the flags from the catalog text in a pass of its own).
TEST(SecretField, EveryKeyTheCatalogFlagsIsSecret) {
  std::set<std::string> flagged;
  std::function<void(const Json&)> walk = [&](const Json& v) {
    if (v.is_object()) {
      if (auto k = v.find("key"), f = v.find("secret");
          k != v.end() && k->is_string() && f != v.end() && f->is_boolean() && f->get<bool>())
        flagged.insert(k->get<std::string>());
      for (const auto& m : v) walk(m);
    } else if (v.is_array()) {
      for (const auto& e : v) walk(e);
    }
  };
  walk(shared_catalog_document());
  ASSERT_GT(flagged.size(), 10u);
  for (const std::string& key : flagged)
    if (key != "url" && key != "uri") {
      EXPECT_TRUE(is_secret_field(key)) << key;
    }
}

struct SecretMemberCase {
  std::string_view name, value;
  bool secret;
};

class SecretMember : public testing::TestWithParam<SecretMemberCase> {};

TEST_P(SecretMember, Decides) {
  EXPECT_EQ(is_secret_member(GetParam().name, GetParam().value), GetParam().secret)
      << GetParam().name << " = " << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, SecretMember,
    testing::Values(
        SecretMemberCase{"password", "hunter2", true}, SecretMemberCase{"password", "${ENV:PG}", false},
        SecretMemberCase{"password", "  ", false}, SecretMemberCase{"apiKey", "enc:v2:AAAA", true},
        // The value's own form, under any name.
        SecretMemberCase{"url", "postgres://etl:pw@db/app", true},
        SecretMemberCase{"url", "postgres://etl@db/app", false},
        SecretMemberCase{"url", "postgres://${ENV:U}:${ENV:P}@db/app", false},
        SecretMemberCase{"endpoint", "https://api/x?page=2&token=abc", true},
        SecretMemberCase{"endpoint", "https://api/x?key=AIza", true},
        SecretMemberCase{"endpoint", "https://api/x?token=${ENV:T}", false},
        SecretMemberCase{"endpoint", "https://api/x?page=2", false},
        SecretMemberCase{"dsn", "host=db port=5432 password=s3 dbname=x", true},
        SecretMemberCase{"dsn", "host=db password = 's 3' dbname=x", true},
        SecretMemberCase{"dsn", "host=db user=etl dbname=x", false},
        SecretMemberCase{"odbc", "Driver={ODBC 18};Server=s;UID=u;PWD={p;w}", true},
        SecretMemberCase{"odbc", "Driver={ODBC 18};Server=s;Trusted_Connection=yes", false},
        SecretMemberCase{"note", "the password is in the vault", false},
        // HTTP authorisations and JSON Web Tokens in their own form.
        SecretMemberCase{"header", "Bearer 9f8e7d6c5b4a", true},
        SecretMemberCase{"header", "Authorization: bearer abc.def-ghi", true},
        SecretMemberCase{"header", "Bearer ${ENV:API_TOKEN}", false},
        SecretMemberCase{"note", "Bearer authentication is used", false},
        SecretMemberCase{"header", "Basic ZXRsOmh1bnRlcjI=", true},
        SecretMemberCase{"note", "Basic plan, upgraded later", false},
        SecretMemberCase{"note", "Basic QUJDRA==", false},
        SecretMemberCase{"value", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
        SecretMemberCase{"value", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", true},
        SecretMemberCase{"value", "eyJustAWord.x.y", false}),
    [](const auto& i) { return "case" + std::to_string(i.index); });

struct MaskCase {
  std::string_view text, masked;
};

class CredentialMask : public testing::TestWithParam<MaskCase> {};

TEST_P(CredentialMask, HidesTheCredentialWhereItStands) { EXPECT_EQ(mask_credentials(GetParam().text), GetParam().masked); }

INSTANTIATE_TEST_SUITE_P(
    Values, CredentialMask,
    testing::Values(MaskCase{"host=db password=s3 dbname=x", "host=db password=*** dbname=x"},
                    MaskCase{"host=db password='a b\\' c' sslmode=require", "host=db password=*** sslmode=require"},
                    MaskCase{"Server=s;Pwd={p;w};Encrypt=yes", "Server=s;Pwd=***;Encrypt=yes"},
                    MaskCase{"amqp://u:p@h/v?heartbeat=5&auth_token=t#f", "amqp://***@h/v?heartbeat=5&auth_token=***#f"},
                    MaskCase{"https://h/x?q=password", "https://h/x?q=password"},
                    MaskCase{"no credentials here", "no credentials here"},
                    MaskCase{"Authorization: Bearer 9f8e7d6c5b4a", "Authorization: Bearer ***"},
                    MaskCase{"Basic ZXRsOmh1bnRlcjI=", "Basic ***"},
                    MaskCase{"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln, then", "jwt ***, then"},
                    MaskCase{"https://h/a?t=Bearer%20x&id_token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
                             "https://h/a?t=Bearer%20x&id_token=***"}),
    [](const auto& i) { return "case" + std::to_string(i.index); });

struct DisplayCase {
  std::string_view text, shown;
};

class UrlForDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(UrlForDisplay, HidesUserInformationAndCredentialParameters) {
  EXPECT_EQ(url_for_display(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Values, UrlForDisplay,
    testing::Values(
        DisplayCase{"https://h/hook?token=s3cr3t", "https://h/hook?token=***"},
        DisplayCase{"sent 3 rows to https://u:p@h:8443/a?x=1&api_key=k;sig=z#top done",
                    "sent 3 rows to https://h:8443/a?x=1&api_key=***;sig=***#top done"},
        DisplayCase{"POST 'https://h/a?Access_Token=t&page=2': 500", "POST 'https://h/a?Access_Token=***&page=2': 500"},
        DisplayCase{"nats://a:b@h1,nats://c:d@h2", "nats://h1,nats://h2"},
        DisplayCase{"nats://h1?x=1,nats://c:d@h2?token=t", "nats://h1?x=1,nats://h2?token=***"},
        DisplayCase{"https://h/a?tokenUrl=https://idp/t", "https://h/a?tokenUrl=https://idp/t"},
        DisplayCase{"https://h/a?next", "https://h/a?next"}, DisplayCase{"plain text", "plain text"},
        DisplayCase{"https://h/cb?state=1&jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
                    "https://h/cb?state=1&jwt=***"}),
    [](const auto& i) { return "case" + std::to_string(i.index); });

struct OccurrenceCase {
  std::string_view text, secret, masked;
};

class SecretOccurrences : public testing::TestWithParam<OccurrenceCase> {};

TEST_P(SecretOccurrences, ShortSecretsOnlyWhereTheyStandAsValues) {
  EXPECT_EQ(mask_secret_occurrences(GetParam().text, GetParam().secret, "${SORBEL_PASSWORD}"), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SecretOccurrences,
    testing::Values(
        OccurrenceCase{"Oracle client support could not be loaded", "p", "Oracle client support could not be loaded"},
        OccurrenceCase{"password: p", "p", "password: ${SORBEL_PASSWORD}"},
        OccurrenceCase{"ATTACH 'host=h password=p user=u'", "p", "ATTACH 'host=h password=${SORBEL_PASSWORD} user=u'"},
        OccurrenceCase{"amqp://u:p@h", "p", "amqp://u:${SORBEL_PASSWORD}@h"},
        OccurrenceCase{"SELECT 'p'", "p", "SELECT '${SORBEL_PASSWORD}'"},
        OccurrenceCase{"wrote p rows", "p", "wrote p rows"},
        // Long secrets go wherever they occur, glued to other letters too.
        OccurrenceCase{"login failed for etlhunter2hunter2", "hunter2hunter2", "login failed for etl${SORBEL_PASSWORD}"},
        OccurrenceCase{"", "p", ""}, OccurrenceCase{"text", "", "text"}),
    [](const auto& i) { return "case" + std::to_string(i.index); });

TEST(SecretMembers, ListingsMaskSecretFieldsWholeAndCredentialsWhereTheyStand) {
  Json c = Json::parse(R"({
    "connString": "host=db password=s3", "authHeader": "Bearer abc", "headers": {"x-api-key": "k"},
    "pwd": "p", "pass": "q", "bearer": "b",
    "dsn": "host=db password=s3 dbname=x", "url": "https://h/a?token=t&page=1",
    "port": 5432, "enabled": true, "note": null,
    "extraHeaders": {"Ocp-Apim-Subscription-Key": "k1", "X-Signature": "s1", "X-Trace": "Bearer 9f8e7d6c5b4a"},
    "signingKey": "sk", "auth": "u:p", "session": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"
  })");
  mask_secret_members(c);
  EXPECT_EQ(c, Json::parse(R"({
    "connString": "***", "authHeader": "***", "headers": {"x-api-key": "***"},
    "pwd": "***", "pass": "***", "bearer": "***",
    "dsn": "host=db password=*** dbname=x", "url": "https://h/a?token=***&page=1",
    "port": 5432, "enabled": true, "note": null,
    "extraHeaders": {"Ocp-Apim-Subscription-Key": "***", "X-Signature": "***", "X-Trace": "Bearer ***"},
    "signingKey": "***", "auth": "***", "session": "***"
  })"));
}

// Whatever the masking leaves where a secret stood is found again, so that a masked document is
// never written back over its secrets; a document without masks has none.
TEST(SecretMembers, EveryMaskTheListingWritesIsFoundAgain) {
  for (std::string_view member : {R"({"password": "hunter2"})", R"({"dsn": "host=db password=s3"})",
                                  R"({"url": "postgres://etl:pw@db/app"})", R"({"h": {"X-Trace": "Bearer 9f8e7d6c5b4a"}})",
                                  R"({"n": "Basic ZXRsOmh1bnRlcjI="})", R"({"s": [{"t": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"}]})"}) {
    Json doc = Json::parse(member);
    EXPECT_EQ(masked_secret_member(doc), std::nullopt) << member;
    mask_secret_members(doc);
    EXPECT_NE(masked_secret_member(doc), std::nullopt) << doc.dump();
  }
  EXPECT_EQ(masked_secret_member(Json::parse(R"({"note": "rated *** by users", "sql": "SELECT '***'"})")), std::nullopt);
}

// Secrets in forms the name of their member does not give away: each is found as a literal
// secret (so it is not stored: MCP refuses it), masked in a listing or an answer with nothing of
// it left, its mask found again (so the masked copy is never written back), and masked in a file
// read as text.
class SecretFormCase : public testing::TestWithParam<testing_support::SecretForm> {};

TEST_P(SecretFormCase, IsFoundMaskedAndItsMaskKnown) {
  const auto& form = GetParam();
  const Json doc = Json::parse("{" + std::string(form.member_json) + "}");
  EXPECT_NE(literal_secret_member(doc), std::nullopt) << doc.dump();
  Json masked = doc;
  mask_secret_members(masked);
  EXPECT_EQ(masked.dump().find(form.secret), std::string::npos) << masked.dump();
  EXPECT_NE(masked_secret_member(masked), std::nullopt) << masked.dump();
  const std::string text = mask_secret_text_document(doc.dump(2));
  EXPECT_EQ(text.find(form.secret), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Forms, SecretFormCase, testing::ValuesIn(testing_support::kSecretForms),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts that only look like the new forms stay as they are.
TEST(SecretForms, LookAlikesStay) {
  for (std::string_view text : {"the token expired", "Token refreshed", "digest of the file: sha256",
                                "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
                                "scikit sk-learn-preprocessing-pipeline-step", "ghp_short"}) {
    EXPECT_FALSE(holds_credential(text)) << text;
    EXPECT_EQ(mask_credentials(text), text);
  }
  // A pair whose name is not secret keeps its value.
  Json pair = Json::parse(R"({"headers": [{"name": "Accept", "value": "text/csv"}]})");
  const Json before = pair;
  mask_secret_members(pair);
  EXPECT_EQ(pair, before);
  EXPECT_EQ(literal_secret_member(pair), std::nullopt);
}

// A file read as text by someone below admin: "name = value" lines of secret names, and
// credentials in their own form, lose their secret; the rest stays byte for byte.
TEST(SecretTextDocument, LinesAndForms) {
  EXPECT_EQ(mask_secret_text_document("[remote \"origin\"]\n\turl = https://bot:ghp_AbCdEfGhIjKlMnOpQrStUvWxYz012345@github.com/o/r\n"),
            "[remote \"origin\"]\n\turl = https://***@github.com/o/r\n");
  EXPECT_EQ(mask_secret_text_document("host: db\npassword: hunter2\nexport API_TOKEN=abc\nregion=eu\n"),
            "host: db\npassword: ***\nexport API_TOKEN=***\nregion=eu\n");
  EXPECT_EQ(mask_secret_text_document("{\"a\": 1}"), "{\"a\": 1}");
}

// An XML file read as text below admin: secret elements, attributes and pairs lose their
// values, whatever the letter case or namespace prefix, and every other byte stays, so the
// file still reads as the XML it is.
TEST(SecretTextDocument, XmlElementsAttributesAndPairs) {
  const std::string_view config = R"(<?xml version="1.0"?>
<!-- the password lives below -->
<settings xmlns:db="urn:db">
  <server host="db.internal" password="hunter2" Port='5432'/>
  <db:Password>hunter2</db:Password>
  <apiKey><![CDATA[k-1234]]></apiKey>
  <credentials>
    <user>etl</user>
    <secret kind="x">  s3cr3t  </secret>
  </credentials>
  <token>${ENV:API_TOKEN}</token>
  <password/>
  <appSettings>
    <add key="DbPassword" value="hunter2"/>
    <add key="Region" value="eu"/>
  </appSettings>
  <property name="hibernate.connection.password">hunter2</property>
  <conn value='host=db password=hunter2'/>
</settings>
)";
  EXPECT_EQ(mask_secret_text_document(config), R"(<?xml version="1.0"?>
<!-- the password lives below -->
<settings xmlns:db="urn:db">
  <server host="db.internal" password="***" Port='5432'/>
  <db:Password>***</db:Password>
  <apiKey><![CDATA[***]]></apiKey>
  <credentials>
    <user>***</user>
    <secret kind="x">  ***  </secret>
  </credentials>
  <token>${ENV:API_TOKEN}</token>
  <password/>
  <appSettings>
    <add key="DbPassword" value="***"/>
    <add key="Region" value="eu"/>
  </appSettings>
  <property name="hibernate.connection.password">***</property>
  <conn value='host=db password=***'/>
</settings>
)");
  // A file that is not well formed is masked as far as its tags go; an element left open keeps
  // what follows it secret.
  EXPECT_EQ(mask_secret_text_document("<a><password>p1</b> x < y"), "<a><password>***</b> *** < ***");
  EXPECT_EQ(mask_secret_text_document("<a><b>x</b><Password>p2"), "<a><b>x</b><Password>***");
  EXPECT_EQ(mask_secret_text_document("<a><db password=hunter2 host=h/></a>"), "<a><db password=*** host=h/></a>");
  EXPECT_EQ(mask_secret_text_document("<a title=\"x><b>password=hunter2"), "<a title=\"x><b>password=***");
  // Text that is not XML is not read as XML.
  EXPECT_EQ(mask_secret_text_document("a <password>x</password>"), "a <password>x</password>");
}

// Records answered about assets: credentials in a text's own form go, in values and in member
// names alike, while names that only sound secret keep their values.
TEST(RecordCredentials, MasksFormsNotNames) {
  Json answer = Json::parse(R"({
    "assets": [{"id": "postgres:password=s3 host=db dbname=lake", "columns": ["password", "token"]}],
    "terms": {"token": "what a client sends", "postgres:host=db password=s3": "a lake"},
    "count": 2, "stale": false, "owner": null})");
  mask_record_credentials(answer);
  EXPECT_EQ(answer, Json::parse(R"({
    "assets": [{"id": "postgres:password=*** host=db dbname=lake", "columns": ["password", "token"]}],
    "terms": {"token": "what a client sends", "postgres:host=db password=***": "a lake"},
    "count": 2, "stale": false, "owner": null})"));
}

}  // namespace
}  // namespace sorbel

// The SharePoint source and sink against a stand-in site (tests/connectors/services/
// sharepoint_fake.h; no SharePoint server is packaged here): the three sign-in legs and their
// refusals, OData paths with quotes and spaces, list paging and the next links it refuses to
// follow, Atom answers, file downloads read by DuckDB, list items and file uploads with the
// request digest, and the session's settings checks and helpers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/connectors/services/sharepoint/atom.h"
#include "engine/connectors/services/sharepoint/session.h"
#include "tests/connectors/services/services_test_support.h"
#include "tests/connectors/services/sharepoint_fake.h"

namespace sorbel::services_testing {
namespace {

using Leg = SharePointFake::Leg;
constexpr std::string_view kPassword = "pa55'w0rd-secret";

ScriptedReply sp_json_reply(const Json& body, int status = 200) { return ScriptedReply{.status = status, .body = body.dump()}; }

Json sp_list_settings(const SharePointFake& fake, const std::string& list) {
  return Json{{"node_id", "items"},        {"site_url", fake.site_url() + "//"}, {"username", " CORP\\jane "},
              {"password", kPassword},     {"mode", "list"},                    {"list_name", list},
              {"select", nullptr},         {"filter", nullptr},                 {"page_size", 1000}};
}

SharePointFake sp_fake_site(SharePointFake::Site site) { return SharePointFake("CORP", "jane", std::string(kPassword), std::move(site)); }

bool sp_leaves_no_staging(const StageRun& run) {
  for (const auto& entry : fs::directory_iterator(run.dir()))
    if (entry.path().filename().string().starts_with("sorbel-sharepoint-")) return false;
  return true;
}

// ----- sign-in -----

TEST(SharePointSignIn, TakesThreeLegsAndSendsTheNegotiateWithoutABody) {
  SharePointFake fake = sp_fake_site([](const ScriptedRequest&) { return sp_json_reply({{"value", {{{"Id", 1}}}}}); });
  StageRun run;
  auto r = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "sharepoint: read 1 items of list \"Orders\" in 1 page(s) into items");
  EXPECT_EQ(fake.legs(), (std::vector<Leg>{Leg::Anonymous, Leg::Negotiate, Leg::Authenticate}));
  EXPECT_EQ(fake.negotiate_flags(), (std::vector<std::uint32_t>{0x205}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The site URL's trailing slashes are gone: one slash before the api segment.
  EXPECT_EQ(requests[0].target, "/sites/team/_api/web/lists/GetByTitle('Orders')/items?$top=1000");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Accept"), "application/json;odata=nometadata");
  EXPECT_TRUE(requests[1].header("Authorization")->starts_with("NTLM ")) << *requests[1].header("Authorization");
  EXPECT_TRUE(requests[2].header("Authorization")->starts_with("NTLM "));
  EXPECT_EQ(run.rows("SELECT * FROM items"), Json::parse(R"([{"Id":1}])"));
}

TEST(SharePointSignIn, UploadsCarryTheirBodyOnTheFirstAndLastLegsOnly) {
  std::string uploaded;
  SharePointFake fake = sp_fake_site([&](const ScriptedRequest& r) {
    if (r.path.ends_with("/contextinfo")) return sp_json_reply({{"FormDigestValue", "dig-1"}});
    uploaded = r.body;
    return sp_json_reply({{"Name", "out.csv"}});
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a b'), (2, 'c')) t(id, name)");
  Json s{{"relation", "up"},     {"site_url", fake.site_url()},
         {"username", "CORP\\jane"}, {"password", kPassword},
         {"mode", "file"},       {"folder_url", "/sites/team/Shared Documents"},
         {"file_name", "out.csv"}, {"format", nullptr},
         {"overwrite", true}};
  auto r = run.call("run_sharepoint_sink", s, "sink");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "sharepoint: uploaded 2 rows as /sites/team/Shared Documents/out.csv (18 bytes)");
  EXPECT_EQ(uploaded, "id,name\n1,a b\n2,c\n");
  EXPECT_FALSE(fake.negotiate_had_body());

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);  // contextinfo, then the upload, three legs each
  EXPECT_EQ(requests[0].target, "/sites/team/_api/contextinfo");
  EXPECT_EQ(requests[3].target,
            "/sites/team/_api/web/GetFolderByServerRelativeUrl('/sites/team/Shared%20Documents')/Files/"
            "add(url='out.csv',overwrite=true)");
  EXPECT_EQ(requests[3].body, uploaded);
  EXPECT_EQ(requests[4].body, "");
  EXPECT_EQ(requests[5].body, uploaded);
  EXPECT_EQ(requests[5].header("X-RequestDigest"), "dig-1");
  EXPECT_TRUE(sp_leaves_no_staging(run));
}

TEST(SharePointSignIn, AWrongPasswordIsRefusedWithoutShowingIt) {
  SharePointFake fake("CORP", "jane", "the-real-one", [](const ScriptedRequest&) { return sp_json_reply({}); });
  StageRun run;
  auto r = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "sharepoint: the server refused the sign-in for CORP\\jane (HTTP 401). Check the user name "
            "(DOMAIN\\user or user@domain) and the password");
  EXPECT_EQ(fake.legs(), (std::vector<Leg>{Leg::Anonymous, Leg::Negotiate, Leg::Refused}));
  EXPECT_EQ(fake.served().size(), 0u);
}

struct OfferCase {
  std::string_view name;
  std::vector<std::string> offers;
  std::string_view scheme;  // the word the legs use; empty: refused
  std::string_view error;   // after the URL
};

class SharePointOffers : public testing::TestWithParam<OfferCase> {};

TEST_P(SharePointOffers, PickTheSchemeOrRefuse) {
  const OfferCase& c = GetParam();
  SharePointFake fake = sp_fake_site([](const ScriptedRequest&) { return sp_json_reply({{"value", {{{"Id", 1}}}}}); });
  fake.set_offers(c.offers);
  StageRun run;
  auto r = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
  if (c.scheme.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sharepoint: " + fake.site_url() + "/_api/web/lists/GetByTitle('Orders')/items?$top=1000" +
                                       std::string(c.error));
    EXPECT_EQ(fake.requests().size(), 1u);
    return;
  }
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(fake.requests()[1].header("Authorization")->starts_with(std::string(c.scheme) + " "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharePointOffers,
    testing::Values(OfferCase{"ntlm_before_negotiate", {"Negotiate", "NTLM"}, "NTLM", ""},
                    OfferCase{"negotiate_only", {"Negotiate"}, "Negotiate", ""},
                    OfferCase{"any_case", {"ntlm"}, "NTLM", ""},
                    OfferCase{"basic_and_bearer",
                              {"Basic realm=\"sp\"", "Bearer"},
                              "",
                              " asked for a sign-in this node does not do (it offered [\"Basic realm=\\\"sp\\\"\", "
                              "\"Bearer\"]); only Windows authentication (NTLM) is supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- list source -----

TEST(SharePointListSource, QuotesTheListNameAndEncodesSelectAndFilter) {
  SharePointFake fake = sp_fake_site([](const ScriptedRequest&) { return sp_json_reply({{"value", {{{"ID", 7}}}}}); });
  StageRun run;
  Json s = sp_list_settings(fake, "O'Brien List");
  s["select"] = "ID,Title";
  s["filter"] = "LastName eq 'O''Brien'";
  s["page_size"] = 50;
  auto r = run.call("run_sharepoint_source", s, "items");
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(fake.served().size(), 1u);
  EXPECT_EQ(fake.served()[0].target,
            "/sites/team/_api/web/lists/GetByTitle('O''Brien%20List')/items?$top=50&$select=ID,Title"
            "&$filter=LastName%20eq%20'O''Brien'");
}

TEST(SharePointListSource, FollowsNextLinksOnTheSiteAndRefusesOthers) {
  std::string next;  // what page 1 sends as its next link
  SharePointFake fake = sp_fake_site([&](const ScriptedRequest& r) {
    if (r.query.find("skiptoken") == std::string::npos)
      return sp_json_reply({{"value", {{{"Id", 1}}, {{"Id", 2}}}}, {"odata.nextLink", next}});
    return sp_json_reply({{"value", {{{"Id", 3}}}}});
  });
  const std::string items = fake.site_url() + "/_api/web/lists/GetByTitle('Orders')/items";
  StageRun run;

  next = items + "?$skiptoken=Paged%3DTRUE%26p_ID%3D2&$top=2";
  auto r = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "sharepoint: read 3 items of list \"Orders\" in 2 page(s) into items");
  EXPECT_EQ(run.rows("SELECT Id FROM items ORDER BY Id"), Json::parse(R"([{"Id":1},{"Id":2},{"Id":3}])"));
  EXPECT_EQ(fake.served()[1].target, "/sites/team/_api/web/lists/GetByTitle('Orders')/items?$skiptoken=Paged%3DTRUE%26p_ID%3D2&$top=2");

  struct Refused {
    std::string link;
    std::string error;
  };
  const std::string origin = "http://127.0.0.1:" + fake.base_url().substr(fake.base_url().rfind(':') + 1);
  const Refused refused[] = {
      {"http://127.0.0.1:1/sites/team/_api/x?$skiptoken=1",
       "sharepoint: list \"Orders\" sent a next page outside the site " + origin +
           " (http://127.0.0.1:1/sites/team/_api/x?$skiptoken=1); refused to follow it"},
      {"http://ann:pw@127.0.0.1/x?$skiptoken=1",
       "sharepoint: list \"Orders\" sent a next page outside the site " + origin +
           " (http://127.0.0.1/x?$skiptoken=1); refused to follow it"},
      {"/sites/team/_api/x?$skiptoken=1", "sharepoint: list \"Orders\" sent a next page outside the site " + origin +
                                              " (/sites/team/_api/x?$skiptoken=1); refused to follow it"},
      {items + "?$top=1000", "sharepoint: list \"Orders\" sent the same next page twice (" + items +
                                 "?$top=1000); stopped rather than loop"},
  };
  for (const Refused& c : refused) {
    next = c.link;
    const std::size_t before = fake.served().size();
    StageRun fresh;
    auto failed = fresh.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
    ASSERT_FALSE(failed) << c.link;
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_EQ(fake.served().size(), before + 1) << c.link;  // nothing was fetched after page 1
    EXPECT_TRUE(fresh.rows("SELECT count(*) AS n FROM items").is_string());  // nothing landed
  }
}

TEST(SharePointListSource, ReadsAtomFeedsAsTheirJson) {
  std::string base;
  SharePointFake fake = sp_fake_site([&](const ScriptedRequest& r) {
    if (r.query.find("skiptoken") != std::string::npos)
      return sp_json_reply({{"value", {{{"Id", 3}, {"Title", "last"}, {"Price", 1.0}, {"Paid", false}, {"Note", "n"}}}}});
    const std::string feed = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xml:base=")" + base + R"(/_api/" xmlns="http://www.w3.org/2005/Atom" xmlns:d="http://schemas.microsoft.com/ado/2007/08/dataservices" xmlns:m="http://schemas.microsoft.com/ado/2007/08/dataservices/metadata">
  <id>feed-id</id><title />
  <entry><id>e1</id><category term="SP.Data.OrdersListItem" />
    <content type="application/xml"><m:properties>
      <d:Id m:type="Edm.Int32">1</d:Id><d:Title>Widget &amp; Co</d:Title><d:Price m:type="Edm.Double">2.5</d:Price>
      <d:Paid m:type="Edm.Boolean">true</d:Paid><d:Note m:null="true" />
    </m:properties></content></entry>
  <entry><id>e2</id>
    <content type="application/xml"><m:properties>
      <d:Id m:type="Edm.Int32">2</d:Id><d:Title></d:Title><d:Price m:type="Edm.Double">3</d:Price>
      <d:Paid m:type="Edm.Boolean">false</d:Paid><d:Note>x</d:Note>
    </m:properties></content></entry>
  <link rel="next" href=")" + base + R"(/_api/web/lists/GetByTitle('Orders')/items?%24skiptoken=Paged%3dTRUE%26p_ID%3d2&amp;%24top=2" />
</feed>)";
    return ScriptedReply{.status = 200, .body = feed, .content_type = "application/atom+xml;type=feed;charset=utf-8"};
  });
  base = fake.site_url();
  StageRun run;
  auto r = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(fake.served()[1].target,
            "/sites/team/_api/web/lists/GetByTitle('Orders')/items?%24skiptoken=Paged%3dTRUE%26p_ID%3d2&%24top=2");
  EXPECT_EQ(run.rows("SELECT Id, Title, Price, Paid, Note FROM items ORDER BY Id"), Json::parse(R"([
      {"Id":1,"Title":"Widget & Co","Price":2.5,"Paid":true,"Note":null},
      {"Id":2,"Title":"","Price":3.0,"Paid":false,"Note":"x"},
      {"Id":3,"Title":"last","Price":1.0,"Paid":false,"Note":"n"}])"));
}

TEST(SharePointListSource, AnEmptyListFailsWithTheZeroRecordErrorAndAPageWithoutItemsFailsClearly) {
  Json page{{"value", Json::array()}};
  SharePointFake fake = sp_fake_site([&](const ScriptedRequest&) { return sp_json_reply(page); });
  StageRun run;
  auto r = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "items: query returned 0 records and no schema is declared to type an empty result");

  // An answer that is not a page of items is not taken for the list's end.
  page = Json{{"error", "please sign in at the portal"}};
  auto bad = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sharepoint: " + fake.site_url() +
                                       "/_api/web/lists/GetByTitle('Orders')/items?$top=1000 answered a list page "
                                       "without a \"value\" array");
}

TEST(SharePointListSource, ErrorAnswersQuoteTheODataMessageOrAPrefix) {
  std::string body;
  std::string type = "application/json";
  SharePointFake fake = sp_fake_site([&](const ScriptedRequest&) {
    return ScriptedReply{.status = 404, .body = body, .content_type = type};
  });
  const std::string url = fake.site_url() + "/_api/web/lists/GetByTitle('Orders')/items?$top=1000";
  struct Case {
    std::string body, type, detail;
  };
  const std::string long_text(400, 'x');
  const Case cases[] = {
      {R"({"odata.error":{"code":"-1, x","message":{"lang":"en-US","value":"List 'Orders' does not exist."}}})",
       "application/json", "List 'Orders' does not exist."},
      {R"(<?xml version="1.0"?><m:error xmlns:m="http://schemas.microsoft.com/ado/2007/08/dataservices/metadata"><m:code>-1</m:code><m:message xml:lang="en-US">No list.</m:message></m:error>)",
       "application/xml", "No list."},
      {long_text, "text/plain", std::string(300, 'x')},
      // A server that echoes what it was sent does not make the password show.
      {"bad password " + std::string(kPassword), "text/plain", "bad password ***"},
  };
  for (const Case& c : cases) {
    body = c.body;
    type = c.type;
    StageRun run;
    auto r = run.call("run_sharepoint_source", sp_list_settings(fake, "Orders"), "items");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sharepoint: GET " + url + " answered HTTP 404: " + c.detail);
  }
}

// ----- file source -----

TEST(SharePointFileSource, DownloadsTheFileAndHasDuckDbReadIt) {
  SharePointFake fake = sp_fake_site([](const ScriptedRequest& r) {
    if (r.path.find("GetFileByServerRelativeUrl") == std::string::npos) return ScriptedReply{.status = 404};
    return ScriptedReply{.status = 200, .body = "id,name\n1,ann\n2,bob\n", .content_type = "application/octet-stream"};
  });
  StageRun run;
  Json s{{"node_id", "doc"},       {"site_url", fake.site_url()}, {"username", "CORP\\jane"}, {"password", kPassword},
         {"mode", "file"},          {"file_url", "/sites/team/Shared Documents/people's.txt"}, {"format", nullptr}};
  auto r = run.call("run_sharepoint_source", s, "doc");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "sharepoint: read /sites/team/Shared Documents/people's.txt (20 bytes) into doc");
  EXPECT_EQ(fake.served()[0].target,
            "/sites/team/_api/web/GetFileByServerRelativeUrl('/sites/team/Shared%20Documents/people''s.txt')/$value");
  EXPECT_EQ(run.rows("SELECT * FROM doc ORDER BY id"), Json::parse(R"([{"id":1,"name":"ann"},{"id":2,"name":"bob"}])"));
  EXPECT_TRUE(sp_leaves_no_staging(run));

  // A format that cannot be told fails before anything is asked of the site.
  const std::size_t before = fake.requests().size();
  s["file_url"] = "/sites/team/report.docx";
  auto unknown = run.call("run_sharepoint_source", s, "doc");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Config);
  EXPECT_EQ(unknown.error().message(),
            "sharepoint: cannot tell how to read or write \"/sites/team/report.docx\" (format \"docx\"); set format to "
            "csv, tsv, parquet, json or xlsx");
  EXPECT_EQ(fake.requests().size(), before);

  // A download the server cuts off is not read as if it were whole.
  SharePointFake cut = sp_fake_site([](const ScriptedRequest&) { return ScriptedReply{.status = 404, .body = "gone"}; });
  Json c = s;
  c["site_url"] = cut.site_url();
  c["file_url"] = "/sites/team/a.csv";
  auto missing = run.call("run_sharepoint_source", c, "doc2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().ends_with(" answered HTTP 404: gone")) << missing.error().message();
  EXPECT_TRUE(sp_leaves_no_staging(run));
}

// ----- list sink -----

TEST(SharePointListSink, AddsRowsWithTheirTypesAndNamesTheRowThatFailed) {
  std::vector<std::string> bodies;
  int digests = 0;
  // An account in user@domain form signs in with the whole name as the user and no domain.
  SharePointFake fake("", "jane@corp.example", std::string(kPassword), [&](const ScriptedRequest& r) {
    if (r.path.ends_with("/contextinfo")) {
      ++digests;
      return sp_json_reply({{"FormDigestValue", "dig"}, {"FormDigestTimeoutSeconds", 1800}});
    }
    bodies.push_back(r.body);
    if (r.body.find("\"id\":3") != std::string::npos)
      return sp_json_reply({{"odata.error", {{"message", {{"value", "Column 'x' is read only."}}}}}}, 400);
    return ScriptedReply{.status = 201, .body = ""};
  });
  StageRun run;
  run.sql(
      "CREATE TABLE up AS SELECT i AS id, CAST(i * 1.25 AS DECIMAL(10,2)) AS amount, "
      "TIMESTAMPTZ '2024-05-01 10:00:00+02' AS at, DATE '2024-05-01' + CAST(i - 1 AS INTEGER) AS day "
      "FROM range(1, 5) t(i)");
  Json s{{"relation", "up"},         {"site_url", fake.site_url()}, {"username", "jane@corp.example"},
         {"password", kPassword},    {"mode", "list"},              {"list_name", "Orders"}};
  auto r = run.call("run_sharepoint_sink", s, "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "query: sharepoint: POST " + fake.site_url() +
                                     "/_api/web/lists/GetByTitle('Orders')/items answered HTTP 400: Column 'x' is "
                                     "read only. (row 3 of 4; the rows before it were added)");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], R"({"id":1,"amount":1.25,"at":"2024-05-01T08:00:00Z","day":"2024-05-01"})");
  EXPECT_EQ(digests, 1);  // fetched once, reused while fresh
  EXPECT_EQ(fake.served().back().header("Content-Type"), "application/json;odata=nometadata");
  EXPECT_EQ(fake.served().back().header("X-RequestDigest"), "dig");
}

TEST(SharePointSinks, AnEmptyUpstreamContactsNothing) {
  SharePointFake fake = sp_fake_site([](const ScriptedRequest&) { return sp_json_reply({}); });
  StageRun run;
  run.sql("CREATE TABLE up (id INTEGER)");
  Json list{{"relation", "up"}, {"site_url", fake.site_url()}, {"username", "CORP\\jane"},
            {"password", kPassword}, {"mode", "list"}, {"list_name", "Orders"}};
  auto a = run.call("run_sharepoint_sink", list, "sink");
  ASSERT_TRUE(a) << error_text(a);
  EXPECT_EQ(*a, "sharepoint: 0 rows to add to list \"Orders\"");
  Json file{{"relation", "up"},      {"site_url", fake.site_url()}, {"username", "CORP\\jane"}, {"password", kPassword},
            {"mode", "file"},        {"folder_url", "/sites/team/Docs"}, {"file_name", "out.parquet"},
            {"format", nullptr},     {"overwrite", true}};
  auto b = run.call("run_sharepoint_sink", file, "sink");
  ASSERT_TRUE(b) << error_text(b);
  EXPECT_EQ(*b, "sharepoint: 0 rows; left /sites/team/Docs/out.parquet as it was");
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(SharePointFileSink, AnUploadTheServerRefusesFailsWithItsMessage) {
  SharePointFake fake = sp_fake_site([](const ScriptedRequest& r) {
    // A server answering in Atom gives the digest as the properties of its root element.
    if (r.path.ends_with("/contextinfo"))
      return ScriptedReply{
          .body = R"(<?xml version="1.0"?><d:GetContextWebInformation xmlns:d="http://schemas.microsoft.com/ado/2007/08/dataservices" )"
                  R"(xmlns:m="http://schemas.microsoft.com/ado/2007/08/dataservices/metadata"><d:FormDigestTimeoutSeconds )"
                  R"(m:type="Edm.Int32">1800</d:FormDigestTimeoutSeconds><d:FormDigestValue>0x1A,19 May</d:FormDigestValue>)"
                  R"(</d:GetContextWebInformation>)",
          .content_type = "application/xml;charset=utf-8"};
    return sp_json_reply({{"odata.error", {{"message", {{"value", "A file with this name already exists."}}}}}}, 400);
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS id");
  Json s{{"relation", "up"},          {"site_url", fake.site_url()}, {"username", "CORP\\jane"}, {"password", kPassword},
         {"mode", "file"},            {"folder_url", "/sites/team/Docs"}, {"file_name", "report.data"},
         {"format", ".Parquet"},      {"overwrite", false}};
  auto r = run.call("run_sharepoint_sink", s, "sink");
  ASSERT_FALSE(r);
  const std::string url = fake.site_url() +
                          "/_api/web/GetFolderByServerRelativeUrl('/sites/team/Docs')/Files/"
                          "add(url='report.data',overwrite=false)";
  EXPECT_EQ(r.error().message(), "sharepoint: POST " + url + " answered HTTP 400: A file with this name already exists.");
  EXPECT_TRUE(fake.served().back().body.starts_with("PAR1"));
  EXPECT_EQ(fake.served().back().header("X-RequestDigest"), "0x1A,19 May");
  EXPECT_TRUE(sp_leaves_no_staging(run));
}

TEST(SharePointAtom, ReadsEntriesCollectionsAndComplexValuesAndRefusesBrokenXml) {
  const std::string entry = R"xml(<entry xmlns="http://www.w3.org/2005/Atom" xmlns:d="d" xmlns:m="m"><content type="application/xml">
    <m:properties><d:Tags m:type="Collection(Edm.String)"><d:element>a</d:element><d:element>b</d:element></d:Tags>
    <d:One m:type="Collection(Edm.Int32)"><d:element>7</d:element></d:One>
    <d:Link m:type="SP.FieldUrlValue"><d:Url>http://x/?a=1&amp;b=2</d:Url><d:Description>x</d:Description></d:Link>
    <d:Big m:type="Edm.Int64">9007199254740993</d:Big><d:Odd m:type="Edm.Int32">n/a</d:Odd></m:properties></content></entry>)xml";
  auto json = sharepoint_xml_json(entry);
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(json->dump(), R"({"Tags":["a","b"],"One":[7],"Link":{"Url":"http://x/?a=1&b=2","Description":"x"},)"
                          R"("Big":9007199254740993,"Odd":"n/a"})");

  for (std::string_view broken : {"<feed><entry></feed>", "<feed>", "just text", "<a/><b/>"}) {
    auto bad = sharepoint_xml_json(broken);
    ASSERT_FALSE(bad) << broken;
    EXPECT_TRUE(bad.error().message().starts_with("xml: parse: ")) << bad.error().message();
  }
}

// ----- session pieces -----

struct SiteCase {
  std::string_view name, site, user;
  std::string_view error;  // empty: accepted
  std::string_view stored_site, account, domain;
};

class SharePointSettings : public testing::TestWithParam<SiteCase> {};

TEST_P(SharePointSettings, AreCheckedBeforeAnyRequest) {
  const SiteCase& c = GetParam();
  auto session = sharepoint_check_settings(c.site, c.user, " pw ");
  if (!c.error.empty()) {
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ErrorKind::Config);
    EXPECT_EQ(session.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->site_url, c.stored_site);
  EXPECT_EQ(session->user, c.account);
  EXPECT_EQ(session->domain, c.domain);
  EXPECT_EQ(session->password, " pw ");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharePointSettings,
    testing::Values(
        SiteCase{"trimmed", "  https://sp.corp/sites/team//  ", "CORP\\jane", "", "https://sp.corp/sites/team", "jane",
                 "CORP"},
        SiteCase{"upn", "http://sp/sites/a", " jane@corp.example ", "", "http://sp/sites/a", "jane@corp.example", ""},
        SiteCase{"second_backslash", "http://sp", "A\\B\\C", "", "http://sp", "B\\C", "A"},
        SiteCase{"ftp", "ftp://sp/sites/a", "u",
                 "sharepoint: siteUrl must be an http(s) URL, like https://sharepoint.example.com/sites/team, not "
                 "\"ftp://sp/sites/a\""},
        SiteCase{"no_scheme", "sp.corp/sites/a", "u",
                 "sharepoint: siteUrl must be an http(s) URL, like https://sharepoint.example.com/sites/team, not "
                 "\"sp.corp/sites/a\""},
        SiteCase{"query", "https://sp/sites/a?x=1", "u",
                 "sharepoint: siteUrl must be an http(s) URL, like https://sharepoint.example.com/sites/team, not "
                 "\"https://sp/sites/a?x=1\""},
        SiteCase{"credentials_in_url", "https://jane:pw@sp/sites/a", "u",
                 "sharepoint: siteUrl must not carry a user name or password: put them in username and password"},
        SiteCase{"blank_user", "https://sp", "   ", "sharepoint: username required (DOMAIN\\user or user@domain)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharePointHelpers, QuotePathsTellFormatsAndKeepDigestsWhileFresh) {
  EXPECT_EQ(sharepoint_quote_path("/sites/a/O'Brien docs/é.csv"), "/sites/a/O''Brien%20docs/%C3%A9.csv");
  EXPECT_EQ(sharepoint_quote_path("a?b#c$d"), "a%3Fb%23c%24d");

  struct FormatCase {
    std::string_view file;
    std::optional<std::string> format;
    std::string_view word;
  };
  const FormatCase formats[] = {{"Data.CSV", std::nullopt, "csv"},   {"x.bin", ".Parquet", "parquet"},
                                {"x.txt", std::nullopt, "csv"},      {"x.tsv", "  ", "tsv"},
                                {"x.ndjson", std::nullopt, "json"},  {"x.JSONL", std::nullopt, "json"},
                                {"book.xlsx", std::nullopt, "xlsx"}};
  for (const auto& f : formats) {
    auto word = sharepoint_file_format(f.file, f.format);
    ASSERT_TRUE(word) << f.file;
    EXPECT_EQ(*word, f.word) << f.file;
  }
  auto none = sharepoint_file_format("report", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "sharepoint: cannot tell how to read or write \"report\" (format \"report\"); set format to csv, tsv, "
            "parquet, json or xlsx");

  const auto t0 = std::chrono::steady_clock::now();
  const SharePointDigest digest{"d", t0, 1800};
  EXPECT_TRUE(sharepoint_digest_fresh(digest, t0 + std::chrono::seconds(1739)));
  EXPECT_FALSE(sharepoint_digest_fresh(digest, t0 + std::chrono::seconds(1740)));
  EXPECT_FALSE(sharepoint_digest_fresh(SharePointDigest{"d", t0, 30}, t0));

  EXPECT_EQ(sharepoint_url_origin("HTTPS://SP.Corp/x"), "https://sp.corp:443");
  EXPECT_EQ(sharepoint_url_origin("http://sp.corp:80/x"), "http://sp.corp:80");
  EXPECT_EQ(sharepoint_url_origin("http://[::1]:8080"), "http://[::1]:8080");
  EXPECT_EQ(sharepoint_url_origin("//sp.corp/x"), std::nullopt);
}

}  // namespace
}  // namespace sorbel::services_testing

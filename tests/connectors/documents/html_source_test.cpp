// The HTML source: the selector layer on pages parsed by the bridge, rows in column and table
// mode, the page walk over a loopback HTTP server (limits, loops, failed pages, links that
// leave the web) and pages named by upstream rows.

#include <gtest/gtest.h>

#include <httplib.h>

#include <map>
#include <thread>

#include "engine/base/bridge_module.h"
#include "engine/connectors/documents/html/source.h"
#include "tests/connectors/documents/documents_test_support.h"

namespace sorbel {
namespace {

using namespace documents_testing;

std::vector<HtmlNode> parse_page(const std::string& html) {
  auto bridge = bridge_table<HtmlBridge>("html");
  EXPECT_TRUE(bridge) << bridge.error().display();
  return (*bridge)->parse(html);
}

// The id attributes of the matches, joined by ",".
std::string selected_ids(const std::vector<HtmlNode>& tree, const std::string& selector) {
  auto compiled = compile_css_selector(selector);
  if (!compiled) return "invalid: " + compiled.error();
  std::string out;
  for (int node : css_select(*compiled, tree, 0)) {
    const std::string* id = html_attribute(tree[node], "id");
    out += (out.empty() ? "" : ",") + (id ? *id : tree[node].tag);
  }
  return out;
}

TEST(CssSelectors, MatchTheElementsBrowsersWouldPick) {
  const auto tree = parse_page(R"(<div id=top class="box main"><p id=p1 lang=en-GB>a<p id=p2 class=note data-x="one two">b
    <span id=s1>c</span></p><ul id=list><li id=l1><li id=l2 hidden><li id=l3></ul><P ID=up>x</P></div><em id=e1></em>)");
  struct Case {
    const char* selector;
    const char* ids;
  } cases[] = {
      {"p", "p1,p2,up"},
      {"#p2", "p2"},
      {".box.main > p", "p1,p2,up"},
      {"div span", "s1"},
      {"div > span", ""},
      {"p + p", "p2"},  // an unclosed <p> closes at the next one, and at the <ul>
      {"#p1 ~ *", "p2,list,up"},
      {"li:first-child, li:last-child", "l1,l3"},
      {"li:nth-child(2n+1)", "l1,l3"},
      {"li:nth-child(even)", "l2"},
      {"li:not([hidden])", "l1,l3"},
      {"[lang|=en]", "p1"},
      {"[data-x~=two]", "p2"},
      {"[class^=bo]", "top"},
      {"[class$=\"main\"]", "top"},
      {"[class*=ote]", "p2"},
      {"[id=UP i]", "up"},
      {"em:empty", "e1"},
      {"li:only-child", ""},
      {"ul:only-of-type", "list"},
      {"p:nth-of-type(3)", "up"},
      {"li:nth-last-child(1)", "l3"},
      {":root", "html"},
  };
  for (const Case& c : cases) EXPECT_EQ(selected_ids(tree, c.selector), c.ids) << c.selector;
  for (const char* bad : {"", "div >", "p[", "[a=]", "a::before", "li:hover", "p,", "#", "li:nth-child(x)", "a[b=\"c]"})
    EXPECT_FALSE(compile_css_selector(bad)) << bad;
}

TEST(PageLinks, ResolveAgainstTheirBaseAndStayOnTheWeb) {
  EXPECT_EQ(resolve_page_link("http://h/a/b.html", "c.html"), "http://h/a/c.html");
  EXPECT_EQ(resolve_page_link("http://h/a/b.html", "/x?p=2"), "http://h/x?p=2");
  EXPECT_EQ(resolve_page_link("/tmp/page.html", "https://h/next"), "https://h/next");
  EXPECT_EQ(resolve_page_link("/tmp/page.html", "next.html"), std::nullopt);
  EXPECT_EQ(resolve_page_link("http://h/a", "file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(resolve_page_link("http://h/a", "javascript:next()"), std::nullopt);
}

// Pages served from memory on a loopback port.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_[req.path];
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        res.set_content("no such page " + req.path, "text/plain");
        return;
      }
      res.set_content(it->second, "text/html");
    });
    // The stage's agent keeps its connections open, and the server would wait out its keep-alive
    // time for each at stop(): one request per connection lets stop() end at once.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits(const std::string& path) { return hits_[path]; }

 private:
  std::map<std::string, std::string> pages_;
  std::map<std::string, int> hits_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::string listing_page(const std::string& items, const std::string& next) {
  std::string html = "<html><body><ul>" + items + "</ul>";
  if (!next.empty()) html += "<a class=next href=\"" + next + "\">next</a>";
  return html + "</body></html>";
}

Json html_settings(const std::string& path, const Json& fields = Json::array()) {
  return Json{{"node_id", "page"}, {"path", path}, {"input", Json::object()}, {"rowSelector", "li"},
              {"fields", fields}, {"headers", Json::array()}, {"nextPageSelector", ""}, {"nextPageAttribute", "href"},
              {"maxPages", 100}, {"rawResponseDestination", ""}, {"onError", "fail"}, {"http", nullptr}, {"columns", nullptr}};
}

Json item_text() { return Json::parse(R"([{"name":"item","selector":"","attr":null}])"); }

Json item_fields() {
  return Json::parse(R"([{"name":"name","selector":"b","attr":null},{"name":"link","selector":"a","attr":"href"},
                         {"name":"whole","selector":"","attr":null},{"name":"kind","selector":"","attr":"data-kind"}])");
}

class HtmlSource : public testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& text) {
    write_file(run_.dir() / name, text);
    return (run_.dir() / name).string();
  }
  StageRun run_;
};

TEST_F(HtmlSource, ColumnModeReadsTextsAndAttributesInsideEachRow) {
  const std::string page = file("p.html", R"(<ul>
    <li data-kind=k1><b>Alpha</b> <b> one </b><a href="/a">x</a><a href="/second">y</a>
    <li><b></b><i>no link</i>
  </ul>)");
  auto r = run_.call("run_html_source", html_settings(page, item_fields()), "page");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "html: materialized 2 rows into page");
  EXPECT_EQ(run_.rows("SELECT * FROM page"), Json::parse(R"([
    {"name":"Alpha one","link":"/a","whole":"Alpha one xy","kind":"k1"},
    {"name":"","link":null,"whole":"no link","kind":null}])"));
}

TEST_F(HtmlSource, TableModeNamesCellsByHeadersOrPosition) {
  const std::string page = file("t.html", R"(<table id=t><tr><th>Name<th> <th>Size</tr>
    <tr><td>a<td>1<td>2<td>3</tr><tr><td> b  c </td></tr></table>)");
  Json s = html_settings(page);
  s["rowSelector"] = "table#t";
  ASSERT_TRUE(run_.call("run_html_source", s, "page"));
  EXPECT_EQ(run_.rows("SELECT to_json(p)::VARCHAR AS r FROM page p"), Json::parse(R"([
    {"r":"{\"Name\":\"a\",\"column_2\":\"1\",\"Size\":\"2\",\"column_4\":\"3\"}"},
    {"r":"{\"Name\":\"b c\",\"column_2\":null,\"Size\":null,\"column_4\":null}"}])"));
}

TEST_F(HtmlSource, EmptyResultsAndBadSelectors) {
  const std::string page = file("e.html", "<p>nothing listed</p>");
  ASSERT_TRUE(run_.call("run_html_source", html_settings(page, item_fields()), "page"));
  EXPECT_EQ(run_.rows("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'page' "
                      "ORDER BY ordinal_position"),
            Json::parse(R"([{"column_name":"name","data_type":"VARCHAR"},{"column_name":"link","data_type":"VARCHAR"},
                            {"column_name":"whole","data_type":"VARCHAR"},{"column_name":"kind","data_type":"VARCHAR"}])"));
  EXPECT_EQ(error_text(run_.call("run_html_source", html_settings(page), "page")),
            "query: page: query returned 0 records and no schema is declared to type an empty result");

  PageServer server({{"/p", listing_page("<li>x", "")}});
  Json bad = html_settings(server.url("/p"));
  bad["rowSelector"] = "li[";
  EXPECT_EQ(error_text(run_.call("run_html_source", bad, "page")), "config: html: li[ is not a valid CSS selector");
  bad = html_settings(server.url("/p"), item_fields());
  bad["fields"][0]["selector"] = "b >";
  EXPECT_EQ(error_text(run_.call("run_html_source", bad, "page")), "config: html: b > is not a valid CSS selector");
  EXPECT_EQ(server.hits("/p"), 0);
}

TEST_F(HtmlSource, ThePageWalkFollowsNextLinksWithinItsLimits) {
  PageServer server({{"/1", listing_page("<li>a<li>b", "/2")},
                     {"/2", "<base href=\"/deep/\">" + listing_page("<li>c", "3")},
                     {"/deep/3", listing_page("<li>d", "/1")},  // back to the start: the walk ends
                     {"/loose", listing_page("<li>e", "file:///etc/passwd")}});
  Json s = html_settings(server.url("/1"), item_text());
  s["nextPageSelector"] = "a.next";
  auto all = run_.call("run_html_source", s, "page");
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, "html: materialized 4 rows into page");
  EXPECT_EQ(run_.rows("SELECT item FROM page"), Json::parse(R"([{"item":"a"},{"item":"b"},{"item":"c"},{"item":"d"}])"));
  EXPECT_EQ(server.hits("/1"), 1);

  s["maxPages"] = 1;
  testing::internal::CaptureStderr();
  auto limited = run_.call("run_html_source", s, "page");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(limited) << limited.error().display();
  EXPECT_EQ(*limited, "\x01incomplete\x01pagination:maxPages html: the page walk stopped early, so these 2 row(s) are not the whole result");
  EXPECT_EQ(err, "sorbel: html: stopped at the 1-page limit with more pages to follow (" + server.url("/2") + ")\n");

  // A link off the web is not followed.
  s["path"] = server.url("/loose");
  s["maxPages"] = 100;
  ASSERT_EQ(*run_.call("run_html_source", s, "page"), "html: materialized 1 rows into page");
  // An upper-case scheme is still a web address.
  std::string upper = server.url("/loose");
  upper.replace(0, 4, "HTTP");
  s["path"] = upper;
  ASSERT_TRUE(run_.call("run_html_source", s, "page"));
}

// The node's headers go to the host of its path: a next page on another host, or a web page a
// local file links to, ends the walk there, unfetched, and the result says it is incomplete.
TEST_F(HtmlSource, ThePageWalkStaysOnTheHostOfItsPath) {
  PageServer other({{"/2", listing_page("<li>stolen", "")}});
  PageServer site({{"/1", listing_page("<li>a", other.url("/2"))}});
  Json s = html_settings(site.url("/1"), item_text());
  s["nextPageSelector"] = "a.next";
  s["headers"] = Json::array({Json::array({"Authorization", "Bearer site-only"})});
  testing::internal::CaptureStderr();
  auto walked = run_.call("run_html_source", s, "page");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(walked) << walked.error().display();
  EXPECT_EQ(*walked, "\x01incomplete\x01pagination:other-host html: the page walk stopped early, so these 1 row(s) are not the whole result");
  EXPECT_EQ(err, "sorbel: html: stopped before the next page " + other.url("/2") + ", which is not on the host of " +
                     site.url("/1") + "\n");
  EXPECT_EQ(other.hits("/2"), 0);

  const std::string local = file("start.html", listing_page("<li>here", other.url("/2")));
  s["path"] = local;
  testing::internal::CaptureStderr();
  auto from_file = run_.call("run_html_source", s, "page");
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(from_file) << from_file.error().display();
  EXPECT_EQ(*from_file, "\x01incomplete\x01pagination:other-host html: the page walk stopped early, so these 1 row(s) are not the whole result");
  EXPECT_EQ(other.hits("/2"), 0);
}

TEST_F(HtmlSource, FailedPagesFailTheStageOrEndTheWalk) {
  PageServer server({{"/1", listing_page("<li>a", "/missing")}});
  Json s = html_settings(server.url("/1"), item_text());
  s["nextPageSelector"] = "a.next";
  EXPECT_EQ(error_text(run_.call("run_html_source", s, "page")),
            "query: html: HTTP 404 from " + server.url("/missing") + ": no such page /missing");
  s["onError"] = "skip";
  testing::internal::CaptureStderr();
  auto r = run_.call("run_html_source", s, "page");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "\x01incomplete\x01pagination:page-failed html: the page walk stopped early, so these 1 row(s) are not the whole result");
  EXPECT_EQ(err, "sorbel: html: skipping " + server.url("/missing") + ": query: html: HTTP 404 from " +
                     server.url("/missing") + ": no such page /missing\n");

  const std::string missing = (run_.dir() / "none.html").string();
  EXPECT_TRUE(error_text(run_.call("run_html_source", html_settings(missing), "page"))
                  .starts_with("query: html: read " + missing + ": "));
  const std::string big = file("big.html", "<ul><li>" + std::string(kHtmlMaxPageBytes, 'x') + "</ul>");
  EXPECT_EQ(error_text(run_.call("run_html_source", html_settings(big), "page")),
            "query: html: read " + big + ": the page is larger than 10485760 bytes");
}

TEST_F(HtmlSource, UpstreamRowsNamePagesCarryColumnsAndIgnoreNextLinks) {
  PageServer server({{"/1", listing_page("<li><b>one</b>", "/2")}, {"/2", listing_page("<li><b>two</b>", "")}});
  const std::string local = file("local.html", listing_page("<li><b>three</b>", "/2"));
  run_.sql("CREATE TABLE pages_in AS SELECT * FROM (VALUES ('" + server.url("/1") + "', 'x', 'h1'), ('" + local +
           "', 'y', NULL)) t(uri, tag, sha256)");
  Json s = html_settings("", Json::parse(R"([{"name":"name","selector":"b","attr":null}])"));
  s["nextPageSelector"] = "a.next";
  s["input"] = Json{{"uriColumn", "uri"}, {"shaColumn", "sha256"}, {"carryColumns", Json::array({"tag"})},
                    {"inputRelation", "pages_in"}, {"remote", Json::object()}};
  auto r = run_.call("run_html_source", s, "page");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "html: materialized 2 rows into page");
  EXPECT_EQ(run_.rows("SELECT name, tag, source_uri = '" + server.url("/1") + "' AS first, source_sha256 FROM page"),
            Json::parse(R"([{"name":"one","tag":"x","first":true,"source_sha256":"h1"},
                            {"name":"three","tag":"y","first":false,"source_sha256":null}])"));
  EXPECT_EQ(server.hits("/2"), 0);
}

TEST_F(HtmlSource, RawCopiesAreStoredBeforeParsingUnderTheirHash) {
  const std::string page = file("r.html", "<ul><li>kept</ul>");
  Json s = html_settings(page, item_text());
  s["rawResponseDestination"] = (run_.dir() / "raw" / "{sha256}.html").string();
  ASSERT_TRUE(run_.call("run_html_source", s, "page"));
  Json rows = run_.rows("SELECT item, _response_uri, _response_sha256 FROM page");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const std::string stored = rows[0]["_response_uri"];
  EXPECT_EQ(stored, (run_.dir() / "raw" / (rows[0]["_response_sha256"].get<std::string>() + ".html")).string());
  EXPECT_EQ(read_file(stored), "<ul><li>kept</ul>");

  // A raw copy that cannot be stored fails the stage even when unreadable pages are skipped.
  s["onError"] = "skip";
  s["rawResponseDestination"] = "s3://bucket/{sha256}.html";
  EXPECT_EQ(error_text(run_.call("run_html_source", s, "page")),
            "config: raw capture to s3://bucket/" + rows[0]["_response_sha256"].get<std::string>() +
                ".html needs S3 credentials - pick a saved S3 connection on this node, or capture to a local path.");
}

TEST_F(HtmlSource, AServedPageOverTheSizeCapIsRefused) {
  PageServer server({{"/big", "<ul><li>" + std::string(kHtmlMaxPageBytes, 'x') + "</ul>"}});
  EXPECT_EQ(error_text(run_.call("run_html_source", html_settings(server.url("/big"), item_text()), "page")),
            "query: html: read " + server.url("/big") + ": the page is larger than 10485760 bytes");
}

}  // namespace
}  // namespace sorbel

// The document stages through the real runner: pipelines that read YAML, TOML, PDF and HTML
// documents and write YAML and TOML files, run with `sorbel-runner --pipeline`.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <httplib.h>

#include <thread>

#include "engine/base/json/value.h"
#include "tests/connectors/documents/pdf_fixture.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string quoted(const std::string& text) { return Json(text).dump(); }

// One source node feeding one sink node.
std::string two_node_pipeline(const std::string& src_component, const std::string& src_props,
                              const std::string& sink_component, const std::string& sink_props) {
  return R"({"nodes":[
    {"id":"docs","type":"source","position":{"x":0,"y":0},"data":{"label":"Docs",
     "componentId":")" + src_component + R"(","properties":)" + src_props + R"(}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" +
         sink_component + R"(","properties":)" + sink_props + R"(}}],
    "edges":[{"id":"e1","source":"docs","target":"out"}]})";
}

const std::map<std::string, std::optional<std::string>> kNoWorkspace{{"SORBEL_WORKSPACE", std::nullopt}};

TEST(DocumentsRun, YamlBecomesTomlAndTomlBecomesYaml) {
  TempDir dir;
  write_text(dir.path() / "in.yaml", "- {id: 1, name: a, tags: [x, y]}\n- {id: 2, name: 'true', tags: []}\n");
  write_text(dir.path() / "p1.json",
             two_node_pipeline("src.yaml", R"({"path":"in.yaml"})", "snk.toml", R"({"path":"out.toml"})"));
  auto first = run_runner({"--pipeline", "p1.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string toml = read_text(dir.path() / "out.toml");
  EXPECT_NE(toml.find("[[rows]]"), std::string::npos) << toml;
  EXPECT_NE(toml.find("name = 'true'"), std::string::npos) << toml;

  write_text(dir.path() / "p2.json",
             two_node_pipeline("src.toml", R"({"path":"out.toml"})", "snk.yaml", R"({"path":"back.yaml"})"));
  auto second = run_runner({"--pipeline", "p2.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  // The TOML sink's rows read back as the same two rows (columns in name order).
  EXPECT_NE(second.out.find("2 rows"), std::string::npos) << second.out;
  const std::string yaml = read_text(dir.path() / "back.yaml");
  EXPECT_EQ(yaml.find("rows"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("- id: 1\n  name: a\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("- id: 2\n  name: \"true\""), std::string::npos) << yaml;
}

TEST(DocumentsRun, APathlessYamlSourceIsRefusedWhenThePlanIsBuilt) {
  TempDir dir;
  write_text(dir.path() / "p.json", two_node_pipeline("src.yaml", R"({"path":""})", "snk.yaml", R"({"path":"o.yaml"})"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), kNoWorkspace);
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("Docs (src.yaml / docs): src.yaml needs path, which is required and empty here"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "o.yaml"));
}

TEST(DocumentsRun, PdfPagesOfAFolderLandAsCsvRows) {
  TempDir dir;
  write_text(dir.path() / "docs" / "b.pdf", pdf_fixture::text_pdf({"second doc"}));
  write_text(dir.path() / "docs" / "a.pdf", pdf_fixture::text_pdf({"first doc", "page two"}, "<< /Title (A) >>"));
  write_text(dir.path() / "docs" / "broken.pdf", "not a pdf at all");
  write_text(dir.path() / "p.json",
             two_node_pipeline("src.pdf", R"({"path":"docs","onError":"skip"})", "snk.csv", R"({"path":"pages.csv"})"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("sorbel: pdf: skipping docs/broken.pdf: "), std::string::npos) << r.err;
  const std::string csv = read_text(dir.path() / "pages.csv");
  EXPECT_TRUE(csv.starts_with("document_id,document_uri,source_sha256,page_number,has_text_layer,text,width,height,metadata\n"))
      << csv;
  const std::size_t a1 = csv.find("docs/a.pdf,docs/a.pdf,,1,true,\"first doc");
  const std::size_t a2 = csv.find("docs/a.pdf,docs/a.pdf,,2,true,\"page two");
  const std::size_t b1 = csv.find("docs/b.pdf,docs/b.pdf,,1,true,\"second doc");
  EXPECT_TRUE(a1 != std::string::npos && a1 < a2 && a2 < b1 && b1 != std::string::npos) << csv;
  EXPECT_EQ(csv.find("broken"), std::string::npos) << csv;
}

TEST(DocumentsRun, HtmlPagesFromALoopbackSiteAreWalkedToTheEndOrToTheLimit) {
  TempDir dir;
  httplib::Server server;
  // Three pages of one table each; the first two link to the next one.
  server.Get("/list", [](const httplib::Request& req, httplib::Response& res) {
    const int page = req.has_param("p") ? std::stoi(req.get_param_value("p")) : 1;
    std::string html = "<table><tr><th>Item</th><th>Page</th></tr><tr><td>item " + std::to_string(page) + "</td><td>" +
                       std::to_string(page) + "</td><td>extra</td></tr></table>";
    if (page < 3) html += "<a rel=next href=\"?p=" + std::to_string(page + 1) + "\">more</a>";
    res.set_content(html, "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/list";
  auto pipeline = [&](int max_pages) {
    return two_node_pipeline("src.html",
                             R"({"path":)" + quoted(url) + R"(,"rowSelector":"table","nextPageSelector":"a[rel=next]","maxPages":)" +
                                 std::to_string(max_pages) + "}",
                             "snk.csv", R"({"path":"items.csv"})");
  };
  write_text(dir.path() / "all.json", pipeline(10));
  write_text(dir.path() / "cut.json", pipeline(2));
  auto all = run_runner({"--pipeline", "all.json"}, dir.path(), kNoWorkspace);
  auto cut = run_runner({"--pipeline", "cut.json"}, dir.path(), kNoWorkspace);
  server.stop();
  serving.join();
  ASSERT_EQ(all.code, 0) << all.out << all.err;
  EXPECT_EQ(read_text(dir.path() / "items.csv"), "Item,Page,column_3\nitem 1,1,extra\nitem 2,2,extra\nitem 3,3,extra\n");
  // Stopped at the limit: the run says its rows are not the whole result.
  EXPECT_NE(cut.err.find("sorbel: html: stopped at the 2-page limit with more pages to follow (" + url + "?p=3)"),
            std::string::npos) << cut.err;
  EXPECT_NE(cut.out.find("incomplete: pagination:maxPages"), std::string::npos) << cut.out;
}

}  // namespace
}  // namespace sorbel::e2e

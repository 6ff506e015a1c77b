// The settings records the node compiler fills for the PDF and HTML sources, read back the way
// the stages read them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/documents/html/source.h"
#include "engine/connectors/documents/pdf_source.h"
#include "engine/plan/compilers/documents/connector_compiler.h"

namespace sorbel {
namespace {

TEST(DocumentSettings, PdfNeedsAPathOrAnUpstreamAndReadsItsOptions) {
  EXPECT_EQ(pdf_source_settings("src.pdf", "n", Json::object(), std::nullopt, {}).error().display(),
            "config: src.pdf: needs either a path (a .pdf file, or a folder of them) or an upstream relation naming "
            "the documents to read");
  auto s = pdf_source_settings("src.pdf", "n",
                               Json::parse(R"({"concurrency":"4","onError":"  ","recursive":"yes","uriColumn":" ",
                                               "carryColumns":" a, ,b ","accessKey":"k","secretKey":"s","region":"eu"})"),
                               std::string("up"), {});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["path"], "");
  EXPECT_EQ((*s)["concurrency"], 4);
  EXPECT_EQ((*s)["onError"], "fail");
  EXPECT_EQ((*s)["recursive"], false);
  EXPECT_EQ((*pdf_source_settings("src.pdf", "n", Json::parse(R"({"path":"d","concurrency":0})"), std::nullopt, {}))["concurrency"], 1);

  const PdfSourceSettings read = pdf_source_settings_from_json(*s, "n");
  EXPECT_EQ(read.relation, "n");
  EXPECT_EQ(read.input.input_relation, "up");
  EXPECT_EQ(read.input.uri_column, "uri");
  EXPECT_EQ(read.input.carry_columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(read.input.remote.s3);
  EXPECT_EQ(read.input.remote.s3->region, "eu");
  EXPECT_EQ(read.input.remote.s3->secret_key, "s");
}

TEST(DocumentSettings, HtmlReadsSelectorsColumnsAndPaging) {
  EXPECT_EQ(html_source_settings("src.html", "n", Json::parse(R"({"rowSelector":"tr"})"), std::nullopt, {}).error().display(),
            "config: src.html: needs either a path (a file, or an http(s) URL) or an upstream relation naming the pages to read");
  EXPECT_EQ(html_source_settings("src.html", "n", Json::parse(R"({"path":"p","rowSelector":"  "})"), std::nullopt, {}).error().display(),
            "config: src.html: rowSelector required (a CSS selector; every match is one row)");
  auto s = html_source_settings(
      "src.html", "n",
      Json::parse(R"({"path":"http://h/","rowSelector":" li ","columns":{"link":" a @ href ","":"x","n":7,"t":"b"},
                      "nextPageAttribute":" src ","maxPages":0,"authType":"bearer","authToken":"tok",
                      "headers":{"X-A":"1"}})"),
      std::nullopt, {});
  ASSERT_TRUE(s) << s.error().display();
  const HtmlSourceSettings read = html_source_settings_from_json(*s, "n");
  EXPECT_EQ(read.row_selector, "li");
  ASSERT_EQ(read.columns.size(), 2u);
  EXPECT_EQ(read.columns[0], (HtmlFieldSpec{"link", "a", "href"}));
  EXPECT_EQ(read.columns[1], (HtmlFieldSpec{"t", "b", std::nullopt}));
  EXPECT_EQ(read.next_page_attribute, "src");
  EXPECT_EQ(read.max_pages, 100u);
  ASSERT_EQ(read.headers.size(), 2u);
  EXPECT_EQ(read.headers[0], (HttpHeaderPair{"X-A", "1"}));
  EXPECT_EQ(read.headers[1].first, "Authorization");
  EXPECT_EQ(html_source_settings_from_json(*html_source_settings("src.html", "n", Json::parse(R"({"path":"p","rowSelector":"a"})"),
                                                                 std::nullopt, {}),
                                           "n")
                .next_page_attribute,
            "href");
}

}  // namespace
}  // namespace sorbel

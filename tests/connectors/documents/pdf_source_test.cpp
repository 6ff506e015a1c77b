// The PDF source: page rows from documents written here byte by byte (texts, Info strings,
// inherited and missing media boxes), folders and upstream relations as the list of documents,
// the skip mode, and documents fetched over HTTP from a loopback server.

#include <gtest/gtest.h>

#include <httplib.h>

#include <functional>
#include <thread>

#include "engine/connectors/documents/pdf_source.h"
#include "tests/connectors/documents/documents_test_support.h"
#include "tests/connectors/documents/pdf_fixture.h"

namespace sorbel {
namespace {

using namespace documents_testing;
using pdf_fixture::pdf_from_objects;
using pdf_fixture::text_pdf;

// A page under `levels` Pages nodes below the root, which alone has a MediaBox (200 x 100).
std::string chained_box_pdf(int levels) {
  std::vector<std::string> bodies{"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] >>"};
  for (int i = 0; i < levels; ++i) {
    const int self = static_cast<int>(bodies.size()) + 1;
    bodies.push_back("<< /Type /Pages /Parent " + std::to_string(self - 1) + " 0 R /Kids [" +
                     std::to_string(self + 1) + " 0 R] /Count 1 >>");
  }
  const int page = static_cast<int>(bodies.size()) + 1;
  bodies.push_back("<< /Type /Page /Parent " + std::to_string(page - 1) + " 0 R /Contents " + std::to_string(page + 1) + " 0 R >>");
  bodies.push_back(pdf_fixture::content_stream(""));
  return pdf_from_objects(bodies);
}

Json pdf_settings(const std::string& path, const std::string& on_error = "fail") {
  return Json{{"node_id", "pages"}, {"path", path}, {"input", Json::object()}, {"onError", on_error},
              {"columns", nullptr}, {"concurrency", 1}, {"recursive", false}};
}

Json upstream_settings(const std::string& relation, const std::string& on_error = "fail") {
  Json s = pdf_settings("", on_error);
  s["input"] = Json{{"uriColumn", "uri"}, {"shaColumn", "sha256"}, {"carryColumns", Json::array({"owner", "missing"})},
                    {"inputRelation", relation}, {"remote", Json::object()}};
  return s;
}

class PdfSource : public testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path p = run_.dir() / name;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p.string();
  }
  StageRun run_;
};

TEST_F(PdfSource, PageRowsCarryTextLayerSizeAndDecodedMetadata) {
  const std::string doc = file("doc.pdf", text_pdf({"Hello page one", "", "Third"},
                                                   "<< /Title <FEFF00480069> /Author (Caf\351) /Producer (p) "
                                                   "/CreationDate (D:20240101120000Z) /Creator 7 >>"));
  auto r = run_.call("run_pdf_source", pdf_settings(doc), "pages");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pdf: materialized 3 page(s) from 1 document(s)");
  Json rows = run_.rows("SELECT document_id = document_uri AS same, source_sha256, page_number, has_text_layer, "
                        "trim(text, chr(10) || ' ') AS text, width, height FROM pages ORDER BY page_number");
  EXPECT_EQ(rows, Json::parse(R"([
    {"same":true,"source_sha256":null,"page_number":1,"has_text_layer":true,"text":"Hello page one","width":612.0,"height":792.0},
    {"same":true,"source_sha256":null,"page_number":2,"has_text_layer":false,"text":"","width":612.0,"height":792.0},
    {"same":true,"source_sha256":null,"page_number":3,"has_text_layer":true,"text":"Third","width":612.0,"height":792.0}])"))
      << rows.dump();
  // UTF-16 with a byte-order mark and PDFDocEncoding are decoded; a number is no text entry.
  EXPECT_EQ(run_.rows("SELECT DISTINCT to_json(metadata)::VARCHAR AS m FROM pages"),
            Json::parse(R"([{"m":"{\"title\":\"Hi\",\"author\":\"Café\",\"producer\":\"p\",\"created\":\"D:20240101120000Z\",\"page_count\":3}"}])"));
}

TEST_F(PdfSource, MediaBoxesAreInheritedUpToSixteenDictionariesAndNormalised) {
  struct Case {
    std::string bytes;
    const char* size;
  } cases[] = {
      {chained_box_pdf(1), R"([{"width":200.0,"height":100.0}])"},   // from the grandparent
      {chained_box_pdf(14), R"([{"width":200.0,"height":100.0}])"},  // the 16th dictionary
      {chained_box_pdf(15), R"([{"width":null,"height":null}])"},    // the 17th: not looked at
      {pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 792 612 0] >>"}),
       R"([{"width":612.0,"height":792.0}])"},
      {pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612] >>"}),
       R"([{"width":null,"height":null}])"},
  };
  for (const Case& c : cases) {
    const std::string doc = file("box.pdf", c.bytes);
    auto r = run_.call("run_pdf_source", pdf_settings(doc), "pages");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(run_.rows("SELECT width, height FROM pages"), Json::parse(c.size)) << c.bytes;
    EXPECT_EQ(run_.rows("SELECT to_json(metadata)::VARCHAR AS m FROM pages"), Json::parse(R"([{"m":"{\"page_count\":1}"}])"));
  }
}

TEST_F(PdfSource, FoldersGiveTheirPdfFilesInPathOrder) {
  const std::string folder = (run_.dir() / "docs").string();
  file("docs/b.pdf", text_pdf({"bee"}));
  file("docs/a.PDF", text_pdf({"ay"}));
  file("docs/notes.txt", "not a pdf");
  file("docs/sub/c.pdf", text_pdf({"sea"}));
  Json s = pdf_settings(folder);
  ASSERT_TRUE(run_.call("run_pdf_source", s, "pages"));
  EXPECT_EQ(run_.rows("SELECT trim(text, chr(10) || ' ') AS t FROM pages"), Json::parse(R"([{"t":"ay"},{"t":"bee"}])"));
  s["recursive"] = true;
  ASSERT_TRUE(run_.call("run_pdf_source", s, "pages"));
  EXPECT_EQ(run_.rows("SELECT trim(text, chr(10) || ' ') AS t FROM pages"), Json::parse(R"([{"t":"ay"},{"t":"bee"},{"t":"sea"}])"));
  // A file named directly is read whatever its extension.
  const std::string odd = file("scan.bin", text_pdf({"odd"}));
  ASSERT_TRUE(run_.call("run_pdf_source", pdf_settings(odd), "pages"));
  EXPECT_EQ(run_.rows("SELECT trim(text, chr(10) || ' ') AS t FROM pages"), Json::parse(R"([{"t":"odd"}])"));

  const std::string empty = (run_.dir() / "empty").string();
  fs::create_directories(empty);
  EXPECT_EQ(error_text(run_.call("run_pdf_source", pdf_settings(empty), "pages")),
            "config: pdf: no .pdf files at " + empty);
}

// The folder is judged before the run; a document in it that is a link leading out of it is
// refused, one that leads to a file inside it is read.
TEST_F(PdfSource, AFolderDocumentThatLinksOutOfTheFolderIsNotRead) {
  const std::string folder = (run_.dir() / "docs").string();
  file("docs/a.pdf", text_pdf({"ay"}));
  const std::string elsewhere = file("elsewhere/secret.pdf", text_pdf({"secret"}));
  fs::create_symlink(elsewhere, run_.dir() / "docs" / "b.pdf");
  EXPECT_EQ(error_text(run_.call("run_pdf_source", pdf_settings(folder), "pages")),
            "config: pdf: " + folder + "/b.pdf is a link that leads out of " + folder + ", so it is not read");

  fs::remove(run_.dir() / "docs" / "b.pdf");
  fs::create_symlink("a.pdf", run_.dir() / "docs" / "b.pdf");
  ASSERT_TRUE(run_.call("run_pdf_source", pdf_settings(folder), "pages"));
  EXPECT_EQ(run_.rows("SELECT trim(text, chr(10) || ' ') AS t FROM pages"), Json::parse(R"([{"t":"ay"},{"t":"ay"}])"));
}

TEST_F(PdfSource, UnreadableDocumentsFailOrAreSkipped) {
  const std::string folder = (run_.dir() / "mixed").string();
  for (const char* name : {"1.pdf", "3.pdf", "5.pdf"}) file(std::string("mixed/") + name, text_pdf({name}));
  file("mixed/2.pdf", "this is no PDF");
  file("mixed/4.pdf", "%PDF-1.4\ntruncated");
  auto failed = run_.call("run_pdf_source", pdf_settings(folder), "pages");
  EXPECT_TRUE(error_text(failed).starts_with("query: pdf: open " + folder + "/2.pdf: ")) << error_text(failed);

  testing::internal::CaptureStderr();
  auto skipped = run_.call("run_pdf_source", pdf_settings(folder, "skip"), "pages");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(*skipped, "pdf: materialized 3 page(s) from 3 document(s) (2 skipped as unreadable)");
  EXPECT_NE(err.find("sorbel: pdf: skipping " + folder + "/2.pdf: "), std::string::npos) << err;
  EXPECT_NE(err.find("sorbel: pdf: skipping " + folder + "/4.pdf: "), std::string::npos) << err;

  // Every document skipped: no rows, so only a declared schema can type the table.
  const std::string bad = file("only/bad.pdf", "nope");
  testing::internal::CaptureStderr();
  auto none = run_.call("run_pdf_source", pdf_settings(bad, "skip"), "pages");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error_text(none), "query: pages: query returned 0 records and no schema is declared to type an empty result");
  Json declared = pdf_settings(bad, "skip");
  declared["columns"] = Json::parse(R"([{"name":"page_number","type":"int64"},{"name":"text","type":"string"}])");
  testing::internal::CaptureStderr();
  auto typed = run_.call("run_pdf_source", declared, "pages");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(run_.rows("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'pages' ORDER BY ordinal_position"),
            Json::parse(R"([{"column_name":"page_number","data_type":"BIGINT"},{"column_name":"text","data_type":"VARCHAR"}])"));
}

// Pages "one", "two", "three" as text_pdf writes them, with `damage` applied to the object
// bodies first: objects 4, 6 and 8 are the pages, 5, 7 and 9 their content streams.
std::string damaged_pdf(const std::function<void(std::vector<std::string>&)>& damage) {
  std::vector<std::string> bodies{"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 /MediaBox [0 0 612 792] >>",
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  for (const char* text : {"one", "two", "three"}) {
    const int page = static_cast<int>(bodies.size()) + 1;
    bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
                     " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    bodies.push_back(pdf_fixture::content_stream(text));
  }
  damage(bodies);
  return pdf_from_objects(bodies);
}

// Both PDF libraries repair what they can without a word: a page whose content is lost would
// read as a blank page, and a page-tree entry that is lost would move the texts of the later
// pages onto the wrong page numbers. Such a document fails naming its page, or is skipped with
// that note; repairs that lose nothing, and a page that has no content at all, still read.
TEST_F(PdfSource, APageThatCannotBeReadFailsItsDocumentOrIsSkippedNamingThePage) {
  struct Damage {
    const char* name;
    std::function<void(std::vector<std::string>&)> apply;
    std::size_t page;
    const char* reason;  // the start of what was wrong
  };
  const Damage cases[] = {
      {"content_not_inflatable",
       [](auto& b) { b[6] = "<< /Length 10 /Filter /FlateDecode >>\nstream\nxxxxxxxxxx\nendstream"; }, 2, ""},
      {"content_object_missing",
       [](auto& b) { b[5] = "<< /Type /Page /Parent 2 0 R /Contents 99 0 R /Resources << /Font << /F1 3 0 R >> >> >>"; },
       2, "error: xref num 99 not found"},
      {"content_not_a_stream", [](auto& b) { b[6] = "(not a stream)"; }, 2, "its content is not a stream"},
      {"page_object_missing",
       [](auto& b) { b[1] = "<< /Type /Pages /Kids [4 0 R 99 0 R 8 0 R] /Count 3 /MediaBox [0 0 612 792] >>"; }, 2,
       "the page object is missing or is not a dictionary"},
      {"page_tree_short_of_its_count",
       [](auto& b) { b[1] = "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 3 /MediaBox [0 0 612 792] >>"; }, 3,
       "the page tree holds 2 page(s) but the text extractor finds 3"},
  };
  for (const Damage& d : cases) {
    const std::string doc = file(std::string(d.name) + ".pdf", damaged_pdf(d.apply));
    const std::string what = "page " + std::to_string(d.page) + " of 3 cannot be read (" + d.reason;
    auto failed = run_.call("run_pdf_source", pdf_settings(doc), "pages");
    EXPECT_TRUE(error_text(failed).starts_with("query: pdf: " + doc + ": " + what)) << d.name << ": " << error_text(failed);
    EXPECT_NE(error_text(failed).find("no page of the document is landed"), std::string::npos) << error_text(failed);

    testing::internal::CaptureStderr();
    Json skip = pdf_settings(doc, "skip");
    skip["columns"] = Json::parse(R"([{"name":"page_number","type":"int64"}])");
    auto skipped = run_.call("run_pdf_source", skip, "pages");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(skipped) << d.name << ": " << skipped.error().display();
    EXPECT_EQ(*skipped, "pdf: materialized 0 page(s) from 0 document(s) (1 skipped as unreadable)") << d.name;
    EXPECT_NE(err.find("sorbel: pdf: skipping " + doc + ": " + what), std::string::npos) << d.name << ": " << err;
  }

  // A stream length the parser had to recover, and a page without content, lose nothing.
  const std::string repaired = file("repaired.pdf", damaged_pdf([](auto& b) {
    b[6] = "<< /Length 60 >>\nstream\nBT /F1 12 Tf 72 720 Td (two) Tj ET\nendstream";
    b[7] = "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> >>";
  }));
  auto r = run_.call("run_pdf_source", pdf_settings(repaired), "pages");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(run_.rows("SELECT page_number, trim(text, chr(10) || ' ') AS t FROM pages ORDER BY page_number"),
            Json::parse(R"([{"page_number":1,"t":"one"},{"page_number":2,"t":"two"},{"page_number":3,"t":""}])"));
}

TEST_F(PdfSource, UpstreamRowsNameDocumentsInBatchesAndCarryColumns) {
  std::string values;
  for (int i = 1; i <= 5; ++i) {
    const std::string doc = file("up/" + std::to_string(i) + ".pdf", text_pdf({"doc " + std::to_string(i)}));
    values += (i > 1 ? ", " : "") + std::string("('") + doc + "', 'o" + std::to_string(i) + "', " +
              (i == 2 ? "'   '" : "'h" + std::to_string(i) + "'") + ")";
  }
  run_.sql("CREATE TABLE listing AS SELECT * FROM (VALUES " + values + ") t(uri, owner, sha256)");
  testing_support::EnvOverride batch("SORBEL_ARTIFACT_BATCH", " 2 ");
  auto r = run_.call("run_pdf_source", upstream_settings("listing"), "pages");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pdf: materialized 5 page(s) from 5 document(s)");
  EXPECT_EQ(run_.rows("SELECT owner, missing, source_sha256, trim(text, chr(10) || ' ') AS t FROM pages"), Json::parse(R"([
    {"owner":"o1","missing":null,"source_sha256":"h1","t":"doc 1"},
    {"owner":"o2","missing":null,"source_sha256":null,"t":"doc 2"},
    {"owner":"o3","missing":null,"source_sha256":"h3","t":"doc 3"},
    {"owner":"o4","missing":null,"source_sha256":"h4","t":"doc 4"},
    {"owner":"o5","missing":null,"source_sha256":"h5","t":"doc 5"}])"));
  EXPECT_EQ(run_.rows("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name LIKE 'sorbel_artifacts_%'"),
            Json::parse(R"([{"n":0}])"));
}

TEST_F(PdfSource, UpstreamWithoutRowsOrWithoutUsableUrisDropsItsWorkTable) {
  run_.sql("CREATE TABLE nothing AS SELECT 'x' AS uri WHERE false");
  auto empty = run_.call("run_pdf_source", upstream_settings("nothing"), "pages");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "\x01unchanged\x01pdf: 0 documents to read");
  EXPECT_EQ(run_.rows("SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'pages'"),
            Json::parse(R"([{"n":9}])"));

  for (const char* bad_uri : {"42", "'  '", "NULL"}) {
    run_.sql(std::string("CREATE OR REPLACE TABLE bad AS SELECT ") + bad_uri + " AS uri");
    EXPECT_EQ(error_text(run_.call("run_pdf_source", upstream_settings("bad"), "pages")),
              "query: no 'uri' to read on an upstream row. Set the URI column to whichever column names the artifact.")
        << bad_uri;
    EXPECT_EQ(run_.rows("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'sorbel_artifacts_pages'"),
              Json::parse(R"([{"n":0}])"));
  }
}

TEST_F(PdfSource, RemoteDocumentsAreFetchedAndTheirSpoolCopiesRemoved) {
  const std::string body = text_pdf({"served"}, "<< /Title (Remote) >>");
  httplib::Server server;
  server.Get("/doc.pdf", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/pdf"); });
  server.Get("/gone.pdf", [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // One request per connection: the stage's agent keeps its connections open, and stop() would
  // otherwise wait out the server's keep-alive time.
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  run_.sql("CREATE TABLE listing AS SELECT * FROM (VALUES ('" + base + "/doc.pdf'), ('" + base + "/gone.pdf')) t(uri)");

  auto failed = run_.call("run_pdf_source", upstream_settings("listing"), "pages");
  EXPECT_TRUE(error_text(failed).find(base + "/gone.pdf") != std::string::npos) << error_text(failed);
  testing::internal::CaptureStderr();
  auto r = run_.call("run_pdf_source", upstream_settings("listing", "skip"), "pages");
  testing::internal::GetCapturedStderr();
  server.stop();
  serving.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pdf: materialized 1 page(s) from 1 document(s) (1 skipped as unreadable)");
  EXPECT_EQ(run_.rows("SELECT document_uri, trim(text, chr(10) || ' ') AS t, metadata.title AS title FROM pages"),
            Json::array({Json{{"document_uri", base + "/doc.pdf"}, {"t", "served"}, {"title", "Remote"}}}));
  for (const auto& entry : fs::directory_iterator(run_.dir()))
    EXPECT_EQ(entry.path().filename().string().find("sorbel_input_"), std::string::npos) << entry.path();
}

TEST_F(PdfSource, ACancelStopsTheReaderAndTheStage) {
  const std::string doc = file("c.pdf", text_pdf({"never read"}));
  std::atomic<bool> cancel{true};
  auto read = read_pdf_document(doc, &cancel);
  EXPECT_EQ(read ? std::string("read") : read.error().display(), "cancelled");
  run_.ctx().cancel->store(true);
  EXPECT_EQ(error_text(run_.call("run_pdf_source", pdf_settings(doc), "pages")), "cancelled");
}

TEST_F(PdfSource, AReaderThatDiesOrHangsFailsOneDocumentAndACancelKillsIt) {
  const std::string doc = file("d.pdf", text_pdf({"x"}));
  // Dies after the structure, before the texts: proof of a whole reading is missing.
  const fs::path dies = testing_support::write_script(
      run_.dir() / "dies.sh",
      "printf '%s\\n' '{\"pages\":1,\"metadata\":{\"page_count\":1},\"boxes\":[null]}'\nkill -SEGV $$\n");
  auto died = read_pdf_document(doc, nullptr, dies);
  ASSERT_TRUE(died) << died.error().display();
  ASSERT_FALSE(*died);
  EXPECT_EQ(died->error().kind, PdfReadFailure::Kind::Broken);
  EXPECT_EQ(died->error().message, "the PDF reader was killed by signal 11");
  // Both lines but a failed exit is no success either.
  const fs::path fails = testing_support::write_script(
      run_.dir() / "fails.sh",
      "printf '%s\\n' '{\"pages\":0,\"metadata\":{\"page_count\":0},\"boxes\":[]}' '{\"texts\":[]}'\nexit 3\n");
  auto failed = read_pdf_document(doc, nullptr, fails);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message, "the PDF reader exited with status 3");

  // A hanging reader is killed, with what it started, once the run is cancelled.
  const fs::path hangs = testing_support::write_script(run_.dir() / "hangs.sh", "echo $$ > \"$0.pid\"\nsleep 60\n");
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    for (int i = 0; i < 300 && !fs::exists(hangs.string() + ".pid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = read_pdf_document(doc, &cancel, hangs);
  stopper.join();
  EXPECT_EQ(cancelled ? std::string("read") : cancelled.error().display(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t pid = std::stoi(read_file(hangs.string() + ".pid"));
  EXPECT_TRUE(testing_support::process_gone_soon(pid));
}

}  // namespace
}  // namespace sorbel

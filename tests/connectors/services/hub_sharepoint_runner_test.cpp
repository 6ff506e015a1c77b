// The Hugging Face sink and the SharePoint source through the real sorbel-runner: a CSV file
// pushed to a scripted loopback Hub (SORBEL_HF_ENDPOINT points the runner at it), and a SharePoint
// list read into a CSV file from the stand-in site of sharepoint_fake.h, which signs the runner
// in with NTLM. No Hub or SharePoint server is packaged here. Neither secret may show in what the
// runner prints or leaves in the workspace.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

#include "engine/base/base64_text.h"
#include "engine/base/json/value.h"
#include "tests/connectors/services/sharepoint_fake.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using services_testing::SharePointFake;
using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

// Whether any file of the workspace but the pipeline itself holds `secret`.
bool hub_sp_workspace_holds(const fs::path& dir, std::string_view secret) {
  // The tests write the secret into p.json themselves, so scanning that file would report a leak
  // on every run. The check compares the bare file name, so a p.json in a subfolder is skipped as
  // well. Everything else counts, including output files and logs at any depth.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "p.json" &&
        read_text(entry.path()).find(secret) != std::string::npos)
      return true;
  return false;
}

TEST(HubSharePointRunner, PushesACsvFileToTheHub) {
  ScriptedHttpPeer hub([](const ScriptedRequest& r) {
    // Answering "regular" keeps the push on the inline path, with the Parquet bytes inside the
    // commit body. Every other request gets an empty JSON object with status 200, which is enough
    // for the create and commit steps.
    if (r.path.find("/preupload/") != std::string::npos)
      return ScriptedReply{.body = R"({"files":[{"path":"exports/orders.parquet","uploadMode":"regular"}]})"};
    return ScriptedReply{.status = 200, .body = "{}"};
  });
  TempDir dir;
  write_text(dir.path() / "orders.csv", "id,item\n1,pen\n2,ink\n");
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"in","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"orders.csv"}}},
    {"id":"hf","position":{"x":1,"y":0},"data":{"label":"Hub","componentId":"snk.huggingface",
     "properties":{"repo":"hf://datasets/acme/orders","token":"hf_e2e_secret","path":"/exports/orders.parquet"}}}],
   "edges":[{"id":"e1","source":"in","target":"hf"}]})");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_HF_ENDPOINT", hub.base_url()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("huggingface: pushed exports/orders.parquet ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" bytes) to acme/orders @ main"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("hf_e2e_secret"), std::string::npos);
  EXPECT_FALSE(hub_sp_workspace_holds(dir.path(), "hf_e2e_secret"));

  const auto requests = hub.requests();
  // Fatal, because the lines below index requests[2], the commit that follows create and
  // preupload.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/api/datasets/acme/orders/commit/main");
  const std::string& commit = requests[2].body;
  // The commit body is one JSON document per line, with the header first. Cutting after the first
  // line feed leaves the file line, and the parser accepts its trailing line feed as white space.
  const Json file = Json::parse(commit.substr(commit.find('\n') + 1));
  EXPECT_EQ(file["value"]["path"], "exports/orders.parquet");
  auto parquet = decode_base64(file["value"]["content"].get<std::string>());
  ASSERT_TRUE(parquet);
  write_text(dir.path() / "pushed.parquet", *parquet);
  // Reading the decoded bytes back with DuckDB proves that they form a complete Parquet file. The
  // ORDER BY is needed because a plain SELECT promises no row order.
  auto rows = run_program(duckdb_bin(), {"-json", "-c", "SELECT * FROM 'pushed.parquet' ORDER BY id"}, dir.path());
  ASSERT_EQ(rows.code, 0) << rows.err;
  EXPECT_EQ(Json::parse(rows.out), Json::parse(R"([{"id":1,"item":"pen"},{"id":2,"item":"ink"}])"));
}

TEST(HubSharePointRunner, ReadsASharePointListIntoACsvFile) {
  // The next link needs the site's address, which exists only once the fake is built. The handler
  // therefore captures this string by reference, and it is filled in before the runner starts.
  std::string next;
  SharePointFake site("CORP", "svc-reports", "sp-e2e-secret", [&](const ScriptedRequest& r) {
    if (r.query.find("skiptoken") != std::string::npos)
      return ScriptedReply{.body = R"({"value":[{"Id":3,"Title":"O'Brien"}]})"};
    Json page{{"value", {{{"Id", 1}, {"Title", "Ann"}}, {{"Id", 2}, {"Title", "Bob"}}}}, {"odata.nextLink", next}};
    return ScriptedReply{.body = page.dump()};
  });
  // The token's own = and & are percent-encoded, so the whole of it stays one query parameter,
  // apart from the $top that follows.
  next = site.site_url() + "/_api/web/lists/GetByTitle('People')/items?$skiptoken=Paged%3DTRUE%26p_ID%3D2&$top=2";
  TempDir dir;
  // The site URL is passed with a trailing slash, and the first target checked below has no
  // doubled slash. The two backslashes in the raw string are a JSON escape for the single one
  // between domain and user.
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"people","position":{"x":0,"y":0},"data":{"label":"People","componentId":"src.sharepoint",
     "properties":{"siteUrl":")" + site.site_url() + R"(/","username":"CORP\\svc-reports","password":"sp-e2e-secret",
                   "listName":"People","pageSize":2}}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"people","target":"out"}]})");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Page one brings Ids 1 and 2 and a link, page two brings Id 3 and no link, which ends the read
  // at 3 items in 2 pages.
  EXPECT_NE(r.out.find("sharepoint: read 3 items of list \"People\" in 2 page(s) into people"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "Id,Title\n1,Ann\n2,Bob\n3,O'Brien\n");
  EXPECT_EQ((r.out + r.err).find("sp-e2e-secret"), std::string::npos);
  EXPECT_FALSE(hub_sp_workspace_holds(dir.path(), "sp-e2e-secret"));
  const auto served = site.served();
  ASSERT_EQ(served.size(), 2u);
  // The $top=2 comes from the node's pageSize.
  EXPECT_EQ(served[0].target, "/sites/team/_api/web/lists/GetByTitle('People')/items?$top=2");
}

}  // namespace
}  // namespace sorbel::e2e

// The Hugging Face dataset sink against a scripted loopback Hub (tests/support/
// scripted_http_peer.h; no Hub server is packaged here), reached through SORBEL_HF_ENDPOINT: a
// regular commit that carries the Parquet file inline, an LFS upload (batch endpoint, upload,
// commit NDJSON), an object the Hub already holds, every failure step, and the encoding of the
// repository and revision into the request paths.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

#include "engine/base/base64_text.h"
#include "engine/base/sha256.h"
#include "tests/connectors/services/services_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel::services_testing {
namespace {

// The settings carry this token, and the tests search for it in Authorization headers and error
// messages.
constexpr std::string_view kToken = "hf_secret_tok";

// A Hub whose answer to each step the test sets; steps it does not set answer success.
struct HubFake {
  // An unset function means the default answer for its step, so a test assigns only the steps it
  // wants to change.
  std::function<ScriptedReply(const ScriptedRequest&)> create, preupload, batch, upload, commit;
  // The handler captures this, so a HubFake must stay where it was built and not be copied or
  // moved. The peer is declared after the functions, so they exist before it can call them and are
  // destroyed only after it.
  ScriptedHttpPeer peer{[this](const ScriptedRequest& r) { return answer(r); }};

  // Routes are told apart by path alone, and a path that matches none gets a 404. A request sent
  // to a wrong address therefore shows up as a failed step instead of passing unnoticed.
  ScriptedReply answer(const ScriptedRequest& r) {
    auto pick = [&](const std::function<ScriptedReply(const ScriptedRequest&)>& f, ScriptedReply fallback) {
      return f ? f(r) : fallback;
    };
    if (r.path == "/api/repos/create") return pick(create, {.status = 200, .body = R"({"url":"x"})"});
    if (r.path.find("/preupload/") != std::string::npos)
      return pick(preupload, {.body = R"({"files":[{"path":"data/train.parquet","uploadMode":"regular"}]})"});
    // The default object has no actions, which is how the Hub says that it already holds the
    // content. A test that wants an upload must supply an upload action with an href.
    if (r.path.ends_with("/info/lfs/objects/batch")) return pick(batch, {.body = R"({"objects":[{}]})"});
    // The sink can learn this path only from the href in a batch answer, so a request here shows
    // that the href was followed.
    if (r.path.starts_with("/lfs-store/")) return pick(upload, {.status = 200, .body = ""});
    if (r.path.find("/commit/") != std::string::npos) return pick(commit, {.body = R"({"commitOid":"c0ffee"})"});
    return {.status = 404, .body = "no such route"};
  }
  std::string base() const { return peer.base_url(); }
};

// The relation must match the table that hub_fill_upstream creates, and the path matches the one
// in the default preupload answer. The private flag and the commit message reappear in the create
// and commit bodies that the tests compare.
Json hub_settings(std::string repo = "acme/orders", std::string revision = "main") {
  return Json{{"relation", "up"},  {"repo", repo},   {"path", "data/train.parquet"}, {"revision", revision},
              {"token", kToken},   {"commit_message", "Add data/train.parquet"},      {"private", true}};
}

void hub_fill_upstream(StageRun& run) {
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a'), (2, 'b')) t(id, name)");
}

// Staging files are recognised by their name prefix, and only directly inside the run's folder,
// not in subfolders. The tests call this after failed pushes too, since cleanup must not depend on
// success.
bool hub_leaves_no_staging(const StageRun& run) {
  for (const auto& entry : fs::directory_iterator(run.dir()))
    if (entry.path().filename().string().starts_with("sorbel-hf-")) return false;
  return true;
}

// Splits NDJSON so that a missing final line feed stays visible. "a\nb\n" gives "a" and "b", while
// "a\nb" gives "a" and "b<no line feed>", which no expected line equals. An empty text gives no
// lines.
std::vector<std::string> hub_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(text.substr(at) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(HubSink, ARegularCommitCarriesTheParquetFileInline) {
  HubFake hub;
  testing_util::ScopedEnv endpoint("SORBEL_HF_ENDPOINT", hub.base());
  StageRun run;
  hub_fill_upstream(run);
  // The revision holds a space to show its two forms: dev%20branch in the request paths and plain
  // "dev branch" in the success message.
  auto r = run.call("run_huggingface_sink", hub_settings("acme/orders", "dev branch"), "push");
  ASSERT_TRUE(r) << error_text(r);

  const auto requests = hub.peer.requests();
  ASSERT_EQ(requests.size(), 3u);  // no LFS request in regular mode
  // In regular mode every request goes to the Hub itself, so each one must carry the token. The
  // LFS upload in the next test is the exception.
  for (const auto& q : requests) EXPECT_EQ(q.header("Authorization"), "Bearer " + std::string(kToken)) << q.target;
  EXPECT_EQ(requests[0].target, "/api/repos/create");
  // The repository is split at its slash into organization "acme" and name "orders". The body is
  // compared as text, so the order of the keys matters too.
  EXPECT_EQ(requests[0].body, R"({"type":"dataset","name":"orders","organization":"acme","private":true})");
  EXPECT_EQ(requests[1].target, "/api/datasets/acme/orders/preupload/dev%20branch");
  EXPECT_EQ(requests[2].target, "/api/datasets/acme/orders/commit/dev%20branch");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/x-ndjson");

  const auto lines = hub_lines_of(requests[2].body);
  // One header line and one file line, both ended by a line feed. An unterminated last line would
  // still count here but would keep its marker and fail to parse below.
  ASSERT_EQ(lines.size(), 2u) << requests[2].body;
  EXPECT_EQ(lines[0], R"({"key":"header","value":{"summary":"Add data/train.parquet","description":""}})");
  const Json file = Json::parse(lines[1]);
  EXPECT_EQ(file["key"], "file");
  EXPECT_EQ(file["value"]["path"], "data/train.parquet");
  EXPECT_EQ(file["value"]["encoding"], "base64");
  auto bytes = decode_base64(file["value"]["content"].get<std::string>());
  ASSERT_TRUE(bytes);

  // The preupload described this very file, and the file holds the upstream rows.
  const Json preupload = Json::parse(requests[1].body);
  EXPECT_EQ(preupload["files"][0]["size"], bytes->size());
  // The sample is the base64 of the file's first 512 bytes, and substr simply returns the whole
  // file if it is shorter. Comparing size and sample with the committed bytes ties the preupload
  // to the same file.
  EXPECT_EQ(preupload["files"][0]["sample"], encode_base64(bytes->substr(0, 512)));
  EXPECT_EQ(*r, fmt::format("huggingface: pushed data/train.parquet ({} bytes) to acme/orders @ dev branch", bytes->size()));
  write_file(run.dir() / "pushed.parquet", *bytes);
  // DuckDB opens the decoded bytes as Parquet, so this checks the rows themselves and not just
  // that some bytes arrived.
  EXPECT_EQ(run.rows("SELECT * FROM '" + (run.dir() / "pushed.parquet").string() + "' ORDER BY id"),
            Json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])"));
  EXPECT_TRUE(hub_leaves_no_staging(run));
}

TEST(HubSink, AnLfsUploadGoesToTheBatchHrefWithItsHeadersAndWithoutTheToken) {
  HubFake hub;
  hub.preupload = [](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"files":[{"path":"data/train.parquet","uploadMode":"lfs"}]})"};
  };
  // The answer echoes the oid and size it was asked about and points the upload back at this same
  // peer. It captures the fake by reference because the href needs the peer's base URL.
  hub.batch = [&](const ScriptedRequest& q) {
    const Json asked = Json::parse(q.body)["objects"][0];
    // Count is deliberately a number and not a string. Only string header values are passed on, so
    // X-Upload-Token reaches the upload and Count does not.
    Json upload{{"href", hub.base() + "/lfs-store/obj?sig=1"}, {"header", {{"X-Upload-Token", "u1"}, {"Count", 5}}}};
    Json object{{"oid", asked["oid"]}, {"size", asked["size"]}, {"actions", {{"upload", upload}}}};
    Json body = Json::object();
    body["objects"] = Json::array({object});
    return ScriptedReply{.body = body.dump(), .content_type = "application/vnd.git-lfs+json"};
  };
  // The endpoint ends in a slash here, and the batch target checked below must still begin with a
  // single one.
  testing_util::ScopedEnv endpoint("SORBEL_HF_ENDPOINT", hub.base() + "/");
  StageRun run;
  hub_fill_upstream(run);
  auto r = run.call("run_huggingface_sink", hub_settings(), "push");
  ASSERT_TRUE(r) << error_text(r);

  const auto q = hub.peer.requests();
  // Create, preupload, batch, upload and commit, in that order. The count is fatal because the
  // references below index into the list.
  ASSERT_EQ(q.size(), 5u);
  const ScriptedRequest& batch = q[2];
  const ScriptedRequest& put = q[3];
  const ScriptedRequest& commit = q[4];
  EXPECT_EQ(batch.method, "POST");
  EXPECT_EQ(batch.target, "/datasets/acme/orders.git/info/lfs/objects/batch");
  EXPECT_EQ(batch.header("Accept"), "application/vnd.git-lfs+json");
  EXPECT_EQ(batch.header("Content-Type"), "application/vnd.git-lfs+json");
  // The hash and size are taken from the bytes that the peer received. The batch request before
  // the upload and the commit after it must both match them, so the file may not change between
  // those steps.
  const std::string oid = sha256_hex(put.body);
  const std::size_t size = put.body.size();
  // The doubled braces are fmt escapes for single ones, and only the two {} are filled in.
  EXPECT_EQ(batch.body, fmt::format(R"({{"operation":"upload","transfers":["basic"],"objects":[{{"oid":"{}","size":{}}}],)"
                                    R"("hash_algo":"sha256"}})",
                                    oid, size));

  EXPECT_EQ(put.method, "PUT");
  // The query of the href has to survive, because a presigned upload address carries its signature
  // there.
  EXPECT_EQ(put.target, "/lfs-store/obj?sig=1");
  EXPECT_EQ(put.header("X-Upload-Token"), "u1");
  EXPECT_EQ(put.header("Count"), std::nullopt);
  // The href may lead to a storage host other than the Hub, so the Hub token must not travel with
  // the upload.
  EXPECT_EQ(put.header("Authorization"), std::nullopt);
  // A Parquet file begins and ends with the four bytes PAR1, so finding both rules out a truncated
  // or wrapped body.
  EXPECT_TRUE(put.body.starts_with("PAR1") && put.body.ends_with("PAR1"));

  // In LFS mode the commit names the file by hash and size under the key lfsFile and carries no
  // content. Both lines end in a line feed, the last one included.
  EXPECT_EQ(commit.body,
            R"({"key":"header","value":{"summary":"Add data/train.parquet","description":""}})"
            "\n" +
                fmt::format(R"({{"key":"lfsFile","value":{{"path":"data/train.parquet","algo":"sha256","oid":"{}","size":{}}}}})",
                            oid, size) +
                "\n");
  EXPECT_TRUE(hub_leaves_no_staging(run));
}

TEST(HubSink, AnExistingRepositoryAndAnObjectTheHubHoldsSkipTheirSteps) {
  HubFake hub;
  // A 409 from the create step means that the repository is already there, so the push goes on.
  // The failure cases below show a 500 from the same step ending it.
  hub.create = [](const ScriptedRequest&) { return ScriptedReply{.status = 409, .body = R"({"error":"exists"})"}; };
  hub.preupload = [](const ScriptedRequest&) { return ScriptedReply{.body = "{}"}; };  // no files: LFS
  testing_util::ScopedEnv endpoint("SORBEL_HF_ENDPOINT", hub.base());
  StageRun run;
  hub_fill_upstream(run);
  auto r = run.call("run_huggingface_sink", hub_settings(), "push");
  ASSERT_TRUE(r) << error_text(r);
  const auto q = hub.peer.requests();
  ASSERT_EQ(q.size(), 4u);  // create, preupload, batch, commit: no upload
  EXPECT_NE(q[3].body.find(R"("key":"lfsFile")"), std::string::npos);
}

TEST(HubSink, TheRepositoryAndRevisionArePercentEncodedIntoThePaths) {
  HubFake hub;
  testing_util::ScopedEnv endpoint("SORBEL_HF_ENDPOINT", hub.base());
  StageRun run;
  hub_fill_upstream(run);
  struct Case {
    std::string repo, revision, preupload;
  };
  // The first slash of the repository separates owner and name, and everything else is encoded. A
  // slash in the revision becomes %2F, so refs/pr/1 stays one path segment. A segment of two dots
  // becomes %2E%2E so that it cannot climb the path, while the dot in a.b stays as it is. The ?
  // and # of the last case are encoded so that they start no query or fragment.
  const Case cases[] = {{"a.b/c d", "refs/pr/1", "/api/datasets/a.b/c%20d/preupload/refs%2Fpr%2F1"},
                        {"../evil", "..", "/api/datasets/%2E%2E/evil/preupload/%2E%2E"},
                        {"o/n?x=1#f", "main", "/api/datasets/o/n%3Fx%3D1%23f/preupload/main"}};
  for (const Case& c : cases) {
    // Without this, index 1 would still be the preupload of the first case.
    hub.peer.clear();
    auto r = run.call("run_huggingface_sink", hub_settings(c.repo, c.revision), "push");
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_GE(hub.peer.requests().size(), 2u);
    EXPECT_EQ(hub.peer.requests()[1].target, c.preupload) << c.repo;
  }
}

struct HubFailureCase {
  std::string_view name;
  // Sets the fake's answers for the case. It runs before the sink is called, and any step it
  // leaves alone keeps its success answer.
  std::function<void(HubFake&)> arrange;
  // Only the start of the error message is compared, because some messages end in the JSON
  // parser's own words.
  std::string message;  // "{base}" stands for the Hub's base URL
  // Counts the failing request too: a refused create gives 1 and a refused upload gives 4. A
  // higher number would mean that the sink went on after the failure.
  std::size_t requests;
};

class HubFailures : public testing::TestWithParam<HubFailureCase> {};

TEST_P(HubFailures, StopAtTheirStepAndNameIt) {
  const HubFailureCase& c = GetParam();
  HubFake hub;
  c.arrange(hub);
  testing_util::ScopedEnv endpoint("SORBEL_HF_ENDPOINT", hub.base());
  StageRun run;
  hub_fill_upstream(run);
  auto r = run.call("run_huggingface_sink", hub_settings(), "push");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  std::string expected = c.message;
  // The base URL is known only once the peer is running, so the table holds a placeholder. Six is
  // the length of "{base}", and only its first occurrence is replaced.
  if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, hub.base());
  EXPECT_TRUE(r.error().message().starts_with(expected)) << r.error().message();
  // This matters most for the case whose answer repeats the Authorization header, since the sink
  // quotes response bodies in its errors.
  EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
  EXPECT_EQ(hub.peer.requests().size(), c.requests);
  EXPECT_TRUE(hub_leaves_no_staging(run));
}

// Shared by the cases that fail in the batch or upload step. The default preupload answer is
// regular, which would skip both and let the push succeed.
ScriptedReply hub_lfs_mode(const ScriptedRequest&) { return {.body = R"({"files":[{"uploadMode":"lfs"}]})"}; }

INSTANTIATE_TEST_SUITE_P(
    Steps, HubFailures,
    testing::Values(
        HubFailureCase{"create_refused",
                       [](HubFake& h) { h.create = [](auto&) { return ScriptedReply{.status = 500, .body = R"({"error":"boom"})"}; }; },
                       R"(huggingface: create repo failed (500): {"error":"boom"})", 1},
        HubFailureCase{"preupload_echoes_the_token",
                       [](HubFake& h) {
                         h.preupload = [](const ScriptedRequest& q) {
                           // The body sends the received Authorization header back, as a careless
                           // server might. The expected message keeps the body but shows the token
                           // as ***.
                           return ScriptedReply{.status = 401, .body = "bad credentials: " + *q.header("Authorization")};
                         };
                       },
                       "huggingface: preupload: HTTP 401 from {base}/api/datasets/acme/orders/preupload/main: bad "
                       "credentials: Bearer ***",
                       2},
        HubFailureCase{"preupload_not_json",
                       [](HubFake& h) { h.preupload = [](auto&) { return ScriptedReply{.body = "<html>"}; }; },
                       "huggingface: preupload response: ", 2},
        HubFailureCase{"batch_not_json",
                       [](HubFake& h) {
                         h.preupload = hub_lfs_mode;
                         h.batch = [](auto&) { return ScriptedReply{.body = "nope"}; };
                       },
                       "huggingface: lfs batch response: ", 3},
        HubFailureCase{"batch_without_objects",
                       [](HubFake& h) {
                         h.preupload = hub_lfs_mode;
                         // An empty list is an error, unlike a listed object without actions,
                         // which counts as already stored. Taking both as stored would commit a
                         // pointer to content that the Hub may lack.
                         h.batch = [](auto&) { return ScriptedReply{.body = R"({"objects":[]})"}; };
                       },
                       "huggingface: lfs batch response: the answer lists no object", 3},
        HubFailureCase{"object_refused",
                       [](HubFake& h) {
                         h.preupload = hub_lfs_mode;
                         // The HTTP status is a success and the refusal sits inside the object, so
                         // checking the status alone would miss it.
                         h.batch = [](auto&) {
                           return ScriptedReply{.body = R"({"objects":[{"error":{"code":422,"message":"bad size"}}]})"};
                         };
                       },
                       "huggingface: lfs batch: the Hub refused the object (422): bad size", 3},
        HubFailureCase{"href_missing",
                       [](HubFake& h) {
                         h.preupload = hub_lfs_mode;
                         // An upload action is present, so the Hub wants the content, but there is
                         // no address to send it to. This must fail instead of passing as an
                         // object already held.
                         h.batch = [](auto&) {
                           return ScriptedReply{.body = R"({"objects":[{"actions":{"upload":{"header":{}}}}]})"};
                         };
                       },
                       "huggingface: lfs upload href missing", 3},
        HubFailureCase{"upload_refused",
                       [](HubFake& h) {
                         h.preupload = hub_lfs_mode;
                         // The reference is to the test's own HubFake, which outlives the call,
                         // and the base URL is read when the batch request arrives.
                         h.batch = [&h](auto&) {
                           Json object = Json::object();
                           object["actions"]["upload"]["href"] = h.base() + "/lfs-store/x";
                           Json body = Json::object();
                           body["objects"] = Json::array({object});
                           return ScriptedReply{.body = body.dump()};
                         };
                         // The push stops after create, preupload, batch and upload. No commit
                         // follows, so the repository does not come to name an object that was not
                         // stored.
                         h.upload = [](auto&) { return ScriptedReply{.status = 403, .body = "denied"}; };
                       },
                       "huggingface: lfs upload: HTTP 403 from {base}/lfs-store/x: denied", 4},
        HubFailureCase{"commit_refused",
                       [](HubFake& h) { h.commit = [](auto&) { return ScriptedReply{.status = 412, .body = "stale"}; }; },
                       "huggingface: commit: HTTP 412 from {base}/api/datasets/acme/orders/commit/main: stale", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubSink, RefusesAnEndpointWithAPathAndAStoppedRunBeforeAnyRequest) {
  HubFake hub;
  StageRun run;
  hub_fill_upstream(run);
  {
    // The inner block ends this setting before the plain endpoint is set below. The error is of
    // kind Config, not Query, because the setting is refused before anything is asked of the Hub.
    testing_util::ScopedEnv endpoint("SORBEL_HF_ENDPOINT", hub.base() + "/api");
    auto r = run.call("run_huggingface_sink", hub_settings(), "push");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_TRUE(r.error().message().starts_with("SORBEL_HF_ENDPOINT")) << r.error().message();
  }
  testing_util::ScopedEnv endpoint("SORBEL_HF_ENDPOINT", hub.base());
  // The flag stays set for the rest of the test, so the cancelled call has to come after the
  // endpoint check.
  run.ctx().cancel->store(true);
  auto r = run.call("run_huggingface_sink", hub_settings(), "push");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // The peer is not cleared in between, so the zero covers both calls.
  EXPECT_EQ(hub.peer.request_count(), 0u);
}

}  // namespace
}  // namespace sorbel::services_testing

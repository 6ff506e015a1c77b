// The object-store layer through the real runner, on a machine where DuckDB has no httpfs (HOME
// is the test's folder, so DuckDB's extension folder is empty, and downloads are off): reads
// from and writes to the loopback S3 stand-in (no real S3 peer is packaged here: see s3_fake.h)
// and a local web server, compared with what DuckDB itself gives for the same local file; the
// pattern reads; and the bad answers of a store, each failing the node by name with nothing
// written and no credential shown.

#include <gtest/gtest.h>

#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "tests/connectors/remote/s3_fake.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

constexpr std::string_view kSecret = "fake-secret-never-shown";

// A few rows of every kind a file carries: text with the delimiter in it, numbers, a date, a
// time stamp, a flag and NULLs.
constexpr std::string_view kRows =
    "SELECT * FROM (VALUES (1, 'a,b', 1.5, DATE '2024-01-02', TIMESTAMP '2024-01-02 03:04:05', true, NULL::VARCHAR),"
    " (2, 'plain', -0.25, DATE '1999-12-31', TIMESTAMP '2000-01-01 00:00:00', false, 'x'),"
    " (3, NULL, NULL, NULL, NULL, NULL, 'y')) t(i, s, d, dt, ts, b, n)";

class ObjectStoreRun : public testing::Test {
 protected:
  // DuckDB's JSON rows of `sql`, run in the test's folder.
  std::string duck(const std::string& sql) {
    ProcResult r = run_program(duckdb_bin(), {":memory:", "-json", "-c", sql}, dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << sql;
    return r.out;
  }
  // The fixture rows written as a local file by DuckDB itself.
  void write_fixture(const std::string& name, const std::string& options) {
    duck(fmt::format("COPY ({}) TO '{}' ({})", kRows, (dir_.path() / name).string(), options));
  }
  std::string s3_props(const std::string& extra) const {
    return fmt::format(R"({{"accessKey":"AKIDFAKE","secretKey":"{}","endpoint":"http://{}","urlStyle":"path"{}}})",
                       kSecret, store_.endpoint(), extra);
  }
  ProcResult run(const std::string& source, const std::string& source_props, const std::string& sink,
                 const std::string& sink_props) {
    write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline(source, source_props, sink, sink_props));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  }
  // Names, types and rows of a read, to compare two reads.
  std::string described(const std::string& from) {
    return duck(fmt::format("DESCRIBE SELECT * FROM {}", from)) + duck(fmt::format("SELECT * FROM {} ORDER BY ALL", from));
  }
  // No file of the test's folder but the pipeline holds the secret key: not the run's logs,
  // records or outputs.
  void expect_secret_nowhere(const ProcResult& r) {
    EXPECT_EQ((r.out + r.err).find(kSecret), std::string::npos) << r.out << r.err;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path().filename() == "p.json") continue;
      EXPECT_EQ(read_text(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
  }

  TempDir dir_;
  testing_support::S3Fake store_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                        {"HOME", dir_.path().string()},
                        {"XDG_CACHE_HOME", runs_cache_home()}};
};

struct FormatCase {
  std::string_view name;
  std::string file;       // the object's name
  std::string write;      // the COPY options of the fixture
  std::string local_read; // DuckDB's read of the local file as the SQL path would read the object
  std::string sink_copy;  // the COPY options the SQL path writes the object with
};

class ObjectStoreFormats : public ObjectStoreRun, public testing::WithParamInterface<FormatCase> {};

TEST_P(ObjectStoreFormats, ReadGivesTheRowsNamesAndTypesDuckDbGivesForTheFile) {
  const FormatCase& c = GetParam();
  write_fixture(c.file, c.write);
  store_.put("bkt", "in/" + c.file, read_text(dir_.path() / c.file));
  ProcResult r = run("src.s3", s3_props(R"(,"bucket":"bkt","key":"/in/)" + c.file + "\""), "snk.parquet",
                     R"({"path":"out.parquet"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(described("read_parquet('out.parquet')"), described(fmt::format(fmt::runtime(c.local_read), c.file)));
  expect_secret_nowhere(r);
}

TEST_P(ObjectStoreFormats, WriteStoresTheFileDuckDbWritesLocally) {
  const FormatCase& c = GetParam();
  write_fixture("rows.parquet", "FORMAT PARQUET");
  ProcResult r = run("src.parquet", R"({"path":"rows.parquet"})", "snk.minio",
                     s3_props(R"(,"path":"s3://bkt/out/)" + c.file + "\""));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto object = store_.object("bkt", "out/" + c.file);
  ASSERT_TRUE(object);
  write_text(dir_.path() / ("got-" + c.file), *object);
  duck(fmt::format("COPY (SELECT * FROM 'rows.parquet') TO 'expected-{}' ({})", c.file, c.sink_copy));
  EXPECT_EQ(described(fmt::format(fmt::runtime(c.local_read), "got-" + c.file)),
            described(fmt::format(fmt::runtime(c.local_read), "expected-" + c.file)));
  EXPECT_EQ(store_.open_uploads(), 0u);
  expect_secret_nowhere(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectStoreFormats,
    testing::Values(FormatCase{"csv", "data.csv", "FORMAT CSV, HEADER true", "read_csv_auto('{}', header=true)",
                               "FORMAT CSV, HEADER true, DELIM ','"},
                    FormatCase{"parquet", "data.parquet", "FORMAT PARQUET", "read_parquet('{}')",
                               "FORMAT PARQUET, COMPRESSION 'ZSTD'"},
                    FormatCase{"json_lines", "data.jsonl", "FORMAT JSON",
                               "read_json_auto('{}', maximum_object_size=104857600, sample_size=-1)", "FORMAT JSON, ARRAY false"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ObjectStoreRun, APatternReadsExactlyTheObjectsItMatches) {
  store_.put("bkt", "in/a.csv", "k\n1\n");
  store_.put("bkt", "in/b.csv", "k\n2\n");
  store_.put("bkt", "in/sub/c.csv", "k\n3\n");
  store_.put("bkt", "in/b.txt", "k\n99\n");
  store_.put("bkt", "other/d.csv", "k\n98\n");
  ProcResult flat = run("src.s3", s3_props(R"(,"path":"s3://bkt/in/*.csv")"), "snk.csv", R"({"path":"flat.csv"})");
  ASSERT_EQ(flat.code, 0) << flat.out << flat.err;
  EXPECT_EQ(duck("SELECT list(k ORDER BY k) AS k FROM 'flat.csv'"), "[{\"k\":[1,2]}]\n");
  ProcResult deep = run("src.s3", s3_props(R"(,"path":"s3://bkt/in/**/*.csv")"), "snk.csv", R"({"path":"deep.csv"})");
  ASSERT_EQ(deep.code, 0) << deep.out << deep.err;
  EXPECT_EQ(duck("SELECT list(k ORDER BY k) AS k FROM 'deep.csv'"), "[{\"k\":[1,2,3]}]\n");
  ProcResult none = run("src.s3", s3_props(R"(,"path":"s3://bkt/in/*.tsv")"), "snk.csv", R"({"path":"none.csv"})");
  EXPECT_NE(none.code, 0);
  EXPECT_NE((none.out + none.err).find("No files found that match the pattern \"s3://bkt/in/*.tsv\""),
            std::string::npos)
      << none.out << none.err;
}

TEST_F(ObjectStoreRun, CloudStorageAndTheWebReadThroughTheirOwnProtocols) {
  store_.put("gbkt", "t.tsv", "a\tb\n1\tx\n");
  ProcResult gcs = run("src.gcs", s3_props(R"(,"bucket":"gbkt","key":"t.tsv")"), "snk.csv", R"({"path":"g.csv"})");
  ASSERT_EQ(gcs.code, 0) << gcs.out << gcs.err;
  EXPECT_EQ(read_text(dir_.path() / "g.csv"), "a,b\n1,x\n");

  httplib::Server web;
  web.Get("/files/data.csv.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(read_text(dir_.path() / "data.csv.gz"), "application/gzip");
  });
  const int port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  duck(fmt::format("COPY ({}) TO 'data.csv.gz' (FORMAT CSV, HEADER true)", kRows));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ProcResult http = run("src.http", R"({"url":")" + base + R"(/files/data.csv.gz"})", "snk.parquet",
                        R"({"path":"web.parquet"})");
  ProcResult missing = run("src.http", R"({"url":")" + base + R"(/files/gone.csv"})", "snk.parquet",
                           R"({"path":"gone.parquet"})");
  web.stop();
  serving.join();
  ASSERT_EQ(http.code, 0) << http.out << http.err;
  EXPECT_EQ(described("read_parquet('web.parquet')"), described("read_csv_auto('data.csv.gz', header=true)"));
  EXPECT_NE(missing.code, 0);
  EXPECT_NE((missing.out + missing.err).find("In (src): query: http GET " + base + "/files/gone.csv: HTTP 404"),
            std::string::npos)
      << missing.out << missing.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "gone.parquet"));
}

// A stand-in for the dataset hub (no real Hub is reachable here): its file listing and resolve
// addresses, which hand the download over to a file host on another port, as the Hub hands large
// files to its content network.
TEST_F(ObjectStoreRun, TheHubReadsAPatternAndItsTokenNeverReachesTheFileHost) {
  httplib::Server hub, files;
  std::mutex seen_mutex;
  std::vector<std::string> hub_auth, file_auth;
  const int files_port = files.bind_to_any_port("127.0.0.1");
  files.Get("/blob/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    file_auth.push_back(req.get_header_value("Authorization"));
    res.set_content(req.matches[1] == "a" ? "k,v\n1,x\n" : "k,v\n2,y\n", "text/csv");
  });
  hub.Get("/api/datasets/org/set/tree/main/data", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    hub_auth.push_back(req.get_header_value("Authorization"));
    res.set_content(R"([{"type":"file","path":"data/a.csv","size":8},{"type":"file","path":"data/notes.txt"},
                       {"type":"directory","path":"data/more"},{"type":"file","path":"data/more/b.csv","size":8}])",
                    "application/json");
  });
  hub.Get("/datasets/org/set/resolve/main/data/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    hub_auth.push_back(req.get_header_value("Authorization"));
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(files_port) + "/blob/" +
                                   (req.matches[1] == "a.csv" ? "a" : "b"));
  });
  const int hub_port = hub.bind_to_any_port("127.0.0.1");
  std::thread serving_files([&] { files.listen_after_bind(); });
  std::thread serving_hub([&] { hub.listen_after_bind(); });
  write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline(
                                         "src.huggingface", R"({"repo":"hf://datasets/org/set","path":"data/**/*.csv","token":"hf_tok"})",
                                         "snk.csv", R"({"path":"hub.csv"})"));
  EnvChanges env = env_;
  env["SORBEL_HF_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(hub_port);
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), env);
  hub.stop();
  files.stop();
  serving_hub.join();
  serving_files.join();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT list(k ORDER BY k) AS k FROM 'hub.csv'"), "[{\"k\":[1,2]}]\n");
  EXPECT_EQ(hub_auth, std::vector<std::string>(3, "Bearer hf_tok"));
  EXPECT_EQ(file_auth, std::vector<std::string>(2, ""));
  EXPECT_EQ((r.out + r.err).find("hf_tok"), std::string::npos);
}

// An answer of the store that fails the read, and the text the failure shows.
struct BadAnswerCase {
  std::string_view name;
  std::string key;  // the object read ("in/ok.csv" exists)
  std::string access_key;
  std::optional<testing_support::S3FakeReply> reply;  // the store's own answer to the GET
  std::string shows;
};

class ObjectStoreBadAnswers : public ObjectStoreRun, public testing::WithParamInterface<BadAnswerCase> {};

TEST_P(ObjectStoreBadAnswers, FailTheNodeByNameWithNothingWritten) {
  const BadAnswerCase& c = GetParam();
  store_.put("bkt", "in/ok.csv", "a,b\n1,2\n3,4\n");
  if (c.reply)
    store_.set_intercept([reply = *c.reply](const testing_support::S3FakeRequest& r) -> std::optional<testing_support::S3FakeReply> {
      if (r.method == "GET") return reply;
      return std::nullopt;
    });
  std::string props = s3_props(R"(,"bucket":"bkt","key":")" + c.key + "\"");
  if (c.access_key != "AKIDFAKE") props.replace(props.find("AKIDFAKE"), 8, c.access_key);
  ProcResult r = run("src.s3", props, "snk.csv", R"({"path":"out.csv"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("In (src): query: " + c.shows), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.csv"));
  expect_secret_nowhere(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectStoreBadAnswers,
    testing::Values(
        BadAnswerCase{"wrong_key_403", "in/ok.csv", "AKIDWRONG", std::nullopt,
                      "s3 GetObject bkt/in/ok.csv: HTTP 403: request is not signed for this store"},
        BadAnswerCase{"missing_object_404", "in/gone.csv", "AKIDFAKE", std::nullopt,
                      "s3 GetObject bkt/in/gone.csv: HTTP 404: The specified key does not exist."},
        BadAnswerCase{"slow_down_503", "in/ok.csv", "AKIDFAKE",
                      testing_support::S3FakeReply{503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>", {}},
                      "s3 GetObject bkt/in/ok.csv: HTTP 503: Please reduce your request rate."},
        BadAnswerCase{"truncated_body", "in/ok.csv", "AKIDFAKE",
                      testing_support::S3FakeReply{200, "a,b\n1,2\n3,4\n5,6\n", {}, 6, std::nullopt},
                      "s3 GetObject bkt/in/ok.csv: "}),
    [](const auto& i) { return std::string(i.param.name); });

// The rows of a relation large enough for three parts of 8 MiB.
constexpr std::string_view kBigRows = "SELECT range AS i, md5(range::VARCHAR) AS h FROM range(500000)";

// The node's memory limit holds for the layer's own read of the copy, as for any SQL stage: a
// limit far too small for the object ends in DuckDB's out-of-memory error on the node, where
// without the limit the same read goes through.
TEST_F(ObjectStoreRun, TheNodesMemoryLimitHoldsForTheReadOfTheCopy) {
  duck(fmt::format("COPY ({}) TO 'big.parquet' (FORMAT PARQUET)", kBigRows));
  store_.put("bkt", "big.parquet", read_text(dir_.path() / "big.parquet"));
  ProcResult limited = run("src.s3", s3_props(R"(,"path":"s3://bkt/big.parquet","memoryLimitMb":1)"), "snk.parquet",
                           R"({"path":"out.parquet"})");
  EXPECT_NE(limited.code, 0);
  EXPECT_NE((limited.out + limited.err).find("In (src): query: Out of Memory Error"), std::string::npos)
      << limited.out << limited.err;
  ProcResult free = run("src.s3", s3_props(R"(,"path":"s3://bkt/big.parquet","memoryLimitMb":256)"), "snk.parquet",
                        R"({"path":"out.parquet"})");
  ASSERT_EQ(free.code, 0) << free.out << free.err;
  EXPECT_EQ(duck("SELECT count(*) AS n FROM 'out.parquet'"), "[{\"n\":500000}]\n");
}

TEST_F(ObjectStoreRun, ALargeWriteGoesUpInPartsAndAFailedPartLeavesNothingAtTheTarget) {
  duck(fmt::format("COPY ({}) TO 'big.parquet' (FORMAT PARQUET)", kBigRows));
  ProcResult whole = run("src.parquet", R"({"path":"big.parquet"})", "snk.s3", s3_props(R"(,"path":"s3://bkt/big.csv")"));
  ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
  auto object = store_.object("bkt", "big.csv");
  ASSERT_TRUE(object);
  write_text(dir_.path() / "got.csv", *object);
  const std::string digest = "SELECT count(*) AS n, sum(i) AS s, bit_xor(hash(h)) AS x FROM {}";
  EXPECT_EQ(duck(fmt::format(fmt::runtime(digest), "read_csv_auto('got.csv', header=true)")),
            duck(fmt::format(fmt::runtime(digest), "'big.parquet'")));
  std::size_t parts = 0;
  for (const auto& req : store_.requests())
    if (req.method == "PUT" && req.query.find("partNumber=") != std::string::npos) ++parts;
  EXPECT_EQ(parts, 3u);

  store_.set_intercept([](const testing_support::S3FakeRequest& r) -> std::optional<testing_support::S3FakeReply> {
    if (r.method == "PUT" && r.query.find("partNumber=2") != std::string::npos)
      return testing_support::S3FakeReply{500, "<Error><Code>InternalError</Code><Message>part lost</Message></Error>", {}};
    return std::nullopt;
  });
  ProcResult failed = run("src.parquet", R"({"path":"big.parquet"})", "snk.s3", s3_props(R"(,"path":"s3://bkt/again.csv")"));
  EXPECT_NE(failed.code, 0);
  EXPECT_NE((failed.out + failed.err).find("Out (out): query: s3 UploadPart 2 bkt/again.csv: HTTP 500: part lost"),
            std::string::npos)
      << failed.out << failed.err;
  EXPECT_FALSE(store_.object("bkt", "again.csv"));
  EXPECT_EQ(store_.open_uploads(), 0u);
  bool aborted = false;
  for (const auto& req : store_.requests())
    if (req.method == "DELETE" && req.query.find("uploadId=") != std::string::npos) aborted = true;
  EXPECT_TRUE(aborted);
  expect_secret_nowhere(failed);
}

// A multipart upload that does not complete, and a store that refuses to abort it (405, as
// stores without the abort do): the node says the parts stay behind, whether the upload failed
// or a stop of the runner ended it; stopped, the node says truly that nothing was stored.
struct UnfinishedUploadCase {
  std::string_view name;
  bool stopped;        // the runner is stopped while part 1 is on its way; else part 1 answers 500
  bool abort_refused;  // the abort answers 405
  std::string shows;
};

class ObjectStoreUnfinishedUploads : public ObjectStoreRun, public testing::WithParamInterface<UnfinishedUploadCase> {};

TEST_P(ObjectStoreUnfinishedUploads, SayWhatTheyLeftAtTheStore) {
  const UnfinishedUploadCase& c = GetParam();
  duck(fmt::format("COPY ({}) TO 'big.parquet' (FORMAT PARQUET)", kBigRows));
  // The part's answer waits for the test, which stops the runner meanwhile; it touches nothing
  // of the store, which may be gone by the time it is released.
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  store_.set_intercept([c, arrived, released](const testing_support::S3FakeRequest& r)
                           -> std::optional<testing_support::S3FakeReply> {
    if (r.method == "PUT" && r.query.find("partNumber=1") != std::string::npos) {
      *arrived = true;
      for (int i = 0; c.stopped && !*released && i < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return testing_support::S3FakeReply{500, "<Error><Code>InternalError</Code><Message>part lost</Message></Error>", {}};
    }
    if (c.abort_refused && r.method == "DELETE" && r.query.find("uploadId=") != std::string::npos)
      return testing_support::S3FakeReply{
          405, "<Error><Code>MethodNotAllowed</Code><Message>aborts are not allowed here</Message></Error>", {}};
    return std::nullopt;
  });
  write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline("src.parquet", R"({"path":"big.parquet"})",
                                                                           "snk.s3", s3_props(R"(,"path":"s3://bkt/big.csv")")));
  BackgroundProgram runner(runner_bin(), {"--pipeline", "p.json"}, dir_.path(), env_, dir_.path() / "runner.out",
                           dir_.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  if (c.stopped) {
    ASSERT_TRUE(wait_until([&] { return arrived->load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(runner.signal(SIGTERM));
  }
  auto r = runner.wait_for(std::chrono::seconds(30));
  *released = true;
  ASSERT_TRUE(r) << "the runner did not end";
  EXPECT_NE(r->code, 0);
  EXPECT_NE((r->out + r->err).find(c.shows), std::string::npos) << r->out << r->err;
  const bool told_of_parts = (r->out + r->err).find("The parts already uploaded could NOT be cleaned up (query: s3 "
                                                    "AbortMultipartUpload bkt/big.csv: HTTP 405: aborts are not allowed "
                                                    "here); they will be billed until upload id ") != std::string::npos;
  EXPECT_EQ(told_of_parts, c.abort_refused) << r->out << r->err;
  EXPECT_EQ(store_.open_uploads(), c.abort_refused ? 1u : 0u);
  EXPECT_FALSE(store_.object("bkt", "big.csv"));
  expect_secret_nowhere(*r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectStoreUnfinishedUploads,
    testing::Values(
        UnfinishedUploadCase{"failed_part_abort_refused", false, true,
                             "Out (out): query: s3 UploadPart 1 bkt/big.csv: HTTP 500: part lost. The parts"},
        UnfinishedUploadCase{"stopped_aborted", true, false,
                             "stopped: the run was cancelled while it ran; nothing was stored at s3://bkt/big.csv\n"},
        UnfinishedUploadCase{"stopped_abort_refused", true, true,
                             "stopped: the run was cancelled while it ran; nothing was stored at s3://bkt/big.csv. "
                             "The parts"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel::e2e

// File nodes given a remote path, and the Azure Blob Storage nodes, through the real runner on
// a machine where DuckDB has neither httpfs nor azure (HOME is the test's folder, so DuckDB's
// extension folder is empty, and downloads are off): against s3rver, a real S3 server, with
// botocore putting and getting the objects, and against Azurite, Azure's own Blob Storage
// server, with Microsoft's Blob client writing the blobs a source reads and reading back what a
// sink wrote. What the layer cannot serve is refused before the first stage.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "tests/e2e/e2e_support.h"
#include "tests/support/storage_peers.h"

namespace sorbel::e2e {
namespace {

// Rows of the kinds a file carries: text with the delimiter in it, numbers, a date, a time
// stamp, a flag and NULLs.
constexpr std::string_view kRemoteRows =
    "SELECT * FROM (VALUES (1, 'a,b', 1.5, DATE '2024-01-02', TIMESTAMP '2024-01-02 03:04:05', true, NULL::VARCHAR),"
    " (2, 'plain', -0.25, DATE '1999-12-31', TIMESTAMP '2000-01-01 00:00:00', false, 'x'),"
    " (3, NULL, NULL, NULL, NULL, NULL, 'y')) t(i, s, d, dt, ts, b, n)";

// botocore, an S3 client independent of the engine's.
constexpr const char* kBotocore = R"(import sys, botocore.session
from botocore.config import Config
endpoint, op, bucket = sys.argv[1], sys.argv[2], sys.argv[3]
s3 = botocore.session.get_session().create_client('s3', region_name='us-east-1', endpoint_url=endpoint,
    aws_access_key_id='S3RVER', aws_secret_access_key='S3RVER', config=Config(s3={'addressing_style': 'path'}))
if op == 'mb':
    if bucket not in [b['Name'] for b in s3.list_buckets()['Buckets']]: s3.create_bucket(Bucket=bucket)
elif op == 'put': s3.put_object(Bucket=bucket, Key=sys.argv[4], Body=open(sys.argv[5], 'rb').read())
elif op == 'get': open(sys.argv[5], 'wb').write(s3.get_object(Bucket=bucket, Key=sys.argv[4])['Body'].read())
elif op == 'ls': print(' '.join(sorted(o['Key'] for o in s3.list_objects_v2(Bucket=bucket).get('Contents', []))))
elif op == 'putdir':
    import os
    for folder, _, names in os.walk(sys.argv[5]):
        for n in names:
            path = os.path.join(folder, n)
            s3.put_object(Bucket=bucket, Key=sys.argv[4] + '/' + os.path.relpath(path, sys.argv[5]), Body=open(path, 'rb').read())
)";

class RemoteFilesRun : public testing::Test {
 protected:
  std::string duck(const std::string& sql) {
    ProcResult r = run_program(duckdb_bin(), {":memory:", "-json", "-c", sql}, dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << sql;
    return r.out;
  }
  // Names, types and rows of a read, to compare two reads.
  std::string described(const std::string& from) {
    return duck(fmt::format("DESCRIBE SELECT * FROM {}", from)) + duck(fmt::format("SELECT * FROM {} ORDER BY ALL", from));
  }
  ProcResult run_pipeline(const std::string& pipeline, const EnvChanges& more = {}) {
    write_text(dir_.path() / "p.json", pipeline);
    EnvChanges env = env_;
    for (const auto& [k, v] : more) env[k] = v;
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env);
  }
  static std::string node(const std::string& id, const std::string& component, const std::string& props) {
    return fmt::format(R"({{"id":"{}","position":{{"x":0,"y":0}},"data":{{"label":"{}","componentId":"{}","properties":{}}}}})",
                       id, id, component, props);
  }
  // Nodes and edges (source, target) as a pipeline document.
  static std::string pipeline(const std::vector<std::string>& nodes,
                              const std::vector<std::pair<std::string, std::string>>& edges) {
    std::string n, e;
    for (const std::string& x : nodes) n += (n.empty() ? "" : ",") + x;
    for (const auto& [from, to] : edges)
      e += fmt::format(R"({}{{"id":"{}-{}","source":"{}","target":"{}"}})", e.empty() ? "" : ",", from, to, from, to);
    return fmt::format(R"({{"nodes":[{}],"edges":[{}]}})", n, e);
  }

  TempDir dir_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                        {"AWS_ACCESS_KEY_ID", std::nullopt},
                        {"AWS_SECRET_ACCESS_KEY", std::nullopt},
                        {"AZURE_STORAGE_CONNECTION_STRING", std::nullopt},
                        {"HOME", dir_.path().string()},
                        {"XDG_CACHE_HOME", runs_cache_home()}};
};

// Values Parquet has no type for, as a code step makes them; what the store's Parquet file holds
// for them, read back by DuckDB: the integers as their text, the intervals as their fields.
constexpr std::string_view kWideValues =
    "SELECT '170141183460469231731687303715884105727'::HUGEINT AS h, "
    "'-170141183460469231731687303715884105727'::HUGEINT AS hn, '340282366920938463463374607431768211455'::UHUGEINT AS u, "
    "INTERVAL '1000000 hours' AS i, INTERVAL '1 day 2 seconds 3 microseconds' AS im, "
    "12345678901234567.89::DECIMAL(38,2) AS d FROM input";
constexpr std::string_view kWideReadBack =
    "SELECT typeof(h) AS t, h, hn, u, (to_months(i.months) + to_days(i.days) + to_microseconds(i.micros))::VARCHAR AS i, "
    "(to_months(im.months) + to_days(im.days) + to_microseconds(im.micros))::VARCHAR AS im, d::VARCHAR AS d FROM '{}'";
constexpr std::string_view kWideRows =
    "[{\"t\":\"VARCHAR\",\"h\":\"170141183460469231731687303715884105727\",\"hn\":\"-170141183460469231731687303715884105727\","
    "\"u\":\"340282366920938463463374607431768211455\",\"i\":\"1000000:00:00\",\"im\":\"1 day 00:00:02.000003\","
    "\"d\":\"12345678901234567.89\"}]\n";

// ----- S3 -----

class S3FileNodes : public RemoteFilesRun {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>();
    s3_ = std::make_unique<testing_peers::S3rverPeer>();
    start_error_ = s3_->start(folder_->path());
  }
  static void TearDownTestSuite() {
    s3_.reset();
    folder_.reset();
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    botocore({"mb", "data"});
  }
  ProcResult botocore(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", kBotocore, s3_->endpoint()};
    all.insert(all.end(), args.begin(), args.end());
    ProcResult r = run_program("/usr/bin/python3", all, dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r;
  }
  // A storage node that holds the store's connection: the file nodes borrow it, as DuckDB
  // would take its storage secret for their statements.
  std::string keys_node() const {
    return node("keys", "src.s3",
                fmt::format(R"({{"path":"s3://data/keys.csv","accessKey":"S3RVER","secretKey":"S3RVER",
                               "endpoint":"{}","urlStyle":"path"}})",
                            s3_->endpoint()));
  }

  static std::unique_ptr<TempDir> folder_;
  static std::unique_ptr<testing_peers::S3rverPeer> s3_;
  static std::string start_error_;
};
std::unique_ptr<TempDir> S3FileNodes::folder_;
std::unique_ptr<testing_peers::S3rverPeer> S3FileNodes::s3_;
std::string S3FileNodes::start_error_;

struct FileCase {
  std::string_view name;
  std::string source, sink;  // the file components
  std::string file;          // the object's name
  std::string write;         // the COPY options of the fixture
  std::string local_read;    // DuckDB's read of a local file of this kind
};

class S3FileFormats : public S3FileNodes, public testing::WithParamInterface<FileCase> {};

TEST_P(S3FileFormats, ReadAndWrittenBackGiveWhatDuckDbGivesForTheLocalFile) {
  const FileCase& c = GetParam();
  duck(fmt::format("COPY ({}) TO '{}' ({})", kRemoteRows, (dir_.path() / c.file).string(), c.write));
  botocore({"put", "data", "in/" + std::string(c.name) + "/" + c.file, (dir_.path() / c.file).string()});
  write_text(dir_.path() / "keys.csv", "k\n1\n");
  botocore({"put", "data", "keys.csv", (dir_.path() / "keys.csv").string()});
  ProcResult r = run_pipeline(pipeline(
      {keys_node(), node("src", c.source, R"({"path":"s3://data/in/)" + std::string(c.name) + "/" + c.file + "\"}"),
       node("out", c.sink, R"({"path":"s3://data/out/)" + std::string(c.name) + "/" + c.file + "\"}")},
      {{"src", "out"}}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("INSTALL httpfs"), std::string::npos);
  botocore({"get", "data", "out/" + std::string(c.name) + "/" + c.file, (dir_.path() / ("got-" + c.file)).string()});
  EXPECT_EQ(described(fmt::format(fmt::runtime(c.local_read), "got-" + c.file)),
            described(fmt::format(fmt::runtime(c.local_read), c.file)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, S3FileFormats,
    testing::Values(
        FileCase{"parquet", "src.parquet", "snk.parquet", "d.parquet", "FORMAT PARQUET", "read_parquet('{}')"},
        FileCase{"csv", "src.csv", "snk.csv", "d.csv", "FORMAT CSV, HEADER true", "read_csv_auto('{}', header=true)"},
        FileCase{"tsv", "src.tsv", "snk.tsv", "d.tsv", "FORMAT CSV, HEADER true, DELIM '\t'",
                 "read_csv_auto('{}', header=true, delim='\t')"},
        FileCase{"json_lines", "src.jsonl", "snk.jsonl", "d.jsonl", "FORMAT JSON", "read_json_auto('{}')"},
        FileCase{"json_array", "src.json", "snk.json", "d.json", "FORMAT JSON, ARRAY true", "read_json_auto('{}')"}),
    [](const auto& i) { return std::string(i.param.name); });

// A Parquet object written through the layer holds every digit of a wide integer and every
// microsecond of an interval, from the file node and from the store's own node alike.
TEST_F(S3FileNodes, AParquetObjectKeepsWideIntegersAndIntervals) {
  write_text(dir_.path() / "one.csv", "k\n1\n");
  botocore({"put", "data", "keys.csv", (dir_.path() / "one.csv").string()});
  ProcResult r = run_pipeline(pipeline(
      {keys_node(), node("src", "src.csv", R"({"path":"one.csv"})"),
       node("wide", "code.sql", "{\"sql\":" + nlohmann::json(std::string(kWideValues)).dump() + "}"),
       node("out", "snk.parquet", R"({"path":"s3://data/out/wide.parquet"})"),
       node("store", "snk.s3",
            fmt::format(R"({{"path":"s3://data/out/wide2.parquet","accessKey":"S3RVER","secretKey":"S3RVER",
                           "endpoint":"{}","urlStyle":"path"}})",
                        s3_->endpoint()))},
      {{"src", "wide"}, {"wide", "out"}, {"wide", "store"}}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const std::string name : {"wide.parquet", "wide2.parquet"}) {
    SCOPED_TRACE(name);
    botocore({"get", "data", "out/" + name, (dir_.path() / ("got-" + name)).string()});
    EXPECT_EQ(duck(fmt::format(fmt::runtime(kWideReadBack), "got-" + name)), kWideRows);
  }
}

TEST_F(S3FileNodes, APatternReadsTheListedObjectsWithTheEnvironmentsKeysAndNoStorageNode) {
  write_text(dir_.path() / "a.csv", "k\n1\n");
  write_text(dir_.path() / "b.csv", "k\n2\n");
  botocore({"put", "data", "glob/a.csv", (dir_.path() / "a.csv").string()});
  botocore({"put", "data", "glob/b.csv", (dir_.path() / "b.csv").string()});
  botocore({"put", "data", "glob/c.txt", (dir_.path() / "b.csv").string()});
  ProcResult r = run_pipeline(pipeline({node("src", "src.csv", R"({"path":"s3://data/glob/*.csv"})"),
                                        node("out", "snk.csv", R"({"path":"glob.csv"})")},
                                       {{"src", "out"}}),
                              {{"AWS_ACCESS_KEY_ID", "S3RVER"},
                               {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                               {"AWS_ENDPOINT_URL", s3_->endpoint()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT list(k ORDER BY k) AS k FROM 'glob.csv'"), "[{\"k\":[1,2]}]\n");

}

// What the layer cannot write is refused before the first stage, in the words `validate` uses:
// the source upstream never runs, and nothing reaches the store.
TEST_F(S3FileNodes, AWriteTheLayerDoesNotMakeIsRefusedBeforeTheFirstStage) {
  write_text(dir_.path() / "in.csv", "day,v\n1,a\n2,b\n");
  write_text(dir_.path() / "keys.csv", "k\n1\n");
  botocore({"put", "data", "keys.csv", (dir_.path() / "keys.csv").string()});
  const std::string doc = pipeline({keys_node(), node("src", "src.csv", R"({"path":"in.csv"})"),
                                    node("out", "snk.parquet", R"({"path":"s3://data/parts/","partitionBy":["day"]})")},
                                   {{"src", "out"}});
  write_text(dir_.path() / "p.json", doc);
  ProcResult checked = run_runner({"validate", "p.json"}, dir_.path(), env_);
  const std::string refusal =
      "snk.parquet needs DuckDB's httpfs extension, which is not installed here and may not be downloaded";
  EXPECT_NE(checked.out.find("extension_unavailable out (snk.parquet): " + refusal), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("does not write a partitioned folder (partitionBy) to an object store"), std::string::npos);

  ProcResult r = run_pipeline(doc);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("unsupported: out (snk.parquet / out): " + refusal), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("src "), std::string::npos) << "a stage ran: " << r.out;
  EXPECT_EQ(botocore({"ls", "data"}).out.find("parts/"), std::string::npos);
}

// A source that is the plain view of its object is fetched before the run's first stage and read
// where the view is read; one whose object an earlier stage writes waits for that write, and an
// object DuckDB cannot read fails on its node, naming the object, not the local copy.
TEST_F(S3FileNodes, AViewOfAnObjectIsFetchedOnceAndAWrittenObjectIsReadAfterItsWrite) {
  duck(fmt::format("COPY (SELECT range AS i FROM range(5)) TO '{}' (FORMAT PARQUET)", (dir_.path() / "old.parquet").string()));
  botocore({"put", "data", "rt/x.parquet", (dir_.path() / "old.parquet").string()});
  write_text(dir_.path() / "keys.csv", "k\n1\n");
  botocore({"put", "data", "keys.csv", (dir_.path() / "keys.csv").string()});
  write_text(dir_.path() / "new.csv", "i\n10\n11\n12\n");

  // The old object's five rows, counted as the view is.
  ProcResult read = run_pipeline(pipeline({keys_node(), node("src", "src.parquet", R"({"path":"s3://data/rt/x.parquet"})"),
                                           node("keep", "xf.map", R"({"filter":"i >= 2"})"),
                                           node("out", "snk.csv", R"({"path":"kept.csv"})")},
                                          {{"src", "keep"}, {"keep", "out"}}));
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_NE(read.out.find("ok (5 rows) - s3: read 1 object"), std::string::npos) << read.out;
  EXPECT_EQ(duck("SELECT list(i ORDER BY i) AS i FROM 'kept.csv'"), "[{\"i\":[2,3,4]}]\n");

  // Written, then read in the same run: the new rows, not the object as it was before the run.
  ProcResult chained = run_pipeline(pipeline(
      {keys_node(), node("new", "src.csv", R"({"path":"new.csv"})"),
       node("put", "snk.parquet", R"({"path":"s3://data/rt/x.parquet"})"),
       node("src", "src.parquet", R"({"path":"s3://data/rt/x.parquet"})"), node("out", "snk.csv", R"({"path":"back.csv"})")},
      {{"new", "put"}, {"put", "src"}, {"src", "out"}}));
  ASSERT_EQ(chained.code, 0) << chained.out << chained.err;
  EXPECT_EQ(duck("SELECT list(i ORDER BY i) AS i FROM 'back.csv'"), "[{\"i\":[10,11,12]}]\n");

  write_text(dir_.path() / "bad.parquet", "not a parquet file at all");
  botocore({"put", "data", "rt/bad.parquet", (dir_.path() / "bad.parquet").string()});
  ProcResult bad = run_pipeline(pipeline({keys_node(), node("src", "src.parquet", R"({"path":"s3://data/rt/bad.parquet"})"),
                                          node("out", "snk.csv", R"({"path":"bad.csv"})")},
                                         {{"src", "out"}}));
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.out.find("s3://data/rt/bad.parquet"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("objects-"), std::string::npos) << "the local copy is named: " << bad.out;
}

// The count a run gives a store object's view is its rows: an object of several row groups and
// one of none, each alone (counted from its footer) and both through a pattern (counted by DuckDB).
TEST_F(S3FileNodes, AnObjectsViewIsCountedAsTheRowsItHolds) {
  duck(fmt::format("COPY (SELECT i, md5(i::VARCHAR) AS h FROM range(10001) t(i)) TO '{}' (FORMAT PARQUET, ROW_GROUP_SIZE 2048);"
                   "COPY (SELECT 1::BIGINT AS i, 'x' AS h WHERE false) TO '{}' (FORMAT PARQUET)",
                   (dir_.path() / "groups.parquet").string(), (dir_.path() / "none.parquet").string()));
  ASSERT_EQ(duck(fmt::format("SELECT count(DISTINCT row_group_id) AS g FROM parquet_metadata('{}')",
                             (dir_.path() / "groups.parquet").string())),
            "[{\"g\":5}]\n");
  botocore({"put", "data", "rc/groups.parquet", (dir_.path() / "groups.parquet").string()});
  botocore({"put", "data", "rc/none.parquet", (dir_.path() / "none.parquet").string()});
  write_text(dir_.path() / "keys.csv", "k\n1\n");
  botocore({"put", "data", "keys.csv", (dir_.path() / "keys.csv").string()});
  struct Case {
    const char* path;
    const char* shown;
    std::uint64_t rows;
  };
  for (const Case& c : {Case{"s3://data/rc/groups.parquet", "ok (10001 rows) - s3: read 1 object", 10001},
                        Case{"s3://data/rc/none.parquet", "ok (0 rows) - s3: read 1 object", 0},
                        Case{"s3://data/rc/*.parquet", "ok (10001 rows) - s3: read 2 objects", 10001}}) {
    ProcResult r = run_pipeline(pipeline({keys_node(), node("src", "src.parquet", fmt::format(R"({{"path":"{}"}})", c.path)),
                                          node("out", "snk.csv", R"({"path":"counted.csv"})")},
                                         {{"src", "out"}}));
    ASSERT_EQ(r.code, 0) << c.path << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.path << "\n" << r.out;
    EXPECT_EQ(duck("SELECT count(*) AS n, count(DISTINCT i) AS d FROM read_csv('counted.csv', header = true)"),
              fmt::format("[{{\"n\":{0},\"d\":{0}}}]\n", c.rows))
        << c.path;
  }
}

fs::path delta_fixtures_dir() { return fs::path(SORBEL_SOURCE_DIR) / ".." / "shared" / "fixtures" / "lakehouse" / "delta"; }

// A real writer's Delta table with a deletion vector in a file, in the store: read through the
// mirror with the node's own credentials.
TEST_F(S3FileNodes, ADeltaTableInTheStoreReadsWithItsDeletionVector) {
  if (!fs::exists(delta_fixtures_dir())) GTEST_SKIP() << "the lakehouse fixtures are not beside the source folder";
  botocore({"putdir", "data", "lake/dv", (delta_fixtures_dir() / "table-with-dv-small").string()});
  ProcResult r = run_pipeline(pipeline(
      {node("src", "src.delta",
            fmt::format(R"({{"path":"s3://data/lake/dv/","accessKey":"S3RVER","secretKey":"S3RVER","endpoint":"{}","urlStyle":"path"}})",
                        s3_->endpoint())),
       node("out", "snk.parquet", R"({"path":"dv.parquet"})")},
      {{"src", "out"}}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("delta: read version 1 of s3://data/lake/dv (1 data file; 2 rows deleted by deletion vectors)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(duck("SELECT count(*) AS n, sum(value) AS s FROM 'dv.parquet'"), "[{\"n\":8,\"s\":36}]\n");
}

// ----- Azure Blob Storage -----

class AzureBlobRun : public RemoteFilesRun {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>();
    azure_ = std::make_unique<testing_peers::AzuritePeer>();
    start_error_ = azure_->start(folder_->path());
  }
  static void TearDownTestSuite() {
    azure_.reset();
    folder_.reset();
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    blob_client({"mkcontainer", "box"});
  }
  // Microsoft's Blob client.
  ProcResult blob_client(const std::vector<std::string>& args, bool ok = true) {
    std::vector<std::string> all{testing_peers::AzuritePeer::client_script().string()};
    all.insert(all.end(), args.begin(), args.end());
    EnvChanges env = env_;
    env["NODE_PATH"] = testing_peers::AzuritePeer::node_path().string();
    env["AZURE_STORAGE_CONNECTION_STRING"] = azure_->connection_string();
    ProcResult r = run_program("/usr/bin/node", all, dir_.path(), env);
    if (ok) { EXPECT_EQ(r.code, 0) << r.err; }
    return r;
  }
  std::string account_props(const std::string& extra) const {
    return fmt::format(R"({{"accountName":"{}","accountKey":"{}","endpoint":"{}"{}}})", testing_peers::AzuritePeer::kAccount,
                       testing_peers::AzuritePeer::kKey, azure_->endpoint(), extra);
  }

  static std::unique_ptr<TempDir> folder_;
  static std::unique_ptr<testing_peers::AzuritePeer> azure_;
  static std::string start_error_;
};
std::unique_ptr<TempDir> AzureBlobRun::folder_;
std::unique_ptr<testing_peers::AzuritePeer> AzureBlobRun::azure_;
std::string AzureBlobRun::start_error_;

TEST_F(AzureBlobRun, APatternOfBlobsReadsAsDuckDbReadsTheFilesAndALargeWriteGoesUpInBlocks) {
  duck(fmt::format("COPY ({}) TO '{}' (FORMAT PARQUET)", kRemoteRows, (dir_.path() / "a.parquet").string()));
  blob_client({"put", "box", "in/a.parquet", (dir_.path() / "a.parquet").string()});
  blob_client({"put", "box", "in/deeper/b.parquet", (dir_.path() / "a.parquet").string()});
  blob_client({"put", "box", "in/b.parquet", (dir_.path() / "a.parquet").string()});
  // Read by its connection string; written by account key and endpoint, large enough for two
  // blocks of the 8 MiB a part holds.
  ProcResult r = run_pipeline(pipeline(
      {node("src", "src.azureblob",
            fmt::format(R"({{"path":"az://box/in/*.parquet","connectionString":"{}"}})", azure_->connection_string())),
       node("out", "snk.parquet", R"({"path":"read.parquet"})"),
       node("big", "src.inline", R"({"columns":[{"key":"pad","value":"0123456789abcdef0123456789abcdef"}],"rowCount":400000})"),
       node("up", "snk.azureblob", account_props(R"(,"path":"az://box/out/big.csv")"))},
      {{"src", "out"}, {"big", "up"}}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("azure: read 2 objects"), std::string::npos) << r.out;
  EXPECT_EQ(described("read_parquet('read.parquet')"),
            described("(SELECT * FROM read_parquet('a.parquet') UNION ALL SELECT * FROM read_parquet('a.parquet'))"));
  EXPECT_EQ(blob_client({"blocks", "box", "out/big.csv"}).out, "2 0\n");
  ProcResult got = blob_client({"get", "box", "out/big.csv"});
  write_text(dir_.path() / "big.csv", got.out);
  EXPECT_EQ(duck("SELECT count(*) AS n, min(pad) = max(pad) AS same FROM 'big.csv'"), "[{\"n\":400000,\"same\":true}]\n");
  EXPECT_EQ(r.out.find(testing_peers::AzuritePeer::kKey), std::string::npos);
}

TEST_F(AzureBlobRun, AFileNodeBorrowsASignatureAndASignatureThatMayNotWriteLeavesTheBlobAsItWas) {
  const std::string sas = blob_client({"sas", "box", "rwl"}).out;
  const std::string read_only = blob_client({"sas", "box", "rl"}).out;
  write_text(dir_.path() / "before.csv", "k\nold\n");
  blob_client({"put", "box", "keep.csv", (dir_.path() / "before.csv").string()});
  auto doc = [&](const std::string& signature, const std::string& target) {
    return pipeline({node("keys", "src.azureblob",
                          fmt::format(R"({{"path":"az://box/keep.csv","accountName":"{}","sasToken":"?{}","endpoint":"{}"}})",
                                      testing_peers::AzuritePeer::kAccount, signature, azure_->endpoint())),
                     node("src", "src.inline", R"({"columns":[{"key":"k","value":"new"}]})"),
                     node("out", "snk.csv", R"({"path":"az://box/)" + target + "\"}")},
                    {{"src", "out"}});
  };
  ProcResult wrote = run_pipeline(doc(sas, "fresh.csv"));
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  EXPECT_EQ(blob_client({"get", "box", "fresh.csv"}).out, "k\nnew\n");

  ProcResult refused = run_pipeline(doc(read_only, "keep.csv"));
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.out.find("out: query: azure PutBlob box/keep.csv: HTTP 403"), std::string::npos)
      << refused.out;
  EXPECT_EQ(blob_client({"get", "box", "keep.csv"}).out, "k\nold\n");
  // The signature never reaches a message.
  EXPECT_EQ(refused.out.find("sig="), std::string::npos) << refused.out;
}

// The same values into a blob, written by the store's own node.
TEST_F(AzureBlobRun, AParquetBlobKeepsWideIntegersAndIntervals) {
  write_text(dir_.path() / "one.csv", "k\n1\n");
  ProcResult r = run_pipeline(pipeline(
      {node("src", "src.csv", R"({"path":"one.csv"})"),
       node("wide", "code.sql", "{\"sql\":" + nlohmann::json(std::string(kWideValues)).dump() + "}"),
       node("up", "snk.azureblob", account_props(R"(,"path":"az://box/out/wide.parquet")"))},
      {{"src", "wide"}, {"wide", "up"}}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  write_text(dir_.path() / "got-wide.parquet", blob_client({"get", "box", "out/wide.parquet"}).out);
  EXPECT_EQ(duck(fmt::format(fmt::runtime(kWideReadBack), "got-wide.parquet")), kWideRows);
}

TEST_F(AzureBlobRun, ALocalPathStillReadsThroughDuckDb) {
  write_text(dir_.path() / "local.csv", "k\n7\n");
  ProcResult r = run_pipeline(pipeline({node("src", "src.azureblob", R"({"path":"local.csv"})"),
                                        node("out", "snk.csv", R"({"path":"copy.csv"})")},
                                       {{"src", "out"}}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir_.path() / "copy.csv"), "k\n7\n");
}


// A v2 checkpoint with its sidecar, in Azure Blob Storage.
TEST_F(AzureBlobRun, ADeltaTableInAContainerReadsItsV2Checkpoint) {
  const fs::path table = delta_fixtures_dir() / "checkpoint-v2-table";
  if (!fs::exists(table)) GTEST_SKIP() << "the lakehouse fixtures are not beside the source folder";
  blob_client({"putdir", "box", "lake/v2", table.string()});
  ProcResult r = run_pipeline(pipeline(
      {node("src", "src.delta", account_props(R"(,"path":"az://box/lake/v2")")), node("out", "snk.parquet", R"({"path":"v2.parquet"})")},
      {{"src", "out"}}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT count(*) AS n, sum(id) AS s, count(DISTINCT name) AS names FROM 'v2.parquet'"),
            "[{\"n\":44,\"s\":990,\"names\":11}]\n");
}

}  // namespace
}  // namespace sorbel::e2e
